// CheckSelectionDepth: how deep a document's selections nest with fragment spreads followed.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graphql/Validation.h"

namespace graphql {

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
