// Arguments of fields and directives: known names, unique names, required ones given.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

namespace {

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

}  // namespace

bool KnownArgumentNames::EnterDirective(const ast::Directive& node, const char*) {
  const DirectiveDefinition* def = ctx.typeInfo.GetDirective();
  if (def) {
    std::vector<std::string> known;
    for (const auto& a : def->args) known.push_back(a.name);
    for (const auto& arg : node.arguments) {
      if (std::find(known.begin(), known.end(), arg.name.value) != known.end()) continue;
      ctx.Report("Unknown argument " + Quote(arg.name.value) + " on directive \"@" +
                     std::string(node.name.value) + "\"." + DidYouMean(SuggestionList(arg.name.value, known)),
                 {arg.start});
    }
  }
  return false;
}

bool KnownArgumentNames::EnterArgument(const ast::Argument& node) {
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

bool UniqueArgumentNames::EnterField(const ast::Field& node) {
  CheckArgumentUniqueness(ctx, node.arguments);
  return true;
}

bool UniqueArgumentNames::EnterDirective(const ast::Directive& node, const char*) {
  CheckArgumentUniqueness(ctx, node.arguments);
  return true;
}

void ProvidedRequiredArguments::LeaveField(const ast::Field& node) {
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

void ProvidedRequiredArguments::LeaveDirective(const ast::Directive& node) {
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

}  // namespace graphql::validation
