// The field-merging rule: fields that share a response name must be one field (same name, same
// arguments) or stand in types that exclude each other, and must return types that can be merged.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphql/validation/Rule.h"

namespace graphql::validation {

struct FieldEntry {
  const ObjectType* parentType;  // nullptr when the enclosing type is not an object type
  const ast::Field* node;
  const FieldDefinition* def;
};

struct FieldMap {
  std::vector<std::pair<std::string_view, std::vector<FieldEntry>>> entries;
  std::unordered_map<std::string_view, std::size_t> index;
  const std::vector<FieldEntry>* Find(std::string_view name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
};

struct FieldsAndFragments {
  FieldMap fields;
  std::vector<std::string_view> fragmentNames;
};

struct ConflictReason {
  std::string_view responseName;
  std::string message;  // when subs is empty
  std::vector<ConflictReason> subs;
};

struct Conflict {
  ConflictReason reason;
  std::vector<const ast::Field*> fields1;
  std::vector<const ast::Field*> fields2;
};

class OverlappingFieldsCanBeMerged : public Rule {
 public:
  explicit OverlappingFieldsCanBeMerged(Context& ctx) : Rule(ctx), stats_(ctx.stats) {}
  // Beyond this many conflicts in one place nothing more is collected: validation stops at its
  // error bound anyway, and a crafted document must not make the list (or one message listing
  // sub-conflicts) grow with the square of its size.
  static constexpr std::size_t kMaxConflicts = 100;
  bool EnterSelectionSet(const ast::SelectionSet& set) override;

 private:
  // A set of fields only, each under its own response name (most sets of most requests): nothing
  // in it can conflict, conflicts below are found where those selections stand.
  static bool OnlyDistinctFields(const ast::SelectionSet& set);

  const FieldsAndFragments& FieldsAndFragmentNames(const ObjectType* parent, const ast::SelectionSet* set);

  const FieldsAndFragments& ReferencedFieldsAndFragmentNames(const ast::FragmentDefinition* frag);

  void Collect(const ObjectType* parent, const ast::SelectionSet* set, FieldsAndFragments& out,
               std::unordered_set<std::string_view>& seenFragments);

  bool Compared(std::string_view a, std::string_view b, bool exclusive) const;
  void AddPair(std::string_view a, std::string_view b, bool exclusive);

  // ---- Which comparisons can find a conflict ----
  // The rule compares two fields only when they stand at the same response path (response names
  // from where the comparison starts, through sub-selections, inline fragments and spreads), and
  // two fields there conflict only when their enclosing types, names or arguments differ, or
  // something below them does. So every field gets a variant: the interned response path, its
  // enclosing type and the interned key of its name and arguments; a selection set's own fields,
  // and a fragment with every fragment it spreads, get the sorted list of the variants of all
  // fields below them. Two of them need comparing only when they hold differing variants at a
  // common path. A document of many fragments costs a linear number of comparisons then, whether
  // they select the same fields, distinct ones, or one field with distinct sub-selections. A list
  // beyond kMaxSignature entries (fragments spread in fragments many times over) is not kept: its
  // owner is compared with everything, as without this pruning.
  struct Variant {
    std::uint32_t path;
    const ObjectType* parentType;
    std::uint32_t key;
    auto operator<=>(const Variant&) const = default;
  };
  struct Signature {
    std::vector<Variant> variants;
    bool unknown = false;  // too large to list
  };
  static constexpr std::size_t kMaxSignature = 2048;

  std::uint32_t Intern(std::string text);
  std::uint32_t PathKey(std::uint32_t parent, std::string_view responseName);
  // The written form of a field without alias and directives (name, sorted arguments, selections).
  std::uint32_t FieldKey(const ast::Field* f);
  // Name and sorted arguments only.
  std::uint32_t ShallowKey(const ast::Field* f);
  std::uint32_t SetKey(const ast::SelectionSet* set);

  const ObjectType* ObjectOf(const Type* t);
  const ObjectType* ConditionType(const ast::TypeNode* cond, const ObjectType* otherwise);

  // Adds the variants of `fields` (at `path`) and of everything below them, spreads followed, with
  // an explicit stack; false when there are more than kMaxSignature.
  bool AddVariants(Signature& sig, const FieldMap& fields, std::uint32_t path);
  static void Normalise(Signature& sig);
  // The fields of a selection set itself (not its fragment spreads) and everything below them.
  const Signature& FieldsSignature(const FieldsAndFragments& ff);
  // The fields of a fragment and of every fragment it spreads, directly or not.
  const Signature& FragmentSignature(std::string_view name);
  // Whether comparing the fields of a and b can find a conflict.
  static bool MayConflict(const Signature& a, const Signature& b);
  // The pairs (i, j) of fragments of list a and list b whose comparison can find a conflict, in
  // ascending order; with `same` (a and b are one list) only pairs with i < j. Found through an
  // index of b by path, so pairs that share no path with differing variants cost nothing.
  std::vector<std::pair<std::size_t, std::size_t>> CandidatePairs(const std::vector<std::string_view>& a,
                                                                  const std::vector<std::string_view>& b,
                                                                  bool same);

  void CollectBetweenFieldsAndFragment(std::vector<Conflict>& conflicts, bool exclusive,
                                       const FieldsAndFragments& ff1, std::string_view fragmentName);

  void CollectBetweenFragments(std::vector<Conflict>& conflicts, bool exclusive, std::string_view name1,
                               std::string_view name2);

  std::vector<Conflict> BetweenSubSelectionSets(bool exclusive, const ObjectType* p1,
                                                const ast::SelectionSet* s1, const ObjectType* p2,
                                                const ast::SelectionSet* s2);

  void CollectWithin(std::vector<Conflict>& conflicts, const FieldMap& fieldMap);

  void CollectBetween(std::vector<Conflict>& conflicts, bool exclusive, const FieldMap& m1,
                      const FieldMap& m2);

  const std::string& ArgumentsText(const ast::Field* f);

  // Two copies of one field (same enclosing type, same text) can only conflict through conflicts
  // inside their own selections, which are reported where those selections stand. Skipping such
  // pairs keeps a document of many repeated fields from costing a full comparison per pair; a
  // document that has such an inner conflict gets that error without its repetition for each copy.
  bool TriviallySame(const FieldEntry& a, const FieldEntry& b);

  static bool TypesConflict(const Type* t1, const Type* t2);

  std::optional<Conflict> FindConflict(bool parentExclusive, std::string_view responseName,
                                       const FieldEntry& f1, const FieldEntry& f2);

  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
      const std::hash<std::string_view> h;
      return h(p.first) * 31 + h(p.second);
    }
  };

  std::unordered_map<const ast::SelectionSet*, std::unique_ptr<FieldsAndFragments>> cache_;
  std::unordered_map<std::pair<std::string_view, std::string_view>, bool, PairHash> pairs_;
  std::unordered_map<const ast::Field*, std::string> argsText_;
  std::unordered_map<std::string, std::uint32_t> keys_;
  std::unordered_map<const ast::Field*, std::uint32_t> fieldKeys_;
  std::unordered_map<const FieldsAndFragments*, Signature> fieldSigs_;
  std::unordered_map<std::string_view, Signature> fragmentSigs_;
  ValidateStats* stats_;
};

}  // namespace graphql::validation
