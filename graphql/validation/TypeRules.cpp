// Types: known type names, fragments on composite types, variables of input types, leaf
// fields without and composite fields with a selection, fields that exist on their type.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

// Looks the name up in the schema; a miss is reported at the type reference, with suggestions
// drawn from every type name. Always returns true.
bool KnownTypeNames::EnterNamedType(const ast::TypeNode& node) {
  if (!ctx.schema.FindType(node.name.value)) {
    ctx.Report("Unknown type " + Quote(node.name.value) + "." +
                   DidYouMean(SuggestionList(node.name.value, ctx.schema.TypeNames())),
               {node.start});
  }
  return true;
}

bool FragmentsOnCompositeTypes::EnterInlineFragment(const ast::InlineFragment& node) {
  // An inline fragment without a type condition has nothing to check here.
  if (node.typeCondition) {
    const Type* t = ctx.arena.FromAst(ctx.schema, *node.typeCondition);
    // A condition that FromAst cannot resolve gives a null t and is not reported by this rule.
    if (t && !t->IsCompositeType()) {
      ctx.Report(
          "Fragment cannot condition on non composite type " + Quote(ast::Print(*node.typeCondition)) + ".",
          {node.typeCondition->start});
    }
  }
  return true;
}

bool FragmentsOnCompositeTypes::EnterFragmentDefinition(const ast::FragmentDefinition& node) {
  // Unlike the inline case, the condition is dereferenced unchecked, so a fragment definition must
  // carry one.
  const Type* t = ctx.arena.FromAst(ctx.schema, *node.typeCondition);
  if (t && !t->IsCompositeType()) {
    ctx.Report("Fragment " + Quote(node.name.value) + " cannot condition on non composite type " +
                   Quote(ast::Print(*node.typeCondition)) + ".",
               {node.typeCondition->start});
  }
  return true;
}

bool VariablesAreInputTypes::EnterVariableDefinition(const ast::VariableDefinition& node) {
  const Type* t = ctx.arena.FromAst(ctx.schema, *node.type);
  if (t && !t->IsInputType()) {
    ctx.Report("Variable \"$" + std::string(node.VariableName()) + "\" cannot be non-input type " +
                   Quote(ast::Print(*node.type)) + ".",
               {node.type->start});
  }
  return true;
}

bool ScalarLeafs::EnterField(const ast::Field& node) {
  const Type* t = ctx.typeInfo.GetType();
  // When typeInfo knows no type for the field, this rule stays silent.
  if (!t) return true;
  // Judged on t->Named(), so a list or non-null wrapping of a leaf counts as a leaf: a field of
  // type [String!]! that has a selection is reported.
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

bool FieldsOnCorrectType::EnterField(const ast::Field& node) {
  const ObjectType* parent = ctx.typeInfo.GetParentType();
  // A known parent without a field definition means the parent has no field of this name; every
  // field name of the parent feeds the suggestions.
  if (parent && !ctx.typeInfo.GetFieldDef()) {
    std::vector<std::string> names;
    for (const auto& f : parent->fields()) names.push_back(f.name);
    ctx.Report("Cannot query field " + Quote(node.name.value) + " on type " + Quote(parent->name()) + "." +
                   DidYouMean(SuggestionList(node.name.value, names)),
               {node.start});
  }
  return true;
}

}  // namespace graphql::validation
