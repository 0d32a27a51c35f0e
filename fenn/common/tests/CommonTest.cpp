// Transaction ids, mutation detection from the parsed document, the reply's text and ErrPrint's
// line.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "fenn/common/Common.h"

namespace {

using namespace fenn::common;

// Eight threads each fill their own vector with 2000 ids, so the test needs no lock. The set of
// all 16000 ids must have no duplicate, which exercises the raise past the last id when clock
// readings coincide.
TEST(CommonTest, TransactionIdsNeverRepeatAcrossThreads) {
  std::vector<std::vector<std::string>> per(8);
  std::vector<std::thread> ts;
  for (auto& v : per)
    ts.emplace_back([&v] {
      for (int i = 0; i < 2000; ++i) v.push_back(NewTransID());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : per) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8u * 2000u);
}

// The cases cover blanks and comments before the keyword, choosing among several operations by
// name, and input that fails to parse or uses mutation only as a field name.
TEST(CommonTest, MutationIsJudgedFromTheParsedDocument) {
  struct Case {
    const char* query;
    const char* op;
    bool mutation;
  } cases[] = {
      {"mutation { dept { create(name:\"a\") { name } } }", "", true},
      {"   \n\t mutation { x }", "", true},
      {"# a comment\nmutation M { x }", "", true},
      {"{ dept { name } }", "", false},
      {"query Q { x } mutation M { y }", "M", true},
      {"query Q { x } mutation M { y }", "Q", false},
      {"query Q { x } mutation M { y }", "", false},  // several operations need a name
      {"mutation {", "", false},                      // does not parse
      {"{ mutation }", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMutationRequest(c.query, c.op), c.mutation) << c.query;
}

// The reply's text: members inside "data" by name at every depth (lists keep their order),
// "data" written as null when the request failed before it ran, errors after it.
TEST(CommonTest, ReplyTextSortsTheDataAndAlwaysWritesIt) {
  using graphql::ObjectMembers;
  using graphql::Value;
  // The members arrive unsorted (region before a, name before id and Id). The expected text sorts
  // them by bytes, so the uppercase Id precedes name, while the list keeps its object and its
  // number in place.
  graphql::ExecutionResult answered;
  answered.data = Value(ObjectMembers{
      {"region", Value(ObjectMembers{
                     {"name", Value("r")},
                     {"id", Value(std::int64_t{1})},
                     {"depts", Value(graphql::ListItems{
                                   Value(ObjectMembers{{"name", Value("d")}, {"Id", Value(std::int64_t{2})}}),
                                   Value(std::int64_t{3})})}})},
      {"a", Value()}});
  EXPECT_EQ(ReplyJsonText(std::move(answered)),
            R"({"data":{"a":null,"region":{"depts":[{"Id":2,"name":"d"},3],"id":1,"name":"r"}}})");

  // A result with errors and no data stands for a request that failed before it ran, so data is
  // written as null ahead of errors.
  graphql::ExecutionResult failed;
  failed.errors.push_back({.message = "Syntax Error: Unexpected <EOF>."});
  EXPECT_EQ(ReplyJsonText(std::move(failed)),
            R"({"data":null,"errors":[{"message":"Syntax Error: Unexpected <EOF>."}]})");
}

TEST(CommonTest, ErrPrintNamesTheCallersFileAndLine) {
  testing::internal::CaptureStdout();
  ErrPrint(ormel::Error(ERR_SQL_QUERY_FAILED));
  // This is the line of the ErrPrint call above, which ErrPrint must report through its defaulted
  // source_location. The nullptr call adds nothing, so the captured output is exactly one line.
  const int line = __LINE__ - 1;
  ErrPrint(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            std::string("sql query is failed file:") + __FILE__ + " line:" + std::to_string(line) + "\n");
}

}  // namespace
