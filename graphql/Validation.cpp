// Validate: one walk of the document that runs every validation rule (the rules are in
// graphql/validation/).
#include "graphql/Validation.h"

#include <array>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>

#include "graphql/validation/Context.h"
#include "graphql/validation/OverlappingFields.h"
#include "graphql/validation/Rules.h"

namespace graphql {

namespace {

using namespace validation;

// ---- The walk -------------------------------------------------------------------------------------
// One pass over the document for all rules. A rule is called only for the events it handles (found
// at compile time: the events whose function it overrides), in the order the rules are listed, so
// the errors come in the same order as from one walk per rule. The walk also keeps each
// definition's variable uses for the rules that need them.

enum Hook : std::uint8_t {
  kEnterDocument,
  kLeaveDocument,
  kEnterOperation,
  kLeaveOperation,
  kEnterVariableDefinition,
  kEnterSelectionSet,
  kEnterField,
  kLeaveField,
  kEnterArgument,
  kEnterFragmentSpread,
  kEnterInlineFragment,
  kEnterFragmentDefinition,
  kEnterValue,
  kLeaveValue,
  kEnterObjectField,
  kEnterDirective,
  kLeaveDirective,
  kEnterNamedType,
  kEnterDirectives,
  kHookCount
};

// The events rule R handles: those whose function R declares itself.
template <class R>
constexpr std::uint32_t HooksOf() {
  std::uint32_t h = 0;
#define GRAPHQL_HOOK(fn) \
  if constexpr (!std::is_same_v<decltype(&R::fn), decltype(&Rule::fn)>) h |= 1u << k##fn;
  GRAPHQL_HOOK(EnterDocument)
  GRAPHQL_HOOK(LeaveDocument)
  GRAPHQL_HOOK(EnterOperation)
  GRAPHQL_HOOK(LeaveOperation)
  GRAPHQL_HOOK(EnterVariableDefinition)
  GRAPHQL_HOOK(EnterSelectionSet)
  GRAPHQL_HOOK(EnterField)
  GRAPHQL_HOOK(LeaveField)
  GRAPHQL_HOOK(EnterArgument)
  GRAPHQL_HOOK(EnterFragmentSpread)
  GRAPHQL_HOOK(EnterInlineFragment)
  GRAPHQL_HOOK(EnterFragmentDefinition)
  GRAPHQL_HOOK(EnterValue)
  GRAPHQL_HOOK(LeaveValue)
  GRAPHQL_HOOK(EnterObjectField)
  GRAPHQL_HOOK(EnterDirective)
  GRAPHQL_HOOK(LeaveDirective)
  GRAPHQL_HOOK(EnterNamedType)
  GRAPHQL_HOOK(EnterDirectives)
#undef GRAPHQL_HOOK
  return h;
}

// The rules of one validation, in the order they report, and for each event the rules that
// handle it (worked out at compile time).
template <class... R>
class RuleSet {
 public:
  static constexpr std::size_t kCount = sizeof...(R);
  static_assert(kCount < 256);

  explicit RuleSet(Context& ctx) : rules_(Pass<R>(ctx)...) {
    std::apply([this](auto&... r) { all_ = {&r...}; }, rules_);
  }
  Rule& operator[](std::size_t i) const { return *all_[i]; }
  std::span<const std::uint8_t> For(Hook h) const { return {kByHook[h].data() + 1, kByHook[h][0]}; }

 private:
  template <class>
  static Context& Pass(Context& ctx) {
    return ctx;
  }
  // For each hook: the number of rules handling it, then their indexes.
  static constexpr auto kByHook = [] {
    constexpr std::uint32_t hooks[] = {HooksOf<R>()...};
    std::array<std::array<std::uint8_t, kCount + 1>, kHookCount> out{};
    for (std::size_t h = 0; h < kHookCount; ++h) {
      std::uint8_t n = 0;
      for (std::size_t i = 0; i < kCount; ++i) {
        if (hooks[i] & (1u << h)) out[h][1 + n++] = static_cast<std::uint8_t>(i);
      }
      out[h][0] = n;
    }
    return out;
  }();

  std::tuple<R...> rules_;
  std::array<Rule*, kCount> all_{};
};

using AllRules =
    RuleSet<UniqueOperationNames, LoneAnonymousOperation, KnownTypeNames, FragmentsOnCompositeTypes,
            VariablesAreInputTypes, ScalarLeafs, FieldsOnCorrectType, UniqueFragmentNames, KnownFragmentNames,
            NoUnusedFragments, PossibleFragmentSpreads, NoFragmentCycles, UniqueVariableNames,
            NoUndefinedVariables, NoUnusedVariables, KnownDirectives, UniqueDirectivesPerLocation,
            KnownArgumentNames, UniqueArgumentNames, ValuesOfCorrectType, ProvidedRequiredArguments,
            VariablesInAllowedPosition, OverlappingFieldsCanBeMerged, UniqueInputFieldNames>;

class Walker {
 public:
  Walker(Context& ctx, const AllRules& rules) : ctx_(ctx), ti_(ctx.typeInfo), rules_(rules) {}

  void Document(const ast::Document& doc) {
    Enter(kEnterDocument, &doc, [&](Rule& r) { return r.EnterDocument(doc); });
    for (const auto& def : doc.definitions) {
      if (const auto* const* op = std::get_if<const ast::OperationDefinition*>(&def))
        Operation(**op);
      else
        Fragment(*std::get<const ast::FragmentDefinition*>(def));
    }
    Leave(kEnterDocument, kLeaveDocument, &doc, [&](Rule& r) { r.LeaveDocument(doc); });
  }

 private:
  // Calls f on the rules that handle `hook` and see this node; a rule whose f returns false sees
  // nothing inside the node.
  template <class F>
  void Enter(Hook hook, const void* node, F&& f) {
    for (const std::uint8_t i : rules_.For(hook)) {
      if (!skip_[i] && !f(rules_[i])) skip_[i] = node;
    }
  }
  // Calls f on the rules that handle `leave` and saw this node's insides, then shows the rules
  // that skipped the node's insides the nodes after it.
  template <class F>
  void Leave(Hook enter, Hook leave, const void* node, F&& f) {
    for (const std::uint8_t i : rules_.For(leave)) {
      if (!skip_[i]) f(rules_[i]);
    }
    Unskip(enter, node);
  }
  void Unskip(Hook enter, const void* node) {
    for (const std::uint8_t i : rules_.For(enter)) {
      if (skip_[i] == node) skip_[i] = nullptr;
    }
  }

  void Directives(const std::vector<ast::Directive>& ds, const char* location) {
    if (ds.empty()) return;
    for (const std::uint8_t i : rules_.For(kEnterDirectives)) {
      if (!skip_[i]) rules_[i].EnterDirectives(ds);
    }
    for (const auto& d : ds) {
      ti_.EnterDirective(d);
      Enter(kEnterDirective, &d, [&](Rule& r) { return r.EnterDirective(d, location); });
      Arguments(d.arguments);
      Leave(kEnterDirective, kLeaveDirective, &d, [&](Rule& r) { r.LeaveDirective(d); });
      ti_.LeaveDirective();
    }
  }

  void Operation(const ast::OperationDefinition& op) {
    ti_.EnterOperation(op);
    Enter(kEnterOperation, &op, [&](Rule& r) { return r.EnterOperation(op); });
    for (const auto& def : op.variableDefinitions) {
      ti_.EnterVariableDefinition(def);
      Enter(kEnterVariableDefinition, &def, [&](Rule& r) { return r.EnterVariableDefinition(def); });
      // The defined variable itself is no use of it (defaults and directives here are constant).
      ValueNodes(def.variable);
      TypeNodes(def.type);
      if (def.defaultValue) ValueNodes(def.defaultValue);
      Directives(def.directives, "VARIABLE_DEFINITION");
      Unskip(kEnterVariableDefinition, &def);
      ti_.LeaveVariableDefinition();
    }
    const char* location = op.operation == ast::OperationType::Query      ? "QUERY"
                           : op.operation == ast::OperationType::Mutation ? "MUTATION"
                                                                          : "SUBSCRIPTION";
    usages_ = {};
    recordUsages_ = true;
    Directives(op.directives, location);
    SelectionSet(op.selectionSet);
    recordUsages_ = false;
    ctx_.KeepUsages(&op, std::move(usages_));
    Leave(kEnterOperation, kLeaveOperation, &op, [&](Rule& r) { r.LeaveOperation(op); });
    ti_.PopType();
  }

  void Fragment(const ast::FragmentDefinition& f) {
    ti_.EnterTypeCondition(f.typeCondition);
    Enter(kEnterFragmentDefinition, &f, [&](Rule& r) { return r.EnterFragmentDefinition(f); });
    TypeNodes(f.typeCondition);
    usages_ = {};
    recordUsages_ = true;
    Directives(f.directives, "FRAGMENT_DEFINITION");
    SelectionSet(f.selectionSet);
    recordUsages_ = false;
    ctx_.KeepUsages(&f, std::move(usages_));
    Unskip(kEnterFragmentDefinition, &f);
    ti_.PopType();
  }

  void SelectionSet(const ast::SelectionSet* set) {
    ti_.EnterSelectionSet();
    Enter(kEnterSelectionSet, set, [&](Rule& r) { return r.EnterSelectionSet(*set); });
    for (const auto* sel : set->selections) {
      switch (sel->kind) {
        case ast::Selection::Kind::Field:
          Field(*static_cast<const ast::Field*>(sel));
          break;
        case ast::Selection::Kind::FragmentSpread: {
          const auto& s = *static_cast<const ast::FragmentSpread*>(sel);
          Enter(kEnterFragmentSpread, &s, [&](Rule& r) { return r.EnterFragmentSpread(s); });
          Directives(s.directives, "FRAGMENT_SPREAD");
          Unskip(kEnterFragmentSpread, &s);
          break;
        }
        case ast::Selection::Kind::InlineFragment: {
          const auto& f = *static_cast<const ast::InlineFragment*>(sel);
          ti_.EnterTypeCondition(f.typeCondition);
          Enter(kEnterInlineFragment, &f, [&](Rule& r) { return r.EnterInlineFragment(f); });
          if (f.typeCondition) TypeNodes(f.typeCondition);
          Directives(f.directives, "INLINE_FRAGMENT");
          SelectionSet(f.selectionSet);
          Unskip(kEnterInlineFragment, &f);
          ti_.PopType();
          break;
        }
      }
    }
    Unskip(kEnterSelectionSet, set);
    ti_.LeaveSelectionSet();
  }

  void Field(const ast::Field& f) {
    ti_.EnterField(f);
    Enter(kEnterField, &f, [&](Rule& r) { return r.EnterField(f); });
    Arguments(f.arguments);
    Directives(f.directives, "FIELD");
    if (f.selectionSet) SelectionSet(f.selectionSet);
    Leave(kEnterField, kLeaveField, &f, [&](Rule& r) { r.LeaveField(f); });
    ti_.LeaveField();
  }

  void Arguments(const std::vector<ast::Argument>& args) {
    for (const auto& a : args) {
      ti_.EnterArgument(a);
      Enter(kEnterArgument, &a, [&](Rule& r) { return r.EnterArgument(a); });
      ValueNodes(a.value);
      Unskip(kEnterArgument, &a);
      ti_.LeaveArgument();
    }
  }

  void ValueNodes(const ValueNode* v) {
    if (v->kind == VK::List) ti_.EnterList();
    if (v->kind == VK::Variable && recordUsages_)
      usages_.push_back({v, ti_.GetInputType(), ti_.GetDefaultValue()});
    Enter(kEnterValue, v, [&](Rule& r) { return r.EnterValue(*v); });
    if (v->kind == VK::List) {
      for (const auto* item : v->list) ValueNodes(item);
    } else if (v->kind == VK::Object) {
      for (const auto& f : v->fields) {
        ti_.EnterObjectField(f);
        Enter(kEnterObjectField, &f, [&](Rule& r) { return r.EnterObjectField(f); });
        ValueNodes(f.value);
        Unskip(kEnterObjectField, &f);
        ti_.PopInput();
      }
    }
    Leave(kEnterValue, kLeaveValue, v, [&](Rule& r) { r.LeaveValue(*v); });
    if (v->kind == VK::List) ti_.PopInput();
  }

  void TypeNodes(const ast::TypeNode* t) {
    while (t->kind != ast::TypeNode::Kind::Named) t = t->of;
    Enter(kEnterNamedType, t, [&](Rule& r) { return r.EnterNamedType(*t); });
    Unskip(kEnterNamedType, t);
  }

  Context& ctx_;
  TypeInfo& ti_;
  const AllRules& rules_;
  // For each rule: the node whose insides it does not see, or nullptr.
  std::array<const void*, AllRules::kCount> skip_{};
  // Variable uses of the operation or fragment being walked (not in its variable definitions).
  std::vector<VariableUsage> usages_;
  bool recordUsages_ = false;
};

}  // namespace

std::vector<GraphQLError> Validate(const Schema& schema, const ast::Document& doc,
                                   const ValidateOptions& options) {
  std::vector<GraphQLError> errors;
  Context ctx(schema, doc, errors, options.maxErrors, options.stats);
  const AllRules rules(ctx);
  try {
    Walker(ctx, rules).Document(doc);
  } catch (const Abort&) {
  }
  return errors;
}

}  // namespace graphql
