/*
 * Reads case tables and runs one case through the engine. LoadCases walks a table line by line:
 * "case <name>" opens a case, optional "operation " and "variables " lines lead up to "query", the
 * query runs to "----", the next line is the expected response, and an optional "---- reference"
 * line with its reason comes before the reference response. CaseFiles lists the sorted .test
 * tables, TestName builds an identifier, and RunOurs resets the schema and returns the response as
 * JSON text.
 */
#include "tests/oracle/Cases.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "graphql/Graphql.h"
#include "graphql/Json.h"

namespace graphql::testschema {

std::vector<Case> LoadCases(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline leaves an empty last line, which the case loop skips.
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::vector<Case> cases;
  std::size_t i = 0;
  auto fail = [&](const Case& c, const std::string& what) {
    throw std::runtime_error(path + ":" + std::to_string(c.line) + ": " + c.name + ": " + what);
  };
  while (i < lines.size()) {
    if (lines[i].rfind("case ", 0) != 0) {
      ++i;
      continue;
    }
    Case c;
    c.file = path;
    c.name = lines[i].substr(5);
    c.line = static_cast<int>(i) + 1;
    ++i;
    while (i < lines.size() && lines[i] != "query") {
      const std::string& l = lines[i];
      if (l.rfind("operation ", 0) == 0)
        c.operationName = l.substr(10);
      else if (l.rfind("variables ", 0) == 0)
        c.variables = l.substr(10);
      else if (!l.empty())
        fail(c, "unexpected line: " + l);
      ++i;
    }
    // Steps past "query"; if the table ended first, the query loop runs nothing and the
    // expectation check fails.
    ++i;
    std::string query;
    bool first = true;
    while (i < lines.size() && lines[i] != "----") {
      if (!first) query += '\n';
      query += lines[i++];
      first = false;
    }
    // The expectation is the line after "----", so a query missing its "----" also fails here.
    if (i + 1 >= lines.size()) fail(c, "no expectation after \"----\"");
    c.query = std::move(query);
    c.expected = lines[i + 1];
    i += 2;
    if (i < lines.size() && lines[i].rfind("---- reference", 0) == 0) {
      // Skips "---- reference" and one separator character, so "---- reference kept on purpose"
      // gives "kept on purpose".
      c.reason = lines[i].size() > 15 ? lines[i].substr(15) : "";
      if (i + 1 >= lines.size()) fail(c, "no reference response");
      c.reference = lines[i + 1];
      i += 2;
    }
    if (c.expected.empty()) fail(c, "empty expectation");
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<std::string> CaseFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(GRAPHQL_ORACLE_DIR) + "/cases")) {
    if (e.path().extension() == ".test") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string TestName(const Case& c) {
  std::string base = std::filesystem::path(c.file).stem().string() + "_";
  for (char ch : c.name) {
    // Every byte that is not a letter or digit becomes '_', so case "a b-c" in x.test becomes
    // "x_a_b_c".
    base.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  }
  return base;
}

std::string RunOurs(const TestSchema& schema, const Case& c, DocumentCaching caching) {
  schema.Reset();
  Request req;
  req.query = c.query;
  req.operationName = c.operationName;
  req.rootValue = schema.rootValue;
  req.context = schema.context;
  // Variables are parsed only when the table gave a "variables" line; otherwise the request keeps
  // its default.
  if (c.variables) req.variables = ValueFromJsonText(*c.variables).value();
  return ResultToJsonText(ExecuteRequest(*schema.schema, std::move(req), {}, caching));
}

}  // namespace graphql::testschema
