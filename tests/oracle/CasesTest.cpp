// Every case of the tables through our engine alone: the response must equal the expectation
// recorded in the table (which the differential test checks against the reference). One test per
// table; a failure names the case and its line. Each case runs with the document parsed and
// validated anew, then twice through the schema's document cache (prepared, then kept): a kept
// document, valid or not, answers exactly as a fresh one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graphql/DocumentCache.h"
#include "tests/oracle/Cases.h"

namespace graphql::testschema {
namespace {

class CaseTable : public ::testing::TestWithParam<std::string> {};

TEST_P(CaseTable, ResponsesMatchTable) {
  static const TestSchema schema = Make();
  const auto cases = LoadCases(GetParam());
  ASSERT_FALSE(cases.empty());
  const auto expected = [](const Case& c) { return nlohmann::ordered_json::parse(c.expected); };
  for (const auto& c : cases) {
    const std::string fresh = RunOurs(schema, c, DocumentCaching::None);
    EXPECT_EQ(nlohmann::ordered_json::parse(fresh), expected(c))
        << c.file << ":" << c.line << " " << c.name << "\n  ours:     " << fresh
        << "\n  expected: " << c.expected;
    schema.schema->Documents().Clear();
    const std::string first = RunOurs(schema, c);
    const auto hitsBefore = schema.schema->Documents().stats().hits;
    const std::string kept = RunOurs(schema, c);
    EXPECT_EQ(schema.schema->Documents().stats().hits, hitsBefore + 1)
        << c.name << ": not answered from the cache";
    EXPECT_EQ(first, fresh) << c.file << ":" << c.line << " " << c.name << " (prepared for the cache)";
    EXPECT_EQ(kept, fresh) << c.file << ":" << c.line << " " << c.name << " (kept in the cache)";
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
