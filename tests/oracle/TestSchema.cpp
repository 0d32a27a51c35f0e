/*
 * Builds the shared test schema: two custom scalars, a fixed data set of three departments and
 * twenty users, and the Query and Mutation types whose resolvers read that data or the mutation
 * State. Make creates the Data once and captures it by shared pointer in each resolver that needs
 * it, so the rows outlive the builder. The Mutation resolvers share one State, whose counter and
 * log persist across requests until TestSchema::Reset clears them. Many Query fields return fixed
 * values chosen to make result coercion and null propagation fail in known ways.
 */
#include "tests/oracle/TestSchema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "graphql/Json.h"

namespace graphql::testschema {

namespace {

// Wraps a message as the error alternative of a result, so a resolver or scalar method can return
// Fail(...) in place of a value.
tl::unexpected<FieldError> Fail(std::string m) { return tl::unexpected(FieldError(std::move(m))); }

// ---- Int64 ----------------------------------------------------------------------------------------

class Int64Scalar final : public CustomScalar {
 public:
  // Output coercion: an integer passes as is. A finite float with no fraction and magnitude below
  // 9.2e18 becomes an integer, which keeps the cast inside the int64 range (2.0 gives 2). NaN,
  // infinities, fractions and every non-number are refused.
  ScalarResult<Value> Serialize(const Value& v) const override {
    if (v.IsInt()) return v;
    if (v.IsFloat() && std::isfinite(v.AsFloat()) && std::floor(v.AsFloat()) == v.AsFloat() &&
        std::fabs(v.AsFloat()) < 9.2e18) {
      return Value(static_cast<std::int64_t>(v.AsFloat()));
    }
    return Fail("Int64 cannot represent value: " + Inspect(v));
  }

  ScalarResult<Value> ParseValue(const Value& v) const override {
    if (v.IsInt()) return v;
    // A value carrying NumberText is reported by its text and never converted: an integral text
    // gets the range message, any other text the non-integer one.
    if (const auto* n = v.HostAs<NumberText>()) {
      if (n->IsInteger()) return Fail("Int64 cannot represent non 64-bit signed integer value: " + n->text());
      return Fail("Int64 cannot represent non-integer value: " + n->text());
    }
    // Integral floats are accepted only inside [-2^63, 2^63); the upper bound is exclusive because
    // 2^63 itself overflows int64. For example 3.0 gives 3, while 1e19 is integral but out of
    // range and gets the 64-bit message.
    if (v.IsFloat() && std::isfinite(v.AsFloat()) && std::floor(v.AsFloat()) == v.AsFloat()) {
      const double d = v.AsFloat();
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return Value(static_cast<std::int64_t>(d));
      return Fail("Int64 cannot represent non 64-bit signed integer value: " + Inspect(v));
    }
    return Fail("Int64 cannot represent non-integer value: " + Inspect(v));
  }

  // A literal must be written as an Int, so string and float literals never convert; an Int
  // literal whose value is not held as an integer is refused with the range message.
  ScalarResult<Value> ParseLiteral(const Literal& l) const override {
    if (l.kind != Literal::Kind::Int) return Fail("Int64 cannot represent non-integer value: " + l.text);
    if (!l.value.IsInt()) return Fail("Int64 cannot represent non 64-bit signed integer value: " + l.text);
    return l.value;
  }
};

// ---- DateTime: YYYY-MM-DDTHH:MM:SSZ outside, seconds since the epoch inside ------------------------

std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March so the leap day is the last day of its year, which moves January and
  // February into the previous year. The era is a 400-year block of 146097 days, floored for
  // negative years; yoe is the year within it and doy the day counted from 1 March. Traced for
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080 = 719468,
  // so the result is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: adds the same offset back, floors into 400-year eras, then recovers
// the year of era, the day of the March-based year and the month, moving January and February into
// the next civil year. Day 0 gives 1970, 1, 1.
void CivilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = era * 400 + yoe + (m <= 2 ? 1 : 0);
}

// Accepts only the exact 20-character form YYYY-MM-DDTHH:MM:SSZ, with no fractions, offsets or
// lower-case letters. Every field must be all digits (a sign rejects the string), then month, day
// of month with Gregorian leap years, and time of day are range checked; a second of 60 is
// refused. The result counts seconds from 1970-01-01T00:00:00Z, negative before it:
// 1970-01-02T00:00:00Z gives 86400.
std::optional<std::int64_t> ParseDateTime(const std::string& s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != 'Z') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const int monthDays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > monthDays[*mo - 1] || *h > 23 || *mi > 59 || *se > 59)
    return std::nullopt;
  return DaysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se;
}

// Writes `v` (0 <= v < 10^width) as `width` digits with leading zeros.
void PutDigits(char* at, std::int64_t v, int width) {
  // Fills from the right. FormatDateTime passes only values that fit: the year is checked to
  // 0..9999 and the other fields come from the day split.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Splits seconds into whole days and the seconds within the day with floor division, so a negative
// time still has a rest from 0 to 86399: -1 gives days -1 and rest 86399, that is
// 1969-12-31T23:59:59Z. Years outside 0..9999 cannot be written in four digits and give nullopt.
std::optional<std::string> FormatDateTime(std::int64_t secs) {
  const std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  const std::int64_t rest = secs - days * 86400;
  std::int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return std::nullopt;
  std::string out = "0000-00-00T00:00:00Z";
  PutDigits(&out[0], y, 4);
  PutDigits(&out[5], m, 2);
  PutDigits(&out[8], d, 2);
  PutDigits(&out[11], rest / 3600, 2);
  PutDigits(&out[14], (rest % 3600) / 60, 2);
  PutDigits(&out[17], rest % 60, 2);
  return out;
}

class DateTimeScalar final : public CustomScalar {
 public:
  // Output takes an epoch second count, as an integer or as an integral float under 1e15 in
  // magnitude, and writes it as date-time text, so Query.date's 1700000000 leaves as a string. A
  // count whose year falls outside 0..9999 drops to the later checks and fails. A string passes
  // unchanged only if it already has the valid form, so Query.badDate's "yesterday" is refused.
  ScalarResult<Value> Serialize(const Value& v) const override {
    if (v.IsInt() || (v.IsFloat() && std::isfinite(v.AsFloat()) && std::floor(v.AsFloat()) == v.AsFloat() &&
                      std::fabs(v.AsFloat()) < 1e15)) {
      if (auto s = FormatDateTime(v.IsInt() ? v.AsInt() : static_cast<std::int64_t>(v.AsFloat())))
        return Value(std::move(*s));
    }
    if (v.IsString() && ParseDateTime(v.AsString())) return v;
    return Fail("DateTime cannot represent value: " + Inspect(v));
  }

  // Variable input must be a valid date-time string and becomes the seconds count, so resolvers,
  // echo included, see an integer rather than the text.
  ScalarResult<Value> ParseValue(const Value& v) const override {
    if (!v.IsString()) return Fail("DateTime cannot represent a non string value: " + Inspect(v));
    auto secs = ParseDateTime(v.AsString());
    if (!secs) return Fail("DateTime cannot represent an invalid date-time string: " + Inspect(v));
    return Value(*secs);
  }

  // Same rules as ParseValue, but the messages quote the literal's source text.
  ScalarResult<Value> ParseLiteral(const Literal& l) const override {
    if (l.kind != Literal::Kind::String)
      return Fail("DateTime cannot represent a non string value: " + l.text);
    auto secs = ParseDateTime(l.value.AsString());
    if (!secs) return Fail("DateTime cannot represent an invalid date-time string: " + l.text);
    return Value(*secs);
  }
};

// ---- Data ----------------------------------------------------------------------------------------

Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  ObjectMembers m;
  for (const auto& [k, v] : members) m.emplace_back(k, v);
  return Value(std::move(m));
}

// The key must be present, because the result of Find is used without a check.
std::int64_t Int(const Value& o, std::string_view k) { return o.Find(k)->AsInt(); }

// The fixed rows that the resolvers read. Make builds them once, and the mutations never write to
// them.
struct Data {
  std::vector<Value> depts;
  std::vector<Value> users;
};

// Twenty users with derived fields. Age is 20 + (7i mod 40), so user06 is 22 and user03 is 41.
// Every fourth user has a null email, and createat is 1600000000 plus i days. Even users get the
// tag "even" before their own tN, score is 1.25i, and every third user is inactive. The department
// is depts[i % 3], so user01 is in 20, user02 in 4294967296 and user03 in 10; each of those rows
// has an id, so the null branch is never taken.
Data MakeData() {
  Data d;
  d.depts = {Obj({{"id", Value(10)}, {"name", Value("research")}}),
             Obj({{"id", Value(20)}, {"name", Value("sales")}}),
             Obj({{"id", Value(4294967296LL)}, {"name", Value("archive")}})};
  for (int i = 1; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "user%02d", i);
    ListItems tags;
    if (i % 2 == 0) tags.push_back(Value("even"));
    tags.push_back(Value("t" + std::to_string(i)));
    d.users.push_back(
        Obj({{"id", Value(i)},
             {"name", Value(name)},
             {"age", Value(20 + (i * 7) % 40)},
             {"email", i % 4 == 0 ? Value() : Value("user" + std::to_string(i) + "@example.com")},
             {"createat", Value(1600000000LL + i * 86400LL)},
             {"deptId", d.depts[static_cast<std::size_t>(i % 3)].Find("id")
                            ? *d.depts[static_cast<std::size_t>(i % 3)].Find("id")
                            : Value()},
             {"tags", Value(std::move(tags))},
             {"score", Value(i * 1.25)},
             {"active", Value(i % 3 != 0)}}));
  }
  return d;
}

// Builds a UserPage by filtering, then sorting, then cutting to the first N rows. filtercond keeps
// users whose name contains it, so "user1" keeps user10 to user19 (user01 does not contain it),
// and an absent or null filter keeps all. Only the first orderbycond entry counts, and only on id,
// name or age; any other field fails the whole field. pagecond.first alone limits the page;
// cursors, last and aggrcond are not read.
ResolveResult PageOf(const std::vector<Value>& all, const ResolveParams& p) {
  // The rows by reference, each with its sort key read once (as cheap as a JavaScript engine's
  // property read in the peer's comparator).
  struct Row {
    const Value* row;
    const Value* key;
  };
  std::vector<Row> rows;
  rows.reserve(all.size());
  const Value* filter = p.Arg("filtercond");
  for (const auto& u : all) {
    if (filter && filter->IsString() &&
        u.Find("name")->AsString().find(filter->AsString()) == std::string::npos)
      continue;
    rows.push_back({&u, nullptr});
  }
  const Value* order = p.Arg("orderbycond");
  if (order && order->IsList() && !order->AsList().empty()) {
    const Value& first = order->AsList().front();
    const std::string& field = first.Find("field")->AsString();
    if (field != "id" && field != "name" && field != "age") return Fail("cannot order by " + field);
    // Any orderdir other than "desc", including the "asc" default and null, sorts ascending.
    const Value* dir = first.Find("orderdir");
    const bool desc = dir && dir->IsString() && dir->AsString() == "desc";
    for (Row& r : rows) r.key = r.row->Find(field);
    // Stable, so rows with equal keys keep their data order. Descending swaps the comparison
    // instead of reversing the result, which keeps ties in data order in both directions.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      const Value& x = *a.key;
      const Value& y = *b.key;
      // Strings compare by bytes; any other key compares as an integer.
      const bool less = x.IsString() ? x.AsString() < y.AsString() : x.AsInt() < y.AsInt();
      const bool greater = x.IsString() ? y.AsString() < x.AsString() : y.AsInt() < x.AsInt();
      return desc ? greater : less;
    });
  }
  // Page size used when pagecond or its first is absent or not an integer.
  std::int64_t first = 1000;
  if (const Value* page = p.Arg("pagecond"); page && page->IsObject()) {
    if (const Value* f = page->Find("first"); f && f->IsInt()) first = f->AsInt();
  }
  ListItems data;
  // The reserve clamps a negative first to 0, so the cast to size_t cannot wrap.
  data.reserve(
      std::min<std::size_t>(rows.size(), static_cast<std::size_t>(std::max<std::int64_t>(first, 0))));
  for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < first; ++i)
    data.push_back(*rows[i].row);
  ObjectMembers pageinfo;
  pageinfo.reserve(3);
  // totalCount counts the filtered rows before the cut, and hasNextPage is true when rows were
  // cut: 10 filtered rows with first 3 give 3 rows, hasNextPage true and totalCount 10.
  // hasPreviousPage is always false.
  pageinfo.emplace_back("hasNextPage", Value(static_cast<std::int64_t>(rows.size()) > first));
  pageinfo.emplace_back("hasPreviousPage", Value(false));
  pageinfo.emplace_back("totalCount", Value(static_cast<std::int64_t>(rows.size())));
  ObjectMembers page;
  page.reserve(2);
  page.emplace_back("data", Value(std::move(data)));
  page.emplace_back("pageinfo", Value(std::move(pageinfo)));
  return Value(std::move(page));
}

}  // namespace

// Takes the same mutex as the mutation resolvers, so a reset never interleaves with add,
// createUser or log.
void TestSchema::Reset() const {
  std::lock_guard lock(state->mutex);
  state->counter = 0;
  state->log.clear();
}

// Each call builds a fresh schema, state and data set, so TestSchema values from two calls share
// nothing. nn and list capture the schema by reference and are used only while it is built.
TestSchema Make() {
  auto s = std::make_shared<Schema>();
  auto state = std::make_shared<State>();
  auto data = std::make_shared<Data>(MakeData());
  Schema& sc = *s;
  auto nn = [&](const Type* t) { return sc.NonNull(t); };
  auto list = [&](const Type* t) { return sc.List(t); };

  auto* int64 = sc.AddScalarType("Int64", "A signed 64-bit integer.", std::make_shared<Int64Scalar>());
  auto* dateTime = sc.AddScalarType("DateTime", "A point in time, written YYYY-MM-DDTHH:MM:SSZ.",
                                    std::make_shared<DateTimeScalar>());
  dateTime->SetSpecifiedByURL("https://example.com/datetime");

  auto* orderBy = sc.AddInputObjectType("OrderBy");
  // orderdir defaults to "asc", which PageOf treats like any value other than "desc".
  orderBy->Field("field", nn(sc.String())).Field("orderdir", sc.String(), {.defaultValue = R"("asc")"});
  auto* pageCond = sc.AddInputObjectType("PageCond");
  pageCond->Field("cursorname", sc.String())
      .Field("first", sc.Int())
      .Field("after", sc.String())
      .Field("last", sc.Int())
      .Field("before", sc.String());
  auto* aggrCond = sc.AddInputObjectType("AggrCond");
  aggrCond->Field("field", nn(sc.String())).Field("aggrop", nn(sc.String()));
  auto* echoInput = sc.AddInputObjectType("EchoInput");
  // EchoInput refers to itself through nested, so input can nest to any depth. size defaults to 7,
  // and big and when use the custom scalars, so echo shows their input coercion.
  echoInput->Field("name", nn(sc.String()))
      .Field("tags", list(nn(sc.String())))
      .Field("size", sc.Int(), {.defaultValue = "7"})
      .Field("big", int64)
      .Field("when", dateTime)
      .Field("nested", echoInput);

  auto* legacyOpts = sc.AddInputObjectType("LegacyOpts", "Options of the old greeting.");
  // Defaults are written as GraphQL literal text. The ids default mixes an integer with a string
  // holding an escaped quote and a newline, and oldMode is a deprecated input field.
  legacyOpts->Field("mode", sc.String(), {.defaultValue = R"("plain")", .description = "How to greet."})
      .Field("oldMode", sc.String(), {.deprecated = "Use mode."})
      .Field("ids", list(sc.ID()), {.defaultValue = R"([7, "x\"y\n"])"})
      .Field("ratio", sc.Float(), {.defaultValue = "0.5"});

  auto* pageInfo = sc.AddObjectType("PageInfo");
  pageInfo->Field("hasNextPage", nn(sc.Boolean()))
      .Field("hasPreviousPage", nn(sc.Boolean()))
      .Field("totalCount", nn(sc.Int()));

  auto* dept = sc.AddObjectType("Dept", "A department.");
  auto* user = sc.AddObjectType("User", "A user.");
  dept->Field("id", nn(int64))
      .Field("name", sc.String())
      .Field("users", list(nn(user)))
      .Arg("first", sc.Int(), {.defaultValue = "2"})
      .Resolve([data](const ResolveParams& p) -> ResolveResult {
        const std::int64_t id = Int(p.source, "id");
        // The argument defaults to 2; an absent or non-integer value means 1000. Users are taken
        // in data order until first are found. Because the size check runs before each match, a
        // first of 0 or below gives an empty list.
        const std::int64_t first = p.Arg("first") && p.Arg("first")->IsInt() ? p.Arg("first")->AsInt() : 1000;
        ListItems out;
        for (const auto& u : data->users) {
          if (static_cast<std::int64_t>(out.size()) >= first) break;
          if (Int(u, "deptId") == id) out.push_back(u);
        }
        return Value(std::move(out));
      });
  user->Field("id", nn(int64))
      .Field("name", nn(sc.String()))
      .Field("age", sc.Int())
      .Field("email", sc.String())
      .Field("createat", dateTime)
      .Field("dept", dept)
      .Resolve([data](const ResolveParams& p) -> ResolveResult {
        // Looks the department up by deptId. A user made by createUser without dept has a null
        // deptId and gets null, as does an id that no department has.
        const Value* id = p.source.Find("deptId");
        if (!id || !id->IsInt()) return Value();
        for (const auto& d : data->depts) {
          if (Int(d, "id") == id->AsInt()) return d;
        }
        return Value();
      })
      .Field("tags", list(sc.String()))
      .Field("score", sc.Float())
      .Field("active", sc.Boolean());

  auto* userPage = sc.AddObjectType("UserPage");
  userPage->Field("data", nn(list(nn(user)))).Field("pageinfo", nn(pageInfo));

  auto* nested = sc.AddObjectType("Nested");
  // valueOf needs a string value member in the source, which every Nested object made here has.
  // Each child appends a suffix to its parent's value, so nested { inner { items { value } } }
  // yields n.inner.0 and n.inner.1.
  auto valueOf = [](const ResolveParams& p) { return p.source.Find("value")->AsString(); };
  // failWith and constant build resolvers that ignore their input: the first always fails with the
  // given message, the second returns the same value on every call.
  auto failWith = [](std::string message) {
    return [message](const ResolveParams&) -> ResolveResult { return Fail(message); };
  };
  auto constant = [](Value v) { return [v](const ResolveParams&) -> ResolveResult { return v; }; };
  nested->Field("value", sc.String())
      .Field("inner", nn(nested))
      .Resolve([valueOf](const ResolveParams& p) -> ResolveResult {
        return Obj({{"value", Value(valueOf(p) + ".inner")}});
      })
      .Field("nullable", nested)
      .Resolve([valueOf](const ResolveParams& p) -> ResolveResult {
        return Obj({{"value", Value(valueOf(p) + ".nullable")}});
      })
      .Field("failing", nn(sc.String()))
      .Resolve(failWith("failing field"))
      .Field("maybe", sc.String())
      .Resolve(failWith("maybe failed"))
      .Field("items", nn(list(nn(nested))))
      .Resolve([valueOf](const ResolveParams& p) -> ResolveResult {
        return Value(ListItems{Obj({{"value", Value(valueOf(p) + ".0")}}),
                               Obj({{"value", Value(valueOf(p) + ".1")}})});
      })
      .Field("loose", list(nested))
      .Resolve([valueOf](const ResolveParams& p) -> ResolveResult {
        // Unlike items, loose returns a null second entry inside a nullable list of nullable
        // Nested.
        return Value(ListItems{Obj({{"value", Value(valueOf(p) + ".0")}}), Value()});
      });

  auto* query = sc.AddObjectType("Query");
  query->Field("hello", sc.String())
      .Field("whoami", sc.String())
      .Resolve([](const ResolveParams& p) -> ResolveResult {
        // Reads the request context, which Make sets to {"user": "tester"}; without a user key the
        // answer is null.
        const Value* u = p.context.Find("user");
        return u ? *u : Value();
      })
      .Field("user", user)
      .Arg("id", nn(int64))
      .Resolve([data](const ResolveParams& p) -> ResolveResult {
        // id is non-null, so the argument is present. A linear search returns the row, or null
        // when no user has that id.
        const std::int64_t id = p.Arg("id")->AsInt();
        for (const auto& u : data->users) {
          if (Int(u, "id") == id) return u;
        }
        return Value();
      })
      .Field("users", userPage)
      .Arg("filtercond", sc.String())
      .Arg("orderbycond", list(nn(orderBy)))
      .Arg("pagecond", pageCond)
      .Arg("aggrcond", list(nn(aggrCond)))
      .Resolve([data](const ResolveParams& p) { return PageOf(data->users, p); })
      .Field("echo", sc.String())
      .Arg("text", sc.String())
      .Arg("int", sc.Int())
      .Arg("float", sc.Float())
      .Arg("bool", sc.Boolean())
      .Arg("id", sc.ID())
      .Arg("big", int64)
      .Arg("when", dateTime)
      .Arg("list", list(sc.Int()))
      .Arg("matrix", list(list(nn(sc.String()))))
      .Arg("input", echoInput)
      .Arg("inputs", list(nn(echoInput)))
      .Arg("required", nn(sc.String()), {.defaultValue = R"("dflt")"})
      .Resolve([](const ResolveParams& p) -> ResolveResult { return Value(ValueToJsonText(p.args)); })
      .Field("fail", sc.String())
      .Arg("message", sc.String(), {.defaultValue = R"("boom")"})
      .Resolve([](const ResolveParams& p) -> ResolveResult {
        // A message given explicitly as null arrives as a non-string and is reported as the text
        // "null"; an omitted one takes the "boom" default.
        const Value* m = p.Arg("message");
        return Fail(m && m->IsString() ? m->AsString() : "null");
      })
      .Field("failNonNull", nn(sc.String()))
      .Resolve(failWith("non-null failed"))
      .Field("nullNonNull", nn(sc.String()))
      .Resolve(constant(Value()))
      .Field("strictList", list(nn(sc.String())))
      .Resolve(constant(Value(ListItems{Value("a"), Value(), Value("c")})))
      .Field("looseList", list(sc.String()))
      .Resolve(constant(Value(ListItems{Value("a"), Value(), Value("c")})))
      .Field("badInt", sc.Int())
      .Resolve(constant(Value(5000000000LL)))
      .Field("floatInt", sc.Int())
      .Resolve(constant(Value(2.5)))
      .Field("badString", sc.String())
      .Resolve(constant(Obj({{"a", Value(1)}, {"b", Value(ListItems{Value(1), Value(2)})}})))
      .Field("bigValue", int64)
      .Resolve(constant(Value(9007199254740993LL)))
      .Field("date", dateTime)
      .Resolve(constant(Value(1700000000LL)))
      .Field("badDate", dateTime)
      .Resolve(constant(Value("yesterday")))
      .Field("notList", list(sc.String()))
      .Resolve(constant(Value("x")))
      .Field("nested", nested)
      .Resolve(constant(Obj({{"value", Value("n")}})))
      .Field("legacyGreeting", sc.String())
      .Description("The old greeting.")
      .Deprecated("Use hello.")
      .Arg("style", sc.String(), {.deprecated = "Styles are gone."})
      .Arg("opts", legacyOpts, {.defaultValue = R"({mode: "loud", ratio: 2})"})
      .Resolve(constant(Value("hi")))
      .Field("nestedNonNull", nn(nested))
      .Resolve(constant(Obj({{"value", Value("nn")}})));

  auto* mutation = sc.AddObjectType("Mutation");
  mutation->Field("add", nn(sc.Int()))
      .Arg("n", nn(sc.Int()))
      .Resolve([state](const ResolveParams& p) -> ResolveResult {
        // A negative n fails before the lock is taken, so neither the counter nor the log changes.
        // Otherwise the counter grows by n, n is appended to the log, and the result is the new
        // total: add(2) then add(3) give 2 and 5.
        const std::int64_t n = p.Arg("n")->AsInt();
        if (n < 0) return Fail("cannot add " + std::to_string(n));
        std::lock_guard lock(state->mutex);
        state->counter += n;
        state->log.push_back(n);
        return Value(state->counter);
      })
      .Field("createUser", user)
      .Arg("name", nn(sc.String()))
      .Arg("age", sc.Int())
      .Arg("dept", int64)
      .Resolve([state](const ResolveParams& p) -> ResolveResult {
        // Also advances the shared counter, by one, and builds the id from it, so the id depends
        // on earlier adds: after add(5) the first createUser gets id 106. It writes nothing to the
        // log. Absent age or dept arguments become null members.
        std::lock_guard lock(state->mutex);
        state->counter += 1;
        const Value* age = p.Arg("age");
        const Value* deptId = p.Arg("dept");
        return Obj({{"id", Value(100 + state->counter)},
                    {"name", *p.Arg("name")},
                    {"age", age ? *age : Value()},
                    {"deptId", deptId ? *deptId : Value()}});
      })
      .Field("log", nn(list(nn(sc.Int()))))
      .Resolve([state](const ResolveParams&) -> ResolveResult {
        // Copies the values under the lock, in the order the adds ran.
        std::lock_guard lock(state->mutex);
        ListItems out;
        for (auto n : state->log) out.push_back(Value(n));
        return Value(std::move(out));
      });

  sc.SetQueryType(query);
  sc.SetMutationType(mutation);
  // There is no error path back to the caller: the message is printed and the process aborts,
  // never handing out an unfinalized schema.
  if (auto ok = sc.Finalize(); !ok) {
    std::cerr << "test schema: " << ok.error() << "\n";
    std::abort();
  }
  TestSchema t;
  t.schema = s;
  t.state = state;
  t.rootValue = Obj({{"hello", Value("world")}});
  t.context = Obj({{"user", Value("tester")}});
  return t;
}

}  // namespace graphql::testschema
