// Errors of a GraphQL request as the response lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graphql/Ast.h"
#include "graphql/Value.h"

namespace graphql {

// One step of a response path: a member name or a list index.
using PathKey = std::variant<std::string, std::int64_t>;

struct GraphQLError {
  std::string message;
  std::vector<SourceLocation> locations;     // written as "locations" when not empty
  std::optional<std::vector<PathKey>> path;  // written as "path" only when present
  Value extensions;                          // written as "extensions" only when a non-empty object
  // An error made outside the engine (by the program that runs it) lists "locations" even when
  // it has none: "locations": [].
  bool listLocations = false;

  friend bool operator==(const GraphQLError&, const GraphQLError&) = default;
};

// An error of a resolver or a scalar function: a message and optional extensions (an object).
struct FieldError {
  FieldError() = default;
  FieldError(std::string m) : message(std::move(m)) {}
  FieldError(const char* m) : message(m) {}
  FieldError(std::string m, Value ext) : message(std::move(m)), extensions(std::move(ext)) {}
  std::string message;
  Value extensions;
};

}  // namespace graphql
