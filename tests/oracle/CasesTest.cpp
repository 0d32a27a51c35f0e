// Every case of the tables through our engine alone: the response must equal the expectation
// recorded in the table (which the differential test checks against the reference). One test per
// table; a failure names the case and its line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/oracle/Cases.h"

namespace graphql::testschema {
namespace {

class CaseTable : public ::testing::TestWithParam<std::string> {};

TEST_P(CaseTable, ResponsesMatchTable) {
  static const TestSchema schema = Make();
  const auto cases = LoadCases(GetParam());
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string ours = RunOurs(schema, c);
    EXPECT_EQ(nlohmann::ordered_json::parse(ours), nlohmann::ordered_json::parse(c.expected))
        << c.file << ":" << c.line << " " << c.name << "\n  ours:     " << ours
        << "\n  expected: " << c.expected;
  }
}

std::string FileName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char ch : info.param.substr(info.param.find_last_of('/') + 1)) {
    name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Tables, CaseTable, ::testing::ValuesIn(CaseFiles()), FileName);

}  // namespace
}  // namespace graphql::testschema
