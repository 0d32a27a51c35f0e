/*
 * Turns input into typed values by three routes. CoerceInto coerces an external value, such as a
 * variable's JSON value, and reports every fault through a callback with its path inside the
 * value. ValueFromAst reads a document literal and gives nullopt at the first fault, without a
 * message. CoerceVariableValues builds each declared variable's type in a TypeArena, checks
 * presence and nullness, then runs CoerceInputValue and formats each fault into a request error.
 * GetArgumentValues matches a field's or directive's argument definitions to its nodes, reads
 * variables from the coerced values, and stops at the first error.
 */
#include "graphql/Coercion.h"

#include "graphql/Suggest.h"

namespace graphql {

// Builds wrappers from the inside out, so [Int!] makes a NonNull over Int, then a List over that.
// Every call appends new wrappers, so the same text read twice gives distinct pointers, which is
// why SameType compares structure. An unknown named type gives nullptr, and that propagates
// through every enclosing wrapper.
const Type* TypeArena::FromAst(const Schema& schema, const ast::TypeNode& node) {
  switch (node.kind) {
    case ast::TypeNode::Kind::Named:
      return schema.FindType(node.name.value);
    case ast::TypeNode::Kind::List: {
      const Type* of = FromAst(schema, *node.of);
      if (!of) return nullptr;
      // A deque does not move existing elements on emplace_back, so the pointers handed out
      // earlier stay valid while the arena lives.
      return &lists_.emplace_back(of);
    }
    case ast::TypeNode::Kind::NonNull: {
      const Type* of = FromAst(schema, *node.of);
      if (!of) return nullptr;
      return &nonNulls_.emplace_back(of);
    }
  }
  // Reached only for a kind outside the three handled cases.
  return nullptr;
}

// Named types match only by identity, through the pointer check. Wrappers match by kind and then
// by what they wrap. For example, two separately built [Int] are different pointers, both List,
// and recurse to the same Int pointer, so the result is true.
bool SameType(const Type* a, const Type* b) {
  if (a == b) return true;
  if (!a || !b || a->kind() != b->kind()) return false;
  if (a->IsList() || a->IsNonNull()) return SameType(a->OfType(), b->OfType());
  // Two different named types of the same kind.
  return false;
}

namespace {

// On a fault `out` is left as the caller made it, and coercion goes on, so every fault is
// reported. The path is pushed before each nested call and popped after it, so the callback sees
// where the fault lies.
void CoerceInto(Value& out, const Value& input, const Type* type, const InputErrorFn& onError,
                std::vector<PathKey>& path) {
  // Non-null is unwrapped before the null check, so a null meets its error here instead of
  // becoming null at the next step.
  if (type->IsNonNull()) {
    if (!input.IsNull()) {
      CoerceInto(out, input, type->OfType(), onError, path);
      return;
    }
    onError(path, input,
            FieldError("Expected non-nullable type \"" + type->ToString() + "\" not to be null."));
    return;
  }
  if (input.IsNull()) {
    out = Value();
    return;
  }
  // A non-list input becomes a one-item list, so 5 given for [Int] gives [5].
  if (type->IsList()) {
    const Type* item = type->OfType();
    if (input.IsList()) {
      ListItems items;
      items.reserve(input.AsList().size());
      std::int64_t i = 0;
      for (const auto& v : input.AsList()) {
        path.emplace_back(i++);
        // The slot is added before coercing, so a failed item stays null and later items keep
        // their indexes.
        items.emplace_back();
        CoerceInto(items.back(), v, item, onError, path);
        path.pop_back();
      }
      out = Value(std::move(items));
    } else {
      Value single;
      CoerceInto(single, input, item, onError, path);
      out = Value(ListItems{std::move(single)});
    }
    return;
  }
  if (type->IsInputObject()) {
    const auto* io = static_cast<const InputObjectType*>(type);
    if (!input.IsObject()) {
      onError(path, input, FieldError("Expected type \"" + io->name() + "\" to be an object."));
      return;
    }
    ObjectMembers members;
    // Members follow the type's field order, not the input's order. An absent field takes its
    // default, is an error when it is non-null without a default, and is otherwise left out.
    for (const auto& field : io->fields()) {
      const Value* v = input.Find(field.name);
      if (!v) {
        if (field.defaultValue) {
          members.emplace_back(field.name, *field.defaultValue);
        } else if (field.type->IsNonNull()) {
          onError(path, input,
                  FieldError("Field \"" + field.name + "\" of required type \"" + field.type->ToString() +
                             "\" was not provided."));
        }
        continue;
      }
      path.emplace_back(field.name);
      Value coerced;
      CoerceInto(coerced, *v, field.type, onError, path);
      path.pop_back();
      members.emplace_back(field.name, std::move(coerced));
    }
    // Each input member the type does not define is reported once, at the object's own path, with
    // suggestions drawn from all the field names.
    for (const auto& [name, v] : input.AsObject()) {
      if (io->FindField(name)) continue;
      std::vector<std::string> names;
      for (const auto& f : io->fields()) names.push_back(f.name);
      onError(path, input,
              FieldError("Field \"" + name + "\" is not defined by type \"" + io->name() + "\"." +
                         DidYouMean(SuggestionList(name, names))));
    }
    out = Value(std::move(members));
    return;
  }
  // Every kind not handled above goes to the scalar's ParseValue, and its own error is reported at
  // the current path.
  const auto* scalar = static_cast<const ScalarType*>(type);
  auto parsed = scalar->ParseValue(input);
  if (!parsed) {
    onError(path, input, parsed.error());
    return;
  }
  out = std::move(*parsed);
}

// A null `variables` pointer counts every variable as missing. Callers treat a missing variable
// inside a list or object like an absent value.
bool IsMissingVariable(const ast::ValueNode* node, const Value* variables) {
  return node->kind == ast::ValueNode::Kind::Variable && (!variables || !variables->Find(node->raw));
}

}  // namespace

// Starts with an empty path, so top-level faults report no path. The result stays null when the
// top level fails.
Value CoerceInputValue(const Value& input, const Type* type, const InputErrorFn& onError) {
  std::vector<PathKey> path;
  Value out;
  CoerceInto(out, input, type, onError, path);
  return out;
}

std::optional<Value> ValueFromAst(const ast::ValueNode* node, const Type* type, const Value* variables) {
  using K = ast::ValueNode::Kind;
  if (!node) return std::nullopt;
  // Variables are already coerced, so a found value is returned as it is, without parsing it again
  // for `type`. A null value is refused only when the type is non-null.
  if (node->kind == K::Variable) {
    const Value* v = variables ? variables->Find(node->raw) : nullptr;
    if (!v) return std::nullopt;
    if (v->IsNull() && type->IsNonNull()) return std::nullopt;
    return *v;
  }
  if (type->IsNonNull()) {
    if (node->kind == K::Null) return std::nullopt;
    return ValueFromAst(node, type->OfType(), variables);
  }
  // Non-null was handled above, so a null literal here is a valid null.
  if (node->kind == K::Null) return Value();
  if (type->IsList()) {
    const Type* item = type->OfType();
    if (node->kind == K::List) {
      ListItems items;
      items.reserve(node->list.size());
      for (const auto* itemNode : node->list) {
        // For example, [$a, 1] with $a not given yields [null, 1] for [Int], and nullopt for
        // [Int!].
        if (IsMissingVariable(itemNode, variables)) {
          if (item->IsNonNull()) return std::nullopt;
          items.emplace_back();
          continue;
        }
        auto v = ValueFromAst(itemNode, item, variables);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    // A single literal becomes a one-item list, as in CoerceInto.
    auto v = ValueFromAst(node, item, variables);
    if (!v) return std::nullopt;
    return Value(ListItems{std::move(*v)});
  }
  if (type->IsInputObject()) {
    if (node->kind != K::Object) return std::nullopt;
    const auto* io = static_cast<const InputObjectType*>(type);
    ObjectMembers members;
    for (const auto& field : io->fields()) {
      const ast::ObjectField* fieldNode = nullptr;
      // The first node with the field's name is used. Node fields that have no definition are
      // never looked at.
      for (const auto& f : node->fields) {
        if (f.name.value == field.name) {
          fieldNode = &f;
          break;
        }
      }
      if (!fieldNode || IsMissingVariable(fieldNode->value, variables)) {
        if (field.defaultValue) {
          members.emplace_back(field.name, *field.defaultValue);
        } else if (field.type->IsNonNull()) {
          return std::nullopt;
        }
        continue;
      }
      auto v = ValueFromAst(fieldNode->value, field.type, variables);
      if (!v) return std::nullopt;
      members.emplace_back(field.name, std::move(*v));
    }
    return Value(std::move(members));
  }
  const auto* scalar = static_cast<const ScalarType*>(type);
  auto parsed = scalar->ParseLiteral(*node, variables);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Coerces the variables in declaration order and gathers every error. The result is unexpected if
// any error was reported.
tl::expected<Value, std::vector<GraphQLError>> CoerceVariableValues(const Schema& schema, TypeArena& arena,
                                                                    const ast::Document& doc,
                                                                    const ast::OperationDefinition& op,
                                                                    const Value& inputs,
                                                                    std::size_t maxErrors) {
  std::vector<GraphQLError> errors;
  bool aborted = false;
  // Keeps up to maxErrors messages. The next report adds the limit message and stops everything.
  // With maxErrors 2, a third fault gives three entries, the last being the limit message.
  auto report = [&](std::string message, const ast::Node& node) {
    if (aborted) return;
    if (errors.size() >= maxErrors) {
      errors.push_back(GraphQLError{
          "Too many errors processing variables, error limit reached. Execution aborted.", {}, {}, {}});
      aborted = true;
      return;
    }
    errors.push_back(GraphQLError{std::move(message), {doc.LocationOf(node)}, {}, {}});
  };
  ObjectMembers coerced;
  for (const auto& def : op.variableDefinitions) {
    if (aborted) break;
    const std::string name(def.VariableName());
    const Type* type = arena.FromAst(schema, *def.type);
    const std::string typeText = ast::Print(*def.type);
    if (!type || !type->IsInputType()) {
      report("Variable \"$" + name + "\" expected value of type \"" + typeText +
                 "\" which cannot be used as an input type.",
             def);
      continue;
    }
    // When inputs is not an object (for example null), every variable counts as not provided.
    const Value* input = inputs.IsObject() ? inputs.Find(name) : nullptr;
    if (!input) {
      if (def.defaultValue) {
        // The default is read without variables. A default that does not fit the type leaves the
        // variable out without an error.
        if (auto v = ValueFromAst(def.defaultValue, type, nullptr)) coerced.emplace_back(name, std::move(*v));
      } else if (type->IsNonNull()) {
        report("Variable \"$" + name + "\" of required type \"" + typeText + "\" was not provided.", def);
      }
      continue;
    }
    // An explicit null for a non-null type is caught here, before coercion.
    if (input->IsNull() && type->IsNonNull()) {
      report("Variable \"$" + name + "\" of non-null type \"" + typeText + "\" must not be null.", def);
      continue;
    }
    Value v = CoerceInputValue(
        *input, type, [&](const std::vector<PathKey>& path, const Value& invalid, const FieldError& err) {
          // Inspect shows only the faulty part. For variable x with path {"a", 0}, the prefix
          // reads at "x.a[0]".
          std::string prefix = "Variable \"$" + name + "\" got invalid value " + Inspect(invalid);
          if (!path.empty()) {
            prefix += " at \"" + name;
            for (const auto& k : path) {
              if (const auto* i = std::get_if<std::int64_t>(&k))
                prefix += "[" + std::to_string(*i) + "]";
              else
                prefix += "." + std::get<std::string>(k);
            }
            prefix += "\"";
          }
          report(prefix + "; " + err.message, def);
        });
    coerced.emplace_back(name, std::move(v));
  }
  if (!errors.empty()) return tl::unexpected(std::move(errors));
  return Value(std::move(coerced));
}

// Walks the definitions in order and returns at the first failure. Errors are located at the field
// node or at the faulty value node.
tl::expected<Value, GraphQLError> GetArgumentValues(const std::vector<InputValue>& defs,
                                                    const std::vector<ast::Argument>& args,
                                                    const ast::Node& node, const Value& variables,
                                                    const ast::Document& doc) {
  ObjectMembers coerced;
  coerced.reserve(defs.size());
  auto fail = [&](std::string message, const ast::Node& at) {
    return tl::unexpected(GraphQLError{std::move(message), {doc.LocationOf(at)}, {}, {}});
  };
  for (const auto& def : defs) {
    const ast::Argument* arg = nullptr;
    for (const auto& a : args) {
      if (a.name.value == def.name) {
        arg = &a;
        break;
      }
    }
    if (!arg) {
      if (def.defaultValue) {
        coerced.emplace_back(def.name, *def.defaultValue);
      } else if (def.type->IsNonNull()) {
        return fail("Argument \"" + def.name + "\" of required type \"" + def.type->ToString() +
                        "\" was not provided.",
                    node);
      }
      continue;
    }
    const ast::ValueNode* valueNode = arg->value;
    bool isNull = valueNode->kind == ast::ValueNode::Kind::Null;
    // A variable without a runtime value acts like an absent argument. A variable that is present
    // replaces the literal's nullness with its own value's nullness.
    if (valueNode->kind == ast::ValueNode::Kind::Variable) {
      const Value* v = variables.Find(valueNode->raw);
      if (!v) {
        if (def.defaultValue) {
          coerced.emplace_back(def.name, *def.defaultValue);
        } else if (def.type->IsNonNull()) {
          return fail("Argument \"" + def.name + "\" of required type \"" + def.type->ToString() +
                          "\" was provided the variable \"$" + std::string(valueNode->raw) +
                          "\" which was not provided a runtime value.",
                      *valueNode);
        }
        continue;
      }
      isNull = v->IsNull();
    }
    if (isNull && def.type->IsNonNull()) {
      return fail(
          "Argument \"" + def.name + "\" of non-null type \"" + def.type->ToString() + "\" must not be null.",
          *valueNode);
    }
    // Passes the variables so that variables nested in lists or objects resolve too.
    auto v = ValueFromAst(valueNode, def.type, &variables);
    if (!v)
      return fail("Argument \"" + def.name + "\" has invalid value " + ast::Print(*valueNode) + ".",
                  *valueNode);
    coerced.emplace_back(def.name, std::move(*v));
  }
  return Value(std::move(coerced));
}

}  // namespace graphql
