/*
 * Checks that fields sharing a response name can be merged. On each selection set the fields are
 * gathered by response name, with inline fragments followed and named spreads listed. They are
 * then compared among themselves, against each spread fragment and between fragment pairs,
 * recursing into sub-selections through FindConflict and BetweenSubSelectionSets. cache_ holds
 * gathered sets, and pairs_ records fragment pairs already compared so that repeated or cyclic
 * spreads stop. Interned variant signatures per set and per fragment let MayConflict and
 * CandidatePairs skip comparisons that cannot find a conflict.
 */
#include "graphql/validation/OverlappingFields.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "graphql/Suggest.h"

namespace graphql::validation {

namespace {

// Leaf reasons give their message. Nested ones join each subfield's reason with " and ",
// recursing, e.g. subfields "x" conflict because they have differing arguments and subfields "y"
// conflict because ...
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
  // Object members are stable-sorted by NaturalCompare at every depth, so {b: 1, a: 2} and {a: 2,
  // b: 1} print alike. List items keep their order.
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

}  // namespace

bool OverlappingFieldsCanBeMerged::EnterSelectionSet(const ast::SelectionSet& set) {
  if (OnlyDistinctFields(set)) return true;
  std::vector<Conflict> conflicts;
  const auto& ff = FieldsAndFragmentNames(ctx.typeInfo.GetParentType(), &set);
  CollectWithin(conflicts, ff.fields);
  // With same set, only pairs i < j come back, ascending, so next walks them in step with i.
  // Example: spreads [F, G, H] where only F and H differ at a shared path give [(0, 2)]. Each
  // fragment is still compared with this set's own fields.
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

bool OverlappingFieldsCanBeMerged::OnlyDistinctFields(const ast::SelectionSet& set) {
  constexpr std::size_t kMostCompared = 32;  // beyond this the general path is cheaper
  const auto& sels = set.selections;
  if (sels.size() > kMostCompared) return false;
  std::array<std::string_view, kMostCompared> names;
  // Any spread or inline fragment sends the set to the general path. At most 32 * 31 / 2 = 496
  // name comparisons are made, and an empty set returns true.
  for (std::size_t i = 0; i < sels.size(); ++i) {
    if (sels[i]->kind != ast::Selection::Kind::Field) return false;
    names[i] = static_cast<const ast::Field*>(sels[i])->ResponseName();
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) return false;
    }
  }
  return true;
}

const FieldsAndFragments& OverlappingFieldsCanBeMerged::FieldsAndFragmentNames(const ObjectType* parent,
                                                                               const ast::SelectionSet* set) {
  // Keyed by the set alone: a later call for the same set with another parent gets the entry built
  // with the first parent. Entries are owned by pointer, so returned references stay valid as more
  // sets are added.
  auto it = cache_.find(set);
  if (it != cache_.end()) return *it->second;
  auto result = std::make_unique<FieldsAndFragments>();
  std::unordered_set<std::string_view> seenFragments;
  Collect(parent, set, *result, seenFragments);
  return *cache_.emplace(set, std::move(result)).first->second;
}

const FieldsAndFragments& OverlappingFieldsCanBeMerged::ReferencedFieldsAndFragmentNames(
    const ast::FragmentDefinition* frag) {
  auto it = cache_.find(frag->selectionSet);
  if (it != cache_.end()) return *it->second;
  const Type* t = ctx.arena.FromAst(ctx.schema, *frag->typeCondition);
  const ObjectType* parent = t && t->IsObject() ? static_cast<const ObjectType*>(t) : nullptr;
  return FieldsAndFragmentNames(parent, frag->selectionSet);
}

void OverlappingFieldsCanBeMerged::Collect(const ObjectType* parent, const ast::SelectionSet* set,
                                           FieldsAndFragments& out,
                                           std::unordered_set<std::string_view>& seenFragments) {
  for (const auto* sel : set->selections) {
    switch (sel->kind) {
      case ast::Selection::Kind::Field: {
        const auto* f = static_cast<const ast::Field*>(sel);
        const FieldDefinition* def = parent ? ctx.schema.FieldOf(parent, f->name.value) : nullptr;
        const std::string_view responseName = f->ResponseName();
        // Response names keep the order of first appearance, with index for lookup: a: x, b: y, a:
        // z gives entries [a: [x, z], b: [y]].
        auto [it, inserted] = out.fields.index.try_emplace(responseName, out.fields.entries.size());
        if (inserted) out.fields.entries.emplace_back(responseName, std::vector<FieldEntry>{});
        out.fields.entries[it->second].second.push_back({parent, f, def});
        break;
      }
      case ast::Selection::Kind::FragmentSpread: {
        const auto name = static_cast<const ast::FragmentSpread*>(sel)->name.value;
        // Spreads are only listed, once per name per gathered set, and are not followed here.
        if (seenFragments.insert(name).second) out.fragmentNames.push_back(name);
        break;
      }
      case ast::Selection::Kind::InlineFragment: {
        const auto* inl = static_cast<const ast::InlineFragment*>(sel);
        const ObjectType* t = parent;
        // Without a type condition the fields keep the enclosing type. A condition that is not an
        // object type gives them a null parent, so they get no definitions.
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

bool OverlappingFieldsCanBeMerged::Compared(std::string_view a, std::string_view b, bool exclusive) const {
  if (b < a) std::swap(a, b);
  auto it = pairs_.find({a, b});
  if (it == pairs_.end()) return false;
  // A pair recorded as non-exclusive answers both kinds of query. One recorded as exclusive
  // answers only exclusive queries, so a later non-exclusive comparison is still made.
  return exclusive ? true : it->second == exclusive;
}

void OverlappingFieldsCanBeMerged::AddPair(std::string_view a, std::string_view b, bool exclusive) {
  if (b < a) std::swap(a, b);
  pairs_[{a, b}] = exclusive;
}

std::uint32_t OverlappingFieldsCanBeMerged::Intern(std::string text) {
  // The id is the table size read before insertion, so new texts get 0, 1, 2, ... in first-seen
  // order and a repeated text gets its old id.
  return keys_.try_emplace(std::move(text), static_cast<std::uint32_t>(keys_.size())).first->second;
}

std::uint32_t OverlappingFieldsCanBeMerged::PathKey(std::uint32_t parent, std::string_view responseName) {
  // With parent 0 and field b the text is "@0.b". If that interns as 7, b's child c gets "@7.c".
  std::string text(1, '@');
  text += std::to_string(parent);
  text += '.';
  text += responseName;
  return Intern(std::move(text));
}

std::uint32_t OverlappingFieldsCanBeMerged::FieldKey(const ast::Field* f) {
  // Memoized per node. Aliases and directives are left out, so two copies of f(a: 1) { x } under
  // different aliases get one key.
  if (auto it = fieldKeys_.find(f); it != fieldKeys_.end()) return it->second;
  std::string text = "=" + std::to_string(ShallowKey(f));
  if (f->selectionSet) text += "{" + std::to_string(SetKey(f->selectionSet));
  const std::uint32_t key = Intern(std::move(text));
  fieldKeys_.emplace(f, key);
  return key;
}

std::uint32_t OverlappingFieldsCanBeMerged::ShallowKey(const ast::Field* f) {
  // f(b: 2, a: 1) and f(a: 1, b: 2) get one key; a field without arguments gives "f{}".
  std::string text(f->name.value);
  text += ArgumentsText(f);
  return Intern(std::move(text));
}

std::uint32_t OverlappingFieldsCanBeMerged::SetKey(const ast::SelectionSet* set) {
  std::string text;
  // Selections keep their order, so { a b } and { b a } get different keys. Inline fragments key
  // their inner set recursively.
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

const ObjectType* OverlappingFieldsCanBeMerged::ObjectOf(const Type* t) {
  const NamedType* n = t ? t->Named() : nullptr;
  return n && n->IsObject() ? static_cast<const ObjectType*>(n) : nullptr;
}

const ObjectType* OverlappingFieldsCanBeMerged::ConditionType(const ast::TypeNode* cond,
                                                              const ObjectType* otherwise) {
  return cond ? ObjectOf(ctx.arena.FromAst(ctx.schema, *cond)) : otherwise;
}

bool OverlappingFieldsCanBeMerged::AddVariants(Signature& sig, const FieldMap& fields, std::uint32_t path) {
  struct Item {
    const ast::SelectionSet* set;
    const ObjectType* parent;
    std::uint32_t path;
  };
  std::vector<Item> toVisit;
  // Each field adds one variant: its path under at, its enclosing type and its shallow key. A
  // field with selections queues them with its return object type (or nullptr) and its own path as
  // the new base.
  auto addField = [&](const ast::Field* f, const ObjectType* parent, const FieldDefinition* def,
                      std::uint32_t at) {
    const std::uint32_t fieldPath = PathKey(at, f->ResponseName());
    sig.variants.push_back({fieldPath, parent, ShallowKey(f)});
    if (f->selectionSet) toVisit.push_back({f->selectionSet, ObjectOf(def ? def->type : nullptr), fieldPath});
  };
  for (const auto& [responseName, entries] : fields.entries) {
    for (const auto& e : entries) addField(e.node, e.parentType, e.def, path);
  }
  std::size_t visits = 0;
  while (!toVisit.empty()) {
    // visits counts every set taken from the stack. Spreads are followed with no seen set, so this
    // bound is also what ends a cycle of spreads. Example: 2000 variants at the 49th visit exceed
    // 2048 and make the signature unknown.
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
        // Fragments add no response name, so their fields stay at the current path. A spread
        // fragment's fields take its own condition type, and unknown fragment names add nothing.
        toVisit.push_back({inl->selectionSet, ConditionType(inl->typeCondition, item.parent), item.path});
      } else if (const auto* frag = ctx.Fragment(static_cast<const ast::FragmentSpread*>(sel)->name.value)) {
        toVisit.push_back({frag->selectionSet, ConditionType(frag->typeCondition, nullptr), item.path});
      }
    }
  }
  return true;
}

void OverlappingFieldsCanBeMerged::Normalise(Signature& sig) {
  if (sig.unknown) {
    sig.variants.clear();
    return;
  }
  // Sorting puts path first, so all variants at one path sit side by side. Duplicates, such as one
  // field repeated, collapse to one.
  std::sort(sig.variants.begin(), sig.variants.end());
  sig.variants.erase(std::unique(sig.variants.begin(), sig.variants.end()), sig.variants.end());
}

const OverlappingFieldsCanBeMerged::Signature& OverlappingFieldsCanBeMerged::FieldsSignature(
    const FieldsAndFragments& ff) {
  // Keyed by the FieldsAndFragments address, which stays fixed because cache_ owns entries by
  // pointer. The walk starts at path 0.
  auto [it, inserted] = fieldSigs_.try_emplace(&ff);
  if (inserted) {
    it->second.unknown = !AddVariants(it->second, ff.fields, 0);
    Normalise(it->second);
  }
  return it->second;
}

const OverlappingFieldsCanBeMerged::Signature& OverlappingFieldsCanBeMerged::FragmentSignature(
    std::string_view name) {
  if (auto it = fragmentSigs_.find(name); it != fragmentSigs_.end()) return it->second;
  Signature sig;
  // Walks the fragment and every fragment it spreads, each once through seen, adding each one's
  // field signature at path 0, since a spread adds no response name. It stops once the total
  // passes kMaxSignature. An undefined name yields an empty, known signature.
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

bool OverlappingFieldsCanBeMerged::MayConflict(const Signature& a, const Signature& b) {
  // Merge walk over both sorted lists, skipping paths found on one side only. At a shared path a
  // conflict is possible when either side has two or more variants there, or their single variants
  // differ. Example: x = [(p5, T, k1)] and y = [(p5, T, k2)] give true; with y = [(p5, T, k1)] the
  // result is false.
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

std::vector<std::pair<std::size_t, std::size_t>> OverlappingFieldsCanBeMerged::CandidatePairs(
    const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, bool same) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // No pairs when either list is empty or, with same, when it holds fewer than two fragments.
  if (a.empty() || b.empty() || (same && a.size() < 2)) return out;
  std::map<Variant, std::vector<std::size_t>> index;
  std::vector<std::size_t> unknown;
  // index maps each variant of b to the fragments holding it. Fragments with unknown signatures go
  // to unknown and pair with every i.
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
      // Walks the indexed variants at v's path and adds every fragment holding one that differs
      // from v. A fragment holding only v itself there is not added through this path.
      for (auto it = index.lower_bound(Variant{v.path, nullptr, 0});
           it != index.end() && it->first.path == v.path; ++it) {
        if (it->first == v) continue;
        for (auto j : it->second) add(j);
      }
    }
    // Only this i's slice is sorted and deduplicated, so a j reached through several variants
    // appears once and the list stays ascending.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()), out.end());
  }
  return out;
}

void OverlappingFieldsCanBeMerged::CollectBetweenFieldsAndFragment(std::vector<Conflict>& conflicts,
                                                                   bool exclusive,
                                                                   const FieldsAndFragments& ff1,
                                                                   std::string_view fragmentName) {
  const ast::FragmentDefinition* frag = ctx.Fragment(fragmentName);
  if (!frag) return;
  const auto& ff2 = ReferencedFieldsAndFragmentNames(frag);
  // ff2 being ff1 means comparing a set with itself. The signature covers the fragment and all it
  // spreads, so a false test also skips the recursion below.
  if (&ff1 == &ff2) return;
  if (!MayConflict(FieldsSignature(ff1), FragmentSignature(fragmentName))) return;
  CollectBetween(conflicts, exclusive, ff1.fields, ff2.fields);
  for (auto referenced : ff2.fragmentNames) {
    // The pair (referenced, fragmentName) is recorded before recursing, so fragments spreading one
    // another end the recursion.
    if (Compared(referenced, fragmentName, exclusive)) continue;
    AddPair(referenced, fragmentName, exclusive);
    CollectBetweenFieldsAndFragment(conflicts, exclusive, ff1, referenced);
  }
}

void OverlappingFieldsCanBeMerged::CollectBetweenFragments(std::vector<Conflict>& conflicts, bool exclusive,
                                                           std::string_view name1, std::string_view name2) {
  // A fragment is not compared with itself. The pair is recorded before the signature test, so a
  // pruned pair is not tested again and a cycle of spreads ends at the first repeated pair.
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

std::vector<Conflict> OverlappingFieldsCanBeMerged::BetweenSubSelectionSets(bool exclusive,
                                                                            const ObjectType* p1,
                                                                            const ast::SelectionSet* s1,
                                                                            const ObjectType* p2,
                                                                            const ast::SelectionSet* s2) {
  std::vector<Conflict> conflicts;
  const auto& ff1 = FieldsAndFragmentNames(p1, s1);
  const auto& ff2 = FieldsAndFragmentNames(p2, s2);
  CollectBetween(conflicts, exclusive, ff1.fields, ff2.fields);
  // Each side's fields are compared against the other side's fragments, then fragment pairs across
  // the two sides are compared with same false.
  for (auto n2 : ff2.fragmentNames) CollectBetweenFieldsAndFragment(conflicts, exclusive, ff1, n2);
  for (auto n1 : ff1.fragmentNames) CollectBetweenFieldsAndFragment(conflicts, exclusive, ff2, n1);
  for (const auto& [i, j] : CandidatePairs(ff1.fragmentNames, ff2.fragmentNames, false)) {
    CollectBetweenFragments(conflicts, exclusive, ff1.fragmentNames[i], ff2.fragmentNames[j]);
  }
  return conflicts;
}

void OverlappingFieldsCanBeMerged::CollectWithin(std::vector<Conflict>& conflicts, const FieldMap& fieldMap) {
  for (const auto& [responseName, fields] : fieldMap.entries) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (std::size_t j = i + 1; j < fields.size(); ++j) {
        // The check runs before each pair, so collection stops at kMaxConflicts + 1 = 101
        // conflicts and skips every remaining response name as well.
        if (conflicts.size() > kMaxConflicts) return;
        if (TriviallySame(fields[i], fields[j])) continue;
        if (auto c = FindConflict(false, responseName, fields[i], fields[j]))
          conflicts.push_back(std::move(*c));
      }
    }
  }
}

void OverlappingFieldsCanBeMerged::CollectBetween(std::vector<Conflict>& conflicts, bool exclusive,
                                                  const FieldMap& m1, const FieldMap& m2) {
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

const std::string& OverlappingFieldsCanBeMerged::ArgumentsText(const ast::Field* f) {
  // Memoized per field node. Arguments are stable-sorted by name and values printed with sorted
  // object members, so f(a: 1, b: 2) and f(b: 2, a: 1) give the same text.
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

bool OverlappingFieldsCanBeMerged::TriviallySame(const FieldEntry& a, const FieldEntry& b) {
  return a.parentType == b.parentType && FieldKey(a.node) == FieldKey(b.node);
}

bool OverlappingFieldsCanBeMerged::TypesConflict(const Type* t1, const Type* t2) {
  // List and non-null wrappers must match layer by layer, and leaf types must be the same type.
  // Two composite types do not conflict here; their subfields are compared instead. Example: [Int]
  // against [Int!] reaches Int against Int!, so they conflict.
  if (t1->IsList()) return t2->IsList() ? TypesConflict(t1->OfType(), t2->OfType()) : true;
  if (t2->IsList()) return true;
  if (t1->IsNonNull()) return t2->IsNonNull() ? TypesConflict(t1->OfType(), t2->OfType()) : true;
  if (t2->IsNonNull()) return true;
  if (t1->IsLeafType() || t2->IsLeafType()) return t1 != t2;
  return false;
}

std::optional<Conflict> OverlappingFieldsCanBeMerged::FindConflict(bool parentExclusive,
                                                                   std::string_view responseName,
                                                                   const FieldEntry& f1,
                                                                   const FieldEntry& f2) {
  if (stats_) ++stats_->fieldPairs;
  // Fields on two different known object types cannot both be selected for one object, so their
  // names and arguments may differ, as in ... on Dog { name: nickname } and ... on Cat { name }. A
  // null enclosing type does not count, and exclusivity passes down from the parents.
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
  // Return types are compared even between exclusive fields. A field without a definition skips
  // this test.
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
    // Sub-selections are compared only when both fields have them, under the fields' return object
    // types and the exclusivity found here.
    auto subs = BetweenSubSelectionSets(exclusive, named(t1), f1.node->selectionSet, named(t2),
                                        f2.node->selectionSet);
    if (!subs.empty()) {
      // All sub-conflicts fold into one conflict under this response name. Its field lists hold
      // the two fields followed by every field of the sub-conflicts.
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

}  // namespace graphql::validation
