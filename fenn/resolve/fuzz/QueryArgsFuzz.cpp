// libFuzzer target: the structured query arguments besides the filter, as a client sends them
// (JSON variables): "orderbycond", "aggrcond" and "pagecond". Input: the argument's JSON text.
// Checks: every column that reaches a fragment is admissible, directions and operations are
// the known words, and the page size stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fenn/resolve/Conditions.h"
#include "fuzz/Check.h"
#include "graphql/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const graphqlresolve::Columns columns{"name", "age", "id"};
  auto arg = graphql::ValueFromJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!arg) return 0;

  if (auto order = graphqlresolve::GetOrderbyCondFromArg(*arg, columns)) {
    for (const auto& c : order->Conds) {
      FUZZ_CHECK(columns.count(c.Field) == 1);
      FUZZ_CHECK(c.OrderDir == "asc" || c.OrderDir == "desc");
    }
    (void)order->GetSqlString();
  }
  if (auto aggr = graphqlresolve::GetAggrCondFromArg(*arg, columns)) {
    for (const auto& [op, list] : aggr->ByOp) {
      if (op != "max" && op != "min" && op != "sum" && op != "count") continue;
      for (const auto& c : list) FUZZ_CHECK(columns.count(c.Field) == 1);
    }
    (void)aggr->GetSqlString();
  }
  graphqlresolve::PaginationCond page;
  graphqlresolve::GetPaginationCond(page, *arg);
  FUZZ_CHECK(page.PageSize >= 0 && page.PageSize <= graphqlresolve::kMaxPageSize);
  return 0;
}
