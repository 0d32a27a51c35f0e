// Operations: unique operation names, a lone anonymous operation.
#include <algorithm>
#include <string>

#include "graphql/Suggest.h"
#include "graphql/validation/Rules.h"

namespace graphql::validation {

bool UniqueOperationNames::EnterOperation(const ast::OperationDefinition& op) {
  // Anonymous operations are skipped. The first position of each name is kept, so later duplicates
  // are reported against it.
  if (op.name) {
    auto [it, inserted] = known_.try_emplace(op.name->value, op.name->start);
    if (!inserted) {
      ctx.Report("There can be only one operation named " + Quote(op.name->value) + ".",
                 {it->second, op.name->start});
    }
  }
  return false;
}

bool LoneAnonymousOperation::EnterDocument(const ast::Document& doc) {
  // Counts every operation, named or not, before any is entered. So in "{ a } query B { b }" the
  // anonymous operation is reported even though it comes first.
  count_ = std::count_if(doc.definitions.begin(), doc.definitions.end(), [](const ast::Definition& d) {
    return std::holds_alternative<const ast::OperationDefinition*>(d);
  });
  return true;
}

bool LoneAnonymousOperation::EnterOperation(const ast::OperationDefinition& op) {
  if (!op.name && count_ > 1)
    ctx.Report("This anonymous operation must be the only defined operation.", {op.start});
  return true;
}

}  // namespace graphql::validation
