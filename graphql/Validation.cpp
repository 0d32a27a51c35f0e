#include "graphql/Validation.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "graphql/Coercion.h"
#include "graphql/Suggest.h"

namespace graphql {

namespace {

using ast::ValueNode;
using VK = ValueNode::Kind;

struct Abort {};

// ---- Type information along the walk ---------------------------------------------------------

class TypeInfo {
 public:
  TypeInfo(const Schema& schema, TypeArena& arena) : schema_(schema), arena_(arena) {
    // Deep enough for most documents without growing.
    constexpr std::size_t kDepth = 16;
    typeStack_.reserve(kDepth);
    parentTypeStack_.reserve(kDepth);
    inputTypeStack_.reserve(kDepth);
    fieldDefStack_.reserve(kDepth);
    defaultValueStack_.reserve(kDepth);
  }

  const Type* GetType() const { return typeStack_.empty() ? nullptr : typeStack_.back(); }
  const ObjectType* GetParentType() const {
    return parentTypeStack_.empty() ? nullptr : parentTypeStack_.back();
  }
  const Type* GetInputType() const { return inputTypeStack_.empty() ? nullptr : inputTypeStack_.back(); }
  const Type* GetParentInputType() const {
    return inputTypeStack_.size() > 1 ? inputTypeStack_[inputTypeStack_.size() - 2] : nullptr;
  }
  const FieldDefinition* GetFieldDef() const {
    return fieldDefStack_.empty() ? nullptr : fieldDefStack_.back();
  }
  const std::optional<Value>* GetDefaultValue() const {
    return defaultValueStack_.empty() ? nullptr : defaultValueStack_.back();
  }
  const DirectiveDefinition* GetDirective() const { return directive_; }
  const InputValue* GetArgument() const { return argument_; }

  const FieldDefinition* FieldDef(const ObjectType* parent, const ast::Field& node) const {
    return schema_.FieldOf(parent, node.name.value);
  }

  void EnterSelectionSet() {
    const Type* t = GetType();
    const NamedType* named = t ? t->Named() : nullptr;
    parentTypeStack_.push_back(named && named->IsObject() ? static_cast<const ObjectType*>(named) : nullptr);
  }
  void LeaveSelectionSet() { parentTypeStack_.pop_back(); }

  void EnterField(const ast::Field& node) {
    const ObjectType* parent = GetParentType();
    const FieldDefinition* def = parent ? FieldDef(parent, node) : nullptr;
    fieldDefStack_.push_back(def);
    typeStack_.push_back(def && def->type->IsOutputType() ? def->type : nullptr);
  }
  void LeaveField() {
    fieldDefStack_.pop_back();
    typeStack_.pop_back();
  }

  void EnterDirective(const ast::Directive& node) { directive_ = schema_.FindDirective(node.name.value); }
  void LeaveDirective() { directive_ = nullptr; }

  void EnterOperation(const ast::OperationDefinition& node) {
    typeStack_.push_back(schema_.RootType(node.operation));
  }
  void EnterTypeCondition(const ast::TypeNode* cond) {
    const Type* t = cond ? arena_.FromAst(schema_, *cond) : (GetType() ? GetType()->Named() : nullptr);
    typeStack_.push_back(t && t->IsOutputType() ? t : nullptr);
  }
  void PopType() { typeStack_.pop_back(); }

  void EnterVariableDefinition(const ast::VariableDefinition& node) {
    const Type* t = arena_.FromAst(schema_, *node.type);
    inputTypeStack_.push_back(t && t->IsInputType() ? t : nullptr);
  }
  void LeaveVariableDefinition() { inputTypeStack_.pop_back(); }

  void EnterArgument(const ast::Argument& node) {
    const InputValue* def = nullptr;
    if (directive_) {
      for (const auto& a : directive_->args) {
        if (a.name == node.name.value) def = &a;
      }
    } else if (const FieldDefinition* f = GetFieldDef()) {
      def = f->FindArg(node.name.value);
    }
    argument_ = def;
    defaultValueStack_.push_back(def ? &def->defaultValue : nullptr);
    inputTypeStack_.push_back(def && def->type->IsInputType() ? def->type : nullptr);
  }
  void LeaveArgument() {
    argument_ = nullptr;
    defaultValueStack_.pop_back();
    inputTypeStack_.pop_back();
  }

  void EnterList() {
    const Type* t = GetInputType();
    const Type* list = t ? t->Nullable() : nullptr;
    const Type* item = list && list->IsList() ? list->OfType() : list;
    defaultValueStack_.push_back(nullptr);
    inputTypeStack_.push_back(item && item->IsInputType() ? item : nullptr);
  }
  void EnterObjectField(const ast::ObjectField& node) {
    const Type* t = GetInputType();
    const NamedType* named = t ? t->Named() : nullptr;
    const InputValue* field = nullptr;
    if (named && named->IsInputObject())
      field = static_cast<const InputObjectType*>(named)->FindField(node.name.value);
    defaultValueStack_.push_back(field ? &field->defaultValue : nullptr);
    inputTypeStack_.push_back(field && field->type->IsInputType() ? field->type : nullptr);
  }
  void PopInput() {
    defaultValueStack_.pop_back();
    inputTypeStack_.pop_back();
  }

 private:
  const Schema& schema_;
  TypeArena& arena_;
  std::vector<const Type*> typeStack_;
  std::vector<const ObjectType*> parentTypeStack_;
  std::vector<const Type*> inputTypeStack_;
  std::vector<const FieldDefinition*> fieldDefStack_;
  std::vector<const std::optional<Value>*> defaultValueStack_;
  const DirectiveDefinition* directive_ = nullptr;
  const InputValue* argument_ = nullptr;
};

struct VariableUsage {
  const ValueNode* node;
  const Type* type;
  const std::optional<Value>* defaultValue;
};

// ---- Shared state of the rules ----------------------------------------------------------------

class Context {
 public:
  Context(const Schema& schema, const ast::Document& doc, std::vector<GraphQLError>& errors,
          std::size_t maxErrors, ValidateStats* stats)
      : schema(schema),
        doc(doc),
        typeInfo(schema, arena),
        stats(stats),
        errors_(errors),
        maxErrors_(maxErrors) {
    for (const auto& def : doc.definitions) {
      if (const auto* const* f = std::get_if<const ast::FragmentDefinition*>(&def))
        fragments_[(*f)->name.value] = *f;
    }
  }

  void Report(std::string message, std::initializer_list<std::uint32_t> starts) {
    Report(std::move(message), std::vector<std::uint32_t>(starts));
  }
  void Report(std::string message, const std::vector<std::uint32_t>& starts) {
    if (errors_.size() >= maxErrors_) {
      errors_.push_back(
          GraphQLError{"Too many validation errors, error limit reached. Validation aborted.", {}, {}, {}});
      throw Abort{};
    }
    GraphQLError e;
    e.message = std::move(message);
    for (auto s : starts) e.locations.push_back(LocationIn(doc.Source(), s));
    errors_.push_back(std::move(e));
  }

  const ast::FragmentDefinition* Fragment(std::string_view name) const {
    auto it = fragments_.find(name);
    return it == fragments_.end() ? nullptr : it->second;
  }

  // Fragment spreads inside a selection set (nested fields and inline fragments included).
  const std::vector<const ast::FragmentSpread*>& FragmentSpreads(const ast::SelectionSet* set) {
    auto [it, inserted] = spreads_.try_emplace(set);
    if (!inserted) return it->second;
    std::vector<const ast::FragmentSpread*> out;
    std::vector<const ast::SelectionSet*> toVisit{set};
    while (!toVisit.empty()) {
      const ast::SelectionSet* s = toVisit.back();
      toVisit.pop_back();
      for (const auto* sel : s->selections) {
        if (sel->kind == ast::Selection::Kind::FragmentSpread) {
          out.push_back(static_cast<const ast::FragmentSpread*>(sel));
        } else if (sel->kind == ast::Selection::Kind::Field) {
          if (auto* ss = static_cast<const ast::Field*>(sel)->selectionSet) toVisit.push_back(ss);
        } else {
          toVisit.push_back(static_cast<const ast::InlineFragment*>(sel)->selectionSet);
        }
      }
    }
    it->second = std::move(out);
    return it->second;
  }

  const std::vector<const ast::FragmentDefinition*>& RecursivelyReferencedFragments(
      const ast::OperationDefinition* op) {
    auto [it, inserted] = recursiveFragments_.try_emplace(op);
    if (!inserted) return it->second;
    std::vector<const ast::FragmentDefinition*> out;
    std::unordered_set<std::string_view> collected;
    std::vector<const ast::SelectionSet*> toVisit{op->selectionSet};
    while (!toVisit.empty()) {
      const ast::SelectionSet* s = toVisit.back();
      toVisit.pop_back();
      for (const auto* spread : FragmentSpreads(s)) {
        if (!collected.insert(spread->name.value).second) continue;
        if (const auto* frag = Fragment(spread->name.value)) {
          out.push_back(frag);
          toVisit.push_back(frag->selectionSet);
        }
      }
    }
    it->second = std::move(out);
    return it->second;
  }

  // Every variable use of an operation or fragment (the definition's own walk, without fragment
  // spreads followed), with the type expected where it stands. The main walk keeps what it saw
  // through KeepUsages; a definition not walked yet (a fragment below the operation) gets a walk of
  // its own.
  const std::vector<VariableUsage>& VariableUsages(const void* key, bool isOperation);
  void KeepUsages(const void* key, std::vector<VariableUsage>&& usages) {
    usages_.try_emplace(key, std::move(usages));
  }
  const std::vector<VariableUsage>& RecursiveVariableUsages(const ast::OperationDefinition* op) {
    if (RecursivelyReferencedFragments(op).empty()) return VariableUsages(op, true);
    auto [it, inserted] = recursiveUsages_.try_emplace(op);
    if (!inserted) return it->second;
    std::vector<VariableUsage> out = VariableUsages(op, true);
    for (const auto* frag : RecursivelyReferencedFragments(op)) {
      const auto& u = VariableUsages(frag, false);
      out.insert(out.end(), u.begin(), u.end());
    }
    it->second = std::move(out);
    return it->second;
  }

  const Schema& schema;
  const ast::Document& doc;
  TypeArena arena;
  TypeInfo typeInfo;
  ValidateStats* stats;  // work counts, when asked for

 private:
  std::vector<GraphQLError>& errors_;
  std::size_t maxErrors_;
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments_;
  std::unordered_map<const ast::SelectionSet*, std::vector<const ast::FragmentSpread*>> spreads_;
  std::unordered_map<const ast::OperationDefinition*, std::vector<const ast::FragmentDefinition*>>
      recursiveFragments_;
  std::unordered_map<const void*, std::vector<VariableUsage>> usages_;
  std::unordered_map<const ast::OperationDefinition*, std::vector<VariableUsage>> recursiveUsages_;
};

// Walks an operation or a fragment with its own type information and lists every variable use
// with the type expected where it stands.
class UsageWalker {
 public:
  UsageWalker(const Schema& schema, TypeArena& arena, std::vector<VariableUsage>& out)
      : ti_(schema, arena), out_(out) {}

  void Operation(const ast::OperationDefinition& op) {
    ti_.EnterOperation(op);
    Directives(op.directives);
    SelectionSet(op.selectionSet);
    ti_.PopType();
  }
  void Fragment(const ast::FragmentDefinition& f) {
    ti_.EnterTypeCondition(f.typeCondition);
    Directives(f.directives);
    SelectionSet(f.selectionSet);
    ti_.PopType();
  }

 private:
  void SelectionSet(const ast::SelectionSet* set) {
    if (!set) return;
    ti_.EnterSelectionSet();
    for (const auto* sel : set->selections) {
      switch (sel->kind) {
        case ast::Selection::Kind::Field: {
          const auto& f = *static_cast<const ast::Field*>(sel);
          ti_.EnterField(f);
          Arguments(f.arguments);
          Directives(f.directives);
          SelectionSet(f.selectionSet);
          ti_.LeaveField();
          break;
        }
        case ast::Selection::Kind::FragmentSpread:
          Directives(static_cast<const ast::FragmentSpread*>(sel)->directives);
          break;
        case ast::Selection::Kind::InlineFragment: {
          const auto& f = *static_cast<const ast::InlineFragment*>(sel);
          ti_.EnterTypeCondition(f.typeCondition);
          Directives(f.directives);
          SelectionSet(f.selectionSet);
          ti_.PopType();
          break;
        }
      }
    }
    ti_.LeaveSelectionSet();
  }
  void Directives(const std::vector<ast::Directive>& ds) {
    for (const auto& d : ds) {
      ti_.EnterDirective(d);
      Arguments(d.arguments);
      ti_.LeaveDirective();
    }
  }
  void Arguments(const std::vector<ast::Argument>& args) {
    for (const auto& a : args) {
      ti_.EnterArgument(a);
      Value(a.value);
      ti_.LeaveArgument();
    }
  }
  void Value(const ValueNode* v) {
    switch (v->kind) {
      case VK::Variable:
        out_.push_back({v, ti_.GetInputType(), ti_.GetDefaultValue()});
        break;
      case VK::List:
        ti_.EnterList();
        for (const auto* item : v->list) Value(item);
        ti_.PopInput();
        break;
      case VK::Object:
        for (const auto& f : v->fields) {
          ti_.EnterObjectField(f);
          Value(f.value);
          ti_.PopInput();
        }
        break;
      default:
        break;
    }
  }

  TypeInfo ti_;
  std::vector<VariableUsage>& out_;
};

const std::vector<VariableUsage>& Context::VariableUsages(const void* key, bool isOperation) {
  auto [it, inserted] = usages_.try_emplace(key);
  if (!inserted) return it->second;
  std::vector<VariableUsage> out;
  UsageWalker walker(schema, arena, out);
  if (isOperation)
    walker.Operation(*static_cast<const ast::OperationDefinition*>(key));
  else
    walker.Fragment(*static_cast<const ast::FragmentDefinition*>(key));
  it->second = std::move(out);
  return it->second;
}

// ---- Rules ----------------------------------------------------------------------------------------
// Each rule sees the nodes in document order; an Enter that returns false hides the node's
// insides from that rule alone.

class Rule {
 public:
  explicit Rule(Context& c) : ctx(c) {}
  virtual ~Rule() = default;
  virtual bool EnterDocument(const ast::Document&) { return true; }
  virtual void LeaveDocument(const ast::Document&) {}
  virtual bool EnterOperation(const ast::OperationDefinition&) { return true; }
  virtual void LeaveOperation(const ast::OperationDefinition&) {}
  virtual bool EnterVariableDefinition(const ast::VariableDefinition&) { return true; }
  virtual bool EnterSelectionSet(const ast::SelectionSet&) { return true; }
  virtual bool EnterField(const ast::Field&) { return true; }
  virtual void LeaveField(const ast::Field&) {}
  virtual bool EnterArgument(const ast::Argument&) { return true; }
  virtual bool EnterFragmentSpread(const ast::FragmentSpread&) { return true; }
  virtual bool EnterInlineFragment(const ast::InlineFragment&) { return true; }
  virtual bool EnterFragmentDefinition(const ast::FragmentDefinition&) { return true; }
  virtual bool EnterValue(const ValueNode&) { return true; }
  virtual void LeaveValue(const ValueNode&) {}
  virtual bool EnterObjectField(const ast::ObjectField&) { return true; }
  virtual bool EnterDirective(const ast::Directive&, const char* /*location*/) { return true; }
  virtual void LeaveDirective(const ast::Directive&) {}
  virtual bool EnterNamedType(const ast::TypeNode&) { return true; }
  // Nodes that carry directives (for the per-location uniqueness check).
  virtual void EnterDirectives(const std::vector<ast::Directive>&) {}

 protected:
  Context& ctx;
};

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Whether two of the names `name(item)` of `items` are equal: most lists are short and have none,
// which this tells without allocating; long ones are sorted.
template <class Items, class Name>
bool AnyRepeated(const Items& items, Name name) {
  constexpr std::size_t kShort = 16;
  if (items.size() <= kShort) {
    for (auto i = items.begin(); i != items.end(); ++i) {
      for (auto j = items.begin(); j != i; ++j) {
        if (name(*i) == name(*j)) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(name(item));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// A set of names that grows and is asked about, without an allocation per name.
class NameSet {
 public:
  void Clear() {
    names_.clear();
    sorted_ = 0;
  }
  void Add(std::string_view name) { names_.push_back(name); }
  bool Contains(std::string_view name) {
    if (sorted_ != names_.size()) {
      std::sort(names_.begin(), names_.end());
      sorted_ = names_.size();
    }
    return std::binary_search(names_.begin(), names_.end(), name);
  }

 private:
  std::vector<std::string_view> names_;
  std::size_t sorted_ = 0;
};

class UniqueOperationNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition& op) override {
    if (op.name) {
      auto [it, inserted] = known_.try_emplace(op.name->value, op.name->start);
      if (!inserted) {
        ctx.Report("There can be only one operation named " + Quote(op.name->value) + ".",
                   {it->second, op.name->start});
      }
    }
    return false;
  }
  bool EnterFragmentDefinition(const ast::FragmentDefinition&) override { return false; }

 private:
  std::unordered_map<std::string_view, std::uint32_t> known_;
};

class LoneAnonymousOperation : public Rule {
 public:
  using Rule::Rule;
  bool EnterDocument(const ast::Document& doc) override {
    count_ = std::count_if(doc.definitions.begin(), doc.definitions.end(), [](const ast::Definition& d) {
      return std::holds_alternative<const ast::OperationDefinition*>(d);
    });
    return true;
  }
  bool EnterOperation(const ast::OperationDefinition& op) override {
    if (!op.name && count_ > 1)
      ctx.Report("This anonymous operation must be the only defined operation.", {op.start});
    return true;
  }

 private:
  std::ptrdiff_t count_ = 0;
};

class KnownTypeNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterNamedType(const ast::TypeNode& node) override {
    if (!ctx.schema.FindType(node.name.value)) {
      ctx.Report("Unknown type " + Quote(node.name.value) + "." +
                     DidYouMean(SuggestionList(node.name.value, ctx.schema.TypeNames())),
                 {node.start});
    }
    return true;
  }
};

class FragmentsOnCompositeTypes : public Rule {
 public:
  using Rule::Rule;
  bool EnterInlineFragment(const ast::InlineFragment& node) override {
    if (node.typeCondition) {
      const Type* t = ctx.arena.FromAst(ctx.schema, *node.typeCondition);
      if (t && !t->IsCompositeType()) {
        ctx.Report(
            "Fragment cannot condition on non composite type " + Quote(ast::Print(*node.typeCondition)) + ".",
            {node.typeCondition->start});
      }
    }
    return true;
  }
  bool EnterFragmentDefinition(const ast::FragmentDefinition& node) override {
    const Type* t = ctx.arena.FromAst(ctx.schema, *node.typeCondition);
    if (t && !t->IsCompositeType()) {
      ctx.Report("Fragment " + Quote(node.name.value) + " cannot condition on non composite type " +
                     Quote(ast::Print(*node.typeCondition)) + ".",
                 {node.typeCondition->start});
    }
    return true;
  }
};

class VariablesAreInputTypes : public Rule {
 public:
  using Rule::Rule;
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override {
    const Type* t = ctx.arena.FromAst(ctx.schema, *node.type);
    if (t && !t->IsInputType()) {
      ctx.Report("Variable \"$" + std::string(node.VariableName()) + "\" cannot be non-input type " +
                     Quote(ast::Print(*node.type)) + ".",
                 {node.type->start});
    }
    return true;
  }
};

class ScalarLeafs : public Rule {
 public:
  using Rule::Rule;
  bool EnterField(const ast::Field& node) override {
    const Type* t = ctx.typeInfo.GetType();
    if (!t) return true;
    if (t->Named()->IsLeafType()) {
      if (node.selectionSet) {
        ctx.Report("Field " + Quote(node.name.value) + " must not have a selection since type " +
                       Quote(t->ToString()) + " has no subfields.",
                   {node.selectionSet->start});
      }
    } else if (!node.selectionSet) {
      ctx.Report("Field " + Quote(node.name.value) + " of type " + Quote(t->ToString()) +
                     " must have a selection of subfields. Did you mean \"" + std::string(node.name.value) +
                     " { ... }\"?",
                 {node.start});
    }
    return true;
  }
};

class FieldsOnCorrectType : public Rule {
 public:
  using Rule::Rule;
  bool EnterField(const ast::Field& node) override {
    const ObjectType* parent = ctx.typeInfo.GetParentType();
    if (parent && !ctx.typeInfo.GetFieldDef()) {
      std::vector<std::string> names;
      for (const auto& f : parent->fields()) names.push_back(f.name);
      ctx.Report("Cannot query field " + Quote(node.name.value) + " on type " + Quote(parent->name()) + "." +
                     DidYouMean(SuggestionList(node.name.value, names)),
                 {node.start});
    }
    return true;
  }
};

class UniqueFragmentNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override { return false; }
  bool EnterFragmentDefinition(const ast::FragmentDefinition& node) override {
    auto [it, inserted] = known_.try_emplace(node.name.value, node.name.start);
    if (!inserted) {
      ctx.Report("There can be only one fragment named " + Quote(node.name.value) + ".",
                 {it->second, node.name.start});
    }
    return false;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> known_;
};

class KnownFragmentNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterFragmentSpread(const ast::FragmentSpread& node) override {
    if (!ctx.Fragment(node.name.value))
      ctx.Report("Unknown fragment " + Quote(node.name.value) + ".", {node.name.start});
    return true;
  }
};

class NoUnusedFragments : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition& op) override {
    ops_.push_back(&op);
    return false;
  }
  bool EnterFragmentDefinition(const ast::FragmentDefinition& f) override {
    frags_.push_back(&f);
    return false;
  }
  void LeaveDocument(const ast::Document&) override {
    std::unordered_set<std::string_view> used;
    for (const auto* op : ops_) {
      for (const auto* f : ctx.RecursivelyReferencedFragments(op)) used.insert(f->name.value);
    }
    for (const auto* f : frags_) {
      if (!used.count(f->name.value))
        ctx.Report("Fragment " + Quote(f->name.value) + " is never used.", {f->start});
    }
  }

 private:
  std::vector<const ast::OperationDefinition*> ops_;
  std::vector<const ast::FragmentDefinition*> frags_;
};

class PossibleFragmentSpreads : public Rule {
 public:
  using Rule::Rule;
  bool EnterInlineFragment(const ast::InlineFragment& node) override {
    const Type* fragType = ctx.typeInfo.GetType();
    const ObjectType* parent = ctx.typeInfo.GetParentType();
    if (fragType && fragType->IsCompositeType() && parent && fragType != parent) {
      ctx.Report("Fragment cannot be spread here as objects of type " + Quote(parent->name()) +
                     " can never be of type " + Quote(fragType->ToString()) + ".",
                 {node.start});
    }
    return true;
  }
  bool EnterFragmentSpread(const ast::FragmentSpread& node) override {
    const ast::FragmentDefinition* frag = ctx.Fragment(node.name.value);
    if (!frag) return true;
    const Type* fragType = ctx.arena.FromAst(ctx.schema, *frag->typeCondition);
    if (!fragType || !fragType->IsCompositeType()) return true;
    const ObjectType* parent = ctx.typeInfo.GetParentType();
    if (parent && fragType != parent) {
      ctx.Report("Fragment " + Quote(node.name.value) + " cannot be spread here as objects of type " +
                     Quote(parent->name()) + " can never be of type " + Quote(fragType->ToString()) + ".",
                 {node.start});
    }
    return true;
  }
};

class NoFragmentCycles : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override { return false; }
  bool EnterFragmentDefinition(const ast::FragmentDefinition& node) override {
    DetectCycles(&node);
    return false;
  }

 private:
  // Depth-first search over fragment spreads with an explicit stack, so that a long chain of
  // fragments cannot exhaust the call stack.
  void DetectCycles(const ast::FragmentDefinition* root) {
    struct Frame {
      const ast::FragmentDefinition* frag;
      const std::vector<const ast::FragmentSpread*>* spreads;
      std::size_t next;
    };
    if (visited_.count(root->name.value)) return;
    std::vector<Frame> stack;
    std::vector<const ast::FragmentSpread*> path;
    auto enter = [&](const ast::FragmentDefinition* f) {
      visited_.insert(f->name.value);
      const auto& spreads = ctx.FragmentSpreads(f->selectionSet);
      if (spreads.empty()) return false;
      pathIndex_[f->name.value] = path.size();
      stack.push_back({f, &spreads, 0});
      return true;
    };
    enter(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next > 0) path.pop_back();  // the spread handled last
      if (top.next == top.spreads->size()) {
        pathIndex_.erase(top.frag->name.value);
        stack.pop_back();
        continue;
      }
      const ast::FragmentSpread* spread = (*top.spreads)[top.next++];
      path.push_back(spread);
      auto cycle = pathIndex_.find(spread->name.value);
      if (cycle == pathIndex_.end()) {
        const ast::FragmentDefinition* f = ctx.Fragment(spread->name.value);
        if (f && !visited_.count(f->name.value) && enter(f)) continue;
        // Nothing entered: the spread is done at once.
        continue;
      }
      std::vector<const ast::FragmentSpread*> cyclePath(
          path.begin() + static_cast<std::ptrdiff_t>(cycle->second), path.end());
      std::string via;
      for (std::size_t i = 0; i + 1 < cyclePath.size(); ++i) {
        if (i) via += ", ";
        via += Quote(cyclePath[i]->name.value);
      }
      std::vector<std::uint32_t> starts;
      for (const auto* s : cyclePath) starts.push_back(s->start);
      ctx.Report("Cannot spread fragment " + Quote(spread->name.value) + " within itself" +
                     (via.empty() ? "." : " via " + via + "."),
                 starts);
    }
  }

  std::unordered_set<std::string_view> visited_;
  std::unordered_map<std::string_view, std::size_t> pathIndex_;
};

class UniqueVariableNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition& op) override {
    if (!AnyRepeated(op.variableDefinitions, [](const auto& d) { return d.VariableName(); })) return true;
    std::vector<std::pair<std::string_view, std::vector<std::uint32_t>>> groups;
    for (const auto& def : op.variableDefinitions) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == def.VariableName(); });
      // The position of the name: one past the "$".
      const std::uint32_t at = def.variable->start + 1;
      if (it == groups.end())
        groups.push_back({def.VariableName(), {at}});
      else
        it->second.push_back(at);
    }
    for (const auto& [name, starts] : groups) {
      if (starts.size() > 1)
        ctx.Report("There can be only one variable named \"$" + std::string(name) + "\".", starts);
    }
    return true;
  }
};

class NoUndefinedVariables : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override {
    defined_.Clear();
    return true;
  }
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override {
    defined_.Add(node.VariableName());
    return true;
  }
  void LeaveOperation(const ast::OperationDefinition& op) override {
    for (const auto& u : ctx.RecursiveVariableUsages(&op)) {
      if (defined_.Contains(u.node->raw)) continue;
      const std::string var = "\"$" + std::string(u.node->raw) + "\"";
      ctx.Report(op.name ? "Variable " + var + " is not defined by operation " + Quote(op.name->value) + "."
                         : "Variable " + var + " is not defined.",
                 {u.node->start, op.start});
    }
  }

 private:
  NameSet defined_;
};

class NoUnusedVariables : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override {
    defs_.clear();
    return true;
  }
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override {
    defs_.push_back(&node);
    return true;
  }
  void LeaveOperation(const ast::OperationDefinition& op) override {
    NameSet used;
    for (const auto& u : ctx.RecursiveVariableUsages(&op)) used.Add(u.node->raw);
    for (const auto* def : defs_) {
      if (used.Contains(def->VariableName())) continue;
      const std::string var = "\"$" + std::string(def->VariableName()) + "\"";
      ctx.Report(op.name ? "Variable " + var + " is never used in operation " + Quote(op.name->value) + "."
                         : "Variable " + var + " is never used.",
                 {def->start});
    }
  }

 private:
  std::vector<const ast::VariableDefinition*> defs_;
};

class KnownDirectives : public Rule {
 public:
  using Rule::Rule;
  bool EnterDirective(const ast::Directive& node, const char* location) override {
    const DirectiveDefinition* def = ctx.typeInfo.GetDirective();
    if (!def) {
      ctx.Report("Unknown directive \"@" + std::string(node.name.value) + "\".", {node.start});
      return true;
    }
    if (std::find(def->locations.begin(), def->locations.end(), location) == def->locations.end()) {
      ctx.Report("Directive \"@" + std::string(node.name.value) + "\" may not be used on " + location + ".",
                 {node.start});
    }
    return true;
  }
};

class UniqueDirectivesPerLocation : public Rule {
 public:
  using Rule::Rule;
  void EnterDirectives(const std::vector<ast::Directive>& directives) override {
    std::unordered_map<std::string_view, std::uint32_t> seen;
    for (const auto& d : directives) {
      const DirectiveDefinition* def = ctx.schema.FindDirective(d.name.value);
      if (!def || def->repeatable) continue;
      auto [it, inserted] = seen.try_emplace(d.name.value, d.start);
      if (!inserted) {
        ctx.Report(
            "The directive \"@" + std::string(d.name.value) + "\" can only be used once at this location.",
            {it->second, d.start});
      }
    }
  }
};

class KnownArgumentNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterDirective(const ast::Directive& node, const char*) override {
    const DirectiveDefinition* def = ctx.typeInfo.GetDirective();
    if (def) {
      std::vector<std::string> known;
      for (const auto& a : def->args) known.push_back(a.name);
      for (const auto& arg : node.arguments) {
        if (std::find(known.begin(), known.end(), arg.name.value) != known.end()) continue;
        ctx.Report("Unknown argument " + Quote(arg.name.value) + " on directive \"@" +
                       std::string(node.name.value) + "\"." +
                       DidYouMean(SuggestionList(arg.name.value, known)),
                   {arg.start});
      }
    }
    return false;
  }
  bool EnterArgument(const ast::Argument& node) override {
    const FieldDefinition* field = ctx.typeInfo.GetFieldDef();
    const ObjectType* parent = ctx.typeInfo.GetParentType();
    if (!ctx.typeInfo.GetArgument() && field && parent) {
      std::vector<std::string> known;
      for (const auto& a : field->args) known.push_back(a.name);
      ctx.Report("Unknown argument " + Quote(node.name.value) + " on field \"" + parent->name() + "." +
                     field->name + "\"." + DidYouMean(SuggestionList(node.name.value, known)),
                 {node.start});
    }
    return true;
  }
};

void CheckArgumentUniqueness(Context& ctx, const std::vector<ast::Argument>& args) {
  if (!AnyRepeated(args, [](const ast::Argument& a) { return a.name.value; })) return;
  std::vector<std::pair<std::string_view, std::vector<std::uint32_t>>> groups;
  for (const auto& a : args) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == a.name.value; });
    if (it == groups.end())
      groups.push_back({a.name.value, {a.name.start}});
    else
      it->second.push_back(a.name.start);
  }
  for (const auto& [name, starts] : groups) {
    if (starts.size() > 1) ctx.Report("There can be only one argument named " + Quote(name) + ".", starts);
  }
}

class UniqueArgumentNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterField(const ast::Field& node) override {
    CheckArgumentUniqueness(ctx, node.arguments);
    return true;
  }
  bool EnterDirective(const ast::Directive& node, const char*) override {
    CheckArgumentUniqueness(ctx, node.arguments);
    return true;
  }
};

class ValuesOfCorrectType : public Rule {
 public:
  using Rule::Rule;
  bool EnterValue(const ValueNode& node) override {
    switch (node.kind) {
      case VK::List: {
        const Type* t = ctx.typeInfo.GetParentInputType();
        if (!t || !t->Nullable()->IsList()) {
          CheckLeaf(node);
          return false;
        }
        return true;
      }
      case VK::Object: {
        const Type* t = ctx.typeInfo.GetInputType();
        const NamedType* named = t ? t->Named() : nullptr;
        if (!named || !named->IsInputObject()) {
          CheckLeaf(node);
          return false;
        }
        const auto* io = static_cast<const InputObjectType*>(named);
        for (const auto& f : io->fields()) {
          const bool given = std::any_of(node.fields.begin(), node.fields.end(),
                                         [&](const ast::ObjectField& of) { return of.name.value == f.name; });
          if (!given && f.type->IsNonNull() && !f.defaultValue) {
            ctx.Report("Field \"" + io->name() + "." + f.name + "\" of required type " +
                           Quote(f.type->ToString()) + " was not provided.",
                       {node.start});
          }
        }
        return true;
      }
      case VK::Null: {
        const Type* t = ctx.typeInfo.GetInputType();
        if (t && t->IsNonNull()) {
          ctx.Report("Expected value of type " + Quote(t->ToString()) + ", found " + ast::Print(node) + ".",
                     {node.start});
        }
        return true;
      }
      case VK::Variable:
        return true;
      default:
        CheckLeaf(node);
        return true;
    }
  }
  bool EnterObjectField(const ast::ObjectField& node) override {
    const Type* parent = ctx.typeInfo.GetParentInputType();
    const NamedType* named = parent ? parent->Named() : nullptr;
    if (!ctx.typeInfo.GetInputType() && named && named->IsInputObject()) {
      std::vector<std::string> names;
      for (const auto& f : static_cast<const InputObjectType*>(named)->fields()) names.push_back(f.name);
      ctx.Report("Field " + Quote(node.name.value) + " is not defined by type " + Quote(named->name()) + "." +
                     DidYouMean(SuggestionList(node.name.value, names)),
                 {node.start});
    }
    return true;
  }

 private:
  void CheckLeaf(const ValueNode& node) {
    const Type* location = ctx.typeInfo.GetInputType();
    if (!location) return;
    const NamedType* named = location->Named();
    if (!named->IsLeafType()) {
      ctx.Report(
          "Expected value of type " + Quote(location->ToString()) + ", found " + ast::Print(node) + ".",
          {node.start});
      return;
    }
    auto parsed = static_cast<const ScalarType*>(named)->ParseLiteral(node, nullptr);
    if (!parsed) ctx.Report(parsed.error().message, {node.start});
  }
};

class ProvidedRequiredArguments : public Rule {
 public:
  using Rule::Rule;
  void LeaveField(const ast::Field& node) override {
    const FieldDefinition* def = ctx.typeInfo.GetFieldDef();
    if (!def) return;
    for (const auto& a : def->args) {
      if (!a.type->IsNonNull() || a.defaultValue) continue;
      const bool given = std::any_of(node.arguments.begin(), node.arguments.end(),
                                     [&](const ast::Argument& arg) { return arg.name.value == a.name; });
      if (!given) {
        ctx.Report("Field " + Quote(def->name) + " argument " + Quote(a.name) + " of type " +
                       Quote(a.type->ToString()) + " is required, but it was not provided.",
                   {node.start});
      }
    }
  }
  void LeaveDirective(const ast::Directive& node) override {
    const DirectiveDefinition* def = ctx.typeInfo.GetDirective();
    if (!def) return;
    for (const auto& a : def->args) {
      if (!a.type->IsNonNull() || a.defaultValue) continue;
      const bool given = std::any_of(node.arguments.begin(), node.arguments.end(),
                                     [&](const ast::Argument& arg) { return arg.name.value == a.name; });
      if (!given) {
        ctx.Report("Directive \"@" + std::string(node.name.value) + "\" argument " + Quote(a.name) +
                       " of type " + Quote(a.type->ToString()) + " is required, but it was not provided.",
                   {node.start});
      }
    }
  }
};

bool IsSubType(const Type* sub, const Type* super) {
  if (SameType(sub, super)) return true;
  if (super->IsNonNull()) return sub->IsNonNull() && IsSubType(sub->OfType(), super->OfType());
  if (sub->IsNonNull()) return IsSubType(sub->OfType(), super);
  if (super->IsList()) return sub->IsList() && IsSubType(sub->OfType(), super->OfType());
  return false;
}

class VariablesInAllowedPosition : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override {
    defs_.clear();
    return true;
  }
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override {
    defs_[node.VariableName()] = &node;
    return true;
  }
  void LeaveOperation(const ast::OperationDefinition& op) override {
    for (const auto& u : ctx.RecursiveVariableUsages(&op)) {
      auto it = defs_.find(u.node->raw);
      if (it == defs_.end() || !u.type) continue;
      const ast::VariableDefinition* def = it->second;
      const Type* varType = ctx.arena.FromAst(ctx.schema, *def->type);
      if (!varType || Allowed(varType, def->defaultValue, u.type, u.defaultValue)) continue;
      ctx.Report("Variable \"$" + std::string(u.node->raw) + "\" of type " + Quote(varType->ToString()) +
                     " used in position expecting type " + Quote(u.type->ToString()) + ".",
                 {def->start, u.node->start});
    }
  }

 private:
  static bool Allowed(const Type* varType, const ValueNode* varDefault, const Type* location,
                      const std::optional<Value>* locationDefault) {
    if (location->IsNonNull() && !varType->IsNonNull()) {
      const bool varHasDefault = varDefault && varDefault->kind != VK::Null;
      const bool locationHasDefault = locationDefault && locationDefault->has_value();
      if (!varHasDefault && !locationHasDefault) return false;
      return IsSubType(varType, location->OfType());
    }
    return IsSubType(varType, location);
  }
  std::unordered_map<std::string_view, const ast::VariableDefinition*> defs_;
};

class UniqueInputFieldNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterValue(const ValueNode& node) override {
    if (node.kind == VK::Object) {
      stack_.emplace_back();
      stack_.back().check = AnyRepeated(node.fields, [](const ast::ObjectField& f) { return f.name.value; });
    }
    return true;
  }
  void LeaveValue(const ValueNode& node) override {
    if (node.kind == VK::Object) stack_.pop_back();
  }
  bool EnterObjectField(const ast::ObjectField& node) override {
    Object& object = stack_.back();
    if (!object.check) return true;
    auto [it, inserted] = object.seen.try_emplace(node.name.value, node.name.start);
    if (!inserted) {
      ctx.Report("There can be only one input field named " + Quote(node.name.value) + ".",
                 {it->second, node.name.start});
    }
    return true;
  }

 private:
  struct Object {
    bool check = false;  // whether a name is repeated in it
    std::unordered_map<std::string_view, std::uint32_t> seen;
  };
  std::vector<Object> stack_;
};

// ---- Overlapping fields ---------------------------------------------------------------------------

struct FieldEntry {
  const ObjectType* parentType;  // nullptr when the enclosing type is not an object type
  const ast::Field* node;
  const FieldDefinition* def;
};

struct FieldMap {
  std::vector<std::pair<std::string_view, std::vector<FieldEntry>>> entries;
  std::unordered_map<std::string_view, std::size_t> index;
  const std::vector<FieldEntry>* Find(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
};

struct FieldsAndFragments {
  FieldMap fields;
  std::vector<std::string_view> fragmentNames;
};

struct ConflictReason {
  std::string_view responseName;
  std::string message;  // when subs is empty
  std::vector<ConflictReason> subs;
};

struct Conflict {
  ConflictReason reason;
  std::vector<const ast::Field*> fields1;
  std::vector<const ast::Field*> fields2;
};

std::string ReasonMessage(const ConflictReason& r) {
  if (r.subs.empty()) return r.message;
  std::string out;
  for (std::size_t i = 0; i < r.subs.size(); ++i) {
    if (i) out += " and ";
    out += "subfields " + Quote(r.subs[i].responseName) + " conflict because " + ReasonMessage(r.subs[i]);
  }
  return out;
}

// The printed arguments of a field, object members sorted by name, for comparing two fields.
void PrintSortedValue(std::string& out, const ValueNode& v) {
  if (v.kind == VK::Object) {
    std::vector<const ast::ObjectField*> fields;
    for (const auto& f : v.fields) fields.push_back(&f);
    std::stable_sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) {
      return NaturalCompare(a->name.value, b->name.value) < 0;
    });
    out.push_back('{');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += fields[i]->name.value;
      out += ": ";
      PrintSortedValue(out, *fields[i]->value);
    }
    out.push_back('}');
  } else if (v.kind == VK::List) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.list.size(); ++i) {
      if (i) out += ", ";
      PrintSortedValue(out, *v.list[i]);
    }
    out.push_back(']');
  } else {
    out += ast::Print(v);
  }
}

class OverlappingFieldsCanBeMerged : public Rule {
 public:
  explicit OverlappingFieldsCanBeMerged(Context& ctx) : Rule(ctx), stats_(ctx.stats) {}
  // Beyond this many conflicts in one place nothing more is collected: validation stops at its
  // error bound anyway, and a crafted document must not make the list (or one message listing
  // sub-conflicts) grow with the square of its size.
  static constexpr std::size_t kMaxConflicts = 100;
  bool EnterSelectionSet(const ast::SelectionSet& set) override {
    if (OnlyDistinctFields(set)) return true;
    std::vector<Conflict> conflicts;
    const auto& ff = FieldsAndFragmentNames(ctx.typeInfo.GetParentType(), &set);
    CollectWithin(conflicts, ff.fields);
    const auto pairs = CandidatePairs(ff.fragmentNames, ff.fragmentNames, true);
    std::size_t next = 0;
    for (std::size_t i = 0; i < ff.fragmentNames.size(); ++i) {
      CollectBetweenFieldsAndFragment(conflicts, false, ff, ff.fragmentNames[i]);
      for (; next < pairs.size() && pairs[next].first == i; ++next) {
        CollectBetweenFragments(conflicts, false, ff.fragmentNames[i], ff.fragmentNames[pairs[next].second]);
      }
    }
    for (const auto& c : conflicts) {
      std::vector<std::uint32_t> starts;
      for (const auto* f : c.fields1) starts.push_back(f->start);
      for (const auto* f : c.fields2) starts.push_back(f->start);
      ctx.Report("Fields " + Quote(c.reason.responseName) + " conflict because " + ReasonMessage(c.reason) +
                     ". Use different aliases on the fields to fetch both if this was intentional.",
                 starts);
    }
    return true;
  }

 private:
  // A set of fields only, each under its own response name (most sets of most requests): nothing
  // in it can conflict, conflicts below are found where those selections stand.
  static bool OnlyDistinctFields(const ast::SelectionSet& set) {
    constexpr std::size_t kMostCompared = 32;  // beyond this the general path is cheaper
    const auto& sels = set.selections;
    if (sels.size() > kMostCompared) return false;
    std::array<std::string_view, kMostCompared> names;
    for (std::size_t i = 0; i < sels.size(); ++i) {
      if (sels[i]->kind != ast::Selection::Kind::Field) return false;
      names[i] = static_cast<const ast::Field*>(sels[i])->ResponseName();
      for (std::size_t j = 0; j < i; ++j) {
        if (names[j] == names[i]) return false;
      }
    }
    return true;
  }

  const FieldsAndFragments& FieldsAndFragmentNames(const ObjectType* parent, const ast::SelectionSet* set) {
    auto it = cache_.find(set);
    if (it != cache_.end()) return *it->second;
    auto result = std::make_unique<FieldsAndFragments>();
    std::unordered_set<std::string_view> seenFragments;
    Collect(parent, set, *result, seenFragments);
    return *cache_.emplace(set, std::move(result)).first->second;
  }

  const FieldsAndFragments& ReferencedFieldsAndFragmentNames(const ast::FragmentDefinition* frag) {
    auto it = cache_.find(frag->selectionSet);
    if (it != cache_.end()) return *it->second;
    const Type* t = ctx.arena.FromAst(ctx.schema, *frag->typeCondition);
    const ObjectType* parent = t && t->IsObject() ? static_cast<const ObjectType*>(t) : nullptr;
    return FieldsAndFragmentNames(parent, frag->selectionSet);
  }

  void Collect(const ObjectType* parent, const ast::SelectionSet* set, FieldsAndFragments& out,
               std::unordered_set<std::string_view>& seenFragments) {
    for (const auto* sel : set->selections) {
      switch (sel->kind) {
        case ast::Selection::Kind::Field: {
          const auto* f = static_cast<const ast::Field*>(sel);
          const FieldDefinition* def = parent ? ctx.schema.FieldOf(parent, f->name.value) : nullptr;
          const std::string_view responseName = f->ResponseName();
          auto [it, inserted] = out.fields.index.try_emplace(responseName, out.fields.entries.size());
          if (inserted) out.fields.entries.emplace_back(responseName, std::vector<FieldEntry>{});
          out.fields.entries[it->second].second.push_back({parent, f, def});
          break;
        }
        case ast::Selection::Kind::FragmentSpread: {
          const auto name = static_cast<const ast::FragmentSpread*>(sel)->name.value;
          if (seenFragments.insert(name).second) out.fragmentNames.push_back(name);
          break;
        }
        case ast::Selection::Kind::InlineFragment: {
          const auto* inl = static_cast<const ast::InlineFragment*>(sel);
          const ObjectType* t = parent;
          if (inl->typeCondition) {
            const Type* ct = ctx.arena.FromAst(ctx.schema, *inl->typeCondition);
            t = ct && ct->IsObject() ? static_cast<const ObjectType*>(ct) : nullptr;
          }
          Collect(t, inl->selectionSet, out, seenFragments);
          break;
        }
      }
    }
  }

  bool Compared(std::string_view a, std::string_view b, bool exclusive) const {
    if (b < a) std::swap(a, b);
    auto it = pairs_.find({a, b});
    if (it == pairs_.end()) return false;
    return exclusive ? true : it->second == exclusive;
  }
  void AddPair(std::string_view a, std::string_view b, bool exclusive) {
    if (b < a) std::swap(a, b);
    pairs_[{a, b}] = exclusive;
  }

  // ---- Which comparisons can find a conflict ----
  // The rule compares two fields only when they stand at the same response path (response names
  // from where the comparison starts, through sub-selections, inline fragments and spreads), and
  // two fields there conflict only when their enclosing types, names or arguments differ, or
  // something below them does. So every field gets a variant: the interned response path, its
  // enclosing type and the interned key of its name and arguments; a selection set's own fields,
  // and a fragment with every fragment it spreads, get the sorted list of the variants of all
  // fields below them. Two of them need comparing only when they hold differing variants at a
  // common path. A document of many fragments costs a linear number of comparisons then, whether
  // they select the same fields, distinct ones, or one field with distinct sub-selections. A list
  // beyond kMaxSignature entries (fragments spread in fragments many times over) is not kept: its
  // owner is compared with everything, as without this pruning.
  struct Variant {
    std::uint32_t path;
    const ObjectType* parentType;
    std::uint32_t key;
    auto operator<=>(const Variant&) const = default;
  };
  struct Signature {
    std::vector<Variant> variants;
    bool unknown = false;  // too large to list
  };
  static constexpr std::size_t kMaxSignature = 2048;

  std::uint32_t Intern(std::string text) {
    return keys_.try_emplace(std::move(text), static_cast<std::uint32_t>(keys_.size())).first->second;
  }
  std::uint32_t PathKey(std::uint32_t parent, std::string_view responseName) {
    std::string text(1, '@');
    text += std::to_string(parent);
    text += '.';
    text += responseName;
    return Intern(std::move(text));
  }
  // The written form of a field without alias and directives (name, sorted arguments, selections).
  std::uint32_t FieldKey(const ast::Field* f) {
    if (auto it = fieldKeys_.find(f); it != fieldKeys_.end()) return it->second;
    std::string text = "=" + std::to_string(ShallowKey(f));
    if (f->selectionSet) text += "{" + std::to_string(SetKey(f->selectionSet));
    const std::uint32_t key = Intern(std::move(text));
    fieldKeys_.emplace(f, key);
    return key;
  }
  // Name and sorted arguments only.
  std::uint32_t ShallowKey(const ast::Field* f) {
    std::string text(f->name.value);
    text += ArgumentsText(f);
    return Intern(std::move(text));
  }
  std::uint32_t SetKey(const ast::SelectionSet* set) {
    std::string text;
    for (const auto* sel : set->selections) {
      if (sel->kind == ast::Selection::Kind::Field) {
        const auto* f = static_cast<const ast::Field*>(sel);
        text += f->ResponseName();
        text += ':' + std::to_string(FieldKey(f)) + ' ';
      } else if (sel->kind == ast::Selection::Kind::FragmentSpread) {
        text += "...";
        text += static_cast<const ast::FragmentSpread*>(sel)->name.value;
        text += ' ';
      } else {
        const auto* inl = static_cast<const ast::InlineFragment*>(sel);
        text += "...on ";
        if (inl->typeCondition) text += inl->typeCondition->name.value;
        text += '{' + std::to_string(SetKey(inl->selectionSet)) + ' ';
      }
    }
    return Intern(std::move(text));
  }

  const ObjectType* ObjectOf(const Type* t) {
    const NamedType* n = t ? t->Named() : nullptr;
    return n && n->IsObject() ? static_cast<const ObjectType*>(n) : nullptr;
  }
  const ObjectType* ConditionType(const ast::TypeNode* cond, const ObjectType* otherwise) {
    return cond ? ObjectOf(ctx.arena.FromAst(ctx.schema, *cond)) : otherwise;
  }

  // Adds the variants of `fields` (at `path`) and of everything below them, spreads followed, with
  // an explicit stack; false when there are more than kMaxSignature.
  bool AddVariants(Signature& sig, const FieldMap& fields, std::uint32_t path) {
    struct Item {
      const ast::SelectionSet* set;
      const ObjectType* parent;
      std::uint32_t path;
    };
    std::vector<Item> toVisit;
    auto addField = [&](const ast::Field* f, const ObjectType* parent, const FieldDefinition* def,
                        std::uint32_t at) {
      const std::uint32_t fieldPath = PathKey(at, f->ResponseName());
      sig.variants.push_back({fieldPath, parent, ShallowKey(f)});
      if (f->selectionSet)
        toVisit.push_back({f->selectionSet, ObjectOf(def ? def->type : nullptr), fieldPath});
    };
    for (const auto& [responseName, entries] : fields.entries) {
      for (const auto& e : entries) addField(e.node, e.parentType, e.def, path);
    }
    std::size_t visits = 0;
    while (!toVisit.empty()) {
      if (sig.variants.size() + ++visits > kMaxSignature) return false;
      const Item item = toVisit.back();
      toVisit.pop_back();
      for (const auto* sel : item.set->selections) {
        if (sel->kind == ast::Selection::Kind::Field) {
          const auto* f = static_cast<const ast::Field*>(sel);
          addField(f, item.parent, item.parent ? ctx.schema.FieldOf(item.parent, f->name.value) : nullptr,
                   item.path);
        } else if (sel->kind == ast::Selection::Kind::InlineFragment) {
          const auto* inl = static_cast<const ast::InlineFragment*>(sel);
          toVisit.push_back({inl->selectionSet, ConditionType(inl->typeCondition, item.parent), item.path});
        } else if (const auto* frag =
                       ctx.Fragment(static_cast<const ast::FragmentSpread*>(sel)->name.value)) {
          toVisit.push_back({frag->selectionSet, ConditionType(frag->typeCondition, nullptr), item.path});
        }
      }
    }
    return true;
  }
  static void Normalise(Signature& sig) {
    if (sig.unknown) {
      sig.variants.clear();
      return;
    }
    std::sort(sig.variants.begin(), sig.variants.end());
    sig.variants.erase(std::unique(sig.variants.begin(), sig.variants.end()), sig.variants.end());
  }
  // The fields of a selection set itself (not its fragment spreads) and everything below them.
  const Signature& FieldsSignature(const FieldsAndFragments& ff) {
    auto [it, inserted] = fieldSigs_.try_emplace(&ff);
    if (inserted) {
      it->second.unknown = !AddVariants(it->second, ff.fields, 0);
      Normalise(it->second);
    }
    return it->second;
  }
  // The fields of a fragment and of every fragment it spreads, directly or not.
  const Signature& FragmentSignature(std::string_view name) {
    if (auto it = fragmentSigs_.find(name); it != fragmentSigs_.end()) return it->second;
    Signature sig;
    std::unordered_set<std::string_view> seen{name};
    std::vector<std::string_view> toVisit{name};
    while (!toVisit.empty() && !sig.unknown) {
      const ast::FragmentDefinition* frag = ctx.Fragment(toVisit.back());
      toVisit.pop_back();
      if (!frag) continue;
      const auto& ff = ReferencedFieldsAndFragmentNames(frag);
      const auto& own = FieldsSignature(ff);
      sig.unknown = own.unknown || sig.variants.size() + own.variants.size() > kMaxSignature;
      sig.variants.insert(sig.variants.end(), own.variants.begin(), own.variants.end());
      for (auto n : ff.fragmentNames) {
        if (seen.insert(n).second) toVisit.push_back(n);
      }
    }
    Normalise(sig);
    return fragmentSigs_[name] = std::move(sig);
  }
  // Whether comparing the fields of a and b can find a conflict.
  static bool MayConflict(const Signature& a, const Signature& b) {
    if (a.unknown || b.unknown) return true;
    const auto& x = a.variants;
    const auto& y = b.variants;
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
      if (x[i].path < y[j].path) {
        ++i;
      } else if (y[j].path < x[i].path) {
        ++j;
      } else {
        const std::uint32_t path = x[i].path;
        std::size_t ie = i, je = j;
        while (ie < x.size() && x[ie].path == path) ++ie;
        while (je < y.size() && y[je].path == path) ++je;
        if (ie - i > 1 || je - j > 1 || x[i] != y[j]) return true;
        i = ie;
        j = je;
      }
    }
    return false;
  }
  // The pairs (i, j) of fragments of list a and list b whose comparison can find a conflict, in
  // ascending order; with `same` (a and b are one list) only pairs with i < j. Found through an
  // index of b by path, so pairs that share no path with differing variants cost nothing.
  std::vector<std::pair<std::size_t, std::size_t>> CandidatePairs(const std::vector<std::string_view>& a,
                                                                  const std::vector<std::string_view>& b,
                                                                  bool same) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (a.empty() || b.empty() || (same && a.size() < 2)) return out;
    std::map<Variant, std::vector<std::size_t>> index;
    std::vector<std::size_t> unknown;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const Signature& sig = FragmentSignature(b[j]);
      if (sig.unknown) unknown.push_back(j);
      for (const auto& v : sig.variants) index[v].push_back(j);
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t first = out.size();
      auto add = [&](std::size_t j) {
        if (!same || j > i) out.emplace_back(i, j);
      };
      const Signature& sig = FragmentSignature(a[i]);
      if (sig.unknown) {
        for (std::size_t j = 0; j < b.size(); ++j) add(j);
        continue;
      }
      for (auto j : unknown) add(j);
      for (const auto& v : sig.variants) {
        for (auto it = index.lower_bound(Variant{v.path, nullptr, 0});
             it != index.end() && it->first.path == v.path; ++it) {
          if (it->first == v) continue;
          for (auto j : it->second) add(j);
        }
      }
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
      out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()), out.end());
    }
    return out;
  }

  void CollectBetweenFieldsAndFragment(std::vector<Conflict>& conflicts, bool exclusive,
                                       const FieldsAndFragments& ff1, std::string_view fragmentName) {
    const ast::FragmentDefinition* frag = ctx.Fragment(fragmentName);
    if (!frag) return;
    const auto& ff2 = ReferencedFieldsAndFragmentNames(frag);
    if (&ff1 == &ff2) return;
    if (!MayConflict(FieldsSignature(ff1), FragmentSignature(fragmentName))) return;
    CollectBetween(conflicts, exclusive, ff1.fields, ff2.fields);
    for (auto referenced : ff2.fragmentNames) {
      if (Compared(referenced, fragmentName, exclusive)) continue;
      AddPair(referenced, fragmentName, exclusive);
      CollectBetweenFieldsAndFragment(conflicts, exclusive, ff1, referenced);
    }
  }

  void CollectBetweenFragments(std::vector<Conflict>& conflicts, bool exclusive, std::string_view name1,
                               std::string_view name2) {
    if (name1 == name2) return;
    if (Compared(name1, name2, exclusive)) return;
    AddPair(name1, name2, exclusive);
    if (!MayConflict(FragmentSignature(name1), FragmentSignature(name2))) return;
    if (stats_) ++stats_->fragmentPairs;
    const ast::FragmentDefinition* f1 = ctx.Fragment(name1);
    const ast::FragmentDefinition* f2 = ctx.Fragment(name2);
    if (!f1 || !f2) return;
    const auto& ff1 = ReferencedFieldsAndFragmentNames(f1);
    const auto& ff2 = ReferencedFieldsAndFragmentNames(f2);
    CollectBetween(conflicts, exclusive, ff1.fields, ff2.fields);
    for (auto r2 : ff2.fragmentNames) CollectBetweenFragments(conflicts, exclusive, name1, r2);
    for (auto r1 : ff1.fragmentNames) CollectBetweenFragments(conflicts, exclusive, r1, name2);
  }

  std::vector<Conflict> BetweenSubSelectionSets(bool exclusive, const ObjectType* p1,
                                                const ast::SelectionSet* s1, const ObjectType* p2,
                                                const ast::SelectionSet* s2) {
    std::vector<Conflict> conflicts;
    const auto& ff1 = FieldsAndFragmentNames(p1, s1);
    const auto& ff2 = FieldsAndFragmentNames(p2, s2);
    CollectBetween(conflicts, exclusive, ff1.fields, ff2.fields);
    for (auto n2 : ff2.fragmentNames) CollectBetweenFieldsAndFragment(conflicts, exclusive, ff1, n2);
    for (auto n1 : ff1.fragmentNames) CollectBetweenFieldsAndFragment(conflicts, exclusive, ff2, n1);
    for (const auto& [i, j] : CandidatePairs(ff1.fragmentNames, ff2.fragmentNames, false)) {
      CollectBetweenFragments(conflicts, exclusive, ff1.fragmentNames[i], ff2.fragmentNames[j]);
    }
    return conflicts;
  }

  void CollectWithin(std::vector<Conflict>& conflicts, const FieldMap& fieldMap) {
    for (const auto& [responseName, fields] : fieldMap.entries) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        for (std::size_t j = i + 1; j < fields.size(); ++j) {
          if (conflicts.size() > kMaxConflicts) return;
          if (TriviallySame(fields[i], fields[j])) continue;
          if (auto c = FindConflict(false, responseName, fields[i], fields[j]))
            conflicts.push_back(std::move(*c));
        }
      }
    }
  }

  void CollectBetween(std::vector<Conflict>& conflicts, bool exclusive, const FieldMap& m1,
                      const FieldMap& m2) {
    for (const auto& [responseName, fields1] : m1.entries) {
      const auto* fields2 = m2.Find(responseName);
      if (!fields2) continue;
      for (const auto& f1 : fields1) {
        for (const auto& f2 : *fields2) {
          if (conflicts.size() > kMaxConflicts) return;
          if (TriviallySame(f1, f2)) continue;
          if (auto c = FindConflict(exclusive, responseName, f1, f2)) conflicts.push_back(std::move(*c));
        }
      }
    }
  }

  const std::string& ArgumentsText(const ast::Field* f) {
    auto [it, inserted] = argsText_.try_emplace(f);
    if (inserted) {
      std::vector<const ast::Argument*> args;
      for (const auto& a : f->arguments) args.push_back(&a);
      std::stable_sort(args.begin(), args.end(), [](const auto* a, const auto* b) {
        return NaturalCompare(a->name.value, b->name.value) < 0;
      });
      std::string& out = it->second;
      out.push_back('{');
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += args[i]->name.value;
        out += ": ";
        PrintSortedValue(out, *args[i]->value);
      }
      out.push_back('}');
    }
    return it->second;
  }

  // Two copies of one field (same enclosing type, same text) can only conflict through conflicts
  // inside their own selections, which are reported where those selections stand. Skipping such
  // pairs keeps a document of many repeated fields from costing a full comparison per pair; a
  // document that has such an inner conflict gets that error without its repetition for each copy.
  bool TriviallySame(const FieldEntry& a, const FieldEntry& b) {
    return a.parentType == b.parentType && FieldKey(a.node) == FieldKey(b.node);
  }

  static bool TypesConflict(const Type* t1, const Type* t2) {
    if (t1->IsList()) return t2->IsList() ? TypesConflict(t1->OfType(), t2->OfType()) : true;
    if (t2->IsList()) return true;
    if (t1->IsNonNull()) return t2->IsNonNull() ? TypesConflict(t1->OfType(), t2->OfType()) : true;
    if (t2->IsNonNull()) return true;
    if (t1->IsLeafType() || t2->IsLeafType()) return t1 != t2;
    return false;
  }

  std::optional<Conflict> FindConflict(bool parentExclusive, std::string_view responseName,
                                       const FieldEntry& f1, const FieldEntry& f2) {
    if (stats_) ++stats_->fieldPairs;
    const bool exclusive =
        parentExclusive || (f1.parentType != f2.parentType && f1.parentType && f2.parentType);
    if (!exclusive) {
      if (f1.node->name.value != f2.node->name.value) {
        return Conflict{
            {responseName,
             Quote(f1.node->name.value) + " and " + Quote(f2.node->name.value) + " are different fields",
             {}},
            {f1.node},
            {f2.node}};
      }
      if (ArgumentsText(f1.node) != ArgumentsText(f2.node)) {
        return Conflict{{responseName, "they have differing arguments", {}}, {f1.node}, {f2.node}};
      }
    }
    const Type* t1 = f1.def ? f1.def->type : nullptr;
    const Type* t2 = f2.def ? f2.def->type : nullptr;
    if (t1 && t2 && TypesConflict(t1, t2)) {
      return Conflict{
          {responseName,
           "they return conflicting types " + Quote(t1->ToString()) + " and " + Quote(t2->ToString()),
           {}},
          {f1.node},
          {f2.node}};
    }
    if (f1.node->selectionSet && f2.node->selectionSet) {
      auto named = [](const Type* t) -> const ObjectType* {
        if (!t) return nullptr;
        const NamedType* n = t->Named();
        return n->IsObject() ? static_cast<const ObjectType*>(n) : nullptr;
      };
      auto subs = BetweenSubSelectionSets(exclusive, named(t1), f1.node->selectionSet, named(t2),
                                          f2.node->selectionSet);
      if (!subs.empty()) {
        Conflict c{{responseName, {}, {}}, {f1.node}, {f2.node}};
        for (auto& s : subs) {
          c.reason.subs.push_back(std::move(s.reason));
          c.fields1.insert(c.fields1.end(), s.fields1.begin(), s.fields1.end());
          c.fields2.insert(c.fields2.end(), s.fields2.begin(), s.fields2.end());
        }
        return c;
      }
    }
    return std::nullopt;
  }

  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
      const std::hash<std::string_view> h;
      return h(p.first) * 31 + h(p.second);
    }
  };

  std::unordered_map<const ast::SelectionSet*, std::unique_ptr<FieldsAndFragments>> cache_;
  std::unordered_map<std::pair<std::string_view, std::string_view>, bool, PairHash> pairs_;
  std::unordered_map<const ast::Field*, std::string> argsText_;
  std::unordered_map<std::string, std::uint32_t> keys_;
  std::unordered_map<const ast::Field*, std::uint32_t> fieldKeys_;
  std::unordered_map<const FieldsAndFragments*, Signature> fieldSigs_;
  std::unordered_map<std::string_view, Signature> fragmentSigs_;
  ValidateStats* stats_;
};

// ---- The walk -------------------------------------------------------------------------------------
// One pass over the document for all rules. A rule is called only for the events it handles (found
// at compile time: the events whose function it overrides), in the order the rules are listed, so
// the errors come in the same order as from one walk per rule. The walk also keeps each
// definition's variable uses for the rules that need them.

enum Hook : std::uint8_t {
  kEnterDocument,
  kLeaveDocument,
  kEnterOperation,
  kLeaveOperation,
  kEnterVariableDefinition,
  kEnterSelectionSet,
  kEnterField,
  kLeaveField,
  kEnterArgument,
  kEnterFragmentSpread,
  kEnterInlineFragment,
  kEnterFragmentDefinition,
  kEnterValue,
  kLeaveValue,
  kEnterObjectField,
  kEnterDirective,
  kLeaveDirective,
  kEnterNamedType,
  kEnterDirectives,
  kHookCount
};

// The events rule R handles: those whose function R declares itself.
template <class R>
constexpr std::uint32_t HooksOf() {
  std::uint32_t h = 0;
#define GRAPHQL_HOOK(fn) \
  if constexpr (!std::is_same_v<decltype(&R::fn), decltype(&Rule::fn)>) h |= 1u << k##fn;
  GRAPHQL_HOOK(EnterDocument)
  GRAPHQL_HOOK(LeaveDocument)
  GRAPHQL_HOOK(EnterOperation)
  GRAPHQL_HOOK(LeaveOperation)
  GRAPHQL_HOOK(EnterVariableDefinition)
  GRAPHQL_HOOK(EnterSelectionSet)
  GRAPHQL_HOOK(EnterField)
  GRAPHQL_HOOK(LeaveField)
  GRAPHQL_HOOK(EnterArgument)
  GRAPHQL_HOOK(EnterFragmentSpread)
  GRAPHQL_HOOK(EnterInlineFragment)
  GRAPHQL_HOOK(EnterFragmentDefinition)
  GRAPHQL_HOOK(EnterValue)
  GRAPHQL_HOOK(LeaveValue)
  GRAPHQL_HOOK(EnterObjectField)
  GRAPHQL_HOOK(EnterDirective)
  GRAPHQL_HOOK(LeaveDirective)
  GRAPHQL_HOOK(EnterNamedType)
  GRAPHQL_HOOK(EnterDirectives)
#undef GRAPHQL_HOOK
  return h;
}

// The rules of one validation, in the order they report, and for each event the rules that
// handle it (worked out at compile time).
template <class... R>
class RuleSet {
 public:
  static constexpr std::size_t kCount = sizeof...(R);
  static_assert(kCount < 256);

  explicit RuleSet(Context& ctx) : rules_(Pass<R>(ctx)...) {
    std::apply([this](auto&... r) { all_ = {&r...}; }, rules_);
  }
  Rule& operator[](std::size_t i) const { return *all_[i]; }
  std::span<const std::uint8_t> For(Hook h) const { return {kByHook[h].data() + 1, kByHook[h][0]}; }

 private:
  template <class>
  static Context& Pass(Context& ctx) {
    return ctx;
  }
  // For each hook: the number of rules handling it, then their indexes.
  static constexpr auto kByHook = [] {
    constexpr std::uint32_t hooks[] = {HooksOf<R>()...};
    std::array<std::array<std::uint8_t, kCount + 1>, kHookCount> out{};
    for (std::size_t h = 0; h < kHookCount; ++h) {
      std::uint8_t n = 0;
      for (std::size_t i = 0; i < kCount; ++i) {
        if (hooks[i] & (1u << h)) out[h][1 + n++] = static_cast<std::uint8_t>(i);
      }
      out[h][0] = n;
    }
    return out;
  }();

  std::tuple<R...> rules_;
  std::array<Rule*, kCount> all_{};
};

using AllRules =
    RuleSet<UniqueOperationNames, LoneAnonymousOperation, KnownTypeNames, FragmentsOnCompositeTypes,
            VariablesAreInputTypes, ScalarLeafs, FieldsOnCorrectType, UniqueFragmentNames, KnownFragmentNames,
            NoUnusedFragments, PossibleFragmentSpreads, NoFragmentCycles, UniqueVariableNames,
            NoUndefinedVariables, NoUnusedVariables, KnownDirectives, UniqueDirectivesPerLocation,
            KnownArgumentNames, UniqueArgumentNames, ValuesOfCorrectType, ProvidedRequiredArguments,
            VariablesInAllowedPosition, OverlappingFieldsCanBeMerged, UniqueInputFieldNames>;

class Walker {
 public:
  Walker(Context& ctx, const AllRules& rules) : ctx_(ctx), ti_(ctx.typeInfo), rules_(rules) {}

  void Document(const ast::Document& doc) {
    Enter(kEnterDocument, &doc, [&](Rule& r) { return r.EnterDocument(doc); });
    for (const auto& def : doc.definitions) {
      if (const auto* const* op = std::get_if<const ast::OperationDefinition*>(&def))
        Operation(**op);
      else
        Fragment(*std::get<const ast::FragmentDefinition*>(def));
    }
    Leave(kEnterDocument, kLeaveDocument, &doc, [&](Rule& r) { r.LeaveDocument(doc); });
  }

 private:
  // Calls f on the rules that handle `hook` and see this node; a rule whose f returns false sees
  // nothing inside the node.
  template <class F>
  void Enter(Hook hook, const void* node, F&& f) {
    for (const std::uint8_t i : rules_.For(hook)) {
      if (!skip_[i] && !f(rules_[i])) skip_[i] = node;
    }
  }
  // Calls f on the rules that handle `leave` and saw this node's insides, then shows the rules
  // that skipped the node's insides the nodes after it.
  template <class F>
  void Leave(Hook enter, Hook leave, const void* node, F&& f) {
    for (const std::uint8_t i : rules_.For(leave)) {
      if (!skip_[i]) f(rules_[i]);
    }
    Unskip(enter, node);
  }
  void Unskip(Hook enter, const void* node) {
    for (const std::uint8_t i : rules_.For(enter)) {
      if (skip_[i] == node) skip_[i] = nullptr;
    }
  }

  void Directives(const std::vector<ast::Directive>& ds, const char* location) {
    if (ds.empty()) return;
    for (const std::uint8_t i : rules_.For(kEnterDirectives)) {
      if (!skip_[i]) rules_[i].EnterDirectives(ds);
    }
    for (const auto& d : ds) {
      ti_.EnterDirective(d);
      Enter(kEnterDirective, &d, [&](Rule& r) { return r.EnterDirective(d, location); });
      Arguments(d.arguments);
      Leave(kEnterDirective, kLeaveDirective, &d, [&](Rule& r) { r.LeaveDirective(d); });
      ti_.LeaveDirective();
    }
  }

  void Operation(const ast::OperationDefinition& op) {
    ti_.EnterOperation(op);
    Enter(kEnterOperation, &op, [&](Rule& r) { return r.EnterOperation(op); });
    for (const auto& def : op.variableDefinitions) {
      ti_.EnterVariableDefinition(def);
      Enter(kEnterVariableDefinition, &def, [&](Rule& r) { return r.EnterVariableDefinition(def); });
      // The defined variable itself is no use of it (defaults and directives here are constant).
      ValueNodes(def.variable);
      TypeNodes(def.type);
      if (def.defaultValue) ValueNodes(def.defaultValue);
      Directives(def.directives, "VARIABLE_DEFINITION");
      Unskip(kEnterVariableDefinition, &def);
      ti_.LeaveVariableDefinition();
    }
    const char* location = op.operation == ast::OperationType::Query      ? "QUERY"
                           : op.operation == ast::OperationType::Mutation ? "MUTATION"
                                                                          : "SUBSCRIPTION";
    usages_ = {};
    recordUsages_ = true;
    Directives(op.directives, location);
    SelectionSet(op.selectionSet);
    recordUsages_ = false;
    ctx_.KeepUsages(&op, std::move(usages_));
    Leave(kEnterOperation, kLeaveOperation, &op, [&](Rule& r) { r.LeaveOperation(op); });
    ti_.PopType();
  }

  void Fragment(const ast::FragmentDefinition& f) {
    ti_.EnterTypeCondition(f.typeCondition);
    Enter(kEnterFragmentDefinition, &f, [&](Rule& r) { return r.EnterFragmentDefinition(f); });
    TypeNodes(f.typeCondition);
    usages_ = {};
    recordUsages_ = true;
    Directives(f.directives, "FRAGMENT_DEFINITION");
    SelectionSet(f.selectionSet);
    recordUsages_ = false;
    ctx_.KeepUsages(&f, std::move(usages_));
    Unskip(kEnterFragmentDefinition, &f);
    ti_.PopType();
  }

  void SelectionSet(const ast::SelectionSet* set) {
    ti_.EnterSelectionSet();
    Enter(kEnterSelectionSet, set, [&](Rule& r) { return r.EnterSelectionSet(*set); });
    for (const auto* sel : set->selections) {
      switch (sel->kind) {
        case ast::Selection::Kind::Field:
          Field(*static_cast<const ast::Field*>(sel));
          break;
        case ast::Selection::Kind::FragmentSpread: {
          const auto& s = *static_cast<const ast::FragmentSpread*>(sel);
          Enter(kEnterFragmentSpread, &s, [&](Rule& r) { return r.EnterFragmentSpread(s); });
          Directives(s.directives, "FRAGMENT_SPREAD");
          Unskip(kEnterFragmentSpread, &s);
          break;
        }
        case ast::Selection::Kind::InlineFragment: {
          const auto& f = *static_cast<const ast::InlineFragment*>(sel);
          ti_.EnterTypeCondition(f.typeCondition);
          Enter(kEnterInlineFragment, &f, [&](Rule& r) { return r.EnterInlineFragment(f); });
          if (f.typeCondition) TypeNodes(f.typeCondition);
          Directives(f.directives, "INLINE_FRAGMENT");
          SelectionSet(f.selectionSet);
          Unskip(kEnterInlineFragment, &f);
          ti_.PopType();
          break;
        }
      }
    }
    Unskip(kEnterSelectionSet, set);
    ti_.LeaveSelectionSet();
  }

  void Field(const ast::Field& f) {
    ti_.EnterField(f);
    Enter(kEnterField, &f, [&](Rule& r) { return r.EnterField(f); });
    Arguments(f.arguments);
    Directives(f.directives, "FIELD");
    if (f.selectionSet) SelectionSet(f.selectionSet);
    Leave(kEnterField, kLeaveField, &f, [&](Rule& r) { r.LeaveField(f); });
    ti_.LeaveField();
  }

  void Arguments(const std::vector<ast::Argument>& args) {
    for (const auto& a : args) {
      ti_.EnterArgument(a);
      Enter(kEnterArgument, &a, [&](Rule& r) { return r.EnterArgument(a); });
      ValueNodes(a.value);
      Unskip(kEnterArgument, &a);
      ti_.LeaveArgument();
    }
  }

  void ValueNodes(const ValueNode* v) {
    if (v->kind == VK::List) ti_.EnterList();
    if (v->kind == VK::Variable && recordUsages_)
      usages_.push_back({v, ti_.GetInputType(), ti_.GetDefaultValue()});
    Enter(kEnterValue, v, [&](Rule& r) { return r.EnterValue(*v); });
    if (v->kind == VK::List) {
      for (const auto* item : v->list) ValueNodes(item);
    } else if (v->kind == VK::Object) {
      for (const auto& f : v->fields) {
        ti_.EnterObjectField(f);
        Enter(kEnterObjectField, &f, [&](Rule& r) { return r.EnterObjectField(f); });
        ValueNodes(f.value);
        Unskip(kEnterObjectField, &f);
        ti_.PopInput();
      }
    }
    Leave(kEnterValue, kLeaveValue, v, [&](Rule& r) { r.LeaveValue(*v); });
    if (v->kind == VK::List) ti_.PopInput();
  }

  void TypeNodes(const ast::TypeNode* t) {
    while (t->kind != ast::TypeNode::Kind::Named) t = t->of;
    Enter(kEnterNamedType, t, [&](Rule& r) { return r.EnterNamedType(*t); });
    Unskip(kEnterNamedType, t);
  }

  Context& ctx_;
  TypeInfo& ti_;
  const AllRules& rules_;
  // For each rule: the node whose insides it does not see, or nullptr.
  std::array<const void*, AllRules::kCount> skip_{};
  // Variable uses of the operation or fragment being walked (not in its variable definitions).
  std::vector<VariableUsage> usages_;
  bool recordUsages_ = false;
};

}  // namespace

std::vector<GraphQLError> Validate(const Schema& schema, const ast::Document& doc,
                                   const ValidateOptions& options) {
  std::vector<GraphQLError> errors;
  Context ctx(schema, doc, errors, options.maxErrors, options.stats);
  const AllRules rules(ctx);
  try {
    Walker(ctx, rules).Document(doc);
  } catch (const Abort&) {
  }
  return errors;
}

namespace {

// Depth of a selection set: one for the set, plus the deepest selection in it. Inside one definition
// the recursion is bounded by the parser's nesting limit; fragments come from `fragDepth`.
int SetDepth(const ast::SelectionSet* set, const std::unordered_map<std::string_view, int>& fragDepth) {
  int deepest = 0;
  for (const auto* sel : set->selections) {
    if (sel->kind == ast::Selection::Kind::Field) {
      if (auto* ss = static_cast<const ast::Field*>(sel)->selectionSet)
        deepest = std::max(deepest, SetDepth(ss, fragDepth));
    } else if (sel->kind == ast::Selection::Kind::InlineFragment) {
      deepest =
          std::max(deepest, SetDepth(static_cast<const ast::InlineFragment*>(sel)->selectionSet, fragDepth));
    } else {
      auto it = fragDepth.find(static_cast<const ast::FragmentSpread*>(sel)->name.value);
      if (it != fragDepth.end()) deepest = std::max(deepest, it->second);
    }
  }
  return deepest + 1;
}

void SpreadNames(const ast::SelectionSet* set, std::vector<std::string_view>& out) {
  for (const auto* sel : set->selections) {
    if (sel->kind == ast::Selection::Kind::Field) {
      if (auto* ss = static_cast<const ast::Field*>(sel)->selectionSet) SpreadNames(ss, out);
    } else if (sel->kind == ast::Selection::Kind::InlineFragment) {
      SpreadNames(static_cast<const ast::InlineFragment*>(sel)->selectionSet, out);
    } else {
      out.push_back(static_cast<const ast::FragmentSpread*>(sel)->name.value);
    }
  }
}

}  // namespace

std::optional<GraphQLError> CheckSelectionDepth(const ast::Document& doc, int maxDepth) {
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments;
  for (const auto& def : doc.definitions) {
    if (const auto* const* f = std::get_if<const ast::FragmentDefinition*>(&def))
      fragments[(*f)->name.value] = *f;
  }
  auto tooDeep = [&](const ast::Node& at) {
    return GraphQLError{"Selections are nested deeper than the limit of " + std::to_string(maxDepth) +
                            " levels (fragment spreads followed).",
                        {doc.LocationOf(at)},
                        {},
                        {}};
  };
  // Fragment depths in dependency order, by an explicit depth-first walk (a long chain of
  // fragments must not exhaust the call stack). A spread that closes a cycle counts as nothing here;
  // validation reports the cycle.
  std::unordered_map<std::string_view, int> depth;
  std::unordered_set<std::string_view> onPath;
  for (const auto& [startName, startFrag] : fragments) {
    if (depth.count(startName)) continue;
    std::vector<std::string_view> stack{startName};
    onPath.insert(startName);
    while (!stack.empty()) {
      const std::string_view name = stack.back();
      const ast::FragmentDefinition* frag = fragments.at(name);
      std::vector<std::string_view> deps;
      SpreadNames(frag->selectionSet, deps);
      bool pushed = false;
      for (auto d : deps) {
        if (!fragments.count(d) || depth.count(d) || onPath.count(d)) continue;
        stack.push_back(d);
        onPath.insert(d);
        pushed = true;
        break;
      }
      if (pushed) continue;
      const int d = SetDepth(frag->selectionSet, depth);
      if (d > maxDepth) return tooDeep(*frag);
      depth[name] = d;
      onPath.erase(name);
      stack.pop_back();
    }
  }
  for (const auto& def : doc.definitions) {
    if (const auto* const* op = std::get_if<const ast::OperationDefinition*>(&def)) {
      if (SetDepth((*op)->selectionSet, depth) > maxDepth) return tooDeep(**op);
    }
  }
  return std::nullopt;
}

}  // namespace graphql
