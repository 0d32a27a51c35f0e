/*
 * Table-driven checks of the string, set and reflection helpers: GetSimpleUUID's 19-digit ids,
 * OptionNames' masking of option values, ToString4Array's comma-joined lists, IsContain's
 * exact-type lookup, the int, unsigned and float kind tests, and GetMapKeyValues. Most tests
 * compute every case's result while building a vector of cases, then compare each one with a
 * label, so one failing case does not hide the others. The tests share no state, except that
 * GetSimpleUUID's time bound leaves room for the ids drawn by the thread test before it.
 */
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ormel/utils/reflectex.h"
#include "ormel/utils/setex.h"
#include "ormel/utils/stringex.h"

namespace {

using namespace std::string_literals;
using ormel::reflectex::GetMapKeyValues;
using ormel::reflectex::IsFloatType;
using ormel::reflectex::IsIntType;
using ormel::reflectex::IsUintType;
using ormel::setex::IsContain;
using ormel::stringex::GetSimpleUUID;
using ormel::stringex::ToString4Array;

// Eight threads draw 10,000 ids each at the same time. Every id must be 19 decimal digits and rise
// strictly within its thread, and all 80,000 of them must differ.
TEST(GetSimpleUUIDTest, NoRepeatsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 10000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own got[t], so the vectors need no lock; the joins below make
    // their contents visible to the checking loop.
    threads.emplace_back([&got, t] {
      got[t].reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) got[t].push_back(GetSimpleUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(v[i].size(), 19u) << v[i];
      ASSERT_EQ(v[i].find_first_not_of("0123456789"), std::string::npos) << v[i];
      // Within one thread the texts increase.
      if (i > 0) {
        // Comparing the parsed numbers rather than the texts works because every id has the same
        // 19 digits.
        ASSERT_LT(std::stoll(v[i - 1]), std::stoll(v[i]));
      }
    }
    all.insert(v.begin(), v.end());
  }
  // A std::set drops repeats, so its size reaches 8 × 10,000 = 80,000 only when no two calls, in
  // any thread, gave the same text.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST(GetSimpleUUIDTest, IsTheTimeInNanoseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const long long id = std::stoll(GetSimpleUUID());
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Earlier tests may have pushed the counter ahead of the clock by at most their number of calls.
  EXPECT_GE(id, before);
  // The 1,000,000 ns margin is more than twelve times the 80,000 ids drawn by the thread test
  // above; the id is parsed as a number so it can be compared with nanoseconds since the epoch.
  EXPECT_LE(id, after + 1'000'000);
}

// Each case pairs an options text with what OptionNames must make of it. A value after '=' is
// dropped together with the '=', a bare word such as the one after '--password' becomes '*', and
// separators, empty items and whitespace stay in place.
TEST(OptionNamesTest, ValuesNeverShow) {
  const struct {
    const char* options;
    const char* names;
  } cases[] = {
      {"", ""},
      {"-Dpassword=s3cret -Xmx64m", "-Dpassword -Xmx64m"},
      {"-Dpassword=s3cret=more", "-Dpassword"},
      {"export->TOKEN=s3cret,USER=app;vmArgs->-Dkey=s3cret -server",
       "export->TOKEN,USER;vmArgs->-Dkey -server"},
      {"--password s3cret", "--password *"},  // a value on its own
      {"s3cret", "*"},
      {"=s3cret", ""},
      {"  -a=1\t-b=2  ", "  -a\t-b  "},
      {"a=1,,b=2;", "a,,b;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string names = ormel::stringex::OptionNames(c.options);
    EXPECT_EQ(names, c.names);
    // Besides the exact text, the secret value must not survive anywhere in the output.
    EXPECT_EQ(names.find("s3cret"), std::string::npos);
  }
}

// Elements are joined with commas. With true, texts are wrapped in single quotes and inner quotes
// doubled ("o'k" gives 'o''k'); bools print as 1 or 0, and floating values print with six
// decimals.
TEST(ToString4ArrayTest, Table) {
  const std::vector<std::any> mixed = {true, 7, 2.5, "x"s, "o'k"s};
  EXPECT_EQ(ToString4Array(mixed, true), "1,7,2.500000,'x','o''k'");
  EXPECT_EQ(ToString4Array(mixed, false), "1,7,2.500000,x,o'k");

  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  const std::array<int, 3> fixed = {3, -2, 1};
  // The text made of two quotes shows the doubling: its 2 quotes become 4, plus the 2 around them,
  // for 6 in all.
  const std::list<std::string> texts = {"a", "", "it's", "''"};
  // Values of kinds the function does not print (an empty any, a char, a nested vector, a null C
  // string) leave no entry and no extra comma. The float, the 8-bit integers (printed as numbers,
  // 200 and -3) and the string_view are kept.
  const std::vector<std::any> odd = {std::any(),           'c',
                                     std::vector<int>{1},  1.5f,
                                     std::uint8_t{200},    std::int8_t{-3},
                                     (const char*)nullptr, std::string_view("sv")};
  const long long wide[] = {INT64_MIN, INT64_MAX};
  // From the json array, true prints as 1 and the largest unsigned value stays unsigned; null, the
  // nested array and the object are dropped.
  const nlohmann::json j =
      nlohmann::json::parse(R"([true, 18446744073709551615, -4, 0.25, "a'b", null, [1], {}])");
  // A string, a map, a plain number, an any holding a number and a json object are not lists, and
  // each gives an empty text, the same as an empty list.
  const std::vector<Case> cases = {
      {"fixed array", ToString4Array(fixed, false), "3,-2,1"},
      {"C array", ToString4Array(wide, true), "-9223372036854775808,9223372036854775807"},
      {"quoted texts", ToString4Array(texts, true), "'a','','it''s',''''''"},
      {"plain texts", ToString4Array(texts, false), "a,,it's,''"},
      {"other kinds take no place", ToString4Array(odd, true), "1.500000,200,-3,'sv'"},
      {"unsigned", ToString4Array(std::vector<std::uint64_t>{UINT64_MAX, 0}, false),
       "18446744073709551615,0"},
      {"bools", ToString4Array(std::vector<bool>{false, true}, false), "0,1"},
      {"floats", ToString4Array(std::vector<double>{-0.0000004, 1e20, 1.0 / 3}, false),
       "-0.000000,100000000000000000000.000000,0.333333"},
      {"empty list", ToString4Array(std::vector<int>{}, true), ""},
      {"a text is not a list", ToString4Array("abc"s, true), ""},
      {"a map is not a list", ToString4Array(std::map<int, int>{{1, 2}}, false), ""},
      {"a number is not a list", ToString4Array(5, false), ""},
      {"any holding a list", ToString4Array(std::any(mixed), false), "1,7,2.500000,x,o'k"},
      {"any holding a number", ToString4Array(std::any(5), false), ""},
      {"json array", ToString4Array(j, true), "1,18446744073709551615,-4,0.250000,'a''b'"},
      {"json object", ToString4Array(nlohmann::json::object(), true), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

// IsContain returns a Result<bool>: true when the value is found, otherwise an error whose text is
// "not in array". A match needs the exact type, so 1L misses int 1, 1LL misses long and 1.0 misses
// 1; a literal text or a string_view still matches std::string elements.
TEST(IsContainTest, Table) {
  struct Case {
    const char* label;
    ormel::Result<bool> got;
    bool found;
  };
  const std::vector<long> words = {1, 2};
  const std::vector<int> ints = {1, 2};
  const std::vector<std::string> texts = {"a", "b"};
  const std::vector<std::any> anys = {1, "two"s, 3.0, true};
  const std::map<std::string, int> m = {{"k", 1}};
  const std::unordered_map<int, std::string> um = {{5, "v"}};
  const int carr[] = {4, 5};
  const std::any anyList = anys;
  // For maps, only keys are searched: "k" is found in m but its value 1 is not.
  const std::any anyMap = std::map<std::string, std::any>{{"key", 1}};
  const std::vector<Case> cases = {
      {"int in ints", IsContain(1, ints), true},
      {"int not in ints", IsContain(3, ints), false},
      {"word-size 1 in words", IsContain(1L, words), true},
      {"64-bit 1 is not among word-size integers", IsContain(std::int64_t{1}, std::vector<int>{1, 2}), false},
      {"long long is not long", IsContain(1LL, words), false},
      {"double 1 is not int 1", IsContain(1.0, ints), false},
      {"literal text in strings", IsContain("b", texts), true},
      {"string_view in strings", IsContain(std::string_view("a"), texts), true},
      {"missing text", IsContain("c"s, texts), false},
      {"null C string", IsContain(static_cast<const char*>(nullptr), texts), false},
      {"int in anys", IsContain(1, anys), true},
      {"text in anys", IsContain("two", anys), true},
      {"double in anys", IsContain(3.0, anys), true},
      {"bool in anys", IsContain(true, anys), true},
      {"long is not the int in anys", IsContain(1L, anys), false},
      {"any in ints", IsContain(std::any(2), ints), true},
      {"any of another type in ints", IsContain(std::any(2u), ints), false},
      {"map key", IsContain("k", m), true},
      {"map value is not a key", IsContain(1, m), false},
      {"unordered map key", IsContain(5, um), true},
      {"C array", IsContain(5, carr), true},
      {"any holding a list", IsContain(std::any("two"s), anyList), true},
      {"value in any holding a list", IsContain(3.0, anyList), true},
      {"any holding a map", IsContain("key", anyMap), true},
      {"not a collection", IsContain(1, 1), false},
      {"text is not a list of chars", IsContain('a', "abc"s), false},
      {"empty any", IsContain(std::any(), anys), false},
  };
  for (const auto& c : cases) {
    if (c.found) {
      EXPECT_TRUE(c.got.has_value() && *c.got) << c.label;
    } else {
      // A case that is not found must hold no value at all, not false, so ASSERT stops before
      // error() is read on a result that has a value.
      ASSERT_FALSE(c.got.has_value()) << c.label;
      EXPECT_EQ(c.got.error().Text(), "not in array") << c.label;
    }
  }
}

// An enum with an int base counts as none of the three kinds below.
enum Colour : int { kRed };
using MyInt = long;

TEST(KindTest, IntUintFloat) {
  struct Case {
    const char* label;
    bool isInt, isUint, isFloat;
    bool wantInt, wantUint, wantFloat;
  };
// KIND builds one Case that holds the three answers for v next to the three wanted ones. Signed
// integers of every width and the long alias are ints, unsigned ones (size_t included) are uints,
// and only float and double are floats. long double, bool, char, the enum and text are none of
// these, and an any is judged by the type it holds.
#define KIND(label, v, i, u, f) \
  { label, IsIntType(v), IsUintType(v), IsFloatType(v), i, u, f }
  const std::vector<Case> cases = {
      KIND("int8", std::int8_t{1}, true, false, false),
      KIND("int16", std::int16_t{1}, true, false, false),
      KIND("int32", 1, true, false, false),
      KIND("int64", std::int64_t{1}, true, false, false),
      KIND("long long", 1LL, true, false, false),
      KIND("named int", MyInt{1}, true, false, false),
      KIND("uint8", std::uint8_t{1}, false, true, false),
      KIND("uint16", std::uint16_t{1}, false, true, false),
      KIND("uint32", 1u, false, true, false),
      KIND("uint64", std::uint64_t{1}, false, true, false),
      KIND("size_t", std::size_t{1}, false, true, false),
      KIND("float", 1.0f, false, false, true),
      KIND("double", 1.0, false, false, true),
      KIND("long double", 1.0L, false, false, false),
      KIND("bool", true, false, false, false),
      KIND("char", 'a', false, false, false),
      KIND("enum", kRed, false, false, false),
      KIND("text", "1"s, false, false, false),
      KIND("any int", std::any(1), true, false, false),
      KIND("any uint64", std::any(std::uint64_t{1}), false, true, false),
      KIND("any float", std::any(1.0f), false, false, true),
      KIND("any bool", std::any(false), false, false, false),
      KIND("empty any", std::any(), false, false, false),
  };
#undef KIND
  for (const auto& c : cases) {
    EXPECT_EQ(c.isInt, c.wantInt) << c.label;
    EXPECT_EQ(c.isUint, c.wantUint) << c.label;
    EXPECT_EQ(c.isFloat, c.wantFloat) << c.label;
  }
  // IsIntType must also work in a constant expression: short is an int type, unsigned is not.
  static_assert(IsIntType(short{1}) && !IsIntType(1u));
}

// GetMapKeyValues returns two parallel vectors. An unordered_map fixes only the pairing of keys
// and values, not their order, so each key is looked up to find its value.
TEST(GetMapKeyValuesTest, KeysAndValuesLineUp) {
  const std::unordered_map<std::string, int> m = {{"a", 1}, {"b", 2}, {"c", 3}};
  auto [keys, values] = GetMapKeyValues(m);
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_EQ(values.size(), 3u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(m.at(keys[i]), values[i]);

  // For an any holding a std::map, keys and values come back as anys in the map's sorted key
  // order, so "x" comes first and values[1] is the text "z".
  auto [ak, av] = GetMapKeyValues(std::any(std::map<std::string, std::any>{{"x", 1}, {"y", "z"s}}));
  ASSERT_EQ(ak.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(ak[0]), "x");
  EXPECT_EQ(std::any_cast<int>(av[0]), 1);
  EXPECT_EQ(std::any_cast<std::string>(av[1]), "z");

  // Anything other than a map, such as a vector or an any holding a number, yields two empty
  // vectors.
  auto [lk, lv] = GetMapKeyValues(std::vector<int>{1, 2});
  EXPECT_TRUE(lk.empty());
  EXPECT_TRUE(lv.empty());
  auto [nk, nv] = GetMapKeyValues(std::any(5));
  EXPECT_TRUE(nk.empty());
  EXPECT_TRUE(nv.empty());
}

}  // namespace
