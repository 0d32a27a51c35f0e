// Validation of a parsed document against a schema: the rules of the GraphQL specification
// (known fields, arguments, types, fragments and directives; values of the right type; variables
// defined, used and in allowed positions; mergeable fields; unique names; one anonymous operation).
#pragma once

#include <optional>
#include <vector>

#include "graphql/Ast.h"
#include "graphql/Error.h"
#include "graphql/Schema.h"

namespace graphql {

// Work counts of one validation, for tests that check how validation cost grows.
struct ValidateStats {
  std::size_t fieldPairs = 0;     // pairs of fields compared by the overlapping-fields rule
  std::size_t fragmentPairs = 0;  // pairs of fragments whose fields that rule compared
};

struct ValidateOptions {
  std::size_t maxErrors = 100;     // then "Too many validation errors ..." ends the validation
  ValidateStats* stats = nullptr;  // counts added to when set
};

// Every fault of the document, in document order; empty when it is valid. The schema must be
// finalized.
std::vector<GraphQLError> Validate(const Schema& schema, const ast::Document& doc,
                                   const ValidateOptions& options = {});

// The deepest nesting of selections of the document with fragment spreads followed (each selection
// set and each spread counts one level), or an error when it exceeds `maxDepth`. Run before
// Validate on documents from outside, so that no later step recurses deeper than this.
std::optional<GraphQLError> CheckSelectionDepth(const ast::Document& doc, int maxDepth);

}  // namespace graphql
