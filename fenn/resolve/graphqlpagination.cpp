// "pagecond": {cursorname, first, after, last, before}.
#include <algorithm>

#include "fenn/common/Common.h"
#include "fenn/resolve/Conditions.h"

namespace graphqlresolve {

// cond is updated in place: a key that is absent or null leaves its field as it was. A non-object
// argument logs a mismatch under "cursorname" and changes nothing.
void GetPaginationCond(PaginationCond& cond, const graphql::Value& arg) {
  auto mismatched = [](std::string_view key) {
    fenn::common::Logger().Error(fenn::common::ERR_TYPE_MISMATCHED, std::string(key));
  };
  if (!arg.IsObject()) {
    mismatched("cursorname");
    return;
  }
  auto text = [&](std::string_view key, std::string& out) {
    const graphql::Value* v = arg.Find(key);
    if (v == nullptr || v->IsNull()) return;
    // A non-string value is logged and clears the field.
    if (v->IsString()) {
      out = v->AsString();
    } else {
      mismatched(key);
      out.clear();
    }
  };
  auto number = [&](std::string_view key, std::int64_t& out) {
    const graphql::Value* v = arg.Find(key);
    if (v == nullptr || v->IsNull()) return;
    if (v->IsInt()) {
      out = v->AsInt();
    } else {
      mismatched(key);
      out = 0;
    }
    // PageSize follows whichever count was read last, clamped to [0, kMaxPageSize], so "last" wins
    // over "first" when both are given. A non-integer count sets both the count and PageSize to 0.
    cond.PageSize = std::clamp<std::int64_t>(out, 0, kMaxPageSize);
  };
  text("cursorname", cond.CursorName);
  number("first", cond.First);
  text("after", cond.After);
  number("last", cond.Last);
  text("before", cond.Before);
}

}  // namespace graphqlresolve
