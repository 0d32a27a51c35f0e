// Time stamps of mutation results, found through the document's fields with fragments followed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fenn/common/Common.h"
#include "fenn/service/Front.h"
#include "graphql/Json.h"

namespace {

graphql::ExecutionResult Result(const char* json) {
  auto v = graphql::ValueFromJsonText(json);
  EXPECT_TRUE(v.has_value()) << json;
  graphql::ExecutionResult r;
  r.data = std::move(*v);
  return r;
}

bool Stamped(const graphql::ExecutionResult& r, const char* top, const char* field) {
  const graphql::Value* t = r.data->Find(top);
  const graphql::Value* f = t ? t->Find(field) : nullptr;
  return f && f->Find("timestamp") != nullptr;
}

// Fragments F0 to F`levels`, each spreading the next one twice, the last selecting `last`: a
// few hundred bytes whose spreads, were each one followed, would double per level.
std::string DoublingFragments(int levels, const std::string& on, const std::string& last) {
  std::string doc;
  for (int i = 0; i < levels; ++i) {
    const std::string next = "F" + std::to_string(i + 1);
    doc += "fragment F" + std::to_string(i) + " on " + on + " { ..." + next + " ..." + next + " }\n";
  }
  return doc + "fragment F" + std::to_string(levels) + " on " + on + " { " + last + " }\n";
}

TEST(TimeStamp, FragmentsSpreadManyTimesOverAreFollowedOnce) {
  struct Case {
    std::string query;
    const char* data;
    bool created, updated;
  } cases[] = {
      {"mutation { ...F0 }\n" + DoublingFragments(30, "graphqlmutation", "dept { create(id: 1) { id } }"),
       R"({"dept":{"create":{"id":1}}})", true, false},
      {"mutation { dept { ...F0 } }\n" +
           DoublingFragments(30, "deptmutation", "update(id: 1) { id } create { id }"),
       R"({"dept":{"update":{"id":1},"create":{"id":2}}})", true, true},
      {"mutation { ...A } fragment A on graphqlmutation { ...B ...A } fragment B on graphqlmutation { ...A "
       "dept { "
       "update { id } } }",
       R"({"dept":{"update":{"id":1}}})", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    auto r = Result(c.data);
    fennservice::appendTimeStamp(r, c.query, false);
    EXPECT_EQ(Stamped(r, "dept", "create"), c.created);
    EXPECT_EQ(Stamped(r, "dept", "update"), c.updated);
  }
}

// The service's log written to a file of a directory of its own (once per process): the directory.
std::string LogToFile() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fennlog-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/etc/log.json")
        << R"({"loggers":[{"name":"quillon/fenn","file_path":"fenn/fenn.log","level":"debug"}]})";
    ::setenv("APP_ROOT", root.c_str(), 1);
    ::setenv("TMPDIR", root.c_str(), 1);
    testing::internal::CaptureStdout();  // the start-up lines of the log's set-up
    fenn::common::InitLog("");
    (void)testing::internal::GetCapturedStdout();
    return root;
  }();
  return dir;
}

std::string ReadAllBelow(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "log.json") continue;
    std::ifstream in(e.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A top-level field whose value is a list is skipped (and logged): nothing inside it is stamped,
// and the other top-level fields still are.
TEST(TimeStamp, ATopLevelListIsNotStamped) {
  auto r = Result(R"({"all":[{"create":{"id":1}}],"none":null,"dept":{"create":{"id":2}}})");
  const std::string dir = LogToFile();
  fennservice::appendTimeStamp(
      r, "mutation { all { create { id } } none { create { id } } dept { create { id } } }", false);
  fenn::common::Logger().Flush();
  const std::string logged = ReadAllBelow(dir);
  std::size_t lines = 0;
  for (auto at = logged.find("data type switching is failed"); at != std::string::npos;
       at = logged.find("data type switching is failed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "the list is logged once, the null and the object not at all: " << logged;
  EXPECT_EQ(graphql::ValueToJsonText(*r.data->Find("all")), R"([{"create":{"id":1}}])");
  EXPECT_TRUE(r.data->Find("none")->IsNull());
  EXPECT_TRUE(Stamped(r, "dept", "create"));
}

}  // namespace
