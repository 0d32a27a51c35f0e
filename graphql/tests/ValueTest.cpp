// Values: number text as clients read it, the message form of values, sharing of storage, JSON.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "graphql/Json.h"
#include "graphql/Value.h"

namespace graphql {
namespace {

TEST(Value, FormatsNumbersAsJavaScriptDoes) {
  const std::pair<double, const char*> cases[] = {
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "0"},
      {-42.0, "-42"},
      {9007199254740991.0, "9007199254740991"},  // the largest integer below 2^53
      {9007199254740992.0, "9007199254740992"},
      {-9007199254740994.0, "-9007199254740994"},
      {123456789012345680000.0, "123456789012345680000"},
      {4294967296.5, "4294967296.5"},
      {1234.5, "1234.5"},
      {-0.1, "-0.1"},
      {99.99, "99.99"},
      {0.0625, "0.0625"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1.0001, "1.0001"},
      {123456.7891, "123456.7891"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e11 + 0.5, "100000000000.5"},
      {2.5e25, "2.5e+25"},
      {NAN, "NaN"},
      {-INFINITY, "-Infinity"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatNumber(d), text) << text;
}

TEST(Value, NumbersAreTheShortestTextThatReadsBack) {
  // Decimals of every length, numbers around the notation bounds and arbitrary bit patterns: the
  // text reads back as the same double, has no more digits than the shortest round-trip form, and
  // uses plain notation exactly where a JavaScript engine does (1e-6 <= |d| < 1e21).
  std::mt19937_64 random(20261215);
  std::vector<double> numbers;
  for (int i = 0; i < 20000; ++i) {
    const auto bits = random();
    const double scale[] = {1, 10, 100, 1000, 10000, 100000, 1e6, 1e7};
    numbers.push_back(static_cast<double>(static_cast<std::int64_t>(bits % 2000000001) - 1000000000) /
                      scale[(bits >> 40) % 8]);
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) numbers.push_back(any);
    numbers.push_back(std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(bits % 90)));
  }
  for (const double d : numbers) {
    const std::string text = FormatNumber(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    char shortest[64];
    const auto end =
        std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific).ptr;
    std::string_view mantissa(shortest, static_cast<std::size_t>(end - shortest));
    mantissa = mantissa.substr(0, mantissa.find('e'));
    auto digitCount = [](std::string_view t) {
      t = t.substr(0, t.find('e'));
      std::string digits;
      for (char c : t)
        if (c >= '0' && c <= '9') digits.push_back(c);
      const auto first = digits.find_first_not_of('0');
      if (first == std::string::npos) return std::size_t{1};
      digits = digits.substr(first);
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
      return digits.size();
    };
    ASSERT_LE(digitCount(text), digitCount(mantissa)) << text;
    const bool plain = d == 0 || (std::fabs(d) >= 1e-6 && std::fabs(d) < 1e21);
    ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
  }
}

TEST(Value, DecimalsAreWrittenAsTheirPlainDigits) {
  // Numbers with one to four decimals (a leading zero before the point, zeros right after it, a
  // whole part of one to eleven digits, both signs, trailing zeros of the scaled integer) are
  // exactly the shortest plain form: no missing or extra zero, no digit out of place.
  std::mt19937_64 random(20261216);
  const double scale[] = {10, 100, 1000, 10000};
  const std::int64_t limit[] = {9, 99, 999, 99999, 9999999, 999999999999999};
  for (int i = 0; i < 50000; ++i) {
    const auto bits = random();
    const auto m = static_cast<std::int64_t>(bits % static_cast<std::uint64_t>(limit[(bits >> 50) % 6] + 1));
    const double d = static_cast<double>((bits >> 63) ? -m : m) / scale[(bits >> 56) % 4];
    if (!(std::fabs(d) < 1e11)) continue;
    char expected[64];
    const auto end = std::to_chars(expected, expected + sizeof expected, d, std::chars_format::fixed).ptr;
    std::string want(expected, static_cast<std::size_t>(end - expected));
    if (want == "-0") want = "0";
    ASSERT_EQ(FormatNumber(d), want) << d;
  }
}

TEST(Value, CopiesAndComparesBytesOfEveryShortLength) {
  // Every length from 0 to 40 at odd offsets: exactly the bytes asked for are copied (the bytes
  // around stay), and SameBytes tells a difference at any position.
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP";
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string target(64, '#');
    detail::CopyBytes(target.data() + 3, source.data() + 5, n);
    EXPECT_EQ(target, std::string(3, '#') + source.substr(5, n) + std::string(61 - n, '#')) << n;
    EXPECT_TRUE(detail::SameBytes(target.data() + 3, source.data() + 5, n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string other = source.substr(5, n);
      other[at] = '!';
      EXPECT_FALSE(detail::SameBytes(other.data(), source.data() + 5, n)) << n << " at " << at;
    }
  }
}

TEST(Value, InspectsValuesForMessages) {
  Value nested(ObjectMembers{{"a", Value(ObjectMembers{{"b", Value(ObjectMembers{{"c", Value(1)}})}})}});
  EXPECT_EQ(Inspect(nested), "{ a: { b: [Object] } }");
  ListItems many;
  for (std::int64_t i = 0; i < 12; ++i) many.emplace_back(i);
  EXPECT_EQ(Inspect(Value(many)), "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ... 2 more items]");
  EXPECT_EQ(Inspect(Value("a\"b\n\x01")), "\"a\\\"b\\n\\u0001\"");
  Value emptyInner = Value::List();
  emptyInner.Push(Value::List());
  Value mixed = Value::List();
  mixed.Push(emptyInner);
  mixed.Push(Value::Object());
  EXPECT_EQ(Inspect(mixed), "[[[]], {}]");
  Value deep = Value::List();
  deep.Push(Value(1));
  for (int i = 0; i < 2; ++i) {
    Value outer = Value::List();
    outer.Push(deep);
    deep = outer;
  }
  EXPECT_EQ(Inspect(deep), "[[[Array]]]");
  EXPECT_EQ(Inspect(Value(2.5)), "2.5");
  EXPECT_EQ(Inspect(Value()), "null");
}

TEST(Value, CopiesShareStorageUntilChanged) {
  Value a(ObjectMembers{{"x", Value(ListItems{Value(1)})}});
  Value b = a;
  b.Set("y", Value(true));
  b.Set("x", Value("replaced"));
  EXPECT_EQ(a.AsObject().size(), 1u);
  EXPECT_TRUE(a.Find("x")->IsList());
  EXPECT_EQ(b.Find("x")->AsString(), "replaced");
  EXPECT_TRUE(b.Find("y")->AsBool());
  Value list(ListItems{Value(1)});
  Value copy = list;
  copy.Push(Value(2));
  EXPECT_EQ(list.AsList().size(), 1u);
  EXPECT_EQ(copy.AsList().size(), 2u);
  EXPECT_EQ(a.Find("missing"), nullptr);
  EXPECT_NE(Value(1), Value(1.0));
}

// What a holder of many values may skip destroying: only values that free or release nothing.
TEST(Value, OwnsStorageOnlyWhenDestroyingItFreesOrReleasesSomething) {
  std::string shortened(100, 'x');
  shortened.resize(3);  // still in the storage it was given for 100 bytes
  struct Case {
    const char* what;
    Value v;
    bool owns;
  };
  const Case cases[] = {
      {"null", Value(), false},
      {"boolean", Value(true), false},
      {"integer", Value(-7), false},
      {"float", Value(2.5), false},
      {"empty text", Value(""), false},
      {"15-byte text", Value(std::string(15, 'a')), false},
      {"16-byte text", Value(std::string(16, 'a')), true},
      {"long text", Value(std::string(300, 'a')), true},
      {"text shortened in place", Value(std::move(shortened)), true},
      {"empty list", Value::List(), true},
      {"empty object", Value::Object(), true},
      {"host object", NumberValue("1e999"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.OwnsStorage(), c.owns) << c.what;
}

TEST(Value, FindsTheFirstMemberOfExactlyThatName) {
  const Value object(ObjectMembers{{"ab", Value(1)},
                                   {"ac", Value(2)},
                                   {"a", Value(3)},
                                   {"abc", Value(4)},
                                   {"", Value(5)},
                                   {"ac", Value(6)},
                                   // Longer names differing only inside, at the end or at the start.
                                   {"emXil", Value(7)},
                                   {"email", Value(8)},
                                   {"createAt", Value(9)},
                                   {"createat", Value(10)},
                                   {"abcdefghijklmnoq", Value(11)},
                                   {"abcdefghijklmnop", Value(12)},
                                   {"abcdefghiXklmnopqrstu", Value(13)},
                                   {"abcdefghijklmnopqrstu", Value(14)},
                                   {"xbcdefghijkl", Value(15)},
                                   {"abcdefghijkl", Value(16)}});
  struct Case {
    const char* name;
    std::optional<std::int64_t> value;  // nullopt: no such member
  };
  const Case cases[] = {{"ab", 1},
                        {"ac", 2},
                        {"a", 3},
                        {"abc", 4},
                        {"", 5},
                        {"b", std::nullopt},
                        {"abcd", std::nullopt},
                        {"A", std::nullopt},
                        {"email", 8},
                        {"emXil", 7},
                        {"emaiX", std::nullopt},
                        {"createat", 10},
                        {"createAt", 9},
                        {"createaX", std::nullopt},
                        {"abcdefghijklmnop", 12},
                        {"abcdefghijklmnoq", 11},
                        {"abcdefghijklmnopqrstu", 14},
                        {"abcdefghiXklmnopqrstu", 13},
                        {"abcdefghijklmnopqrstX", std::nullopt},
                        {"abcdefghijkl", 16},
                        {"xbcdefghijkl", 15},
                        {"abcdefghijkX", std::nullopt}};
  for (const Case& c : cases) {
    const Value* found = object.Find(c.name);
    if (!c.value) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->AsInt(), *c.value) << c.name;
  }
  EXPECT_EQ(Value(ListItems{Value(1)}).Find("a"), nullptr);
}

// Lists and objects are freed on whichever thread drops the last copy, and their storage blocks
// are reused there: threads sharing values, and values made on one thread and dropped on another,
// keep every value intact (the sanitizer build checks the memory as well).
TEST(Value, SharedStorageCrossesThreads) {
  const Value shared(ObjectMembers{{"items", Value(ListItems{Value(1), Value("two")})}, {"n", Value(3)}});
  std::vector<Value> madeElsewhere;
  std::thread maker([&] {
    for (int i = 0; i < 2000; ++i)
      madeElsewhere.push_back(Value(ObjectMembers{{"i", Value(i)}, {"l", Value(ListItems{Value(i)})}}));
  });
  maker.join();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Value copy = shared;
        Value nested = *copy.Find("items");
        if (i % 2 == t % 2) nested.Push(Value(i));  // copied first: `shared` keeps two items
        Value made(ListItems{Value(ObjectMembers{{"t", Value(t)}}), copy});
      }
    });
  }
  // Dropped on this thread while the others run.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(madeElsewhere[static_cast<std::size_t>(i)].Find("i")->AsInt(), i);
  }
  madeElsewhere.clear();
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.Find("items")->AsList().size(), 2u);
  EXPECT_EQ(shared.Find("items")->AsList()[1].AsString(), "two");
  EXPECT_EQ(shared.Find("n")->AsInt(), 3);
}

// Member storage comes from per-thread lists by size: objects of every size up to and past the
// largest cached one, grown member by member (each growth frees the smaller block for reuse),
// dropped and made again in another order, and more of them at once than a thread keeps, all read
// back intact (the sanitizer build checks that no block is smaller than what it holds).
TEST(Value, ObjectStorageOfEverySizeIsReused) {
  auto make = [](int members, int seed) {
    ObjectMembers m;
    for (int i = 0; i < members; ++i) m.emplace_back("m" + std::to_string(i), Value(seed * 100 + i));
    return Value(std::move(m));
  };
  auto intact = [](const Value& v, int members, int seed) {
    if (v.AsObject().size() != static_cast<std::size_t>(members)) return false;
    for (int i = 0; i < members; ++i) {
      const Value* m = v.Find("m" + std::to_string(i));
      if (m == nullptr || m->AsInt() != seed * 100 + i) return false;
    }
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<Value> values;
    for (int n = 1; n <= 12; ++n) values.push_back(make(n, n + round));
    for (int n = 1; n <= 12; ++n) EXPECT_TRUE(intact(values[static_cast<std::size_t>(n - 1)], n, n + round));
    // Dropped largest first, so the next round takes the blocks back in another order.
    while (!values.empty()) values.pop_back();
  }
  // Far more than a thread keeps (about 2 MiB): the rest goes back to the general allocator.
  std::vector<Value> many;
  for (int i = 0; i < 40000; ++i) many.push_back(make(1 + i % 3, i));
  many.clear();
  for (int i = 0; i < 40000; ++i) many.push_back(make(1 + i % 3, i));
  for (int i = 0; i < 40000; ++i) ASSERT_TRUE(intact(many[static_cast<std::size_t>(i)], 1 + i % 3, i)) << i;
}

// Texts and member names of every length around the steps of the short copy (up to 3, 4 to 7, 8 to
// 16 bytes, longer) are written whole and in place, each byte where nlohmann's writer puts it.
TEST(Value, WritesTextsOfEveryLengthAsJson) {
  for (std::size_t n = 0; n <= 24; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i));
    const Value v(
        ObjectMembers{{text, Value(text)}, {"x", Value(ListItems{Value(text), Value(text + "\n")})}});
    nlohmann::ordered_json expected;
    expected[text] = text;
    expected["x"] = {text, text + "\n"};
    EXPECT_EQ(ValueToJsonText(v), expected.dump()) << n;
  }
}

TEST(Value, ConvertsFromAndToJson) {
  const std::string text =
      R"({"z":1,"a":[true,null,9223372036854775807,18446744073709551615,1.5,"t"],"o":{}})";
  // Both readers give the same value; an integer beyond 64 bits signed keeps its digits.
  for (auto read : {ValueFromJsonText(text), ValueFromJson(nlohmann::ordered_json::parse(text))}) {
    ASSERT_TRUE(read.has_value()) << read.error();
    const Value& v = *read;
    ASSERT_TRUE(v.IsObject());
    EXPECT_EQ(v.AsObject()[0].first, "z");
    const auto& a = v.Find("a")->AsList();
    EXPECT_EQ(a[2].AsInt(), INT64_MAX);
    ASSERT_NE(NumberTextOf(a[3]), nullptr);
    EXPECT_EQ(*NumberTextOf(a[3]), "18446744073709551615");
    EXPECT_EQ(Inspect(a[3]), "18446744073709551615");
    EXPECT_EQ(ValueToJsonText(v), text);
    EXPECT_EQ(ValueToJsonText(v, true),
              R"({"a":[true,null,9223372036854775807,18446744073709551615,1.5,"t"],"o":{},"z":1})");
    const auto back = ValueToJson(v);
    EXPECT_EQ(back["a"][2].get<std::int64_t>(), INT64_MAX);
    EXPECT_DOUBLE_EQ(back["a"][3].get<double>(), 18446744073709551615.0);
    EXPECT_EQ(back.begin().key(), "z");
  }
}

TEST(Value, NumbersKeepTheirTextBeyondIntAndFloat) {
  const std::pair<const char*, const char*> cases[] = {
      // text, what the value is
      {"9223372036854775807", "Int"},
      {"-9223372036854775808", "Int"},
      {"9223372036854775808", "text"},
      {"-9223372036854775809", "text"},
      {"123456789012345678901234567890", "text"},
      {"1.5e300", "Float"},
      {"1e400", "text"},
      {"-1e400", "text"},
      {"1e-400", "Float"},
  };
  for (const auto& [text, kind] : cases) {
    const Value v = NumberValue(text);
    const std::string got = v.IsInt() ? "Int" : v.IsFloat() ? "Float" : NumberTextOf(v) ? "text" : "other";
    EXPECT_EQ(got, kind) << text;
    if (NumberTextOf(v)) {
      EXPECT_EQ(*NumberTextOf(v), text);
    }
  }
}

TEST(Value, JsonFromOutsideIsBoundedInDepthAndChecked) {
  // About 100 KB of nested arrays: refused with a message, never read by recursion to the end.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string tooDeep = "JSON is nested deeper than the limit of 64 levels.";
  auto fromText = ValueFromJsonText(R"({"variables":)" + deep + "}");
  ASSERT_FALSE(fromText.has_value());
  EXPECT_EQ(fromText.error(), tooDeep);
  auto fromJson = ValueFromJson(nlohmann::json::parse(deep));
  ASSERT_FALSE(fromJson.has_value());
  EXPECT_EQ(fromJson.error(), tooDeep);
  // The bound itself: 64 levels are read, 65 are not; objects count like arrays.
  auto nested = [](int levels, bool objects) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += objects ? R"({"a":)" : "[";
    s += "1";
    for (int i = 0; i < levels; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(ValueFromJsonText(nested(64, objects)).has_value());
    EXPECT_TRUE(ValueFromJson(nlohmann::json::parse(nested(64, objects))).has_value());
    EXPECT_EQ(ValueFromJsonText(nested(65, objects)).error(), tooDeep);
    EXPECT_EQ(ValueFromJson(nlohmann::json::parse(nested(65, objects))).error(), tooDeep);
    EXPECT_EQ(ValueFromJsonText(nested(3, objects), 2).error(),
              "JSON is nested deeper than the limit of 2 levels.");
  }
  // Faulty text is a message, not an exception.
  const std::pair<const char*, const char*> faulty[] = {
      {R"({"a":)",
       "JSON error at byte 6: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {"[1,]",
       "JSON error at byte 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
       "literal"},
      {"[1e400]", "JSON error at byte 6: number overflow parsing '1e400'"},
  };
  for (const auto& [text, message] : faulty) {
    auto v = ValueFromJsonText(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error(), message) << text;
  }
}

// A bound on the values a text holds: scalars, lists and objects each count one, whatever their
// place; the text at the bound is read whole, one more value is refused with a message.
TEST(Value, JsonFromOutsideIsBoundedInValues) {
  const struct {
    const char* text;
    std::size_t values;
  } cases[] = {
      {"1", 1},
      {"[]", 1},
      {"[1,2,3]", 4},
      {R"({"a":null,"b":true,"c":"x"})", 4},
      {R"({"query":"q","variables":{"v":[1.5,-7,{"k":[]}]}})", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto whole = ValueFromJsonText(c.text, kMaxJsonDepth, c.values);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(ValueToJson(*whole), nlohmann::ordered_json::parse(c.text));
    auto past = ValueFromJsonText(c.text, kMaxJsonDepth, c.values - 1);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), "JSON holds more than " + std::to_string(c.values - 1) + " values.");
  }
  // Without a bound given, a large text is read as before.
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += "1,";
  many += "1]";
  auto v = ValueFromJsonText(many);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsList().size(), 100001u);
}

TEST(Value, JsonTextStaysValidForAnyBytes) {
  // A resolver may hand over text that is not UTF-8; the response stays valid JSON.
  const std::string text = ValueToJsonText(Value(std::string("ok \xC3\xA9 bad \xFF\xC3 end\x1F")));
  EXPECT_EQ(text, "\"ok \xC3\xA9 bad \xEF\xBF\xBD\xEF\xBF\xBD end\\u001f\"");
  EXPECT_NO_THROW({
    auto parsed = nlohmann::json::parse(text);
    (void)parsed;
  });
  EXPECT_EQ(ValueToJsonText(Value(NAN)), "null");
}

TEST(Value, JsonTextAgreesWithAGeneralJsonWriterOnLargeValues) {
  // Texts that need no escape, escapes at the start, middle and end, multi-byte characters, texts
  // longer than the writer's first room, nesting and sorted members: the response text must equal
  // what a general JSON library writes for the same value.
  const std::string texts[] = {"",
                               "plain",
                               "\"quoted\"",
                               "back\\slash",
                               "tab\tnew\nline\r",
                               "\x01\x1f ctl",
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               std::string(300, 'x'),
                               std::string(299, 'y') + "\"",
                               "end\\"};
  ListItems items;
  for (int i = 0; i < 200; ++i) {
    ObjectMembers m;
    m.emplace_back("zeta", Value(texts[static_cast<std::size_t>(i) % std::size(texts)]));
    m.emplace_back("alpha", Value(static_cast<std::int64_t>(i) * 1000003 - 100000000));
    m.emplace_back("mid\"key", Value(i % 2 == 0));
    m.emplace_back("list", Value(ListItems{Value(), Value(std::int64_t{-9007199254740993}), Value("x")}));
    items.emplace_back(std::move(m));
  }
  const Value v(std::move(items));
  EXPECT_EQ(ValueToJsonText(v), ValueToJson(v).dump());
  nlohmann::json sorted = nlohmann::json::parse(ValueToJson(v).dump());  // std::map keeps names sorted
  EXPECT_EQ(ValueToJsonText(v, true), sorted.dump());
  ExecutionResult result;
  result.data = v;
  EXPECT_EQ(ResultToJsonText(result, {.sortDataKeys = true}), R"({"data":)" + sorted.dump() + "}");
}

}  // namespace
}  // namespace graphql
