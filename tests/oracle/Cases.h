// The case tables of cases/*.test: a document, optional variables and operation name, and the
// expected response; a case where we differ from the reference on purpose also holds the
// reference's response and the reason.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "graphql/Graphql.h"
#include "tests/oracle/TestSchema.h"

namespace graphql::testschema {

struct Case {
  std::string file;  // path of the table
  std::string name;
  int line = 0;  // line of "case" in the table
  std::string query;
  std::optional<std::string> operationName;
  std::optional<std::string> variables;  // JSON text
  std::string expected;                  // our response, JSON text
  std::optional<std::string> reference;  // the reference's response when it differs on purpose
  std::string reason;                    // why it differs
};

// How test output names a case.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The cases of one table file; throws std::runtime_error on a malformed table.
std::vector<Case> LoadCases(const std::string& path);
// The table files of the cases directory, sorted.
std::vector<std::string> CaseFiles();
// A test name made of the case name ([A-Za-z0-9_] only).
std::string TestName(const Case& c);

// Runs a case with our engine against the test schema (through the schema's document cache, or
// parsing and validating anew); the response as JSON text.
std::string RunOurs(const TestSchema& schema, const Case& c,
                    DocumentCaching caching = DocumentCaching::Schema);

}  // namespace graphql::testschema
