// "aggrcond": a list of {field, aggrop}.
#include "fenn/common/Common.h"
#include "fenn/resolve/Conditions.h"
#include "fenn/resolve/commontypesfuncs.h"

namespace graphqlresolve {

// A non-list argument gives empty conditions, not an error. Each element is filed under its aggrop
// word, and that includes an unknown word or an empty one left by a non-object element.
ormel::Result<AggrConds> GetAggrCondFromArg(const graphql::Value& arg, const Columns& columns) {
  AggrConds out;
  if (!arg.IsList()) return out;
  for (const auto& el : arg.AsList()) {
    AggrCond c;
    if (el.IsObject()) {
      c.Field = ArgText(el, "field");
      c.AggrOp = ArgText(el, "aggrop");
    }
    const bool known = c.AggrOp == "max" || c.AggrOp == "min" || c.AggrOp == "sum" || c.AggrOp == "count";
    // Only a known operation has its field checked against the admissible columns. Conditions
    // under other words are kept, but GetSqlString passes over them.
    if (known && columns.find(c.Field) == columns.end()) return ormel::Fail(fenn::common::ERR_FIELD_NOT_FIND);
    out.ByOp[c.AggrOp].push_back(std::move(c));
  }
  return out;
}

std::string AggrConds::GetSqlString() const {
  if (ByOp.empty()) return {};
  std::string s;
  for (const auto& [op, list] : ByOp) {
    if (op != "max" && op != "min" && op != "sum" && op != "count") continue;
    // For op "max" and field "age" this appends "max(`age`) `max_age`, ", and TrimSqlTail is left
    // to deal with the trailing separator.
    for (const auto& c : list) s += op + "(`" + c.Field + "`) `" + op + "_" + c.Field + "`, ";
  }
  return TrimSqlTail(std::move(s));
}

std::string AggrConds::GetAggrOpByField(std::string_view field) const {
  for (const auto& [op, list] : ByOp)
    for (const auto& c : list)
      if (c.Field == field) return c.AggrOp;
  return {};
}

}  // namespace graphqlresolve
