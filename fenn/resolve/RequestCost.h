// The cost of a GraphQL request, worked out from its document before anything runs: every field
// to resolve counts the rows a page can bring to the list it stands in (one outside any list), so
// that a request of many aliases or wide pages is refused before its first statement.
#pragma once

#include <cstdint>

#include "graphql/Ast.h"
#include "graphql/Schema.h"

namespace graphqlresolve {

// The cost of the document's operations (of the costliest one when it holds several). A field of
// an object counts 1 for each element it is resolved in: a field inside a list counts the rows a
// page of that list can bring (kMaxPageSize, or fewer when the field with a resolver above it asks
// for fewer "first" or "last" rows by a literal "pagecond"); lists are not multiplied by the lists
// around them. Meta fields (names from "__") count nothing. The walk stops as soon as
// the cost passes `stopAbove`, and then answers a value above it.
std::uint64_t RequestCost(const graphql::Schema& schema, const graphql::ast::Document& doc,
                          std::uint64_t stopAbove);

}  // namespace graphqlresolve
