/*
 * Works out a request's cost before it runs by walking each operation's selections against the
 * schema. Walk first indexes the document's fragment definitions by name. Its Set then recurses
 * through fields, inline fragments and spreads, adding each field's charge to cost_ and counting
 * every visit in steps_. RequestCost gives each operation a fresh Walk and keeps the largest
 * total.
 */
#include "fenn/resolve/RequestCost.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include "fenn/resolve/Conditions.h"

namespace graphqlresolve {

namespace {

using graphql::ast::Selection;

// Nesting deeper than this, fragments spreading into each other included, counts as too costly.
constexpr int kMaxDepth = 64;
// Selections visited at most (fragments spread again and again cost little each but could be
// visited very often): past it the request counts as too costly.
constexpr std::uint64_t kMaxSteps = 1000000;

class Walk {
 public:
  Walk(const graphql::Schema& schema, const graphql::ast::Document& doc, std::uint64_t stopAbove)
      : schema_(schema), stopAbove_(stopAbove) {
    for (const auto& d : doc.definitions)
      if (auto* const* f = std::get_if<const graphql::ast::FragmentDefinition*>(&d))
        fragments_.emplace((*f)->name.value, *f);
  }

  // Adds the cost of `set` on `parent`, each field counting `each`; false once past the bound.
  bool Set(const graphql::ast::SelectionSet* set, const graphql::ObjectType* parent, std::uint64_t each,
           std::uint64_t pageRows, int depth) {
    if (set == nullptr || parent == nullptr) return true;
    if (depth > kMaxDepth) return Over();
    for (const Selection* s : set->selections) {
      // Every selection counts a step, fragments too, so a cycle of spreads ends here or at
      // kMaxDepth.
      if (++steps_ > kMaxSteps) return Over();
      if (s->kind == Selection::Kind::InlineFragment) {
        if (!Set(static_cast<const graphql::ast::InlineFragment*>(s)->selectionSet, parent, each, pageRows,
                 depth + 1))
          return false;
        continue;
      }
      if (s->kind == Selection::Kind::FragmentSpread) {
        auto f = fragments_.find(static_cast<const graphql::ast::FragmentSpread*>(s)->name.value);
        // A spread naming no fragment of the document adds nothing.
        if (f != fragments_.end() && !Set(f->second->selectionSet, parent, each, pageRows, depth + 1))
          return false;
        continue;
      }
      const auto* field = static_cast<const graphql::ast::Field*>(s);
      if (field->name.value.substr(0, 2) == "__") continue;
      const graphql::FieldDefinition* def = schema_.FieldOf(parent, field->name.value);
      // A field the schema does not know for `parent` costs nothing and is not descended into.
      if (def == nullptr || def->type == nullptr) continue;
      cost_ += each;
      // cost_ stays above stopAbove_, so the caller reads a value past the bound.
      if (cost_ > stopAbove_) return false;
      // A field with a resolver of its own reads a page of its own; one without serves its
      // parent's page.
      const std::uint64_t rows =
          def->resolve ? PageRowsOf(*field).value_or(kMaxPageSize) : PageRowsOf(*field).value_or(pageRows);
      const graphql::Type* t = def->type->Nullable();
      const bool list = t->IsList();
      const graphql::NamedType* named = t->Named();
      if (named == nullptr || !named->IsObject()) continue;
      // Children of a list count `rows` each, not each × rows. Under a list of 100, a nested list
      // of 10 charges its fields 10 apiece.
      if (!Set(field->selectionSet, static_cast<const graphql::ObjectType*>(named), list ? rows : each, rows,
               depth + 1))
        return false;
    }
    return true;
  }

  std::uint64_t Cost() const { return cost_; }

 private:
  bool Over() {
    // Raises the cost just past the bound without lowering a larger one already counted.
    cost_ = std::max(cost_, stopAbove_ + 1);
    return false;
  }

  // The rows a "pagecond" argument of literal "first" or "last" asks for (at most a page).
  static std::optional<std::uint64_t> PageRowsOf(const graphql::ast::Field& f) {
    for (const auto& a : f.arguments) {
      if (a.name.value != "pagecond" || a.value == nullptr ||
          a.value->kind != graphql::ast::ValueNode::Kind::Object)
        continue;
      std::optional<std::uint64_t> rows;
      for (const auto& m : a.value->fields) {
        if ((m.name.value != "first" && m.name.value != "last") || m.value == nullptr ||
            m.value->kind != graphql::ast::ValueNode::Kind::Int)
          continue;
        std::int64_t n = 0;
        const std::string_view raw = m.value->raw;
        auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
        // A literal that does not parse whole, is 0 or less, or is above kMaxPageSize is ignored.
        // {first: 0} leaves the default page.
        if (ec != std::errc() || p != raw.data() + raw.size() || n <= 0 || n > kMaxPageSize) continue;
        // With both "first" and "last", the larger wins.
        rows = std::max<std::uint64_t>(rows.value_or(0), static_cast<std::uint64_t>(n));
      }
      // Only the first "pagecond" argument is looked at, even when it yields no rows.
      return rows;
    }
    return std::nullopt;
  }

  const graphql::Schema& schema_;
  const std::uint64_t stopAbove_;
  std::unordered_map<std::string_view, const graphql::ast::FragmentDefinition*> fragments_;
  std::uint64_t cost_ = 0;
  std::uint64_t steps_ = 0;
};

}  // namespace

std::uint64_t RequestCost(const graphql::Schema& schema, const graphql::ast::Document& doc,
                          std::uint64_t stopAbove) {
  std::uint64_t most = 0;
  for (const auto& d : doc.definitions) {
    auto* const* op = std::get_if<const graphql::ast::OperationDefinition*>(&d);
    if (op == nullptr) continue;
    Walk w(schema, doc, stopAbove);
    (void)w.Set((*op)->selectionSet, schema.RootType((*op)->operation), 1, kMaxPageSize, 0);
    most = std::max(most, w.Cost());
    // Once one operation is past the bound, the rest need not be walked.
    if (most > stopAbove) break;
  }
  return most;
}

}  // namespace graphqlresolve
