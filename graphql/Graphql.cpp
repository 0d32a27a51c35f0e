#include "graphql/Graphql.h"

namespace graphql {

ExecutionResult ExecuteRequest(const Schema& schema, Request request, const Limits& limits) {
  ExecutionResult result;
  if (!schema.finalized()) {
    result.errors.push_back(GraphQLError{"The schema is not finalized.", {}, {}, {}});
    return result;
  }
  auto doc = Parse(std::move(request.query), limits.parse);
  if (!doc) {
    result.errors.push_back(std::move(doc.error()));
    return result;
  }
  if (auto deep = CheckSelectionDepth(*doc, limits.maxSelectionDepth)) {
    result.errors.push_back(std::move(*deep));
    return result;
  }
  result.errors = Validate(schema, *doc, ValidateOptions{limits.maxValidationErrors});
  if (!result.errors.empty()) return result;
  return Execute(ExecuteParams{schema, *doc, std::move(request.rootValue), std::move(request.context),
                               std::move(request.variables), std::move(request.operationName),
                               request.userContext.has_value() ? &request.userContext : nullptr});
}

}  // namespace graphql
