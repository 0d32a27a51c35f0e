// What the validation rules share: the type information along the walk (TypeInfo) and the
// validation's state (Context: the schema, the document, its fragments, errors reported so far,
// variable uses of each definition).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "graphql/Ast.h"
#include "graphql/Coercion.h"
#include "graphql/Error.h"
#include "graphql/Schema.h"
#include "graphql/Validation.h"

namespace graphql::validation {

using ast::ValueNode;
using VK = ValueNode::Kind;

// Thrown by Context::Report once the error limit is reached, to stop the whole validation.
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

  // Each getter returns null on an empty stack, and a null entry means the type or definition
  // could not be resolved there.
  const Type* GetType() const { return typeStack_.empty() ? nullptr : typeStack_.back(); }
  const ObjectType* GetParentType() const {
    return parentTypeStack_.empty() ? nullptr : parentTypeStack_.back();
  }
  const Type* GetInputType() const { return inputTypeStack_.empty() ? nullptr : inputTypeStack_.back(); }
  const Type* GetParentInputType() const {
    // Returns the second entry from the top. Example: inside the list of an argument of type
    // [Int], the stack holds [Int] then Int, so this gives [Int].
    return inputTypeStack_.size() > 1 ? inputTypeStack_[inputTypeStack_.size() - 2] : nullptr;
  }
  const FieldDefinition* GetFieldDef() const {
    return fieldDefStack_.empty() ? nullptr : fieldDefStack_.back();
  }
  // Points at the default of the argument or input field now entered. It is null inside list items
  // and for unknown names.
  const std::optional<Value>* GetDefaultValue() const {
    return defaultValueStack_.empty() ? nullptr : defaultValueStack_.back();
  }
  const DirectiveDefinition* GetDirective() const { return directive_; }
  const InputValue* GetArgument() const { return argument_; }

  const FieldDefinition* FieldDef(const ObjectType* parent, const ast::Field& node) const {
    return schema_.FieldOf(parent, node.name.value);
  }

  // Only an object type becomes a parent. Any other named type pushes null, so fields below it get
  // no definition.
  void EnterSelectionSet() {
    const Type* t = GetType();
    const NamedType* named = t ? t->Named() : nullptr;
    parentTypeStack_.push_back(named && named->IsObject() ? static_cast<const ObjectType*>(named) : nullptr);
  }
  void LeaveSelectionSet() { parentTypeStack_.pop_back(); }

  // Both stacks are pushed even when the field is unknown, so LeaveField's two pops stay balanced.
  // A type that is not an output type is pushed as null.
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

  // Paired with PopType, not with a leave method.
  void EnterOperation(const ast::OperationDefinition& node) {
    typeStack_.push_back(schema_.RootType(node.operation));
  }
  // With no type condition, as on an inline fragment without one, the current type's named type is
  // used. Example: a current type [User!]! pushes User.
  void EnterTypeCondition(const ast::TypeNode* cond) {
    const Type* t = cond ? arena_.FromAst(schema_, *cond) : (GetType() ? GetType()->Named() : nullptr);
    typeStack_.push_back(t && t->IsOutputType() ? t : nullptr);
  }
  void PopType() { typeStack_.pop_back(); }

  // Only the input type stack is pushed here, and LeaveVariableDefinition pops only that stack.
  void EnterVariableDefinition(const ast::VariableDefinition& node) {
    const Type* t = arena_.FromAst(schema_, *node.type);
    inputTypeStack_.push_back(t && t->IsInputType() ? t : nullptr);
  }
  void LeaveVariableDefinition() { inputTypeStack_.pop_back(); }

  // While inside a directive its arguments take precedence over the field's. An unknown name
  // leaves argument_ null and pushes null onto both stacks, which LeaveArgument pops again.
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

  // Example: [Int!]! loses its non-null wrapper to become [Int!], then the item type Int! is
  // pushed. For a non-list type such as Int, Int itself is pushed. List items carry no default.
  void EnterList() {
    const Type* t = GetInputType();
    const Type* list = t ? t->Nullable() : nullptr;
    const Type* item = list && list->IsList() ? list->OfType() : list;
    defaultValueStack_.push_back(nullptr);
    inputTypeStack_.push_back(item && item->IsInputType() ? item : nullptr);
  }
  // Only input object types resolve fields. Otherwise null is pushed onto both stacks, which
  // PopInput removes.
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
  // typeStack_ and fieldDefStack_ change together in EnterField and LeaveField. defaultValueStack_
  // and inputTypeStack_ are pushed together by arguments, list items and object fields.
  std::vector<const Type*> typeStack_;
  std::vector<const ObjectType*> parentTypeStack_;
  std::vector<const Type*> inputTypeStack_;
  std::vector<const FieldDefinition*> fieldDefStack_;
  std::vector<const std::optional<Value>*> defaultValueStack_;
  // Only one directive is tracked at a time. LeaveDirective resets it to null.
  const DirectiveDefinition* directive_ = nullptr;
  const InputValue* argument_ = nullptr;
};

// type and defaultValue are null when the position of the variable could not be resolved.
struct VariableUsage {
  const ValueNode* node;
  const Type* type;
  const std::optional<Value>* defaultValue;
};

// ---- Shared state of the rules ----------------------------------------------------------------

class Context {
 public:
  // arena is declared before typeInfo, so it is constructed before typeInfo takes a reference to
  // it. That declaration order must stay.
  Context(const Schema& schema, const ast::Document& doc, std::vector<GraphQLError>& errors,
          std::size_t maxErrors, ValidateStats* stats)
      : schema(schema),
        doc(doc),
        typeInfo(schema, arena),
        stats(stats),
        errors_(errors),
        maxErrors_(maxErrors) {
    // Fragments are keyed by name. When a name is defined twice, the later definition replaces the
    // earlier one.
    for (const auto& def : doc.definitions) {
      if (const auto* const* f = std::get_if<const ast::FragmentDefinition*>(&def))
        fragments_[(*f)->name.value] = *f;
    }
  }

  void Report(std::string message, std::initializer_list<std::uint32_t> starts) {
    Report(std::move(message), std::vector<std::uint32_t>(starts));
  }
  // Once errors_ holds maxErrors_ entries, the next report appends the limit message instead and
  // throws Abort. Example: with maxErrors_ 2, the third report leaves three errors, the last being
  // the limit message. Each start offset becomes a location in the document source.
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
    // The result is cached per selection set. A stack walks nested fields and inline fragments,
    // but it does not enter the spread fragments themselves.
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

  // Follows spreads transitively through fragment bodies. Cycles end because each name is visited
  // only once.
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
        // A spread of an unknown name is still marked as seen, but it adds nothing.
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
  // try_emplace keeps the first usages stored for a key, so a later call for the same key has no
  // effect.
  void KeepUsages(const void* key, std::vector<VariableUsage>&& usages) {
    usages_.try_emplace(key, std::move(usages));
  }
  // With no fragments reached, the operation's own cached usages are returned without copying
  // them. Otherwise the operation's usages are followed by those of each reached fragment, and the
  // result is cached.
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
  // Null when no counts are wanted.
  ValidateStats* stats;  // work counts, when asked for

 private:
  std::vector<GraphQLError>& errors_;
  std::size_t maxErrors_;
  // The string_view keys and the pointers refer into doc, so doc must outlive this Context.
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragments_;
  std::unordered_map<const ast::SelectionSet*, std::vector<const ast::FragmentSpread*>> spreads_;
  std::unordered_map<const ast::OperationDefinition*, std::vector<const ast::FragmentDefinition*>>
      recursiveFragments_;
  // A key is either an operation or a fragment definition, and the isOperation flag passed to
  // VariableUsages decides which cast is used.
  std::unordered_map<const void*, std::vector<VariableUsage>> usages_;
  std::unordered_map<const ast::OperationDefinition*, std::vector<VariableUsage>> recursiveUsages_;
};

}  // namespace graphql::validation
