// Execution of a validated document: selects the operation, coerces the variables, runs the
// resolvers (mutation root fields one after another) and completes their values into the response.
#pragma once

#include <any>
#include <cstdint>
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

// What execution keeps of each list of objects it completes. `Values`: the list itself (every
// reader of the result sees values). The other two, for a result that will only be written as the
// response text (ResultToJsonText): a list of objects that is complete with no error raised inside
// it is written at once into compact JSON text, its objects freed while they are still in the
// processor's caches, and the result keeps a RawJson value holding that text in its place;
// `SortedJsonText` writes the members of its objects in ascending byte order of their names (the
// response written with `sortDataKeys`), `JsonText` in the order of the selection. Null propagation
// and errors are as with `Values`; a list with an error inside it stays values.
enum class ListOutput : std::uint8_t { Values, JsonText, SortedJsonText };

struct ExecuteParams {
  const Schema& schema;
  const ast::Document& document;
  Value rootValue;
  Value context;
  Value variables;  // an object (or null): the raw variable values of the request
  std::optional<std::string> operationName;
  std::any* userContext = nullptr;      // what ResolveParams::Context<T>() gives resolvers
  const ExecutionPlan* plan = nullptr;  // the document's plan (MakeExecutionPlan), when there is one
  ListOutput listOutput = ListOutput::Values;
};

// Executes a document that Validate accepted. The schema must be finalized.
ExecutionResult Execute(const ExecuteParams& params);

}  // namespace graphql
