// Directives: known and allowed where they stand, a non-repeatable one once per location.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

// The definition comes from the type info's current directive, not from a lookup of node.name. An
// unknown directive gets only the unknown-name report and skips the location check.
bool KnownDirectives::EnterDirective(const ast::Directive& node, const char* location) {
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

void UniqueDirectivesPerLocation::EnterDirectives(const std::vector<ast::Directive>& directives) {
  std::unordered_map<std::string_view, std::uint32_t> seen;
  for (const auto& d : directives) {
    const DirectiveDefinition* def = ctx.schema.FindDirective(d.name.value);
    // Unknown directives are left to the known-directive rule, and repeatable ones may appear any
    // number of times.
    if (!def || def->repeatable) continue;
    // try_emplace keeps the first use's position, so @a @a @a on one node gives two reports, each
    // citing the first @a.
    auto [it, inserted] = seen.try_emplace(d.name.value, d.start);
    if (!inserted) {
      ctx.Report(
          "The directive \"@" + std::string(d.name.value) + "\" can only be used once at this location.",
          {it->second, d.start});
    }
  }
}

}  // namespace graphql::validation
