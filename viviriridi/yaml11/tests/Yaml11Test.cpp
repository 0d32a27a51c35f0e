// The YAML 1.1 typing of scalars, key texts, and the load's limits and refusals.
#include <gtest/gtest.h>

#include <type_traits>

#include "viviriridi/yaml11/Yaml11.h"

using yaml11::Kind;

// A document's vectors move their values when they grow, never copy whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<yaml11::Value>);
// Only the move assignment check depends on the header's defaulted operator= being declared
// noexcept; the construction check alone would not catch a throwing assignment.
static_assert(std::is_nothrow_move_assignable_v<yaml11::Value>);

namespace {

// Turns a Kind into a word so a failed expectation prints a readable kind rather than an enum
// number; the trailing "?" answers a value outside the enum, which the switch does not cover.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::Seq:
      return "seq";
    case Kind::Map:
      return "map";
  }
  return "?";
}

// The value of key "k" in a one-entry document.
yaml11::Value ValueOf(const std::string& yaml) {
  // Prefixing "k: " makes each case the value of a single mapping entry, so the empty case becomes
  // an empty value and must read as Null.
  auto doc = yaml11::Load("k: " + yaml);
  EXPECT_TRUE(doc) << yaml << ": " << (doc ? "" : doc.error().Text());
  // On a failed load or an unexpected shape the helper returns a default Value, a Null, so the
  // kind check fails instead of the test indexing an empty map.
  if (!doc || !doc->IsMap() || doc->map.empty()) return {};
  return doc->map[0].second;
}

}  // namespace

// Each case is checked twice: its kind, and ScalarText of the value read; for example "0x1F" must
// give Int 31, written "31", and "2.0" Float 2, written "2".
TEST(Yaml11Test, ScalarTyping) {
  struct Case {
    const char* yaml;
    Kind kind;
    const char* text;  // ScalarText of the value
  } cases[] = {
      {"", Kind::Null, ""},
      {"~", Kind::Null, ""},
      {"null", Kind::Null, ""},
      {"NULL", Kind::Null, ""},
      {"yes", Kind::Bool, "true"},
      {"No", Kind::Bool, "false"},
      {"on", Kind::Bool, "true"},
      {"OFF", Kind::Bool, "false"},
      {"y", Kind::Bool, "true"},
      {"True", Kind::Bool, "true"},
      {"12", Kind::Int, "12"},
      {"-3", Kind::Int, "-3"},
      {"0x1F", Kind::Int, "31"},
      {"017", Kind::Int, "15"},
      {"0b101", Kind::Int, "5"},
      {"1_000", Kind::Int, "1000"},
      {"0", Kind::Int, "0"},
      {"-0b1_0", Kind::Int, "-2"},
      {"0x_ff", Kind::Int, "255"},
      {"+12", Kind::Int, "12"},
      // base 60: [1-9][0-9_]*(:[0-5]?[0-9])+, and its float form with a point
      {"1:20", Kind::Int, "80"},
      {"-1:20:30", Kind::Int, "-4830"},
      {"190:5", Kind::Int, "11405"},
      {"1:20.5", Kind::Float, "80.5"},
      {"1:60", Kind::Str, "1:60"},
      {"01:20", Kind::Str, "01:20"},
      {"1:2x", Kind::Str, "1:2x"},
      // YAML 1.2 forms that YAML 1.1 reads as texts
      {"0o17", Kind::Str, "0o17"},
      {"08", Kind::Str, "08"},
      {"09", Kind::Str, "09"},
      {"0X1F", Kind::Str, "0X1F"},
      {"0B101", Kind::Str, "0B101"},
      {"1e3", Kind::Str, "1e3"},
      {"1.5e3", Kind::Str, "1.5e3"},
      {".", Kind::Str, "."},
      {"-.inf.", Kind::Str, "-.inf."},
      {"1.10", Kind::Float, "1.1"},
      {"2.0", Kind::Float, "2"},
      {"1.", Kind::Float, "1"},
      {"1.5e+3", Kind::Float, "1500"},
      {"1_000.5", Kind::Float, "1000.5"},
      {"-.5", Kind::Float, "-0.5"},
      {".5", Kind::Float, "0.5"},
      {"-2.5E-2", Kind::Float, "-0.025"},
      {".inf", Kind::Float, "+Inf"},
      {"-.Inf", Kind::Float, "-Inf"},
      {".NaN", Kind::Float, "NaN"},
      {"99999999999999999999", Kind::Float, "100000000000000000000"},
      {"0x1_0000_0000_0000_0000", Kind::Float, "18446744073709551616"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      // dates and times are texts here
      {"2024-01-31", Kind::Str, "2024-01-31"},
      {"2001-12-14t21:59:43.10-05:00", Kind::Str, "2001-12-14t21:59:43.10-05:00"},
      {"1.0.0", Kind::Str, "1.0.0"},
      {"v1.0", Kind::Str, "v1.0"},
      {"'1.0'", Kind::Str, "1.0"},
      {"\"yes\"", Kind::Str, "yes"},
      {"\"\"", Kind::Str, ""},
      {"yess", Kind::Str, "yess"},
      {"1.2.x", Kind::Str, "1.2.x"},
      {"0x", Kind::Str, "0x"},
      {"+", Kind::Str, "+"},
      {"!!str 12", Kind::Str, "12"},
      {"!!int '12'", Kind::Int, "12"},
      {"!!float 3", Kind::Float, "3"},
      {"!!float 1e3", Kind::Float, "1000"},
      {"!!int 0o17", Kind::Str, "0o17"},
      {"!!bool maybe", Kind::Str, "maybe"},
      {"C_MODULE", Kind::Str, "C_MODULE"},
  };
  // Comparing KindName strings rather than Kind values makes a mismatch print as words, and
  // streaming c.yaml names the failing case.
  for (const auto& c : cases) {
    auto v = ValueOf(c.yaml);
    EXPECT_EQ(KindName(v.kind), std::string(KindName(c.kind))) << c.yaml;
    EXPECT_EQ(yaml11::ScalarText(v), c.text) << c.yaml;
  }
}

// The checks go by index: "b" must stay before "a" and "z" before "y", which holds only if
// mappings keep document order and do not sort their keys.
TEST(Yaml11Test, ContainersKeepDocumentOrder) {
  auto doc = yaml11::Load("b: [1, x, {c: d}]\na: {z: 1, y: 2}\n");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->map.size(), 2u);
  EXPECT_EQ(doc->map[0].first.text, "b");
  ASSERT_TRUE(doc->map[0].second.IsSeq());
  EXPECT_EQ(doc->map[0].second.seq[0].kind, Kind::Int);
  EXPECT_EQ(doc->map[0].second.seq[2].map[0].second.text, "d");
  EXPECT_EQ(doc->map[1].second.map[0].first.text, "z");
  EXPECT_EQ(doc->map[1].second.map[1].first.text, "y");
}

// Each case must fail, and its error must contain the given fragment; the fragments show keys as
// ScalarText writes them, so 0x1 is reported as "1" and .NaN as "NaN".
TEST(Yaml11Test, RefusedDocuments) {
  struct Case {
    std::string yaml;
    const char* error;  // part of the error text
  } cases[] = {
      {"a: 1\na: 2\n", "duplicate mapping key \"a\""},
      {"1: x\n0x1: y\n", "duplicate mapping key \"1\""},  // same integer, two spellings
      // Keys are the same by value, whatever their spelling or place among many other keys.
      {"0.0: x\n-0.0: y\n", "duplicate mapping key \"-0\""},
      {".nan: x\n.NaN: y\n", "duplicate mapping key \"NaN\""},
      {"yes: x\nTrue: y\n", "duplicate mapping key \"true\""},
      {"~: x\nnull: y\n", "duplicate mapping key \"\" at line 2"},
      {"? [1, {a: b}]\n: x\n? [0x1, {a: b}]\n: y\n", "duplicate mapping key (a container)"},
      {[] {
         std::string many;
         for (int i = 0; i < 20000; ++i) many += "k" + std::to_string(i) + ": 1\n";
         return many + "k123: 2\n";
       }(),
       "duplicate mapping key \"k123\" at line 20001"},
      {"a: [1, 2\n", "yaml:"},
      {"a: *nope\n", "yaml:"},
      {"\t- x", "yaml:"},
      {std::string(200, '[') + std::string(200, ']'), "nested deeper"},
  };
  // ASSERT_FALSE ends the test at the first wrongly accepted case, so error() is read only from a
  // failed result.
  for (const auto& c : cases) {
    auto doc = yaml11::Load(c.yaml);
    ASSERT_FALSE(doc) << c.yaml;
    EXPECT_NE(doc.error().Text().find(c.error), std::string::npos) << c.yaml << " → " << doc.error().Text();
  }
  // Distinct keys of different types are not duplicates.
  EXPECT_TRUE(yaml11::Load("1: a\n'1': b\ntrue: c\n'true': d\n"));
  // Container keys compare element by element and in order: [1, 2] and [2, 1] differ, as do {1: 2}
  // and {2: 1}, and 0.5 and -0.5 are different floats, so every key here is distinct.
  EXPECT_TRUE(yaml11::Load("? [1, 2]\n: a\n? [2, 1]\n: b\n? {1: 2}\n: c\n? {2: 1}\n: d\n0.5: e\n-0.5: f\n"));
}

// The alias *x copies the anchored mapping into b, so b's first entry has the value "v" just like
// a's.
TEST(Yaml11Test, AliasesAreCopiedButCannotExplode) {
  auto doc = yaml11::Load("a: &x {k: v}\nb: *x\n");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->map[1].second.map[0].second.text, "v");

  // Each level doubles the previous one: 2^30 nodes once expanded.
  std::string bomb = "l0: &l0 [x, x]\n";
  // Level i holds two aliases to level i-1, so the expansion far exceeds the default maxNodes of
  // 1u << 20, and the load must stop with the "more than N nodes" error.
  for (int i = 1; i <= 30; ++i)
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" +
            std::to_string(i - 1) + "]\n";
  auto big = yaml11::Load(bomb);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("more than"), std::string::npos) << big.error().Text();
}

// An empty text is a successful load of a Null document, and the text after the "---" separator is
// ignored, so only key "a" remains.
TEST(Yaml11Test, EmptyTextIsANullDocumentAndOnlyTheFirstDocumentCounts) {
  auto empty = yaml11::Load("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNull());
  auto two = yaml11::Load("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_EQ(two->map.size(), 1u);
  EXPECT_EQ(two->map[0].first.text, "a");
}
