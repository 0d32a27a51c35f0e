// Execution of a validated document: selects the operation, coerces the variables, runs the
// resolvers (mutation root fields one after another) and completes their values into the response.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "graphql/Ast.h"
#include "graphql/Error.h"
#include "graphql/Schema.h"
#include "graphql/Value.h"

namespace graphql {

struct ExecutionResult {
  // The response data; nullopt when the request failed before execution (no "data" is written).
  std::optional<Value> data;
  std::vector<GraphQLError> errors;
  // Written as "extensions" when it is a non-empty object; the engine leaves it null.
  Value extensions;
};

struct ExecuteParams {
  const Schema& schema;
  const ast::Document& document;
  Value rootValue;
  Value context;
  Value variables;  // an object (or null): the raw variable values of the request
  std::optional<std::string> operationName;
  std::any* userContext = nullptr;  // what ResolveParams::Context<T>() gives resolvers
};

// Executes a document that Validate accepted. The schema must be finalized.
ExecutionResult Execute(const ExecuteParams& params);

}  // namespace graphql
