// The validation rules other than the field-merging one (OverlappingFields.h), grouped as the
// files that define them; the walk (graphql/Validation.cpp) runs them in the order it lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graphql/validation/Rule.h"

namespace graphql::validation {

// ---- Operations (OperationRules.cpp) ----

class UniqueOperationNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition& op) override;
  // Returning false means the walk shows this rule nothing inside a fragment definition, since it
  // works from operations alone.
  bool EnterFragmentDefinition(const ast::FragmentDefinition&) override { return false; }

 private:
  // Keyed by views into the parsed document, so the map copies no names and its entries are valid
  // only while that document lives.
  std::unordered_map<std::string_view, std::uint32_t> known_;
};

class LoneAnonymousOperation : public Rule {
 public:
  using Rule::Rule;
  bool EnterDocument(const ast::Document& doc) override;
  bool EnterOperation(const ast::OperationDefinition& op) override;

 private:
  std::ptrdiff_t count_ = 0;
};

// ---- Types (TypeRules.cpp) ----

class KnownTypeNames : public Rule {
 public:
  using Rule::Rule;
  // Called for each named type reference; the body, with the type rules, looks the name up in the
  // schema and reports a miss with suggestions.
  bool EnterNamedType(const ast::TypeNode& node) override;
};

// Checks the type conditions of both inline fragments and fragment definitions, reporting only
// those that resolve to a non-composite type.
class FragmentsOnCompositeTypes : public Rule {
 public:
  using Rule::Rule;
  bool EnterInlineFragment(const ast::InlineFragment& node) override;
  bool EnterFragmentDefinition(const ast::FragmentDefinition& node) override;
};

class VariablesAreInputTypes : public Rule {
 public:
  using Rule::Rule;
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override;
};

// Requires a selection set exactly when the field's type is not a leaf, and forbids one when it
// is.
class ScalarLeafs : public Rule {
 public:
  using Rule::Rule;
  bool EnterField(const ast::Field& node) override;
};

class FieldsOnCorrectType : public Rule {
 public:
  using Rule::Rule;
  bool EnterField(const ast::Field& node) override;
};

// ---- Fragments (FragmentRules.cpp) ----

class UniqueFragmentNames : public Rule {
 public:
  using Rule::Rule;
  // Returning false hides every operation's insides from this rule, which looks only at fragment
  // definitions.
  bool EnterOperation(const ast::OperationDefinition&) override { return false; }
  bool EnterFragmentDefinition(const ast::FragmentDefinition& node) override;

 private:
  // Same layout as UniqueOperationNames::known_: the names are views into the document, not
  // copies.
  std::unordered_map<std::string_view, std::uint32_t> known_;
};

class KnownFragmentNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterFragmentSpread(const ast::FragmentSpread& node) override;
};

// The two lists gather every operation and fragment definition the walk meets, and LeaveDocument
// decides once the whole document has been seen; they hold pointers into the document, which must
// outlive the walk.
class NoUnusedFragments : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition& op) override;
  bool EnterFragmentDefinition(const ast::FragmentDefinition& f) override;
  void LeaveDocument(const ast::Document&) override;

 private:
  std::vector<const ast::OperationDefinition*> ops_;
  std::vector<const ast::FragmentDefinition*> frags_;
};

class PossibleFragmentSpreads : public Rule {
 public:
  using Rule::Rule;
  bool EnterInlineFragment(const ast::InlineFragment& node) override;
  bool EnterFragmentSpread(const ast::FragmentSpread& node) override;
};

class NoFragmentCycles : public Rule {
 public:
  using Rule::Rule;
  // Like UniqueFragmentNames, it skips the insides of operations and works from fragment
  // definitions alone.
  bool EnterOperation(const ast::OperationDefinition&) override { return false; }
  bool EnterFragmentDefinition(const ast::FragmentDefinition& node) override;

 private:
  // Depth-first search over fragment spreads with an explicit stack, so that a long chain of
  // fragments cannot exhaust the call stack.
  void DetectCycles(const ast::FragmentDefinition* root);

  // Both are keyed by views of fragment names in the document and are members, so their contents
  // outlast a single call to DetectCycles.
  std::unordered_set<std::string_view> visited_;
  std::unordered_map<std::string_view, std::size_t> pathIndex_;
};

// ---- Variables (VariableRules.cpp) ----

class UniqueVariableNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition& op) override;
};

// defined_ is cleared in EnterOperation, filled from each variable definition, and checked against
// the operation's usages in LeaveOperation, so it holds only the current operation's names.
class NoUndefinedVariables : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override;
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override;
  void LeaveOperation(const ast::OperationDefinition& op) override;

 private:
  NameSet defined_;
};

// defs_ is reset for each operation and holds pointers to that operation's definitions until
// LeaveOperation compares them with the usages.
class NoUnusedVariables : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override;
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override;
  void LeaveOperation(const ast::OperationDefinition& op) override;

 private:
  std::vector<const ast::VariableDefinition*> defs_;
};

// Same per-operation cycle as the two rules above, but keyed by name, so a later definition of a
// repeated name replaces the earlier one.
class VariablesInAllowedPosition : public Rule {
 public:
  using Rule::Rule;
  bool EnterOperation(const ast::OperationDefinition&) override;
  bool EnterVariableDefinition(const ast::VariableDefinition& node) override;
  void LeaveOperation(const ast::OperationDefinition& op) override;

 private:
  // Static and free of the schema: it decides from the two types and the two defaults alone, and a
  // null locationDefault means the position has no default to consider.
  static bool Allowed(const Type* varType, const ValueNode* varDefault, const Type* location,
                      const std::optional<Value>* locationDefault);
  std::unordered_map<std::string_view, const ast::VariableDefinition*> defs_;
};

// ---- Directives (DirectiveRules.cpp) ----

class KnownDirectives : public Rule {
 public:
  using Rule::Rule;
  bool EnterDirective(const ast::Directive& node, const char* location) override;
};

// Receives the whole directive list of one node at once, since uniqueness is a property of the
// list rather than of a single directive.
class UniqueDirectivesPerLocation : public Rule {
 public:
  using Rule::Rule;
  void EnterDirectives(const std::vector<ast::Directive>& directives) override;
};

// ---- Arguments of fields and directives (ArgumentRules.cpp) ----

class KnownArgumentNames : public Rule {
 public:
  using Rule::Rule;
  // Overrides both hooks; the location string passed to EnterDirective is ignored here.
  bool EnterDirective(const ast::Directive& node, const char*) override;
  bool EnterArgument(const ast::Argument& node) override;
};

class UniqueArgumentNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterField(const ast::Field& node) override;
  bool EnterDirective(const ast::Directive& node, const char*) override;
};

// Checks on Leave rather than Enter, so the walk has already passed the node's arguments when the
// check runs.
class ProvidedRequiredArguments : public Rule {
 public:
  using Rule::Rule;
  void LeaveField(const ast::Field& node) override;
  void LeaveDirective(const ast::Directive& node) override;
};

// ---- Values (ValueRules.cpp) ----

class ValuesOfCorrectType : public Rule {
 public:
  using Rule::Rule;
  bool EnterValue(const ValueNode& node) override;
  bool EnterObjectField(const ast::ObjectField& node) override;

 private:
  // Shared by the list, object and default cases of EnterValue, for a value checked as a whole
  // against the current input type.
  void CheckLeaf(const ValueNode& node);
};

// stack_ follows the nesting of object values: EnterValue pushes an entry for each object,
// LeaveValue pops it, and EnterObjectField works on the innermost one.
class UniqueInputFieldNames : public Rule {
 public:
  using Rule::Rule;
  bool EnterValue(const ValueNode& node) override;
  void LeaveValue(const ValueNode& node) override;
  bool EnterObjectField(const ast::ObjectField& node) override;

 private:
  struct Object {
    // Set once by AnyRepeated when the object is entered; when false, seen stays empty and no
    // field of that object is inserted.
    bool check = false;  // whether a name is repeated in it
    // Maps each field name to the position of its first occurrence, so a repeat can be reported at
    // both places.
    std::unordered_map<std::string_view, std::uint32_t> seen;
  };
  std::vector<Object> stack_;
};

}  // namespace graphql::validation
