// The compact JSON text of values and results: every byte as clients have always received it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "graphql/Json.h"
#include "graphql/Value.h"

namespace graphql {
namespace {

Value Object(std::vector<std::pair<std::string, Value>> members) {
  ObjectMembers m;
  for (auto& [k, v] : members) m.emplace_back(std::move(k), std::move(v));
  return Value(std::move(m));
}

Value List(std::vector<Value> items) { return Value(ListItems(items.begin(), items.end())); }

// The same value with lists and objects of its own at every level (a copy of a value shares them).
Value Fresh(const Value& v) {
  if (v.IsList()) {
    ListItems items;
    for (const Value& e : v.AsList()) items.push_back(Fresh(e));
    return Value(std::move(items));
  }
  if (v.IsObject()) {
    ObjectMembers members;
    for (const auto& [k, m] : v.AsObject()) members.emplace_back(k, Fresh(m));
    return Value(std::move(members));
  }
  return v;
}

// An object of `n` members named so that none is in order: "m<n-1>", ..., "m0".
Value Reversed(int n) {
  std::vector<std::pair<std::string, Value>> members;
  for (int i = n - 1; i >= 0; --i) members.emplace_back("m" + std::to_string(i), Value(i));
  return Object(std::move(members));
}

struct OtherHost final : HostObject {};

struct Case {
  const char* what;
  Value value;
  std::string plain;   // in the members' own order
  std::string sorted;  // members in ascending byte order of their names ("" when the same as plain)
};

TEST(Json, ValuesAreWrittenByteForByte) {
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"null", Value(), "null", ""},
      {"booleans", List({Value(true), Value(false)}), "[true,false]", ""},
      {"control characters", Value(std::string("\x01\x1f\b\f\n\r\t\"\\\x7f/", 11)),
       "\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\\x7f/\"", ""},
      {"a NUL inside a text", Value(std::string("a\0b", 3)), "\"a\\u0000b\"", ""},
      {"escape first and last", Value("\"mid\n"), "\"\\\"mid\\n\"", ""},
      {"escapes after more than eight plain bytes, in a name and a text",
       Object({{"description of\n", Value("sixteen plain by\"tes then \xC3\xA9\x01\xFF")}}),
       "{\"description of\\n\":\"sixteen plain by\\\"tes then \xC3\xA9\\u0001\xEF\xBF\xBD\"}", ""},
      {"non-ASCII", Value("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", ""},
      {"invalid UTF-8", Value(std::string("\xFF|\xC3|\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82")),
       "\"\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\"",
       ""},
      {"integers", List({Value(0), Value(-1), Value(INT64_MAX), Value(INT64_MIN)}),
       "[0,-1,9223372036854775807,-9223372036854775808]", ""},
      {"floats",
       List({Value(1.5), Value(-0.0), Value(-2.25), Value(1e21), Value(1e20), Value(1e-7), Value(0.000001),
             Value(5e-324), Value(1.7976931348623157e308), Value(0.1), Value(99.99), Value(-42.0)}),
       "[1.5,0,-2.25,1e+21,100000000000000000000,1e-7,0.000001,5e-324,1.7976931348623157e+308,0.1,99.99,-42]",
       ""},
      {"not finite", List({Value(NAN), Value(inf), Value(-inf)}), "[null,null,null]", ""},
      {"numbers beyond Int and Float keep their text",
       List({NumberValue("123456789012345678901234567890"), NumberValue("1e400")}),
       "[123456789012345678901234567890,1e400]", ""},
      {"other host objects", Value(std::shared_ptr<const HostObject>(std::make_shared<OtherHost>())), "null",
       ""},
      {"empty containers", List({Value::List(), Value::Object(), List({Value::Object()})}), "[[],{},[{}]]",
       ""},
      {"empty object in an object", Object({{"b", Value::Object()}, {"a", Value::List()}}),
       R"({"b":{},"a":[]})", R"({"a":[],"b":{}})"},
      {"names that share prefixes",
       Object({{"abc", Value(1)}, {"ab", Value(2)}, {"", Value(3)}, {"a", Value(4)}, {"abd", Value(5)}}),
       R"({"abc":1,"ab":2,"":3,"a":4,"abd":5})", R"({"":3,"a":4,"ab":2,"abc":1,"abd":5})"},
      {"names in byte order: capitals, DEL, non-ASCII",
       Object(
           {{"a\xC3\xA9", Value(1)}, {"a\x7f", Value(2)}, {"b", Value(3)}, {"B", Value(4)}, {"a", Value(5)}}),
       "{\"a\xC3\xA9\":1,\"a\x7f\":2,\"b\":3,\"B\":4,\"a\":5}",
       "{\"B\":4,\"a\":5,\"a\x7f\":2,\"a\xC3\xA9\":1,\"b\":3}"},
      {"names of more than eight bytes with a common start",
       Object({{"departments", Value(1)}, {"department", Value(2)}, {"departmentId", Value(3)}}),
       R"({"departments":1,"department":2,"departmentId":3})",
       R"({"department":2,"departmentId":3,"departments":1})"},
      {"equal names keep their order", Object({{"x", Value(1)}, {"a", Value(2)}, {"x", Value(3)}}),
       R"({"x":1,"a":2,"x":3})", R"({"a":2,"x":1,"x":3})"},
      {"names that need escapes", Object({{"q\"", Value(1)}, {"\x01", Value(2)}, {"\xFF", Value(3)}}),
       "{\"q\\\"\":1,\"\\u0001\":2,\"\xEF\xBF\xBD\":3}", "{\"\\u0001\":2,\"q\\\"\":1,\"\xEF\xBF\xBD\":3}"},
      {"sorted inside lists and nested objects",
       List({Object({{"z", Object({{"b", Value(1)}, {"a", Value(2)}})},
                     {"y", List({Object({{"d", Value()}, {"c", Value("t")}})})}})}),
       R"([{"z":{"b":1,"a":2},"y":[{"d":null,"c":"t"}]}])",
       R"([{"y":[{"c":"t","d":null}],"z":{"a":2,"b":1}}])"},
      {"many members", Reversed(20),
       R"({"m19":19,"m18":18,"m17":17,"m16":16,"m15":15,"m14":14,"m13":13,"m12":12,"m11":11,"m10":10,)"
       R"("m9":9,"m8":8,"m7":7,"m6":6,"m5":5,"m4":4,"m3":3,"m2":2,"m1":1,"m0":0})",
       R"({"m0":0,"m1":1,"m10":10,"m11":11,"m12":12,"m13":13,"m14":14,"m15":15,"m16":16,"m17":17,)"
       R"("m18":18,"m19":19,"m2":2,"m3":3,"m4":4,"m5":5,"m6":6,"m7":7,"m8":8,"m9":9})"},
      {"a long text", Value(std::string(70000, 'x') + "\n"), "\"" + std::string(70000, 'x') + "\\n\"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueToJsonText(c.value), c.plain) << c.what;
    EXPECT_EQ(ValueToJsonText(c.value, true), c.sorted.empty() ? c.plain : c.sorted) << c.what;
    // The response writer: the same bytes inside "data", sorted only when asked.
    ExecutionResult r;
    r.data = c.value;
    EXPECT_EQ(ResultToJsonText(r), "{\"data\":" + c.plain + "}") << c.what;
    EXPECT_EQ(ResultToJsonText(r, {.sortDataKeys = true}),
              "{\"data\":" + (c.sorted.empty() ? c.plain : c.sorted) + "}")
        << c.what;
    // A result given up to the writer, which frees what it alone holds as it writes: the same
    // bytes whether its data is its own or shared, and what it shared is left whole.
    for (const bool sort : {false, true}) {
      const std::string want = "{\"data\":" + (sort && !c.sorted.empty() ? c.sorted : c.plain) + "}";
      ExecutionResult own;
      own.data = Fresh(c.value);
      EXPECT_EQ(ResultToJsonText(std::move(own), {.sortDataKeys = sort}), want) << c.what;
      ExecutionResult shared;
      shared.data = c.value;
      EXPECT_EQ(ResultToJsonText(std::move(shared), {.sortDataKeys = sort}), want) << c.what;
      EXPECT_EQ(ValueToJsonText(c.value, sort), sort && !c.sorted.empty() ? c.sorted : c.plain) << c.what;
    }
  }
}

TEST(Json, AResultGivenUpLeavesWhatItSharesWhole) {
  // A response of its own holding parts other values hold too (as a resolver's cached list or an
  // object copied into two places): those parts are written and kept, the rest is freed.
  const Value cachedRow = Object({{"name", Value("row")}, {"id", Value(7)}});
  const Value cachedList = List({cachedRow, Value("x")});
  ExecutionResult r;
  ListItems rows;
  for (int i = 0; i < 3; ++i) rows.push_back(Object({{"b", cachedList}, {"a", cachedRow}, {"i", Value(i)}}));
  r.data = Object({{"rows", Value(std::move(rows))}, {"again", cachedRow}});
  const std::string row = R"({"id":7,"name":"row"})";
  std::string want = R"({"data":{"again":)" + row + R"(,"rows":[)";
  for (int i = 0; i < 3; ++i) {
    if (i) want += ",";
    want += R"({"a":)" + row + R"(,"b":[)" + row + R"(,"x"],"i":)" + std::to_string(i) + "}";
  }
  want += "]}}";
  const ExecutionResult copy = r;  // shares the whole tree: nothing may be freed under it
  EXPECT_EQ(ResultToJsonText(std::move(r), {.sortDataKeys = true}), want);
  EXPECT_EQ(ResultToJsonText(copy, {.sortDataKeys = true}), want);
  EXPECT_EQ(ValueToJsonText(cachedList), R"([{"name":"row","id":7},"x"])");
  ASSERT_TRUE(r.data.has_value());
  EXPECT_TRUE(r.data->IsNull());
  // Errors and extensions of a result given up are written as of one kept.
  ExecutionResult failed;
  failed.data = Object({{"b", Value(1)}, {"a", Value()}});
  failed.errors.push_back(GraphQLError{"bad", {{1, 2}}, std::vector<PathKey>{"a"}, {}});
  failed.extensions = Object({{"y", Value(1)}, {"x", Value(2)}});
  const std::string kept = ResultToJsonText(failed, {.sortDataKeys = true});
  EXPECT_EQ(ResultToJsonText(std::move(failed), {.sortDataKeys = true}), kept);
  EXPECT_EQ(kept,
            R"({"data":{"a":null,"b":1},"errors":[{"message":"bad","locations":[{"line":1,"column":2}],)"
            R"("path":["a"]}],"extensions":{"y":1,"x":2}})");
}

TEST(Json, EveryByteThatNeedsCareIsFoundAtEveryPlace) {
  // Texts and names of 0 to 20 bytes with one byte that needs an escape or a check at each place
  // (texts are scanned several bytes at a time): written as a general JSON library writes them.
  const std::string specials[] = {"\x01", "\x1f", "\"", "\\", "\x7f", " ", "\xC3\xA9", "\xFF", "\x80", "~"};
  for (std::size_t n = 0; n <= 20; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const std::string& special : specials) {
        std::string text(n, 'a');
        text.replace(at, 1, special);
        nlohmann::ordered_json expected;
        expected[text] = text;
        const std::string want = expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ASSERT_EQ(ValueToJsonText(Object({{text, Value(text)}})), want) << n << " " << at << " " << special;
      }
    }
  }
}

TEST(Json, ResultsKeepErrorsAndExtensionsInTheirOwnOrder) {
  ExecutionResult r;
  r.data = Object({{"b", Value(1)}, {"a", Value()}});
  r.errors.push_back(GraphQLError{"bad \"a\"",
                                  {{2, 3}},
                                  std::vector<PathKey>{"a", std::int64_t{0}},
                                  Object({{"z", Value(1)}, {"code", Value("E")}})});
  r.errors.push_back(GraphQLError{"second", {}, {}, {}});
  r.errors.push_back(GraphQLError{"made outside", {}, {}, {}, /*listLocations=*/true});
  r.extensions = Object({{"y", Value(1)}, {"x", Value(2)}});
  const std::string errors =
      R"("errors":[{"message":"bad \"a\"","locations":[{"line":2,"column":3}],"path":["a",0],)"
      R"("extensions":{"z":1,"code":"E"}},{"message":"second"},{"message":"made outside","locations":[]}],)"
      R"("extensions":{"y":1,"x":2}})";
  EXPECT_EQ(ResultToJsonText(r), R"({"data":{"b":1,"a":null},)" + errors);
  EXPECT_EQ(ResultToJsonText(r, {.sortDataKeys = true}), R"({"data":{"a":null,"b":1},)" + errors);
  r.data.reset();
  EXPECT_EQ(ResultToJsonText(r), "{" + errors);
  EXPECT_EQ(ResultToJsonText(ExecutionResult{}), "{}");
}

TEST(Json, RepliesOfVeryDifferentSizesOneAfterAnother) {
  // The writer starts from the size of the reply before: a large reply, then small ones, then a
  // large one again, each whole and without a large reserve kept in the small ones.
  for (int round = 0; round < 2; ++round) {
    ExecutionResult big;
    big.data = List(std::vector<Value>(50000, Value("0123456789")));
    const std::string bigText = ResultToJsonText(big);
    ASSERT_EQ(bigText.size(), 10 + 50000 * 13);
    EXPECT_EQ(bigText.substr(0, 23), R"({"data":["0123456789",")");
    EXPECT_EQ(bigText.substr(bigText.size() - 14), R"("0123456789"]})");
    for (int i = 0; i < 3; ++i) {
      ExecutionResult small;
      small.data = Object({{"n", Value(i)}});
      const std::string text = ResultToJsonText(small, {.sortDataKeys = true});
      EXPECT_EQ(text, R"({"data":{"n":)" + std::to_string(i) + "}}");
      EXPECT_LT(text.capacity(), 64 * 1024u);
    }
  }
}

TEST(Json, LargeRepliesAreWholeAcrossTheirRoomsSteps) {
  // Texts of every length from 0 to 40 one after another, so that writes end and start at every
  // offset of the room's steps, and now and then one longer than a step; replies of a similar
  // size to the one before (written into the room reserved for it), a larger one (past that room)
  // and a smaller one: each byte for byte.
  for (const int count : {20000, 20000, 45000, 3000, 20000}) {
    std::vector<Value> items;
    std::string expected = R"({"data":[)";
    for (int i = 0; i < count; ++i) {
      const std::size_t length = static_cast<std::size_t>(i % 997 == 0 ? 20000 + i % 41 : i % 41);
      const std::string text(length, static_cast<char>('a' + i % 26));
      items.emplace_back(text);
      expected += (i ? ",\"" : "\"") + text + "\"";
    }
    expected += "]}";
    ExecutionResult result;
    result.data = List(std::move(items));
    ASSERT_EQ(ResultToJsonText(std::move(result)), expected) << count;
  }
}

}  // namespace
}  // namespace graphql
