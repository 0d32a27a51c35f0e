// Every case of the tables through our engine alone: the response must equal the expectation
// recorded in the table (which the differential test checks against the reference).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/oracle/Cases.h"

namespace graphql::testschema {
namespace {

std::vector<Case> AllCases() {
  std::vector<Case> all;
  for (const auto& f : CaseFiles()) {
    auto cases = LoadCases(f);
    all.insert(all.end(), cases.begin(), cases.end());
  }
  return all;
}

const TestSchema& Schema() {
  static const TestSchema s = Make();
  return s;
}

class CaseTable : public ::testing::TestWithParam<Case> {};

TEST_P(CaseTable, ResponseMatchesTable) {
  const Case& c = GetParam();
  const std::string ours = RunOurs(Schema(), c);
  EXPECT_EQ(nlohmann::ordered_json::parse(ours), nlohmann::ordered_json::parse(c.expected))
      << c.file << ":" << c.line << " " << c.name << "\n  ours:     " << ours << "\n  expected: " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(Tables, CaseTable, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return TestName(info.param); });

}  // namespace
}  // namespace graphql::testschema
