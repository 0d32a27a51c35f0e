// Variables: unique names, none undefined, none unused, each used where its type is allowed.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

namespace {

// Whether a value of type sub fits where super is expected, peeling non-null and list wrappers.
// Example: [Int!]! against [Int] drops sub's non-null, matches the two lists, then Int! against
// Int drops non-null and ends on Int equal to Int, giving true; Int against Int! gives false.
bool IsSubType(const Type* sub, const Type* super) {
  if (SameType(sub, super)) return true;
  if (super->IsNonNull()) return sub->IsNonNull() && IsSubType(sub->OfType(), super->OfType());
  if (sub->IsNonNull()) return IsSubType(sub->OfType(), super);
  if (super->IsList()) return sub->IsList() && IsSubType(sub->OfType(), super->OfType());
  return false;
}

}  // namespace

bool UniqueVariableNames::EnterOperation(const ast::OperationDefinition& op) {
  // The common case with no repeats returns without building groups.
  if (!AnyRepeated(op.variableDefinitions, [](const auto& d) { return d.VariableName(); })) return true;
  // Groups keep first-seen order, so each repeated name is reported once, listing all of its
  // positions.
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

// The rule instance outlives an operation, so names from the previous one are dropped here.
bool NoUndefinedVariables::EnterOperation(const ast::OperationDefinition&) {
  defined_.Clear();
  return true;
}

bool NoUndefinedVariables::EnterVariableDefinition(const ast::VariableDefinition& node) {
  defined_.Add(node.VariableName());
  return true;
}

void NoUndefinedVariables::LeaveOperation(const ast::OperationDefinition& op) {
  // Each usage whose name this operation did not define is reported at the usage and at the
  // operation; an unnamed operation gets the shorter message.
  for (const auto& u : ctx.RecursiveVariableUsages(&op)) {
    if (defined_.Contains(u.node->raw)) continue;
    const std::string var = "\"$" + std::string(u.node->raw) + "\"";
    ctx.Report(op.name ? "Variable " + var + " is not defined by operation " + Quote(op.name->value) + "."
                       : "Variable " + var + " is not defined.",
               {u.node->start, op.start});
  }
}

bool NoUnusedVariables::EnterOperation(const ast::OperationDefinition&) {
  defs_.clear();
  return true;
}

bool NoUnusedVariables::EnterVariableDefinition(const ast::VariableDefinition& node) {
  defs_.push_back(&node);
  return true;
}

void NoUnusedVariables::LeaveOperation(const ast::OperationDefinition& op) {
  // Built fresh for each operation from its usages; a definition whose name is not among them is
  // reported at the definition, once per definition.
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

bool VariablesInAllowedPosition::EnterOperation(const ast::OperationDefinition&) {
  defs_.clear();
  return true;
}

bool VariablesInAllowedPosition::EnterVariableDefinition(const ast::VariableDefinition& node) {
  // A repeated name keeps only its last definition.
  defs_[node.VariableName()] = &node;
  return true;
}

void VariablesInAllowedPosition::LeaveOperation(const ast::OperationDefinition& op) {
  for (const auto& u : ctx.RecursiveVariableUsages(&op)) {
    auto it = defs_.find(u.node->raw);
    // Usages of undefined variables are skipped, since NoUndefinedVariables reports those, as are
    // usages with no known expected type.
    if (it == defs_.end() || !u.type) continue;
    const ast::VariableDefinition* def = it->second;
    const Type* varType = ctx.arena.FromAst(ctx.schema, *def->type);
    // A variable whose declared type FromAst cannot resolve is not compared.
    if (!varType || Allowed(varType, def->defaultValue, u.type, u.defaultValue)) continue;
    ctx.Report("Variable \"$" + std::string(u.node->raw) + "\" of type " + Quote(varType->ToString()) +
                   " used in position expecting type " + Quote(u.type->ToString()) + ".",
               {def->start, u.node->start});
  }
}

bool VariablesInAllowedPosition::Allowed(const Type* varType, const ValueNode* varDefault,
                                         const Type* location, const std::optional<Value>* locationDefault) {
  // A nullable variable may fill a non-null position only when a default backs it, either its own
  // non-null default or one at the position; it is then compared against the unwrapped type.
  // Example: $x: Int = 5 at Int! gives true, while $x: Int or $x: Int = null gives false.
  if (location->IsNonNull() && !varType->IsNonNull()) {
    const bool varHasDefault = varDefault && varDefault->kind != VK::Null;
    const bool locationHasDefault = locationDefault && locationDefault->has_value();
    if (!varHasDefault && !locationHasDefault) return false;
    return IsSubType(varType, location->OfType());
  }
  return IsSubType(varType, location);
}

}  // namespace graphql::validation
