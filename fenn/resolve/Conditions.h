// The structured query arguments and the SQL fragments they give: "filtercond"
// (graphqlfilter.cpp), "orderbycond" (graphqlorderby.cpp), "aggrcond" (graphqlaggr.cpp) and
// "pagecond" (graphqlpagination.cpp). Names are checked against the admissible column names
// before they reach a fragment; values only ever travel as "?" arguments.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenn/sqldb/Value.h"
#include "graphql/Value.h"
#include "ormel/result/Result.h"

namespace graphqlresolve {

using Columns = std::set<std::string, std::less<>>;
using SqlArgs = std::vector<sqldb::Value>;

// Filter nesting bound: deeper texts are refused.
inline constexpr int kMaxFilterDepth = 32;
// Page sizes are clamped to 0..kMaxPageSize.
inline constexpr std::int64_t kMaxPageSize = 1000;

// The SQL word of a filter operator, or nullptr; whether it is a comparison.
const char* OperatorWord(std::string_view op);
bool IsComparisonOperator(std::string_view op);

// The fragment of a filter text such as and(eq(name,'bob'),gt(age,20)), its values appended
// to args (nothing is appended on a refusal). Refused: bare text, an unknown or empty
// operator, a column that is not admissible (ERR_FIELD_NOT_FIND), a fragment where a column or
// value belongs, unbalanced brackets, text after the expression, a quoted value cut by ","
// ")" or "]", nesting beyond kMaxFilterDepth.
ormel::Result<std::string> GetSQLFilter(std::string_view filter, const Columns& columns, SqlArgs& args);

struct OrderbyCond {
  std::string Field;
  std::string OrderDir;  // "asc" or "desc"
};
struct OrderbyConds {
  std::vector<OrderbyCond> Conds;
  // "" or " order by `f` asc, `g` desc".
  std::string GetSqlString() const;
  // The direction of the first entry of that field, or "".
  std::string GetOrderDirByField(std::string_view field) const;
};
ormel::Result<OrderbyConds> GetOrderbyCondFromArg(const graphql::Value& arg, const Columns& columns);

struct AggrCond {
  std::string Field;
  std::string AggrOp;
};
struct AggrValue {
  std::string Field;
  std::string Val;
};
struct AggrConds {
  std::map<std::string, std::vector<AggrCond>> ByOp;
  // "max(`f`) `max_f`, count(`g`) `count_g`"; operations other than max, min, sum and count
  // add nothing.
  std::string GetSqlString() const;
  std::string GetAggrOpByField(std::string_view field) const;
  bool Empty() const { return ByOp.empty(); }
};
ormel::Result<AggrConds> GetAggrCondFromArg(const graphql::Value& arg, const Columns& columns);

struct PaginationCond {
  std::string CursorName;
  std::int64_t First = 0;
  std::string After;
  std::int64_t Last = 0;
  std::string Before;
  std::int64_t PageSize = kMaxPageSize;
};
// Fills cond from the "pagecond" object: cursorname, first (also the page size), after, last
// (also the page size: last wins over first), before. A null member counts as absent; a value
// of the wrong type is logged and stores the zero value. The page size is clamped to
// 0..kMaxPageSize.
void GetPaginationCond(PaginationCond& cond, const graphql::Value& arg);

}  // namespace graphqlresolve
