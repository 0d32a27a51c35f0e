#include "graphql/Execution.h"

#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "graphql/Coercion.h"

namespace graphql {

namespace {

using FieldNodes = std::vector<const ast::Field*>;

struct CollectedFields {
  std::vector<std::pair<std::string_view, FieldNodes>> fields;  // by response name, first use first
  std::vector<const FieldDefinition*> defs;                     // of each entry of fields (nullptr: none)
  std::unordered_map<std::string_view, std::size_t> index;      // response name -> entry of fields
  std::optional<GraphQLError> error;                            // a directive that could not be read
};

struct PairHash {
  std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
    return std::hash<const void*>{}(p.first) * 31 + std::hash<const void*>{}(p.second);
  }
};

class Executor {
 public:
  Executor(const ExecuteParams& params, const ast::OperationDefinition& op, Value variables)
      : p_(params), op_(op), variables_(std::move(variables)) {
    for (const auto& def : p_.document.definitions) {
      if (const auto* const* f = std::get_if<const ast::FragmentDefinition*>(&def))
        fragments_[(*f)->name.value] = *f;
    }
  }

  ExecutionResult Run() {
    ExecutionResult result;
    const ObjectType* root = p_.schema.RootType(op_.operation);
    if (!root) {
      errors_.push_back(GraphQLError{std::string("Schema is not configured to execute ") +
                                         ast::OperationTypeName(op_.operation) + " operation.",
                                     {p_.document.LocationOf(op_)},
                                     {},
                                     {}});
      result.data = Value();
      result.errors = std::move(errors_);
      return result;
    }
    CollectedFields collected;
    std::unordered_set<std::string_view> visited;
    Collect(root, op_.selectionSet, collected, visited);
    Value data;
    if (collected.error) {
      errors_.push_back(std::move(*collected.error));
    } else if (ExecuteFields(root, p_.rootValue, collected, nullptr, data)) {
      result.data = std::move(data);
    } else {
      errors_.push_back(std::move(*pending_));
    }
    if (!result.data) result.data = Value();
    result.errors = std::move(errors_);
    return result;
  }

 private:
  // Reads @skip and @include of a selection.
  bool ShouldInclude(const std::vector<ast::Directive>& directives, std::optional<GraphQLError>& error) {
    for (const auto& d : directives) {
      const bool skip = d.name.value == "skip";
      if (!skip && d.name.value != "include") continue;
      const DirectiveDefinition* def = p_.schema.FindDirective(d.name.value);
      auto args = GetArgumentValues(def->args, d.arguments, d, variables_, p_.document);
      if (!args) {
        error = std::move(args.error());
        return false;
      }
      const Value* cond = args->Find("if");
      if (!cond || !cond->IsBool()) continue;
      if (skip && cond->AsBool()) return false;
      if (!skip && !cond->AsBool()) return false;
    }
    return true;
  }

  bool ConditionMatches(const ast::TypeNode* cond, const ObjectType* type) const {
    if (!cond) return true;
    return p_.schema.FindType(cond->name.value) == type;
  }

  void Collect(const ObjectType* type, const ast::SelectionSet* set, CollectedFields& out,
               std::unordered_set<std::string_view>& visited) {
    for (const auto* sel : set->selections) {
      if (out.error) return;
      switch (sel->kind) {
        case ast::Selection::Kind::Field: {
          const auto* f = static_cast<const ast::Field*>(sel);
          if (!f->directives.empty() && !ShouldInclude(f->directives, out.error)) break;
          auto [it, inserted] = out.index.try_emplace(f->ResponseName(), out.fields.size());
          if (inserted) {
            out.fields.emplace_back(f->ResponseName(), FieldNodes{f});
            out.defs.push_back(p_.schema.FieldOf(type, f->name.value));
          } else {
            out.fields[it->second].second.push_back(f);
          }
          break;
        }
        case ast::Selection::Kind::InlineFragment: {
          const auto* f = static_cast<const ast::InlineFragment*>(sel);
          if (!f->directives.empty() && !ShouldInclude(f->directives, out.error)) break;
          if (!ConditionMatches(f->typeCondition, type)) break;
          Collect(type, f->selectionSet, out, visited);
          break;
        }
        case ast::Selection::Kind::FragmentSpread: {
          const auto* s = static_cast<const ast::FragmentSpread*>(sel);
          if (visited.count(s->name.value)) break;
          if (!s->directives.empty() && !ShouldInclude(s->directives, out.error)) break;
          visited.insert(s->name.value);
          auto it = fragments_.find(s->name.value);
          if (it == fragments_.end() || !ConditionMatches(it->second->typeCondition, type)) break;
          Collect(type, it->second->selectionSet, out, visited);
          break;
        }
      }
    }
  }

  const CollectedFields& Subfields(const ObjectType* type, const FieldNodes& nodes) {
    auto [it, inserted] = subfields_.try_emplace({type, &nodes});
    if (inserted) {
      it->second = std::make_unique<CollectedFields>();
      std::unordered_set<std::string_view> visited;
      for (const auto* n : nodes) {
        if (n->selectionSet) Collect(type, n->selectionSet, *it->second, visited);
      }
    }
    return *it->second;
  }

  // Executes the fields of an object into `out`; false when a non-null error propagates.
  bool ExecuteFields(const ObjectType* type, const Value& source, const CollectedFields& collected,
                     const ResponsePath* path, Value& out) {
    ObjectMembers members;
    members.reserve(collected.fields.size());
    for (std::size_t i = 0; i < collected.fields.size(); ++i) {
      const auto& [name, nodes] = collected.fields[i];
      ResponsePath fieldPath{path, name, -1};
      Value v;
      switch (ExecuteField(type, collected.defs[i], source, nodes, fieldPath, v)) {
        case Outcome::Omitted:
          continue;
        case Outcome::Propagate:
          return false;
        case Outcome::Done:
          members.emplace_back(std::string(name), std::move(v));
          break;
      }
    }
    out = Value(std::move(members));
    return true;
  }

  enum class Outcome { Done, Omitted, Propagate };

  // Gives an error raised while resolving or completing a field its locations and path.
  void Locate(GraphQLError& e, const FieldNodes& nodes, const ResponsePath& path) const {
    if (e.path) return;
    if (e.locations.empty()) {
      for (const auto* n : nodes) e.locations.push_back(p_.document.LocationOf(*n));
    }
    e.path = path.ToVector();
  }

  // A located error at a field: null in a nullable place, else propagated to the parent.
  Outcome HandleFieldError(GraphQLError e, const Type* type, Value& out) {
    if (type->IsNonNull()) {
      pending_ = std::move(e);
      return Outcome::Propagate;
    }
    errors_.push_back(std::move(e));
    out = Value();
    return Outcome::Done;
  }

  const tl::expected<Value, GraphQLError>& Arguments(const FieldDefinition* def, const ast::Field* node) {
    if (def->args.empty() && node->arguments.empty()) return noArgs_;
    auto [it, inserted] = args_.try_emplace({def, node});
    if (inserted) it->second = GetArgumentValues(def->args, node->arguments, *node, variables_, p_.document);
    return it->second;
  }

  Outcome ExecuteField(const ObjectType* parent, const FieldDefinition* def, const Value& source,
                       const FieldNodes& nodes, const ResponsePath& path, Value& out) {
    const ast::Field* node = nodes.front();
    if (!def) return Outcome::Omitted;
    ResolveInfo info;
    info.fieldName = def->name;
    info.fieldNodes = std::span<const ast::Field* const>(nodes.data(), nodes.size());
    info.returnType = def->type;
    info.parentType = parent;
    info.path = &path;
    info.schema = &p_.schema;
    info.document = &p_.document;
    info.operation = &op_;
    info.rootValue = &p_.rootValue;
    info.variableValues = &variables_;
    info.fragments = &fragments_;

    const auto& args = Arguments(def, node);
    if (!args) {
      GraphQLError e = args.error();
      Locate(e, nodes, path);
      return HandleFieldError(std::move(e), def->type, out);
    }
    ResolveResult resolved;
    if (def == p_.schema.TypenameField()) {
      resolved = Value(parent->name());
    } else {
      ResolveParams params{source, *args, p_.context, info, p_.userContext};
      try {
        resolved = def->resolve ? def->resolve(params) : DefaultResolve(params);
      } catch (const std::exception& ex) {
        resolved = tl::unexpected(FieldError(ex.what()));
      } catch (...) {
        resolved = tl::unexpected(FieldError("The resolver failed with an unknown exception."));
      }
    }
    if (!resolved) {
      GraphQLError e{std::move(resolved.error().message), {}, {}, std::move(resolved.error().extensions)};
      Locate(e, nodes, path);
      return HandleFieldError(std::move(e), def->type, out);
    }
    if (!CompleteValue(def->type, nodes, info, path, *resolved, out)) {
      GraphQLError e = std::move(*pending_);
      pending_.reset();
      Locate(e, nodes, path);
      return HandleFieldError(std::move(e), def->type, out);
    }
    return Outcome::Done;
  }

  // Completes a resolved value for its type; false with pending_ set when an error is raised.
  bool CompleteValue(const Type* type, const FieldNodes& nodes, const ResolveInfo& info,
                     const ResponsePath& path, const Value& result, Value& out) {
    if (type->IsNonNull()) {
      if (!CompleteValue(type->OfType(), nodes, info, path, result, out)) return false;
      if (out.IsNull()) {
        pending_ = GraphQLError{"Cannot return null for non-nullable field " + info.parentType->name() + "." +
                                    std::string(info.fieldName) + ".",
                                {},
                                {},
                                {}};
        return false;
      }
      return true;
    }
    if (result.IsNull()) {
      out = Value();
      return true;
    }
    switch (type->kind()) {
      case TypeKind::List: {
        if (!result.IsList()) {
          pending_ = GraphQLError{"Expected Iterable, but did not find one for field \"" +
                                      info.parentType->name() + "." + std::string(info.fieldName) + "\".",
                                  {},
                                  {},
                                  {}};
          return false;
        }
        const Type* itemType = type->OfType();
        const auto& items = result.AsList();
        ListItems completed;
        completed.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
          ResponsePath itemPath{&path, {}, static_cast<std::int64_t>(i)};
          Value v;
          if (!CompleteValue(itemType, nodes, info, itemPath, items[i], v)) {
            GraphQLError e = std::move(*pending_);
            pending_.reset();
            Locate(e, nodes, itemPath);
            if (HandleFieldError(std::move(e), itemType, v) == Outcome::Propagate) return false;
          }
          completed.push_back(std::move(v));
        }
        out = Value(std::move(completed));
        return true;
      }
      case TypeKind::Scalar: {
        const auto* scalar = static_cast<const ScalarType*>(type);
        auto serialized = scalar->Serialize(result);
        if (!serialized) {
          pending_ = GraphQLError{
              std::move(serialized.error().message), {}, {}, std::move(serialized.error().extensions)};
          return false;
        }
        if (serialized->IsNull()) {
          pending_ = GraphQLError{"Expected `" + scalar->name() + ".serialize(" + Inspect(result) +
                                      ")` to return non-nullable value, returned: null",
                                  {},
                                  {},
                                  {}};
          return false;
        }
        out = std::move(*serialized);
        return true;
      }
      case TypeKind::Object: {
        const auto* object = static_cast<const ObjectType*>(type);
        const CollectedFields& sub = Subfields(object, nodes);
        if (sub.error) {
          pending_ = *sub.error;
          return false;
        }
        return ExecuteFields(object, result, sub, &path, out);
      }
      default:
        pending_ = GraphQLError{"Cannot complete a value of type " + type->ToString() + ".", {}, {}, {}};
        return false;
    }
  }

  const ExecuteParams& p_;
  const ast::OperationDefinition& op_;
  Value variables_;
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments_;
  std::vector<GraphQLError> errors_;
  std::optional<GraphQLError> pending_;
  std::unordered_map<std::pair<const void*, const void*>, std::unique_ptr<CollectedFields>, PairHash>
      subfields_;
  std::unordered_map<std::pair<const void*, const void*>, tl::expected<Value, GraphQLError>, PairHash> args_;
  const tl::expected<Value, GraphQLError> noArgs_ = Value::Object();
};

ExecutionResult RequestError(std::string message, std::vector<SourceLocation> locations = {}) {
  ExecutionResult r;
  r.errors.push_back(GraphQLError{std::move(message), std::move(locations), {}, {}});
  return r;
}

}  // namespace

ExecutionResult Execute(const ExecuteParams& params) {
  if (!params.schema.finalized()) return RequestError("The schema is not finalized.");
  const ast::OperationDefinition* op = nullptr;
  for (const auto& def : params.document.definitions) {
    const auto* const* o = std::get_if<const ast::OperationDefinition*>(&def);
    if (!o) continue;
    if (!params.operationName) {
      if (op) return RequestError("Must provide operation name if query contains multiple operations.");
      op = *o;
    } else if ((*o)->name && (*o)->name->value == *params.operationName) {
      op = *o;
    }
  }
  if (!op) {
    if (params.operationName)
      return RequestError("Unknown operation named \"" + *params.operationName + "\".");
    return RequestError("Must provide an operation.");
  }
  if (!params.variables.IsNull() && !params.variables.IsObject()) {
    return RequestError(
        "Variables must be provided as an Object where each property is a variable value. Perhaps look to "
        "see if an "
        "unparsed JSON string was provided.");
  }
  TypeArena arena;
  auto variables = CoerceVariableValues(params.schema, arena, params.document, *op, params.variables);
  if (!variables) {
    ExecutionResult r;
    r.errors = std::move(variables.error());
    return r;
  }
  return Executor(params, *op, std::move(*variables)).Run();
}

}  // namespace graphql
