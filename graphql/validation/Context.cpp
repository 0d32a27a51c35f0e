/*
 * Collects, for one operation or fragment, every variable reference together with the input type
 * and default value expected at its position. A UsageWalker drives its own TypeInfo through the
 * same enter and leave calls the validation walk uses, so it never disturbs Context::typeInfo.
 * Context::VariableUsages caches the result per definition, so each definition is walked at most
 * once.
 */
#include "graphql/validation/Context.h"

namespace graphql::validation {

namespace {

// Walks an operation or a fragment with its own type information and lists every variable use
// with the type expected where it stands.
class UsageWalker {
 public:
  UsageWalker(const Schema& schema, TypeArena& arena, std::vector<VariableUsage>& out)
      : ti_(schema, arena), out_(out) {}

  // The root type is pushed first so that the top-level selection set finds its parent type.
  // Variable definitions are not walked, so their defaults yield no usages.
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
  // Leaf fields have no selection set.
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
        // Spreads are not followed. The spread fragment's usages come from its own walk under its
        // own key.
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
  // A variable records whatever input type and default are on top of the stacks. Lists and object
  // fields each push one input level and pop it again. Example: an argument ids: [ID!] given [$a]
  // makes EnterList push ID!, so $a is recorded as ID! with no default.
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

}  // namespace

const std::vector<VariableUsage>& Context::VariableUsages(const void* key, bool isOperation) {
  // try_emplace reserves the slot. A hit returns usages kept earlier by KeepUsages or by an
  // earlier walk. Entries of the unordered_map keep their address when other keys are added, so
  // the returned reference stays usable.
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

}  // namespace graphql::validation
