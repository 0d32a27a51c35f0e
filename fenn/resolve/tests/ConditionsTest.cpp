// The argument parsers: each case gives the exact SQL fragment and argument list, or the error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenn/resolve/Conditions.h"
#include "fenn/resolve/commontypesfuncs.h"

namespace graphqlresolve {
namespace {

using graphql::ObjectMembers;
using graphql::Value;

// The only columns a filter, order or aggregation may name; any other name is refused as not
// existing.
const Columns kColumns{"name", "age", "id", "create_time"};

// Renders each argument as text ("NULL" when it has none), so expected lists compare as strings;
// an integer 1 and the text "1" look alike here.
std::vector<std::string> Texts(const SqlArgs& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(sqldb::ToText(a).value_or("NULL"));
  return out;
}

struct FilterCase {
  std::string filter;
  std::string fragment;  // empty: refused with `error`
  std::vector<std::string> args;
  std::string error;
};

TEST(FilterTest, FragmentsAndArgumentsOrRefusals) {
  // Values are bound as ? with their text, and inc binds the value wrapped in %. Spaces around
  // tokens are dropped, unquoted values are taken as text, and names must match kColumns exactly,
  // so a backticked name is refused. A comma or closing bracket inside quotes ends the quoted
  // value, so it is refused as cut.
  const std::vector<FilterCase> cases = {
      {"eq(name,'bob')", "(`name` = ?)", {"bob"}, ""},
      {"not(eq(age,1))", "(not (`age` = ?))", {"1"}, ""},
      {"and(eq(age,1),gt(id,2))", "((`age` = ?) and (`id` > ?))", {"1", "2"}, ""},
      {"or[eq(age,1),lte(id,2)]", "((`age` = ?) or (`id` <= ?))", {"1", "2"}, ""},
      {" and ( eq( age , 1 ) , not(neq(name,'x')) ) ",
       "((`age` = ?) and (not (`name` <> ?)))",
       {"1", "x"},
       ""},
      {"gte(create_time,5)", "(`create_time` >= ?)", {"5"}, ""},
      {"lt(id,5)", "(`id` < ?)", {"5"}, ""},
      {"inc(name,'bo')", "(`name` like ?)", {"%bo%"}, ""},
      {"eq(name,bob)", "(`name` = ?)", {"bob"}, ""},
      // Values with SQL characters stay values.
      {"eq(name,'a`b?; drop table x')", "(`name` = ?)", {"a`b?; drop table x"}, ""},
      {"eq(name,'o'brien')", "(`name` = ?)", {"o'brien"}, ""},
      // Refusals: bare text, unknown columns, operators, nested values, broken syntax.
      {"name", "", {}, "mismatched type"},
      {"", "", {}, "mismatched type"},
      {"a)", "", {}, "invalid filter: unbalanced brackets"},
      {"and(x,eq(age,1))", "", {}, "mismatched type"},
      {"eq(nosuchfield,1)", "", {}, "the field is not existed, check your inputs"},
      {"eq(`age`,1)", "", {}, "the field is not existed, check your inputs"},
      {"EQ(age,1)", "", {}, "mismatched type"},
      {"EQ(eq(age,1))", "", {}, "invalid filter: unknown operator \"EQ\""},
      {"eq(age,gt(id,1))", "", {}, "mismatched type"},
      {"eq(gt(id,1),1)", "", {}, "mismatched type"},
      {"eq(name,'a,b')", "", {}, "invalid filter: a quoted value is cut: 'a"},
      {"eq(name,'a)b')", "", {}, "invalid filter: a quoted value is cut: 'a"},
      {"eq(name,'a]')", "", {}, "invalid filter: a quoted value is cut: 'a"},
      {"eq(name,')", "", {}, "invalid filter: a quoted value is cut: '"},
      {"eq(age,1),eq(id,2)", "", {}, "invalid filter: text after the expression"},
      {"eq(age,1) or 1=1", "", {}, "invalid filter: text after a bracket: or 1=1"},
      {"and(eq(age,1)", "", {}, "invalid filter: unbalanced brackets"},
      {"eq(age,1))", "", {}, "invalid filter: unbalanced brackets"},
      {"and(eq(age,1)x)", "", {}, "invalid filter: text after a bracket: x"},
      {"not(eq(age,1),eq(id,2))", "", {}, "invalid filter: not takes one condition"},
      {"and()", "", {}, "invalid filter: operator and without operands"},
      // A comparison takes exactly one field and one value.
      {"eq(name)", "", {}, "invalid filter: operator eq takes one field and one value, not 1 operands"},
      {"inc(name)", "", {}, "invalid filter: operator inc takes one field and one value, not 1 operands"},
      {"eq(age,101,102)",
       "",
       {},
       "invalid filter: operator eq takes one field and one value, not 3 operands"},
      {"eq(name,Sybil, Jr)",
       "",
       {},
       "invalid filter: operator eq takes one field and one value, not 3 operands"},
      {"gt(age,)", "", {}, "invalid filter: operator gt takes one field and one value, not 1 operands"},
      {"lte(,1)", "", {}, "invalid filter: operator lte takes one field and one value, not 1 operands"},
  };
  for (const auto& c : cases) {
    // The list starts with "before", so each case checks that the parser appends its values after
    // it, and that nothing is appended on a refusal.
    SqlArgs args{std::string("before")};
    auto r = GetSQLFilter(c.filter, kColumns, args);
    if (c.fragment.empty()) {
      ASSERT_FALSE(r) << c.filter << " gave " << *r;
      EXPECT_EQ(r.error().Text(), c.error) << c.filter;
      EXPECT_EQ(args.size(), 1u) << c.filter << ": nothing appended on a refusal";
      continue;
    }
    ASSERT_TRUE(r) << c.filter << ": " << r.error().Text();
    EXPECT_EQ(*r, c.fragment) << c.filter;
    std::vector<std::string> want{"before"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Texts(args), want) << c.filter;
    // Each ? mark must have exactly one appended argument: with the argument that was already
    // there, the count is marks plus one.
    std::size_t marks = 0;
    for (char ch : *r) marks += ch == '?';
    EXPECT_EQ(marks + 1, args.size()) << c.filter;
  }
}

// Ten thousand nested nots are refused with a depth error instead of exhausting the stack by
// recursion.
TEST(FilterTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "not(";
  deep += "eq(age,1)";
  for (int i = 0; i < 10000; ++i) deep += ")";
  SqlArgs args;
  auto r = GetSQLFilter(deep, kColumns, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid filter: nested deeper than the limit");
  std::string ok = "eq(age,1)";
  // Starting at 1 wraps kMaxFilterDepth - 1 nots around the comparison, so a filter whose depth
  // reaches the limit is still accepted.
  for (int i = 1; i < kMaxFilterDepth; ++i) ok = "not(" + ok + ")";
  EXPECT_TRUE(GetSQLFilter(ok, kColumns, args));
}

Value Obj(ObjectMembers m) { return Value(std::move(m)); }

TEST(OrderbyTest, OrderTextsAndRefusals) {
  struct Case {
    Value arg;
    std::string sql;
    std::string error;
  };
  // Only the exact text "desc" orders descending; "DESC" or anything longer gives asc. An empty
  // list or a value that is no list gives no order. An element without a text field naming a known
  // column is refused.
  const std::vector<Case> cases = {
      {Value(graphql::ListItems{Obj({{"field", "age"}, {"orderdir", "desc"}}), Obj({{"field", "name"}})}),
       " order by `age` desc, `name` asc", ""},
      {Value(graphql::ListItems{Obj({{"field", "age"}, {"orderdir", "DESC"}})}), " order by `age` asc", ""},
      {Value(graphql::ListItems{Obj({{"field", "age"}, {"orderdir", "desc; drop"}})}), " order by `age` asc",
       ""},
      {Value(graphql::ListItems{}), "", ""},
      {Value("age"), "", ""},
      {Value(graphql::ListItems{Obj({{"field", "nosuch"}})}), "",
       "the field is not existed, check your inputs"},
      {Value(graphql::ListItems{Obj({{"orderdir", "asc"}})}), "",
       "the field is not existed, check your inputs"},
      {Value(graphql::ListItems{Value(3)}), "", "the field is not existed, check your inputs"},
      {Value(graphql::ListItems{Obj({{"field", 5}})}), "", "the field is not existed, check your inputs"},
  };
  for (const auto& c : cases) {
    auto r = GetOrderbyCondFromArg(c.arg, kColumns);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << graphql::Inspect(c.arg);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->GetSqlString(), c.sql) << graphql::Inspect(c.arg);
  }
  auto r = GetOrderbyCondFromArg(cases[0].arg, kColumns);
  EXPECT_EQ(r->GetOrderDirByField("age"), "desc");
  EXPECT_EQ(r->GetOrderDirByField("name"), "asc");
  // A column the argument does not order by gives an empty direction.
  EXPECT_EQ(r->GetOrderDirByField("id"), "");
}

TEST(AggrTest, AliasesAreOperationUnderscoreField) {
  auto arg = Value(graphql::ListItems{
      Obj({{"field", "age"}, {"aggrop", "max"}}), Obj({{"field", "create_time"}, {"aggrop", "sum"}}),
      Obj({{"field", "id"}, {"aggrop", "count"}}), Obj({{"field", "age"}, {"aggrop", "min"}}),
      Obj({{"field", "age"}, {"aggrop", "avg"}}), Value(1)});
  // Parts are written grouped by operation name (count, max, min, sum), not in argument order,
  // each aliased as operation_field; avg adds no SQL.
  auto r = GetAggrCondFromArg(arg, kColumns);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GetSqlString(),
            "count(`id`) `count_id`, max(`age`) `max_age`, min(`age`) `min_age`, sum(`create_time`) "
            "`sum_create_time`");
  EXPECT_EQ(r->GetAggrOpByField("create_time"), "sum");
  // The element that is no object is kept under the empty operation name.
  EXPECT_EQ(r->ByOp.at("").size(), 1u);  // the element that is no object

  auto avgOnly =
      GetAggrCondFromArg(Value(graphql::ListItems{Obj({{"field", "x"}, {"aggrop", "avg"}})}), kColumns);
  ASSERT_TRUE(avgOnly);
  // An argument with only avg yields empty SQL, not a refusal.
  EXPECT_EQ(avgOnly->GetSqlString(), "");
  auto bad =
      GetAggrCondFromArg(Value(graphql::ListItems{Obj({{"field", "age`) x"}, {"aggrop", "max"}})}), kColumns);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "the field is not existed, check your inputs");
  // An argument that is no list gives an empty condition, not an error.
  auto notList = GetAggrCondFromArg(Value("max"), kColumns);
  ASSERT_TRUE(notList);
  EXPECT_TRUE(notList->Empty());
}

TEST(PaginationTest, ArgumentOrderNullsAndClamping) {
  struct Case {
    Value arg;
    PaginationCond want;
  };
  // Without first or last the page size is 1000; last, when positive, sets it whatever the order;
  // null counts as absent. A first that is text or negative gives page size 0 (text leaves First
  // 0). Sizes above 1000 are cut to 1000. An integer after is ignored.
  const std::vector<Case> cases = {
      {Obj({{"cursorname", "id"}, {"first", 10}, {"after", "7"}}), {"id", 10, "7", 0, "", 10}},
      {Obj({{"first", 10}, {"last", 5}}), {"", 10, "", 5, "", 5}},
      {Obj({{"last", 5}, {"first", 10}}), {"", 10, "", 5, "", 5}},  // last wins whatever the order
      {Obj({{"first", "10"}}), {"", 0, "", 0, "", 0}},
      {Obj({{"first", 10}, {"last", Value()}}), {"", 10, "", 0, "", 10}},
      {Obj({{"first", Value()}, {"before", "9"}}), {"", 0, "", 0, "9", 1000}},
      {Obj({{"first", -5}}), {"", -5, "", 0, "", 0}},
      {Obj({{"last", 1000000000}}), {"", 0, "", 1000000000, "", 1000}},
      {Obj({{"after", 5}}), {"", 0, "", 0, "", 1000}},
      {Value("x"), {"", 0, "", 0, "", 1000}},
  };
  for (const auto& c : cases) {
    PaginationCond p;
    GetPaginationCond(p, c.arg);
    EXPECT_EQ(p.CursorName, c.want.CursorName) << graphql::Inspect(c.arg);
    EXPECT_EQ(p.First, c.want.First) << graphql::Inspect(c.arg);
    EXPECT_EQ(p.After, c.want.After) << graphql::Inspect(c.arg);
    EXPECT_EQ(p.Last, c.want.Last) << graphql::Inspect(c.arg);
    EXPECT_EQ(p.Before, c.want.Before) << graphql::Inspect(c.arg);
    EXPECT_EQ(p.PageSize, c.want.PageSize) << graphql::Inspect(c.arg);
  }
}

// A sized text column's length: characters of UTF-8, never fewer than a quarter of the bytes (the
// reader's buffer holds four bytes per character), whatever the bytes are.
TEST(CharacterCountTest, CountsCharactersOfUtf8AndEachMalformedByteAsOne) {
  const struct {
    std::string text;
    std::int64_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},                  // é: two bytes
      {"\xe2\x82\xac\xe2\x82\xac", 2},  // €€: three bytes each
      {"\xf0\x9f\x98\x80"
       "a",
       2},                      // 😀a: four bytes and one
      {"\x80\x80\x80\x80", 4},  // stray continuation bytes
      {"\xc3", 1},              // a cut sequence at the end
      {"\xe2\x82"
       "a",
       3},                      // a cut sequence before a character
      {"\xc0\xaf", 2},          // an overlong form
      {"\xed\xa0\x80", 3},      // a surrogate
      {"\xf4\x90\x80\x80", 4},  // past U+10FFFF
      {"\xff\xfe", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CharacterCount(c.text), c.count) << testing::PrintToString(c.text);
    // Because each malformed byte counts as one, the count times four never falls below the byte
    // length.
    EXPECT_GE(CharacterCount(c.text) * 4, static_cast<std::int64_t>(c.text.size()));
  }
  std::string e40, e65;
  for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
  for (int i = 0; i < 65; ++i) e65 += "\xe2\x82\xac";
  // Counts stay at characters: 80 bytes give 40, and 195 bytes give 65.
  EXPECT_EQ(CharacterCount(e40), 40);  // 80 bytes
  EXPECT_EQ(CharacterCount(e65), 65);  // 195 bytes
}

}  // namespace
}  // namespace graphqlresolve
