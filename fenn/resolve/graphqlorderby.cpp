// "orderbycond": a list of {field, orderdir}.
#include "fenn/common/Common.h"
#include "fenn/resolve/Conditions.h"
#include "fenn/resolve/commontypesfuncs.h"

namespace graphqlresolve {

// A non-list argument gives empty conditions, not an error. An element that is not an object, or
// has no "field" key, keeps an empty field and still goes through the column check.
ormel::Result<OrderbyConds> GetOrderbyCondFromArg(const graphql::Value& arg, const Columns& columns) {
  OrderbyConds out;
  if (!arg.IsList()) return out;
  for (const auto& el : arg.AsList()) {
    OrderbyCond c;
    if (el.IsObject() && el.Find("field") != nullptr) {
      c.Field = ArgText(el, "field");
      c.OrderDir = ArgText(el, "orderdir");
    }
    // Any direction other than exactly "desc" becomes "asc", so "DESC" sorts ascending.
    c.OrderDir = c.OrderDir == "desc" ? "desc" : "asc";
    if (columns.find(c.Field) == columns.end()) return ormel::Fail(fenn::common::ERR_FIELD_NOT_FIND);
    out.Conds.push_back(std::move(c));
  }
  return out;
}

std::string OrderbyConds::GetSqlString() const {
  if (Conds.empty()) return {};
  std::string s = " order by ";
  // [{age, desc}, {name}] gives " order by `age` desc, `name` asc, " before TrimSqlTail.
  for (const auto& c : Conds) s += "`" + c.Field + "` " + c.OrderDir + ", ";
  return TrimSqlTail(std::move(s));
}

std::string OrderbyConds::GetOrderDirByField(std::string_view field) const {
  for (const auto& c : Conds)
    if (c.Field == field) return c.OrderDir;
  return {};
}

}  // namespace graphqlresolve
