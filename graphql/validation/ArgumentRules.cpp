// Arguments of fields and directives: known names, unique names, required ones given.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

namespace {

// Repeated names are rare, so AnyRepeated is checked first and the grouping only runs when it is
// true. Groups keep first-seen order, and each repeated name gets one report that lists all its
// starts. Example: arguments (a, b, a) give a:{s0,s2} and b:{s1}, so there is one report for "a"
// with two locations.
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

// Each non-null argument without a default that `given` leaves out, reported at `start` of the
// field or directive that `what()` names (built only for a report).
template <class What>
void ReportMissingRequired(Context& ctx, const What& what, const std::vector<InputValue>& declared,
                           const std::vector<ast::Argument>& given, std::uint32_t start) {
  // An argument is required only when it is non-null and has no default. A nullable argument, or
  // one with a default, may be left out.
  for (const auto& a : declared) {
    if (!a.type->IsNonNull() || a.defaultValue) continue;
    // Arguments are matched by name only, so an argument that is given counts as present even if
    // its value is null.
    const bool present = std::any_of(given.begin(), given.end(),
                                     [&](const ast::Argument& arg) { return arg.name.value == a.name; });
    if (!present) {
      ctx.Report(what() + " argument " + Quote(a.name) + " of type " + Quote(a.type->ToString()) +
                     " is required, but it was not provided.",
                 {start});
    }
  }
}

}  // namespace

// When the directive is unknown, def is null and nothing is reported. Each given name that is not
// among the definition's argument names is reported with spelling suggestions taken from those
// names.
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

// This relies on typeInfo having resolved this argument already. A null GetArgument together with
// a known field and an object parent means that no argument of the field has this name. An unknown
// field or a non-object parent reports nothing here.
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

// Field and directive arguments are checked the same way, each list on its own, so the same name
// on a field and on its directive is not a repeat.
bool UniqueArgumentNames::EnterField(const ast::Field& node) {
  CheckArgumentUniqueness(ctx, node.arguments);
  return true;
}

bool UniqueArgumentNames::EnterDirective(const ast::Directive& node, const char*) {
  CheckArgumentUniqueness(ctx, node.arguments);
  return true;
}

// This runs on leave, after the field's arguments have been walked, while typeInfo still holds
// this field's definition. An unknown field reports nothing.
void ProvidedRequiredArguments::LeaveField(const ast::Field& node) {
  if (const FieldDefinition* def = ctx.typeInfo.GetFieldDef())
    ReportMissingRequired(
        ctx, [&] { return "Field " + Quote(def->name); }, def->args, node.arguments, node.start);
}

void ProvidedRequiredArguments::LeaveDirective(const ast::Directive& node) {
  if (const DirectiveDefinition* def = ctx.typeInfo.GetDirective())
    ReportMissingRequired(
        ctx, [&] { return "Directive \"@" + std::string(node.name.value) + "\""; }, def->args, node.arguments,
        node.start);
}

}  // namespace graphql::validation
