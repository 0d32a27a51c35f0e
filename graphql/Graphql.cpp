/*
 * Runs one request: ExecuteRequest rejects a schema that is not finalized, gets a prepared
 * document from the schema's document cache or prepares the text anew, and passes it to
 * ExecutePrepared, which answers an invalid document with its errors and no data and otherwise
 * hands everything to Execute.
 */
#include "graphql/Graphql.h"

#include "graphql/DocumentCache.h"

namespace graphql {

ExecutionResult ExecutePrepared(const Schema& schema, const PreparedDocument& prepared, Request request) {
  ExecutionResult result;
  if (!prepared.valid()) {
    result.errors = prepared.errors;
    return result;
  }
  // An empty userContext is passed as nullptr; the plan pointer is null when the document has
  // none.
  return Execute(ExecuteParams{schema, *prepared.document, std::move(request.rootValue),
                               std::move(request.context), std::move(request.variables),
                               std::move(request.operationName),
                               request.userContext.has_value() ? &request.userContext : nullptr,
                               prepared.plan.get(), request.listOutput});
}

ExecutionResult ExecuteRequest(const Schema& schema, Request request, const Limits& limits,
                               DocumentCaching caching) {
  if (!schema.finalized()) {
    ExecutionResult result;
    result.errors.push_back(GraphQLError{"The schema is not finalized.", {}, {}, {}});
    return result;
  }
  const std::shared_ptr<const PreparedDocument> prepared =
      caching == DocumentCaching::Schema ? schema.Documents().Get(request.query, limits)
                                         : PrepareDocument(schema, std::move(request.query), limits, false);
  return ExecutePrepared(schema, *prepared, std::move(request));
}

}  // namespace graphql
