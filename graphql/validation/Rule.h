// The base of the validation rules and what several of them use.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/validation/Context.h"

namespace graphql::validation {

// Each rule sees the nodes in document order; an Enter that returns false hides the node's
// insides from that rule alone.

class Rule {
 public:
  explicit Rule(Context& c) : ctx(c) {}
  virtual ~Rule() = default;
  virtual bool EnterDocument(const ast::Document&) { return true; }
  virtual void LeaveDocument(const ast::Document&) {}
  virtual bool EnterOperation(const ast::OperationDefinition&) { return true; }
  virtual void LeaveOperation(const ast::OperationDefinition&) {}
  virtual bool EnterVariableDefinition(const ast::VariableDefinition&) { return true; }
  virtual bool EnterSelectionSet(const ast::SelectionSet&) { return true; }
  virtual bool EnterField(const ast::Field&) { return true; }
  virtual void LeaveField(const ast::Field&) {}
  virtual bool EnterArgument(const ast::Argument&) { return true; }
  virtual bool EnterFragmentSpread(const ast::FragmentSpread&) { return true; }
  virtual bool EnterInlineFragment(const ast::InlineFragment&) { return true; }
  virtual bool EnterFragmentDefinition(const ast::FragmentDefinition&) { return true; }
  virtual bool EnterValue(const ValueNode&) { return true; }
  virtual void LeaveValue(const ValueNode&) {}
  virtual bool EnterObjectField(const ast::ObjectField&) { return true; }
  virtual bool EnterDirective(const ast::Directive&, const char* /*location*/) { return true; }
  virtual void LeaveDirective(const ast::Directive&) {}
  virtual bool EnterNamedType(const ast::TypeNode&) { return true; }
  // Nodes that carry directives (for the per-location uniqueness check).
  virtual void EnterDirectives(const std::vector<ast::Directive>&) {}

 protected:
  Context& ctx;
};

inline std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Whether two of the names `name(item)` of `items` are equal: most lists are short and have none,
// which this tells without allocating; long ones are sorted.
template <class Items, class Name>
bool AnyRepeated(const Items& items, Name name) {
  constexpr std::size_t kShort = 16;
  if (items.size() <= kShort) {
    for (auto i = items.begin(); i != items.end(); ++i) {
      for (auto j = items.begin(); j != i; ++j) {
        if (name(*i) == name(*j)) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(name(item));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// A set of names that grows and is asked about, without an allocation per name.
class NameSet {
 public:
  void Clear() {
    names_.clear();
    sorted_ = 0;
  }
  void Add(std::string_view name) { names_.push_back(name); }
  bool Contains(std::string_view name) {
    if (sorted_ != names_.size()) {
      std::sort(names_.begin(), names_.end());
      sorted_ = names_.size();
    }
    return std::binary_search(names_.begin(), names_.end(), name);
  }

 private:
  std::vector<std::string_view> names_;
  std::size_t sorted_ = 0;
};

}  // namespace graphql::validation
