#include "graphql/Execution.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "graphql/Coercion.h"
#include "graphql/Json.h"

namespace graphql {

namespace exec {

using FieldNodes = std::vector<const ast::Field*>;
using Fragments = std::unordered_map<std::string_view, const ast::FragmentDefinition*>;
using ArgumentValues = tl::expected<Value, GraphQLError>;

struct CollectedFields;

// How a built-in scalar serializes the values it passes as they are: a text for String and ID, a
// 32-bit Int, a Boolean, an Int or a finite Float for Float. Every other scalar has its own function.
enum class PassKind : std::uint8_t { None, Text, Int32, Boolean, Number };

PassKind PassKindOf(const Schema& schema, const ScalarType* scalar) {
  if (scalar == schema.String() || scalar == schema.ID()) return PassKind::Text;
  if (scalar == schema.Int()) return PassKind::Int32;
  if (scalar == schema.Boolean()) return PassKind::Boolean;
  if (scalar == schema.Float()) return PassKind::Number;
  return PassKind::None;
}

// The pass kind of a field's type when it is a built-in scalar, possibly non-null.
PassKind FieldPassKind(const Schema& schema, const FieldDefinition* def) {
  if (!def) return PassKind::None;
  const Type* t = def->type->Nullable();
  return t->IsScalar() ? PassKindOf(schema, static_cast<const ScalarType*>(t)) : PassKind::None;
}

// Planned arguments of a field where some read variables: those that do not, coerced once, and the
// definitions and nodes left to coerce per request.
struct PartialArguments {
  std::vector<std::optional<Value>> fixed;  // by index of the field's argument definitions
  std::vector<InputValue> restDefs;         // the other definitions, in definition order
  std::vector<ast::Argument> restArgs;      // their nodes (absent ones have none)
};

// One entry of a selection's response: every node of that response name and what is known of it
// before any resolver runs.
struct CollectedField {
  std::string_view name;                 // the response name
  FieldNodes nodes;                      // first use first
  const FieldDefinition* def = nullptr;  // nullptr: the type has no such field (it is left out)
  PassKind passes = PassKind::None;      // of def's type, when a built-in scalar
  bool plainRead = false;  // read by the default resolver, without arguments, not the type's name
  const CollectedFields* sub = nullptr;         // planned: the selection of an object-typed field
  std::optional<ArgumentValues> args;           // planned: the arguments, when none reads a variable
  std::optional<PartialArguments> partialArgs;  // planned: otherwise those that read none
  FieldHint hint;                               // for host objects read by the default resolver
};

struct CollectedFields {
  std::vector<CollectedField> fields;
  std::optional<GraphQLError> error;  // a directive that could not be read
  // The objects of this selection as rows of their members' values: the fields with a definition,
  // in order, and how a list of such rows is written (in the selection's order, by name).
  std::size_t width = 0;
  RowMembers inOrder;
  RowMembers byName;
};

// The rows' shape of a collected selection.
void ShapeRows(CollectedFields& out) {
  std::vector<std::string_view> names;
  for (const CollectedField& f : out.fields) {
    if (f.def) names.push_back(f.name);
  }
  out.width = names.size();
  out.inOrder = MakeRowMembers(names, false);
  out.byName = MakeRowMembers(names, true);
}

Fragments FragmentsOf(const ast::Document& doc) {
  Fragments out;
  for (const auto& def : doc.definitions) {
    if (const auto* const* f = std::get_if<const ast::FragmentDefinition*>(&def)) out[(*f)->name.value] = *f;
  }
  return out;
}

bool ReadsVariables(const ast::ValueNode* v) {
  if (!v) return false;
  switch (v->kind) {
    case ast::ValueNode::Kind::Variable:
      return true;
    case ast::ValueNode::Kind::List:
      for (const auto* item : v->list)
        if (ReadsVariables(item)) return true;
      return false;
    case ast::ValueNode::Kind::Object:
      for (const auto& f : v->fields)
        if (ReadsVariables(f.value)) return true;
      return false;
    default:
      return false;
  }
}

bool ReadsVariables(const std::vector<ast::Argument>& args) {
  for (const auto& a : args)
    if (ReadsVariables(a.value)) return true;
  return false;
}

// Collects the fields of selection sets for an object type: fragment spreads and inline fragments
// followed, @skip and @include applied. At run time with the request's variables; for a plan
// without them (`variables` nullptr), where a directive that reads a variable makes the selection
// unplannable.
class Collector {
 public:
  Collector(const Schema& schema, const ast::Document& doc, const Fragments& fragments,
            const Value* variables)
      : schema_(schema), doc_(doc), fragments_(fragments), variables_(variables) {}

  void Collect(const ObjectType* type, const ast::SelectionSet* set, CollectedFields& out) {
    std::unordered_set<std::string_view> visited;
    std::unordered_map<std::string_view, std::size_t> index;
    CollectSet(type, set, out, index, visited);
    ShapeRows(out);
  }

  // The selections of every node (a field's nodes merged) into one collection.
  void CollectAll(const ObjectType* type, const FieldNodes& nodes, CollectedFields& out) {
    std::unordered_set<std::string_view> visited;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const auto* n : nodes) {
      if (n->selectionSet) CollectSet(type, n->selectionSet, out, index, visited);
    }
    ShapeRows(out);
  }

  bool unplannable = false;

 private:
  // Reads @skip and @include of a selection.
  bool ShouldInclude(const std::vector<ast::Directive>& directives, std::optional<GraphQLError>& error) {
    static const Value kNoVariables = Value::Object();
    for (const auto& d : directives) {
      const bool skip = d.name.value == "skip";
      if (!skip && d.name.value != "include") continue;
      if (!variables_ && ReadsVariables(d.arguments)) {
        unplannable = true;
        return false;
      }
      const DirectiveDefinition* def = schema_.FindDirective(d.name.value);
      auto args = GetArgumentValues(def->args, d.arguments, d, variables_ ? *variables_ : kNoVariables, doc_);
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
    return schema_.FindType(cond->name.value) == type;
  }

  void CollectSet(const ObjectType* type, const ast::SelectionSet* set, CollectedFields& out,
                  std::unordered_map<std::string_view, std::size_t>& index,
                  std::unordered_set<std::string_view>& visited) {
    for (const auto* sel : set->selections) {
      if (out.error || unplannable) return;
      switch (sel->kind) {
        case ast::Selection::Kind::Field: {
          const auto* f = static_cast<const ast::Field*>(sel);
          if (!f->directives.empty() && !ShouldInclude(f->directives, out.error)) break;
          auto [it, inserted] = index.try_emplace(f->ResponseName(), out.fields.size());
          if (inserted) {
            CollectedField& c = out.fields.emplace_back();
            c.name = f->ResponseName();
            c.nodes.push_back(f);
            c.def = schema_.FieldOf(type, f->name.value);
            c.passes = FieldPassKind(schema_, c.def);
            c.plainRead = c.def && !c.def->resolve && c.def != schema_.TypenameField() &&
                          c.def->args.empty() && f->arguments.empty();
          } else {
            out.fields[it->second].nodes.push_back(f);
          }
          break;
        }
        case ast::Selection::Kind::InlineFragment: {
          const auto* f = static_cast<const ast::InlineFragment*>(sel);
          if (!f->directives.empty() && !ShouldInclude(f->directives, out.error)) break;
          if (!ConditionMatches(f->typeCondition, type)) break;
          CollectSet(type, f->selectionSet, out, index, visited);
          break;
        }
        case ast::Selection::Kind::FragmentSpread: {
          const auto* s = static_cast<const ast::FragmentSpread*>(sel);
          if (visited.count(s->name.value)) break;
          if (!s->directives.empty() && !ShouldInclude(s->directives, out.error)) break;
          visited.insert(s->name.value);
          auto it = fragments_.find(s->name.value);
          if (it == fragments_.end() || !ConditionMatches(it->second->typeCondition, type)) break;
          CollectSet(type, it->second->selectionSet, out, index, visited);
          break;
        }
      }
    }
  }

  const Schema& schema_;
  const ast::Document& doc_;
  const Fragments& fragments_;
  const Value* variables_;
};

}  // namespace exec

class ExecutionPlan {
 public:
  exec::Fragments fragments;
  // The collected root selection of each operation that could be planned.
  std::unordered_map<const ast::OperationDefinition*, const exec::CollectedFields*> operations;
  std::deque<exec::CollectedFields> sets;  // every planned selection
  std::size_t fields = 0;
  std::size_t bytes = 0;
};

namespace {

using namespace exec;

// Builds the plan of one operation; fails (false) on a directive reading a variable, a directive
// that cannot be read, or beyond the field bound.
class Planner {
 public:
  Planner(const Schema& schema, const ast::Document& doc, ExecutionPlan& plan, std::size_t maxFields)
      : schema_(schema),
        doc_(doc),
        plan_(plan),
        maxFields_(maxFields),
        collector_(schema, doc, plan.fragments, nullptr) {}

  const CollectedFields* Root(const ObjectType* type, const ast::SelectionSet* set) {
    CollectedFields& out = plan_.sets.emplace_back();
    collector_.Collect(type, set, out);
    return Finish(out, 0) ? &out : nullptr;
  }

 private:
  bool Finish(CollectedFields& out, int depth) {
    if (collector_.unplannable || out.error || depth > 128) return false;
    static const Value kNoVariables = Value::Object();
    plan_.bytes += sizeof(CollectedFields) + out.fields.capacity() * sizeof(CollectedField) +
                   out.width * 2 * (sizeof(std::uint32_t) + sizeof(std::string));
    for (CollectedField& f : out.fields) {
      if (++plan_.fields > maxFields_) return false;
      plan_.bytes += f.nodes.capacity() * sizeof(void*);
      if (!f.def) continue;
      const ast::Field* node = f.nodes.front();
      if (f.def->args.empty() && node->arguments.empty()) {
        f.args.emplace(Value::Object());
      } else if (!ReadsVariables(node->arguments)) {
        f.args.emplace(GetArgumentValues(f.def->args, node->arguments, *node, kNoVariables, doc_));
        plan_.bytes += 64 * f.def->args.size();
      } else {
        PlanPartially(f, *node);
      }
      const NamedType* named = f.def->type->Named();
      if (!named->IsObject()) continue;
      CollectedFields& sub = plan_.sets.emplace_back();
      collector_.CollectAll(static_cast<const ObjectType*>(named), f.nodes, sub);
      if (!Finish(sub, depth + 1)) return false;
      f.sub = &sub;
    }
    return true;
  }

  // Coerces once the arguments of `f` written without variables (literals, checked by validation);
  // the others stay for each request. Nothing is kept when no argument can be fixed or one fails.
  void PlanPartially(CollectedField& f, const ast::Field& node) {
    static const Value kNoVariables = Value::Object();
    const std::vector<InputValue>& defs = f.def->args;
    PartialArguments partial;
    partial.fixed.resize(defs.size());
    bool any = false;
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const ast::Argument* arg = nullptr;
      for (const auto& a : node.arguments) {
        if (a.name.value == defs[i].name) {
          arg = &a;
          break;
        }
      }
      if (arg && arg->value->kind != ast::ValueNode::Kind::Null && !ReadsVariables(arg->value)) {
        std::optional<Value> v = ValueFromAst(arg->value, defs[i].type, &kNoVariables);
        if (!v) return;
        partial.fixed[i] = std::move(*v);
        any = true;
      } else {
        partial.restDefs.push_back(defs[i]);
        if (arg) partial.restArgs.push_back(*arg);
      }
    }
    if (!any) return;
    plan_.bytes += 128 * defs.size();
    f.partialArgs.emplace(std::move(partial));
  }

  const Schema& schema_;
  const ast::Document& doc_;
  ExecutionPlan& plan_;
  std::size_t maxFields_;
  Collector collector_;
};

struct PairHash {
  std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
    return std::hash<const void*>{}(p.first) * 31 + std::hash<const void*>{}(p.second);
  }
};

// A built-in scalar's serialization of the values it passes as they are (a text for String and ID,
// a 32-bit Int, a finite Float, a Boolean): the value copied, no function called. False for every
// other case, which the scalar's own function handles.
[[gnu::always_inline]] inline bool PassesAs(PassKind kind, const Value& v) {
  switch (kind) {
    case PassKind::Text:
      return v.IsString();
    case PassKind::Int32:
      return v.IsInt() && v.AsInt() <= 2147483647 && v.AsInt() >= -2147483648LL;
    case PassKind::Boolean:
      return v.IsBool();
    case PassKind::Number:
      return v.IsInt() || (v.IsFloat() && std::isfinite(v.AsFloat()));
    case PassKind::None:
      break;
  }
  return false;
}

bool PassesAsIs(const Schema& schema, const ScalarType* scalar, const Value& v) {
  return PassesAs(PassKindOf(schema, scalar), v);
}

// Sets `out`, which completion always hands over as null, constructed in place: assigning over
// another kind would make a temporary copy of a text first.
template <class A>
void SetNull(Value& out, A&& a) {
  if (!out.IsNull()) {
    out = Value(std::forward<A>(a));
    return;
  }
  // A null value holds nothing to destroy: the new one is constructed over it.
  try {
    std::construct_at(&out, std::forward<A>(a));
  } catch (...) {
    std::construct_at(&out);
    throw;
  }
}

// Sets `out` (null) to a copy of a scalar value: numbers and booleans constructed as they are,
// without the general copy's dispatch.
[[gnu::always_inline]] inline void SetNullToScalar(Value& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      SetNull(out, v.AsInt());
      return;
    case Value::Kind::Float:
      SetNull(out, v.AsFloat());
      return;
    case Value::Kind::Boolean:
      SetNull(out, v.AsBool());
      return;
    default:
      SetNull(out, v);
  }
}

bool SerializeAsIs(const Schema& schema, const ScalarType* scalar, const Value& v, Value& out) {
  if (!PassesAsIs(schema, scalar, v)) return false;
  SetNullToScalar(out, v);
  return true;
}

// Whether every item of a list completes to itself: items of a built-in scalar type that pass as
// they are (and no null where the items are non-null). Such a list is shared, not copied.
bool ListPassesAsIs(const Schema& schema, const Type* itemType, const ListItems& items) {
  const bool nonNull = itemType->IsNonNull();
  if (nonNull) itemType = itemType->OfType();
  if (!itemType->IsScalar()) return false;
  const auto* scalar = static_cast<const ScalarType*>(itemType);
  for (const Value& item : items) {
    if (item.IsNull() ? nonNull : !PassesAsIs(schema, scalar, item)) return false;
  }
  return true;
}

const Value kNullValue;

// The rows of a list of objects while it is completed: their values (null at first) and the
// members borrowed from the items (null pointers at first), in one block.
class RowStore {
  static_assert(alignof(Value) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                sizeof(Value) % alignof(const Value*) == 0);

 public:
  explicit RowStore(std::size_t n)
      : n_(n), block_(n ? ::operator new(n*(sizeof(Value) + sizeof(const Value*))) : nullptr) {
    values_ = static_cast<Value*>(block_);
    borrowed_ = reinterpret_cast<const Value**>(values_ + n);
    std::uninitialized_value_construct_n(values_, n);
    std::fill_n(borrowed_, n, nullptr);
  }
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;
  ~RowStore() {
    if (!written_) std::destroy_n(values_, n_);
    ::operator delete(block_);
  }
  Value* values() { return values_; }
  const Value** borrowed() { return borrowed_; }
  // The rows were written (TakeRawJsonRows): every value is null, nothing is left to destroy.
  void Written() { written_ = true; }

 private:
  std::size_t n_;
  void* block_;
  Value* values_;
  const Value** borrowed_;
  bool written_ = false;
};

// A value a host object may hand a member back in; most keep their members and leave it null,
// which needs no destruction.
struct Scratch {
  union {
    Value value;
  };
  Scratch() { std::construct_at(&value); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (!value.IsNull()) std::destroy_at(&value);
  }
};

class Executor {
 public:
  Executor(const ExecuteParams& params, const ast::OperationDefinition& op, Value variables)
      : p_(params), op_(op), variables_(std::move(variables)) {
    if (p_.plan) {
      fragments_ = &p_.plan->fragments;
    } else {
      ownFragments_ = FragmentsOf(p_.document);
      fragments_ = &ownFragments_;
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
    const CollectedFields* collected = nullptr;
    if (p_.plan) {
      if (auto it = p_.plan->operations.find(&op_); it != p_.plan->operations.end()) collected = it->second;
    }
    CollectedFields own;
    if (!collected) {
      Collector(p_.schema, p_.document, *fragments_, &variables_).Collect(root, op_.selectionSet, own);
      collected = &own;
    }
    Value data;
    if (collected->error) {
      errors_.push_back(*collected->error);
    } else if (ExecuteFields(root, p_.rootValue, *collected, nullptr, data)) {
      result.data = std::move(data);
    } else {
      errors_.push_back(std::move(*pending_));
    }
    if (!result.data) result.data = Value();
    result.errors = std::move(errors_);
    return result;
  }

 private:
  enum class Outcome { Done, Propagate };

  const CollectedFields& Subfields(const ObjectType* type, const CollectedField& field) {
    if (field.sub) return *field.sub;
    auto [it, inserted] = subfields_.try_emplace({type, &field.nodes});
    if (inserted) {
      it->second = std::make_unique<CollectedFields>();
      Collector(p_.schema, p_.document, *fragments_, &variables_).CollectAll(type, field.nodes, *it->second);
    }
    return *it->second;
  }

  // Executes the fields of an object into `out`; false when a non-null error propagates.
  bool ExecuteFields(const ObjectType* type, const Value& source, const CollectedFields& collected,
                     const ResponsePath* path, Value& out) {
    ObjectMembers members;
    members.reserve(collected.fields.size());
    for (const CollectedField& field : collected.fields) {
      if (!field.def) continue;
      // Completed in place (`members` never grows beyond its reserve).
      Value& v =
          members.emplace_back(std::piecewise_construct, std::forward_as_tuple(field.name), std::tuple<>())
              .second;
      if (ExecuteMember(type, field, source, path, v) == Outcome::Propagate) return false;
    }
    SetNull(out, std::move(members));
    return true;
  }

  // Executes a field of an object whose path is `path`: a member of a host object read by the
  // default resolver here, where it is called (what ExecuteField does for it), any other in
  // ExecuteField. With `borrow`, a member the host object keeps and a built-in scalar passes as it
  // is (its completion a copy of it) is not copied: `*borrow` points to it (valid while the object
  // lives) and `out` stays null.
  [[gnu::always_inline]] Outcome ExecuteMember(const ObjectType* type, const CollectedField& field,
                                               const Value& source, const ResponsePath* path, Value& out,
                                               const Value** borrow = nullptr) {
    if (field.plainRead && source.IsHost() && source.AsHost()) {
      Scratch scratch;
      const Value* member;
      try {
        member = source.AsHost()->FindFieldHinted(field.def->name, scratch.value, field.hint);
      } catch (const std::exception& ex) {
        return ReadFailed(field, ResponsePath{path, field.name, -1}, ex.what(), out);
      } catch (...) {
        return ReadFailed(field, ResponsePath{path, field.name, -1},
                          "The resolver failed with an unknown exception.", out);
      }
      if (borrow && member && member != &scratch.value && PassesAs(field.passes, *member)) {
        *borrow = member;
        return Outcome::Done;
      }
      if (CompleteDirectly(field, member ? *member : kNullValue, out)) return Outcome::Done;
      return Complete(type, field, ResponsePath{path, field.name, -1}, member ? *member : kNullValue, out);
    }
    return ExecuteField(type, field, source, ResponsePath{path, field.name, -1}, out);
  }

  // Executes the fields of an object into a row of its members' values (`collected.width` null
  // values, and as many null pointers in `borrowed`, set for the members borrowed from the source);
  // false when a non-null error propagates.
  bool ExecuteRow(const ObjectType* type, const Value& source, const CollectedFields& collected,
                  const ResponsePath* path, Value* row, const Value** borrowed) {
    for (const CollectedField& field : collected.fields) {
      if (!field.def) continue;
      if (ExecuteMember(type, field, source, path, *row++, borrowed++) == Outcome::Propagate) return false;
    }
    return true;
  }

  // The object a row makes (as ExecuteFields makes it); the row's values are moved into it, its
  // borrowed members copied.
  static Value RowObject(const CollectedFields& collected, Value* row, const Value** borrowed) {
    ObjectMembers members;
    members.reserve(collected.width);
    for (const CollectedField& field : collected.fields) {
      if (!field.def) continue;
      if (*borrowed)
        members.emplace_back(field.name, **borrowed);
      else
        members.emplace_back(field.name, std::move(*row));
      ++row;
      ++borrowed;
    }
    return Value(std::move(members));
  }

  // Replaces a completed list of objects by its JSON text in the response's form (the objects
  // freed as they are written).
  [[gnu::noinline]] void WriteOut(Value& list) const {
    const bool sorted = p_.listOutput == ListOutput::SortedJsonText;
    std::shared_ptr<const HostObject> raw = TakeRawJson(list, sorted);
    SetNull(list, std::move(raw));
  }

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

  const ArgumentValues& Arguments(const CollectedField& field) {
    if (field.args) return *field.args;
    const FieldDefinition* def = field.def;
    const ast::Field* node = field.nodes.front();
    if (def->args.empty() && node->arguments.empty()) return noArgs_;
    auto [it, inserted] = args_.try_emplace({def, node});
    if (inserted) {
      it->second = field.partialArgs
                       ? MergeArguments(def->args, *field.partialArgs, *node)
                       : GetArgumentValues(def->args, node->arguments, *node, variables_, p_.document);
    }
    return it->second;
  }

  // The arguments of a partially planned field: those fixed by the plan and those coerced now, in
  // definition order.
  ArgumentValues MergeArguments(const std::vector<InputValue>& defs, const PartialArguments& partial,
                                const ast::Field& node) {
    ArgumentValues rest =
        GetArgumentValues(partial.restDefs, partial.restArgs, node, variables_, p_.document);
    if (!rest) return rest;
    ObjectMembers& coerced = rest->MutableObject();
    ObjectMembers merged;
    merged.reserve(defs.size());
    std::size_t next = 0;  // the next member of `coerced`
    for (std::size_t i = 0; i < defs.size(); ++i) {
      if (partial.fixed[i]) {
        merged.emplace_back(defs[i].name, *partial.fixed[i]);
      } else if (next < coerced.size() && coerced[next].first == defs[i].name) {
        merged.push_back(std::move(coerced[next++]));
      }
    }
    return Value(std::move(merged));
  }

  Outcome ExecuteField(const ObjectType* parent, const CollectedField& field, const Value& source,
                       const ResponsePath& path, Value& out) {
    const FieldDefinition* def = field.def;
    const auto& args = Arguments(field);
    if (!args) {
      GraphQLError e = args.error();
      Locate(e, field.nodes, path);
      return HandleFieldError(std::move(e), def->type, out);
    }
    if (!def->resolve && source.IsObject() && def != p_.schema.TypenameField()) {
      // The default resolver on an object value: the member is completed where it is.
      const Value* member = source.Find(def->name);
      if (CompleteDirectly(field, member ? *member : kNullValue, out)) return Outcome::Done;
      return Complete(parent, field, path, member ? *member : kNullValue, out);
    }
    if (!def->resolve && source.IsHost() && source.AsHost() && def != p_.schema.TypenameField()) {
      // The default resolver on a host object: the member is completed where the object keeps it.
      Scratch scratch;
      const Value* member;
      try {
        member = source.AsHost()->FindFieldHinted(def->name, scratch.value, field.hint);
      } catch (const std::exception& ex) {
        return ReadFailed(field, path, ex.what(), out);
      } catch (...) {
        return ReadFailed(field, path, "The resolver failed with an unknown exception.", out);
      }
      if (CompleteDirectly(field, member ? *member : kNullValue, out)) return Outcome::Done;
      return Complete(parent, field, path, member ? *member : kNullValue, out);
    }
    ResolveResult resolved;
    if (def == p_.schema.TypenameField()) {
      resolved = Value(parent->name());
    } else {
      ResolveInfo info;
      info.fieldName = def->name;
      info.fieldNodes = std::span<const ast::Field* const>(field.nodes.data(), field.nodes.size());
      info.returnType = def->type;
      info.parentType = parent;
      info.path = &path;
      info.schema = &p_.schema;
      info.document = &p_.document;
      info.operation = &op_;
      info.rootValue = &p_.rootValue;
      info.variableValues = &variables_;
      info.fragments = fragments_;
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
      Locate(e, field.nodes, path);
      return HandleFieldError(std::move(e), def->type, out);
    }
    return Complete(parent, field, path, *resolved, out);
  }

  // A host object's read of a member failed: a field error at the field.
  [[gnu::noinline, gnu::cold]] Outcome ReadFailed(const CollectedField& field, const ResponsePath& path,
                                                  const char* message, Value& out) {
    GraphQLError e{message, {}, {}, {}};
    Locate(e, field.nodes, path);
    return HandleFieldError(std::move(e), field.def->type, out);
  }

  // The common completions of a member read by the default resolver, done here without the general
  // path (which gives the same result): a null in a nullable place, a value that a built-in scalar
  // passes as it is, a list of such values. False when the general path must run.
  [[gnu::always_inline]] bool CompleteDirectly(const CollectedField& field, const Value& v,
                                               Value& out) const {
    const Type* type = field.def->type;
    const bool nonNull = type->IsNonNull();
    if (nonNull) type = type->OfType();
    if (v.IsNull()) return !nonNull;  // `out` stays null
    if (field.passes != PassKind::None) {
      if (!PassesAs(field.passes, v)) return false;
      SetNullToScalar(out, v);
      return true;
    }
    if (type->kind() != TypeKind::List || !v.IsList() ||
        !ListPassesAsIs(p_.schema, type->OfType(), v.AsList()))
      return false;
    SetNull(out, v);
    return true;
  }

  Outcome Complete(const ObjectType* parent, const CollectedField& field, const ResponsePath& path,
                   const Value& resolved, Value& out) {
    if (!CompleteValue(field.def->type, field, parent, path, resolved, out)) {
      GraphQLError e = std::move(*pending_);
      pending_.reset();
      Locate(e, field.nodes, path);
      return HandleFieldError(std::move(e), field.def->type, out);
    }
    return Outcome::Done;
  }

  // Completes a resolved value for its type; false with pending_ set when an error is raised.
  bool CompleteValue(const Type* type, const CollectedField& field, const ObjectType* parent,
                     const ResponsePath& path, const Value& result, Value& out) {
    if (type->IsNonNull()) {
      if (!CompleteValue(type->OfType(), field, parent, path, result, out)) return false;
      if (out.IsNull()) {
        pending_ = GraphQLError{
            "Cannot return null for non-nullable field " + parent->name() + "." + field.def->name + ".",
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
          pending_ = GraphQLError{"Expected Iterable, but did not find one for field \"" + parent->name() +
                                      "." + field.def->name + "\".",
                                  {},
                                  {},
                                  {}};
          return false;
        }
        const Type* itemType = type->OfType();
        const auto& items = result.AsList();
        if (ListPassesAsIs(p_.schema, itemType, items)) {
          SetNull(out, result);
          return true;
        }
        // Items of an object type (the records of a page) that are not null go straight to their
        // fields, as the general completion would take them.
        const Type* namedItem = itemType->Nullable();
        const ObjectType* object = nullptr;
        const CollectedFields* sub = nullptr;
        if (namedItem->kind() == TypeKind::Object) {
          object = static_cast<const ObjectType*>(namedItem);
          sub = &Subfields(object, field);
          if (sub->error) object = nullptr;
        }
        const std::size_t errorsBefore = errors_.size();
        ListItems completed;
        std::size_t next = 0;  // the first item the general loop below completes
        if (object && p_.listOutput != ListOutput::Values) {
          // Written as soon as it is complete: the items go into rows of their members' values, and
          // are written from there, unless an item is null or an error is raised inside the list.
          // Then the list stays values: the rows so far become its objects, the loop below does the
          // rest.
          const std::size_t width = sub->width;
          RowStore store(items.size() * width);
          Value* const rows = store.values();
          const Value** const borrowed = store.borrowed();
          enum class Stop { None, NullItem, Failed, Errors } stop = Stop::None;
          for (; next < items.size(); ++next) {
            if (items[next].IsNull()) {
              stop = Stop::NullItem;
              break;
            }
            ResponsePath itemPath{&path, {}, static_cast<std::int64_t>(next)};
            if (!ExecuteRow(object, items[next], *sub, &itemPath, rows + next * width,
                            borrowed + next * width)) {
              stop = Stop::Failed;
              break;
            }
            if (errors_.size() != errorsBefore) {
              stop = Stop::Errors;
              break;
            }
          }
          if (stop == Stop::None) {
            const bool sorted = p_.listOutput == ListOutput::SortedJsonText;
            std::shared_ptr<const HostObject> raw = TakeRawJsonRows(
                rows, borrowed, items.size(), width, sorted ? sub->byName : sub->inOrder, sorted);
            store.Written();
            SetNull(out, std::move(raw));
            return true;
          }
          completed.reserve(items.size());
          for (std::size_t i = 0; i < next; ++i)
            completed.push_back(RowObject(*sub, rows + i * width, borrowed + i * width));
          if (stop == Stop::Errors) {
            completed.push_back(RowObject(*sub, rows + next * width, borrowed + next * width));
            ++next;
          } else if (stop == Stop::Failed) {
            ResponsePath itemPath{&path, {}, static_cast<std::int64_t>(next)};
            Value& v = completed.emplace_back();
            GraphQLError e = std::move(*pending_);
            pending_.reset();
            Locate(e, field.nodes, itemPath);
            if (HandleFieldError(std::move(e), itemType, v) == Outcome::Propagate) return false;
            ++next;
          }
        }
        completed.reserve(items.size());
        for (std::size_t i = next; i < items.size(); ++i) {
          ResponsePath itemPath{&path, {}, static_cast<std::int64_t>(i)};
          Value& v = completed.emplace_back();
          if (!(object && !items[i].IsNull()
                    ? ExecuteFields(object, items[i], *sub, &itemPath, v)
                    : CompleteValue(itemType, field, parent, itemPath, items[i], v))) {
            GraphQLError e = std::move(*pending_);
            pending_.reset();
            Locate(e, field.nodes, itemPath);
            if (HandleFieldError(std::move(e), itemType, v) == Outcome::Propagate) return false;
          }
        }
        SetNull(out, std::move(completed));
        // Complete and without an error inside: it can no longer change, so it may be written now.
        if (object && p_.listOutput != ListOutput::Values && errors_.size() == errorsBefore) WriteOut(out);
        return true;
      }
      case TypeKind::Scalar: {
        const auto* scalar = static_cast<const ScalarType*>(type);
        if (SerializeAsIs(p_.schema, scalar, result, out)) return true;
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
        SetNull(out, std::move(*serialized));
        return true;
      }
      case TypeKind::Object: {
        const auto* object = static_cast<const ObjectType*>(type);
        const CollectedFields& sub = Subfields(object, field);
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
  const Fragments* fragments_ = nullptr;
  Fragments ownFragments_;
  std::vector<GraphQLError> errors_;
  std::optional<GraphQLError> pending_;
  std::unordered_map<std::pair<const void*, const void*>, std::unique_ptr<CollectedFields>, PairHash>
      subfields_;
  std::unordered_map<std::pair<const void*, const void*>, ArgumentValues, PairHash> args_;
  const ArgumentValues noArgs_ = Value::Object();
};

ExecutionResult RequestError(std::string message, std::vector<SourceLocation> locations = {}) {
  ExecutionResult r;
  r.errors.push_back(GraphQLError{std::move(message), std::move(locations), {}, {}});
  return r;
}

}  // namespace

std::shared_ptr<const ExecutionPlan> MakeExecutionPlan(const Schema& schema, const ast::Document& document,
                                                       std::size_t maxFields) {
  if (!schema.finalized()) return nullptr;
  auto plan = std::make_shared<ExecutionPlan>();
  plan->fragments = FragmentsOf(document);
  plan->bytes = sizeof(ExecutionPlan) + plan->fragments.size() * 48;
  for (const auto& def : document.definitions) {
    const auto* const* op = std::get_if<const ast::OperationDefinition*>(&def);
    if (!op) continue;
    const ObjectType* root = schema.RootType((*op)->operation);
    if (!root) continue;
    const std::size_t mark = plan->sets.size();
    const std::size_t fields = plan->fields;
    const std::size_t bytes = plan->bytes;
    if (const CollectedFields* planned =
            Planner(schema, document, *plan, maxFields).Root(root, (*op)->selectionSet)) {
      plan->operations.emplace(*op, planned);
    } else {
      plan->sets.resize(mark);  // this operation runs without a plan
      plan->fields = fields;
      plan->bytes = bytes;
    }
  }
  if (plan->operations.empty()) return nullptr;
  return plan;
}

std::size_t MemoryEstimate(const ExecutionPlan& plan) { return plan.bytes; }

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
