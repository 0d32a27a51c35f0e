// Input coercion: variable values from the request, literals of the document, argument values.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "graphql/Ast.h"
#include "graphql/Error.h"
#include "graphql/Schema.h"
#include "graphql/Value.h"

namespace graphql {

// Types written in a document ([Int!]!). Wrappers are made in the arena, so a shared schema is
// never changed by a request; wrappers compare by structure, named types by identity.
class TypeArena {
 public:
  // The type, or nullptr when its named type is not in the schema.
  const Type* FromAst(const Schema& schema, const ast::TypeNode& node);

 private:
  std::deque<ListType> lists_;
  std::deque<NonNullType> nonNulls_;
};

// Structural equality of two types.
bool SameType(const Type* a, const Type* b);

// Reports one fault in a value: the path inside the value, the faulty part, the error.
using InputErrorFn =
    std::function<void(const std::vector<PathKey>& path, const Value& invalid, const FieldError& err)>;

// Coerces an external value (a variable's value) to `type`; every fault goes to onError.
Value CoerceInputValue(const Value& input, const Type* type, const InputErrorFn& onError);

// The value of a literal for `type`, or nullopt when it is not valid (variables: coerced values).
std::optional<Value> ValueFromAst(const ast::ValueNode* node, const Type* type, const Value* variables);

// The coerced values of the operation's variables (an object), or the request errors. Values given
// for variables the operation does not declare are ignored.
tl::expected<Value, std::vector<GraphQLError>> CoerceVariableValues(const Schema& schema, TypeArena& arena,
                                                                    const ast::Document& doc,
                                                                    const ast::OperationDefinition& op,
                                                                    const Value& inputs,
                                                                    std::size_t maxErrors = 50);

// The coerced arguments (an object in definition order) of a field or directive node.
tl::expected<Value, GraphQLError> GetArgumentValues(const std::vector<InputValue>& defs,
                                                    const std::vector<ast::Argument>& args,
                                                    const ast::Node& node, const Value& variables,
                                                    const ast::Document& doc);

}  // namespace graphql
