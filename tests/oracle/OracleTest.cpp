// Differential test: every case of the tables is run with the reference implementation (the npm
// package "graphql" on Node.js, see run.js and schema.js) and its response must equal the
// expectation that CasesTest holds our engine to. So both engines give the same response, except in
// the cases listed with a "---- reference REASON" section, where the reference's own response is
// recorded beside ours and must still differ from it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/oracle/Cases.h"

namespace graphql::testschema {
namespace {

struct PipeCloser {
  void operator()(FILE* f) const { pclose(f); }
};

// Runs the reference on one table; case name -> response.
std::map<std::string, nlohmann::ordered_json> RunReference(const std::string& file) {
  const std::string dir = GRAPHQL_ORACLE_DIR;
  const char* node = std::getenv("NODE");
  const std::string cmd =
      std::string(node ? node : "node") + " '" + dir + "/run.js' check '" + file + "' 2>&1";
  std::unique_ptr<FILE, PipeCloser> pipe(popen(cmd.c_str(), "r"));
  if (!pipe) throw std::runtime_error("cannot start: " + cmd);
  std::string out;
  std::array<char, 65536> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  const int status = pclose(pipe.release());
  if (status != 0) {
    throw std::runtime_error("the reference failed (status " + std::to_string(status) +
                             "; run scripts/setup.sh to install it):\n" + out);
  }
  std::map<std::string, nlohmann::ordered_json> results;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    auto j = nlohmann::ordered_json::parse(line);
    results[j.at("case").get<std::string>()] = j.at("result");
  }
  return results;
}

class ReferenceTable : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceTable, ReferenceAgreesWithTable) {
  const auto cases = LoadCases(GetParam());
  ASSERT_FALSE(cases.empty());
  const auto reference = RunReference(GetParam());
  ASSERT_EQ(reference.size(), cases.size()) << "case names must be unique in " << GetParam();
  for (const auto& c : cases) {
    auto it = reference.find(c.name);
    ASSERT_NE(it, reference.end()) << c.name;
    const auto expected = nlohmann::ordered_json::parse(c.expected);
    if (c.reference) {
      // A deliberate difference: the reference gives what the table says it gives, and that is
      // still not our response (else the entry is stale).
      EXPECT_EQ(it->second, nlohmann::ordered_json::parse(*c.reference))
          << c.file << ":" << c.line << " " << c.name << "\n  reference: " << it->second.dump();
      EXPECT_NE(it->second, expected)
          << c.file << ":" << c.line << " " << c.name << ": no longer differs (" << c.reason << ")";
      EXPECT_FALSE(c.reason.empty()) << c.name << ": a deliberate difference needs its reason";
    } else {
      EXPECT_EQ(it->second, expected)
          << c.file << ":" << c.line << " " << c.name << "\n  reference: " << it->second.dump()
          << "\n  table:     " << c.expected;
    }
  }
}

std::string FileName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  auto slash = info.param.find_last_of('/');
  for (char ch : info.param.substr(slash + 1))
    name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Tables, ReferenceTable, ::testing::ValuesIn(CaseFiles()), FileName);

}  // namespace
}  // namespace graphql::testschema
