// JSON forms: values from and to nlohmann JSON, and the response text of a result.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "graphql/Execution.h"
#include "graphql/Value.h"

namespace graphql {

// A JSON document as a value (integers that fit 64 bits signed stay integers).
Value ValueFromJson(const nlohmann::json& j);
Value ValueFromJson(const nlohmann::ordered_json& j);

// A value as JSON (host objects become null; non-finite numbers become null).
nlohmann::ordered_json ValueToJson(const Value& v);

struct ResponseJsonOptions {
  // Members of the objects inside "data" in ascending byte order of their names instead of the
  // order of the selection.
  bool sortDataKeys = false;
};

// The response: "data" (null when absent), "errors" when there are any (each with "message",
// "locations", "path" when known, "extensions" when not empty), "extensions" when not empty.
// Texts are kept as they are: dump it with nlohmann::json::error_handler_t::replace when resolvers
// may return text that is not UTF-8 (ResultToJsonText does that replacement itself).
nlohmann::ordered_json ResultToJson(const ExecutionResult& r, const ResponseJsonOptions& options = {});
// The same, written straight to text (compact).
std::string ResultToJsonText(const ExecutionResult& r, const ResponseJsonOptions& options = {});

// A value as compact JSON text.
std::string ValueToJsonText(const Value& v, bool sortKeys = false);

}  // namespace graphql
