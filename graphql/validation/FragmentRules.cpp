// Fragments: unique and known names, no unused fragment, spreads possible where they stand,
// no cycles.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

bool UniqueFragmentNames::EnterFragmentDefinition(const ast::FragmentDefinition& node) {
  // The first definition's name position stays in known_, so every later fragment with that name
  // is reported against it.
  auto [it, inserted] = known_.try_emplace(node.name.value, node.name.start);
  if (!inserted) {
    ctx.Report("There can be only one fragment named " + Quote(node.name.value) + ".",
               {it->second, node.name.start});
  }
  return false;
}

bool KnownFragmentNames::EnterFragmentSpread(const ast::FragmentSpread& node) {
  // Only the name is checked here; whether the spread fits where it stands is left to
  // PossibleFragmentSpreads.
  if (!ctx.Fragment(node.name.value))
    ctx.Report("Unknown fragment " + Quote(node.name.value) + ".", {node.name.start});
  return true;
}

bool NoUnusedFragments::EnterOperation(const ast::OperationDefinition& op) {
  ops_.push_back(&op);
  return false;
}

bool NoUnusedFragments::EnterFragmentDefinition(const ast::FragmentDefinition& f) {
  frags_.push_back(&f);
  return false;
}

// Runs after all definitions are collected, so where a fragment is defined in the document does
// not matter. A fragment counts as used only if it is reachable from an operation, so a fragment
// spread only by unused fragments is reported too.
void NoUnusedFragments::LeaveDocument(const ast::Document&) {
  std::unordered_set<std::string_view> used;
  for (const auto* op : ops_) {
    for (const auto* f : ctx.RecursivelyReferencedFragments(op)) used.insert(f->name.value);
  }
  for (const auto* f : frags_) {
    if (!used.count(f->name.value))
      ctx.Report("Fragment " + Quote(f->name.value) + " is never used.", {f->start});
  }
}

bool PossibleFragmentSpreads::EnterInlineFragment(const ast::InlineFragment& node) {
  const Type* fragType = ctx.typeInfo.GetType();
  const ObjectType* parent = ctx.typeInfo.GetParentType();
  // Nothing is reported for a non-composite type or for a parent that is not an object type;
  // otherwise any fragment type other than the parent itself is reported.
  if (fragType && fragType->IsCompositeType() && parent && fragType != parent) {
    ctx.Report("Fragment cannot be spread here as objects of type " + Quote(parent->name()) +
                   " can never be of type " + Quote(fragType->ToString()) + ".",
               {node.start});
  }
  return true;
}

bool PossibleFragmentSpreads::EnterFragmentSpread(const ast::FragmentSpread& node) {
  const ast::FragmentDefinition* frag = ctx.Fragment(node.name.value);
  // Unknown fragments and non-composite type conditions are left to other rules.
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

bool NoFragmentCycles::EnterFragmentDefinition(const ast::FragmentDefinition& node) {
  DetectCycles(&node);
  return false;
}

// Depth-first walk with an explicit frame stack. visited_ persists across calls, so a fragment
// already walked from an earlier definition is not walked again. path holds the spreads from the
// root to the current frame, and pathIndex_ maps each fragment with an open frame to the path
// length when it was entered; a spread to such a fragment closes a cycle. Example: A spreads B and
// B spreads A. Then path becomes [B, A] and A's index is 0, so the report names B in its via list
// and cites both spreads.
void NoFragmentCycles::DetectCycles(const ast::FragmentDefinition* root) {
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
    // A fragment without spreads gets no frame, so it never enters pathIndex_.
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
      // top is not used after enter, because push_back may move the frames it refers to.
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

}  // namespace graphql::validation
