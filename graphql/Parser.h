// Parsing of executable GraphQL documents.
#pragma once

#include <cstddef>
#include <string>
#include <tl/expected.hpp>

#include "graphql/Ast.h"
#include "graphql/Error.h"

namespace graphql {

// Bounds on a document from outside. Each bound hit gives a clear error instead of the parse.
struct ParseOptions {
  std::size_t maxBytes = 1u << 20;  // size of the text
  std::size_t maxTokens = 15000;    // number of tokens
  int maxDepth = 64;                // nesting of selection sets, lists, objects and list types
  friend bool operator==(const ParseOptions&, const ParseOptions&) = default;
};

// Parses `source` into a document, or gives the first syntax error ("Syntax Error: ..." with its
// location). Type-system definitions are not part of a request and are refused as unexpected.
tl::expected<ast::Document, GraphQLError> Parse(std::string source, const ParseOptions& options = {});

// A constant value written in GraphQL on its own ("2", "[1, 2]", "{mode: \"loud\"}"): the
// document that owns its node, and the node.
struct ValueLiteral {
  ast::Document document;
  const ast::ValueNode* value = nullptr;
};
// Parses `text` as one constant value (no variables) and nothing else, or gives the syntax error.
tl::expected<ValueLiteral, GraphQLError> ParseValueLiteral(std::string text,
                                                           const ParseOptions& options = {});

}  // namespace graphql
