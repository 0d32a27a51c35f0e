// Execution of a validated document: selects the operation, coerces the variables, runs the
// resolvers (mutation root fields one after another) and completes their values into the response.
#pragma once

#include <any>
#include <memory>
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

// What execution of a document resolves once, whatever the request's values: for each operation the
// collected fields of every selection (fragments followed, constant @skip/@include applied) with
// their field definitions, and the arguments of fields that read no variables. Immutable; shared by
// every request that runs the document.
class ExecutionPlan;

// The plan of a document that Validate accepted, or nullptr when no part of it can be planned.
// An operation whose @skip/@include read variables, or whose plan would hold more than
// `maxFields` fields, runs without a plan.
std::shared_ptr<const ExecutionPlan> MakeExecutionPlan(const Schema& schema, const ast::Document& document,
                                                       std::size_t maxFields = 20000);
// About how many bytes a plan holds.
std::size_t MemoryEstimate(const ExecutionPlan& plan);

struct ExecuteParams {
  const Schema& schema;
  const ast::Document& document;
  Value rootValue;
  Value context;
  Value variables;  // an object (or null): the raw variable values of the request
  std::optional<std::string> operationName;
  std::any* userContext = nullptr;      // what ResolveParams::Context<T>() gives resolvers
  const ExecutionPlan* plan = nullptr;  // the document's plan (MakeExecutionPlan), when there is one
};

// Executes a document that Validate accepted. The schema must be finalized.
ExecutionResult Execute(const ExecuteParams& params);

}  // namespace graphql
