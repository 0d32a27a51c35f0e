// Record access: tags, fields by json name, kinds, and setting fields from database texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fenn/resolve/commontypesfuncs.h"

namespace graphqlresolve {
namespace {

using graphql::Value;

class RecordTest : public ::testing::Test {
 protected:
  RecordType type_{"GEmp",
                   {{"Tiny", R"(json:"tiny")", {Kind::Int8}},
                    {"Big", R"(json:"big")", {Kind::Int64}},
                    {"Small", R"(json:"small")", {Kind::Uint16}},
                    {"Ratio", R"(json:"ratio")", {Kind::Float64}},
                    {"Name", R"(json:"name")", {Kind::String}},
                    {"On", R"(json:"on")", {Kind::Bool}},
                    {"Born", R"(json:"born")", {Kind::DateTime}},
                    {"Photo", R"(json:"photo")", {Kind::Bytes}},
                    {"Dept", R"(json:"dept" belongsto:"fkey:deptId;assfkey:id;data:dept")", {Kind::Record}},
                    {"Tags", R"(json:"tags")", {Kind::List, Kind::String}},
                    {"Huge", R"(json:"huge")", {Kind::Uint64}},
                    {"Narrow", R"(json:"narrow")", {Kind::Float32}}}};
};

TEST_F(RecordTest, TagsFieldsAndKindClasses) {
  EXPECT_EQ(LookupTag(R"(json:"dept" belongsto:"fkey:deptId;assfkey:id;data:dept")", "belongsto"),
            "fkey:deptId;assfkey:id;data:dept");
  EXPECT_EQ(LookupTag(R"(json:"dept")", "onetomany"), std::nullopt);
  EXPECT_EQ(LookupTag(R"(json:"a b" x:"y")", "x"), "y");
  auto f = GetFieldByName("dept", "json", &type_);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->name, "Dept");
  EXPECT_EQ((*GetFieldByName("Ratio", "", &type_))->Json(), "ratio");
  EXPECT_EQ(GetFieldByName("Dept", "json", &type_).error().Text(),
            "the field is not existed, check your inputs");
  EXPECT_EQ(GetFieldByName("x", "json", nullptr).error().Text(), "data type of model is not struct");
  EXPECT_EQ(GetFieldTypeByName(&type_, "tiny"), "DIGIT");
  EXPECT_EQ(GetFieldTypeByName(&type_, "on"), "DIGIT");
  EXPECT_EQ(GetFieldTypeByName(&type_, "ratio"), "DIGIT");
  EXPECT_EQ(GetFieldTypeByName(&type_, "born"), "STRING");
  EXPECT_EQ(GetFieldTypeByName(&type_, "nosuch"), "UNKNOWN");
  EXPECT_EQ(unescapgeColumns("a,b,c", ","), "`a`,`b`,`c`");
  EXPECT_EQ(unescapgeColumns("uid", ","), "`uid`");
}

TEST_F(RecordTest, SettingFieldsFromDatabaseTexts) {
  struct Case {
    std::size_t field;
    std::optional<std::string> text;
    Value want;  // the field afterwards
    bool ok;
  };
  const Case cases[] = {
      {0, "-128", Value(-128), true},
      {0, "300", Value(0), false},  // out of range: refused, not narrowed
      {1, "9223372036854775807", Value(INT64_MAX), true},
      {1, "9223372036854775808", Value(0), false},
      {1, "+12", Value(12), true},
      {1, "12abc", Value(0), false},
      {1, std::nullopt, Value(0), true},  // SQL NULL leaves the field
      {1, "NULL", Value(0), false},
      {2, "65535", Value(65535), true},
      {2, "65536", Value(0), false},
      {2, "-1", Value(0), false},
      {3, "2.5", Value(2.5), true},
      {3, "x", Value(0.0), false},
      {4, "NULL", Value("NULL"), true},  // a stored text "NULL" stays a text
      {4, "", Value(""), true},
      {5, "True", Value(true), true},
      {5, "yes", Value(false), false},
      {6, "2024-01-02T03:04:05Z", Value("2024-01-02T03:04:05Z"), true},
      {7, std::string("a\0b", 3), Value(std::string("a\0b", 3)), true},
  };
  for (const auto& c : cases) {
    auto rec = type_.New();
    auto st = setFieldValue(*rec, c.field, c.text);
    EXPECT_EQ(st.has_value(), c.ok) << type_.Field(c.field).name << " " << c.text.value_or("<null>");
    EXPECT_EQ(rec->Get(c.field), c.want) << type_.Field(c.field).name << " " << c.text.value_or("<null>");
  }
}

// Values of every kind a driver delivers: NULL, integers of each width at their edges, floats,
// booleans, texts (some that read as numbers), bytes and a time.
// (A local array copied out: a vector initialized from the list itself takes the sanitizer
// build's compiler minutes and gigabytes.)
std::vector<sqldb::Value> DriverValues() {
  const sqldb::Value values[] = {
      sqldb::Value{},
      std::int64_t{-128},
      std::int64_t{300},
      std::int64_t{-1},
      std::int64_t{0},
      std::int64_t{1},
      std::int64_t{65536},
      std::int64_t{INT64_MAX},
      std::int64_t{INT64_MIN},
      std::int64_t{(1LL << 53) + 1},  // not exact as a double
      std::int32_t{7},
      std::int32_t{INT32_MIN},
      std::int16_t{-3},
      std::uint64_t{UINT64_MAX},
      sqldb::Uint{5},
      sqldb::Int{-9},
      2.5,
      3.0,
      -0.0,
      1e300,  // beyond a 32-bit float
      0.1f,
      true,
      std::string("NULL"),
      std::string("12"),
      std::string("2.5e3"),
      std::string("a text longer than the inline room of a string"),
      std::string(),
      sqldb::Bytes{'a', 0, 'b'},
      sqldb::Timestamp{1700000000123456, 3600, "X"},
  };
  return {std::begin(values), std::end(values)};
}

// A value as the driver delivers it sets a field exactly as its text does: same field, same
// outcome, for every scalar kind.
TEST_F(RecordTest, SettingFieldsFromDatabaseValuesMatchesTheirTexts) {
  const auto values = DriverValues();
  for (std::size_t f = 0; f < type_.NumField(); ++f) {
    const Kind kind = type_.Field(f).type.kind;
    if (kind == Kind::Record || kind == Kind::List) continue;
    for (const auto& v : values) {
      const auto text = sqldb::ToText(v);
      SCOPED_TRACE(type_.Field(f).name + " " + sqldb::TypeName(v) + " " + text.value_or("<null>"));
      auto byText = type_.New();
      auto byValue = type_.New();
      const auto want = setFieldValue(*byText, f, text);
      const auto got = setFieldFromColumn(*byValue, f, v);
      EXPECT_EQ(got.has_value(), want.has_value());
      EXPECT_EQ(byValue->Get(f), byText->Get(f));
      if (byValue->Get(f).IsFloat() && byText->Get(f).IsFloat())
        EXPECT_EQ(std::signbit(byValue->Get(f).AsFloat()), std::signbit(byText->Get(f).AsFloat()));
    }
  }
}

// The fields of two records are equal: values, and the sign of float zeros.
void ExpectSameFields(const Record& got, const Record& want) {
  for (std::size_t f = 0; f < want.Type().NumField(); ++f) {
    SCOPED_TRACE(want.Type().Field(f).name);
    EXPECT_EQ(got.Get(f), want.Get(f));
    if (got.Get(f).IsFloat() && want.Get(f).IsFloat())
      EXPECT_EQ(std::signbit(got.Get(f).AsFloat()), std::signbit(want.Get(f).AsFloat()));
  }
}

// A record made from a row by a plan holds what a new record holds after each (field, column)
// pair is set from its column (from the row's values or its cells alike): every driver value into every
// scalar field, NULL included, the fields without a column (a record, a list) at their zero values, and a
// last column that no field takes ignored.
TEST_F(RecordTest, RecordsMadeFromRowsHoldWhatSettingEachColumnGives) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t f = 0; f < type_.NumField(); ++f) {
    const Kind kind = type_.Field(f).type.kind;
    if (kind != Kind::Record && kind != Kind::List) pairs.emplace_back(f, f);
  }
  const RowFill fill(type_, pairs);
  const auto values = DriverValues();
  for (const auto& v : values) {
    SCOPED_TRACE(sqldb::TypeName(v) + " " + sqldb::ToText(v).value_or("<null>"));
    const std::vector<sqldb::Value> row(type_.NumField() + 1, v);
    auto want = type_.New();
    for (const auto& [f, c] : pairs) (void)setFieldFromColumn(*want, f, row[c]);
    const auto got = fill.Make(row);
    ExpectSameFields(*got, *want);
    // The same from the row's cells as the driver reads them.
    std::vector<sqldb::Cell> cells;
    for (const auto& value : row) cells.push_back(sqldb::CellOf(value));
    const auto fromCells = fill.Make(std::span<const sqldb::Cell>(cells));
    ExpectSameFields(*fromCells, *want);
  }
}

// The (field, column) pairs of a statement's columns: by field, each field's columns in column
// order, whatever order the columns come in; a column of a name that two fields carry goes to the
// first of them (also right after the field before the later one), and a column that names no
// field (or has no name) is left out.
TEST(FieldsOfColumnsTest, ColumnsGoToTheFirstFieldOfTheirNameByFieldThenColumn) {
  const RecordType type("Cols", {{"Id", R"(json:"id")", {Kind::Int64}},
                                 {"Name", R"(json:"name")", {Kind::String}},
                                 {"Again", R"(json:"id")", {Kind::Int64}},
                                 {"Pay", R"(json:"pay")", {Kind::Float64}},
                                 {"Untagged", "", {Kind::String}}});
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::pair<std::vector<std::string>, Pairs> cases[] = {
      {{"id", "name", "pay"}, {{0, 0}, {1, 1}, {3, 2}}},
      {{"pay", "name", "id"}, {{0, 2}, {1, 1}, {3, 0}}},
      {{"name", "id", "pay"}, {{0, 1}, {1, 0}, {3, 2}}},
      {{"id", "name", "id", "pay"}, {{0, 0}, {0, 2}, {1, 1}, {3, 3}}},
      {{"name", "id", "id"}, {{0, 1}, {0, 2}, {1, 0}}},
      {{"other", "", "name", "Pay", "pay", "Untagged"}, {{1, 2}, {3, 4}}},
      {{"pay", "pay", "name", "name"}, {{1, 2}, {1, 3}, {3, 0}, {3, 1}}},
      {{}, {}},
  };
  for (const auto& [columns, want] : cases) {
    std::string shown;
    for (const auto& c : columns) shown += "[" + c + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(FieldsOfColumns(type, columns), want);
  }
  // Many columns (a wide join): the same order.
  std::vector<std::string> wide;
  Pairs names, pays;
  for (std::size_t c = 0; c < 70; ++c) {
    wide.push_back(c % 2 == 0 ? "pay" : "name");
    (c % 2 == 0 ? pays : names).emplace_back(c % 2 == 0 ? 3 : 1, c);
  }
  names.insert(names.end(), pays.begin(), pays.end());
  EXPECT_EQ(FieldsOfColumns(type, wide), names);
}

// A plan that leaves fields out fills only the others; its records say which fields their row
// had but were left out (copies say so too), a new record none.
TEST_F(RecordTest, RecordsOfANarrowedPlanSayWhichFieldsWereLeftOut) {
  const std::uint64_t unread = (std::uint64_t{1} << 1) | (std::uint64_t{1} << 3);
  const RowFill fill(type_, {{0, 0}, {4, 4}}, unread);
  std::vector<sqldb::Value> row(type_.NumField());
  row[0] = std::int64_t{7};
  row[1] = std::int64_t{123456789};
  row[3] = 2.5;
  row[4] = std::string("a name longer than the inline room of a text");
  const auto got = fill.Make(row);
  EXPECT_EQ(got->Get(0), Value(std::int64_t{7}));
  EXPECT_EQ(got->Get(4), Value("a name longer than the inline room of a text"));
  EXPECT_EQ(got->Get(1), type_.ZeroValues()[1]);
  EXPECT_EQ(got->Get(3), type_.ZeroValues()[3]);
  EXPECT_EQ(got->Unread(), unread);
  EXPECT_EQ(got->Clone()->Unread(), unread);
  EXPECT_EQ(type_.New()->Unread(), 0u);
  EXPECT_EQ(RowFill(type_, {{0, 0}}).Make(row)->Unread(), 0u);
}

// Two columns into one field, in column order: the later one wins unless it is NULL or does not
// convert, and then the earlier one's value stays (or the zero value when neither gives one).
TEST_F(RecordTest, ALaterColumnOfAFieldWinsUnlessItGivesNoValue) {
  const auto values = DriverValues();
  for (std::size_t f = 0; f < type_.NumField(); ++f) {
    const Kind kind = type_.Field(f).type.kind;
    if (kind == Kind::Record || kind == Kind::List) continue;
    const RowFill fill(type_, {{f, 0}, {f, 1}});
    for (const auto& first : values)
      for (const auto& second : values) {
        SCOPED_TRACE(type_.Field(f).name + " " + sqldb::ToText(first).value_or("<null>") + " then " +
                     sqldb::ToText(second).value_or("<null>"));
        const std::vector<sqldb::Value> row = {first, second};
        auto want = type_.New();
        (void)setFieldFromColumn(*want, f, first);
        (void)setFieldFromColumn(*want, f, second);
        ExpectSameFields(*fill.Make(row), *want);
      }
  }
  const std::size_t big = 1, narrow = 11;
  const RowFill fill(type_, {{big, 0}, {big, 1}, {narrow, 2}, {narrow, 3}});
  struct Case {
    sqldb::Value a, b, c, d;
    Value big, narrow;
  } cases[] = {
      {std::int64_t{5}, sqldb::Value{}, 2.5, sqldb::Value{}, Value(5), Value(2.5)},
      {std::int64_t{5}, std::int64_t{7}, 2.5, 1.5, Value(7), Value(1.5)},
      {std::int64_t{5}, std::string("x"), 2.5, 1e300, Value(5), Value(2.5)},
      {sqldb::Value{}, sqldb::Value{}, sqldb::Value{}, 1e300, Value(0), Value(0.0)},
      {std::string("x"), std::string("12"), std::string("y"), std::int64_t{3}, Value(12), Value(3.0)},
  };
  for (const auto& c : cases) {
    const auto rec = fill.Make(std::vector<sqldb::Value>{c.a, c.b, c.c, c.d});
    EXPECT_EQ(rec->Get(big), c.big);
    EXPECT_EQ(rec->Get(narrow), c.narrow);
    EXPECT_EQ(rec->Get(4), Value(""));  // no column: the zero value
  }
}

// Fields that no column fills hold exactly their zero values (kind, sign of a float zero, an
// empty text, null for records and date-times), whether the plan fills no field, some, or all but
// one; and a record that owns storage only through its lists is freed with them.
TEST_F(RecordTest, FieldsWithoutAColumnHoldTheirZeroValues) {
  const std::vector<sqldb::Value> row = {std::int64_t{-3}, std::string("a text longer than sixteen bytes")};
  const std::vector<std::vector<std::pair<std::size_t, std::size_t>>> plans = {
      {}, {{1, 0}}, {{4, 1}}, {{0, 0}, {4, 1}}, {{3, 0}, {11, 0}}};
  for (const auto& pairs : plans) {
    SCOPED_TRACE(pairs.size());
    const auto got = RowFill(type_, pairs).Make(row);
    auto want = type_.New();
    for (const auto& [f, c] : pairs) (void)setFieldFromColumn(*want, f, row[c]);
    ExpectSameFields(*got, *want);
    for (std::size_t f = 0; f < type_.NumField(); ++f) {
      if (std::any_of(pairs.begin(), pairs.end(), [f](const auto& p) { return p.first == f; })) continue;
      SCOPED_TRACE(type_.Field(f).name);
      EXPECT_EQ(got->Get(f).kind(), type_.ZeroValues()[f].kind());
      EXPECT_TRUE(IsZeroValue(got->Get(f), type_.Field(f).type));
      EXPECT_FALSE(got->Get(f).IsFloat() && std::signbit(got->Get(f).AsFloat()));
    }
  }
}

// Records made from rows never share a list: appending to one leaves the others empty.
TEST_F(RecordTest, RecordsMadeFromRowsNeverShareTheirLists) {
  const RowFill fill(type_, {{4, 0}});
  const std::vector<sqldb::Value> row = {std::string("ann")};
  auto a = fill.Make(row);
  auto b = fill.Make(row);
  ASSERT_TRUE(a->Append(9, Value("x")));
  EXPECT_EQ(a->Get(9).AsList().size(), 1u);
  EXPECT_TRUE(b->Get(9).AsList().empty());
  EXPECT_TRUE(type_.New()->Get(9).AsList().empty());
  EXPECT_EQ(b->Get(4), Value("ann"));
}

TEST_F(RecordTest, RecordsAreReadByJsonNameAndCopiesAreIndependent) {
  auto rec = type_.New();
  ASSERT_TRUE(rec->Set(4, Value("ann")));
  ASSERT_TRUE(rec->Append(9, Value("x")));
  EXPECT_FALSE(rec->Set(4, Value(3)));
  EXPECT_FALSE(rec->Set(8, Value("not a record")));
  // A type with fewer fields than a caller expects (a plug-in's page or aggregate info) refuses
  // the index past them instead of writing past its fields.
  EXPECT_FALSE(rec->Set(type_.NumField(), Value("past")));
  EXPECT_FALSE(rec->Append(type_.NumField() + 3, Value("past")));
  auto copy = rec->Clone();
  ASSERT_TRUE(copy->Set(4, Value("bob")));
  EXPECT_EQ(rec->GetField("name"), Value("ann"));
  EXPECT_EQ(copy->GetField("name"), Value("bob"));
  EXPECT_EQ(rec->GetField("tags"), Value(graphql::ListItems{Value("x")}));
  EXPECT_EQ(rec->GetField("Name"), std::nullopt);
  EXPECT_TRUE(IsZeroValue(type_.New()->Get(1), type_.Field(1).type));
  EXPECT_FALSE(IsZeroValue(rec->Get(4), type_.Field(4).type));
}

// New records start from the type's zero values; a list one record appends to is its own.
TEST_F(RecordTest, NewRecordsStartAtZeroAndNeverShareTheirLists) {
  auto first = type_.New();
  auto second = type_.New();
  ASSERT_TRUE(first->Append(9, Value("x")));
  ASSERT_TRUE(second->Append(9, Value("y")));
  ASSERT_TRUE(second->Append(9, Value("z")));
  EXPECT_EQ(first->GetField("tags"), Value(graphql::ListItems{Value("x")}));
  EXPECT_EQ(second->GetField("tags"), Value(graphql::ListItems{Value("y"), Value("z")}));
  auto fresh = type_.New();
  for (std::size_t i = 0; i < type_.NumField(); ++i) {
    EXPECT_EQ(fresh->Get(i), ZeroValue(type_.Field(i).type)) << type_.Field(i).name;
    EXPECT_TRUE(IsZeroValue(fresh->Get(i), type_.Field(i).type)) << type_.Field(i).name;
  }
}

// A record keeps its values in its own allocation, sized by its type: every field of types with
// none, one and many fields holds what was set (texts long enough to live on the heap), clones
// start as copies and change on their own, and a clone outlives its original.
// Fields are found by json name: the whole name decides (names that share their first bytes,
// that are a prefix of another, that differ only in their last byte, at 16 and 17 bytes too, or
// run past 255 bytes), and where two fields carry one json name the first of them wins.
TEST(RecordLookupTest, FieldsAreFoundByTheirWholeJsonNameAndTheFirstOfANameWins) {
  const std::string longA(300, 'a');
  const std::string longB = std::string(299, 'a') + "b";
  std::vector<FieldDesc> fields;
  for (const std::string& json :
       std::vector<std::string>{"departme", "department", "departmf", "dep", "seven77", "seven7", longA,
                                longB, "dep", "", "über", "sixteen_bytes_ab", "seventeen_bytes_x"})
    fields.emplace_back("F" + std::to_string(fields.size()), "json:\"" + json + "\"", TypeDesc{Kind::String});
  fields.emplace_back("Untagged", "", TypeDesc{Kind::String});
  const RecordType type("Lookup", std::move(fields));
  const std::pair<std::string, int> cases[] = {
      {"departme", 0},
      {"department", 1},
      {"departmf", 2},
      {"dep", 3},
      {"seven77", 4},
      {"seven7", 5},
      {longA, 6},
      {longB, 7},
      {"", 9},
      {"über", 10},
      {"sixteen_bytes_ab", 11},
      {"seventeen_bytes_x", 12},
      {"sixteen_bytes_ac", -1},
      {"seventeen_bytes_y", -1},
      {"sixteen_bytes_a", -1},
      {"departmen", -1},
      {"de", -1},
      {"seven777", -1},
      {"seven7 ", -1},
      {"Dep", -1},
      {longA + "a", -1},
      {std::string(299, 'a'), -1},
  };
  // The engine's hint (a field index it keeps per selection) finds the same field whatever it
  // holds: none, the right field, another field, the later field of a repeated name, past the end.
  const auto rec = type.New();
  Value scratch;
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json.substr(0, 20) + " (" + std::to_string(json.size()) + " bytes)");
    EXPECT_EQ(type.IndexByJson(json), want);
    const Value* wantField = want < 0 ? nullptr : &rec->Get(static_cast<std::size_t>(want));
    for (std::uint32_t h : {graphql::FieldHint::kNone, 0u, 1u, 3u, 7u, 8u, 9u, 11u, 12u, 1000u}) {
      graphql::FieldHint hint;
      hint.Set(h);
      EXPECT_EQ(rec->FindFieldHinted(json, scratch, hint), wantField) << "hint " << h;
      if (want >= 0) EXPECT_EQ(hint.Get(), static_cast<std::uint32_t>(want)) << "hint " << h;
    }
  }
}

TEST(RecordStorageTest, EveryFieldHoldsItsValueForAnyNumberOfFields) {
  for (std::size_t n : {0u, 1u, 7u, 64u}) {
    SCOPED_TRACE(n);
    std::vector<FieldDesc> fields;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string json = "f" + std::to_string(i);
      fields.emplace_back("F" + std::to_string(i), "json:\"" + json + "\"",
                          TypeDesc{i % 2 == 0 ? Kind::String : Kind::Int64});
    }
    RecordType type("Wide", std::move(fields));
    auto text = [](std::size_t i) { return std::string(40, static_cast<char>('a' + i % 26)); };
    std::shared_ptr<Record> clone;
    {
      auto rec = type.New();
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(rec->Set(i, i % 2 == 0 ? Value(text(i)) : Value(static_cast<std::int64_t>(i))));
      clone = rec->Clone();
      if (n > 0) ASSERT_TRUE(rec->Set(0, Value("changed")));
      if (n > 0) EXPECT_EQ(rec->Get(0), Value("changed"));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Value want = i % 2 == 0 ? Value(text(i)) : Value(static_cast<std::int64_t>(i));
      EXPECT_EQ(clone->Get(i), want) << i;
      EXPECT_EQ(clone->GetField("f" + std::to_string(i)), want) << i;
    }
    EXPECT_EQ(clone->GetField("f" + std::to_string(n)), std::nullopt);
  }
}

// A record may outlive its type (a cached result freed at exit, after the plug-in's types):
// freeing it then reads nothing of the type (the sanitizer build checks).
// The same for a record made from a row that keeps only the field its row fills, and for one
// given its other field after (then every field, in an array of its own).
TEST(RecordStorageTest, ARecordIsFreedAfterItsType) {
  enum class Made { New, FromRow, FromRowWidened };
  for (Made made : {Made::New, Made::FromRow, Made::FromRowWidened}) {
    SCOPED_TRACE(static_cast<int>(made));
    std::shared_ptr<Record> rec;
    {
      auto type = std::make_unique<RecordType>(
          "Gone", std::vector<FieldDesc>{FieldDesc("Name", "json:\"name\"", TypeDesc{Kind::String}),
                                         FieldDesc("Note", "json:\"note\"", TypeDesc{Kind::String})});
      if (made == Made::New) {
        rec = type->New();
        ASSERT_TRUE(rec->Set(0, Value(std::string(64, 'x'))));
      } else {
        rec = RowFill(*type, {{0, 0}}).Make(std::vector<sqldb::Value>{std::string(64, 'x')});
        if (made == Made::FromRowWidened) ASSERT_TRUE(rec->Set(1, Value(std::string(64, 'y'))));
      }
    }
    EXPECT_EQ(rec->Get(0), Value(std::string(64, 'x')));
    rec.reset();
  }
}

}  // namespace
}  // namespace graphqlresolve
