// Values: of the right type where they stand, unique input field names.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

bool ValuesOfCorrectType::EnterValue(const ValueNode& node) {
  switch (node.kind) {
    case VK::List: {
      const Type* t = ctx.typeInfo.GetParentInputType();
      // When the position is not a list once non-null is stripped, CheckLeaf checks the list as a
      // whole, and returning false hides its items so they are not reported one by one.
      if (!t || !t->Nullable()->IsList()) {
        CheckLeaf(node);
        return false;
      }
      return true;
    }
    case VK::Object: {
      const Type* t = ctx.typeInfo.GetInputType();
      const NamedType* named = t ? t->Named() : nullptr;
      // Likewise, an object literal where no input object is expected is checked whole, and its
      // fields are hidden.
      if (!named || !named->IsInputObject()) {
        CheckLeaf(node);
        return false;
      }
      const auto* io = static_cast<const InputObjectType*>(named);
      // Each field of the input type that is missing from the literal, non-null and without a
      // default is reported at the object. Example: for fields a: Int!, b: Int! = 1 and c: Int,
      // the literal {c: 1} reports only a.
      for (const auto& f : io->fields()) {
        const bool given = std::any_of(node.fields.begin(), node.fields.end(),
                                       [&](const ast::ObjectField& of) { return of.name.value == f.name; });
        if (!given && f.type->IsNonNull() && !f.defaultValue) {
          ctx.Report("Field \"" + io->name() + "." + f.name + "\" of required type " +
                         Quote(f.type->ToString()) + " was not provided.",
                     {node.start});
        }
      }
      return true;
    }
    case VK::Null: {
      const Type* t = ctx.typeInfo.GetInputType();
      // Null is accepted at nullable positions and reported only at a non-null one.
      if (t && t->IsNonNull()) {
        ctx.Report("Expected value of type " + Quote(t->ToString()) + ", found " + ast::Print(node) + ".",
                   {node.start});
      }
      return true;
    }
    // Variables pass here; their declared type is compared with the position by
    // VariablesInAllowedPosition.
    case VK::Variable:
      return true;
    default:
      CheckLeaf(node);
      return true;
  }
}

bool ValuesOfCorrectType::EnterObjectField(const ast::ObjectField& node) {
  const Type* parent = ctx.typeInfo.GetParentInputType();
  const NamedType* named = parent ? parent->Named() : nullptr;
  // The parent is an input object but the field has no input type, which means the name is not one
  // of its fields.
  if (!ctx.typeInfo.GetInputType() && named && named->IsInputObject()) {
    std::vector<std::string> names;
    for (const auto& f : static_cast<const InputObjectType*>(named)->fields()) names.push_back(f.name);
    ctx.Report("Field " + Quote(node.name.value) + " is not defined by type " + Quote(named->name()) + "." +
                   DidYouMean(SuggestionList(node.name.value, names)),
               {node.start});
  }
  return true;
}

void ValuesOfCorrectType::CheckLeaf(const ValueNode& node) {
  const Type* location = ctx.typeInfo.GetInputType();
  // With no known input type at this position, nothing can be checked.
  if (!location) return;
  const NamedType* named = location->Named();
  // A literal where a non-leaf type is expected, such as a scalar given for an input object, is
  // reported with its printed form.
  if (!named->IsLeafType()) {
    ctx.Report("Expected value of type " + Quote(location->ToString()) + ", found " + ast::Print(node) + ".",
               {node.start});
    return;
  }
  // Parsed with a null second argument; a failure's own message becomes the report.
  auto parsed = static_cast<const ScalarType*>(named)->ParseLiteral(node, nullptr);
  if (!parsed) ctx.Report(parsed.error().message, {node.start});
}

bool UniqueInputFieldNames::EnterValue(const ValueNode& node) {
  if (node.kind == VK::Object) {
    // One entry per object value, popped again by LeaveValue; AnyRepeated decides once whether its
    // fields need tracking.
    stack_.emplace_back();
    stack_.back().check = AnyRepeated(node.fields, [](const ast::ObjectField& f) { return f.name.value; });
  }
  return true;
}

void UniqueInputFieldNames::LeaveValue(const ValueNode& node) {
  if (node.kind == VK::Object) stack_.pop_back();
}

bool UniqueInputFieldNames::EnterObjectField(const ast::ObjectField& node) {
  // Object fields occur only inside object values, so the entry pushed by EnterValue is on top.
  Object& object = stack_.back();
  if (!object.check) return true;
  auto [it, inserted] = object.seen.try_emplace(node.name.value, node.name.start);
  // A repeat is reported with the first occurrence's position and its own.
  if (!inserted) {
    ctx.Report("There can be only one input field named " + Quote(node.name.value) + ".",
               {it->second, node.name.start});
  }
  return true;
}

}  // namespace graphql::validation
