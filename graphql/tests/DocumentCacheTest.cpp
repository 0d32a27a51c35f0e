// The document cache of a schema: a kept document answers as a fresh one, the bounds on entries and
// bytes hold with the least recently used entry dropped first, the limits and the schema are part
// of what a document is kept for, and many threads share one cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "graphql/DocumentCache.h"
#include "graphql/Json.h"

namespace graphql {
namespace {

// A schema whose query type has the fields `names` (each resolving to its own name) and `echo(n:)`.
std::unique_ptr<Schema> MakeSchema(std::initializer_list<const char*> names) {
  auto s = std::make_unique<Schema>();
  auto* query = s->AddObjectType("Query");
  for (const char* name : names)
    query->Field(name, s->String()).Resolve([name](const ResolveParams&) -> ResolveResult {
      return Value(name);
    });
  query->Field("echo", s->Int()).Arg("n", s->Int()).Resolve([](const ResolveParams& p) -> ResolveResult {
    return p.Arg("n") ? *p.Arg("n") : Value();
  });
  // The coerced arguments as the resolver gets them (their order shows).
  query->Field("args", s->String())
      .Arg("x", s->Int())
      .Arg("y", s->String(), {.defaultValue = R"("dflt")"})
      .Arg("z", s->List(s->NonNull(s->Int())))
      .Arg("w", s->NonNull(s->Int()))
      .Resolve([](const ResolveParams& p) -> ResolveResult { return Value(ValueToJsonText(p.args)); });
  query->Field("self", query).Resolve([](const ResolveParams&) -> ResolveResult { return Value::Object(); });
  query->Field("member", s->String());  // the default resolver: the member of the object value
  s->SetQueryType(query);
  EXPECT_TRUE(s->Finalize());
  return s;
}

std::string Answer(const Schema& s, std::string query, DocumentCaching caching = DocumentCaching::Schema,
                   const Limits& limits = {}, Value variables = {}) {
  Request r;
  r.query = std::move(query);
  r.variables = std::move(variables);
  return ResultToJsonText(ExecuteRequest(s, std::move(r), limits, caching));
}

std::string Numbered(int i) { return "query Q" + std::to_string(i) + " { a }"; }

TEST(DocumentCache, KeepsDocumentsAndTheirErrorsAndAnswersAsFresh) {
  auto s = MakeSchema({"a", "b"});
  DocumentCache& cache = s->Documents();
  struct Row {
    const char* query;
    const char* expected;
  };
  const Row rows[] = {
      {"{ a b }", R"({"data":{"a":"a","b":"b"}})"},
      {"{ a",
       R"({"errors":[{"message":"Syntax Error: Expected Name, found <EOF>.","locations":[{"line":1,"column":4}]}]})"},
      {"{ nothing }",
       R"({"errors":[{"message":"Cannot query field \"nothing\" on type \"Query\".","locations":[{"line":1,"column":3}]}]})"},
      {"query ($n: Int) { echo(n: $n) }", R"({"data":{"echo":null}})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Answer(*s, row.query, DocumentCaching::None), row.expected) << row.query;
    EXPECT_EQ(Answer(*s, row.query), row.expected) << row.query;
    EXPECT_EQ(Answer(*s, row.query), row.expected) << row.query;
  }
  const auto st = cache.stats();
  EXPECT_EQ(st.misses, 4u);
  EXPECT_EQ(st.hits, 4u);
  EXPECT_EQ(st.entries, 4u);
  EXPECT_GT(st.bytes, 0u);
  // The text is the key, byte for byte.
  EXPECT_EQ(Answer(*s, "{ a  b }"), R"({"data":{"a":"a","b":"b"}})");
  EXPECT_EQ(cache.stats().misses, 5u);
  // Variables are not part of the document: one kept document serves every value.
  for (int n : {1, 2, 3})
    EXPECT_EQ(Answer(*s, "query ($n: Int) { echo(n: $n) }", DocumentCaching::Schema, {},
                     Value(ObjectMembers{{"n", Value(n)}})),
              R"({"data":{"echo":)" + std::to_string(n) + "}}");
  EXPECT_EQ(cache.stats().misses, 5u);
}

// One kept document runs with other variable values each time: what its plan fixed in advance
// (collected fields, literal arguments) and what it leaves to each request (directives and
// arguments that read variables) answer as a fresh document does.
TEST(DocumentCache, KeptDocumentsAnswerEachRequestsVariables) {
  auto s = MakeSchema({"a", "b"});
  struct Row {
    const char* query;
    std::vector<const char*> variables;  // JSON objects, one request each
  };
  const Row rows[] = {
      {"query ($x: Boolean!) { a @include(if: $x) self { b @skip(if: $x) ...F @include(if: $x) } } "
       "fragment F on Query { echo(n: 1) }",
       {R"({"x": true})", R"({"x": false})", R"({"x": true})"}},
      {"query ($n: Int) { echo(n: $n) self { echo(n: 5) e2: echo(n: $n) } }",
       {R"({"n": 3})", "{}", R"({"n": null})", R"({"n": 4})"}},
      {"query ($n: Int = 8) { self { self { echo(n: $n) a } } }", {"{}", R"({"n": 2})"}},
      {"query ($x: Boolean!) { self { a } self @skip(if: $x) { b } }", {R"({"x": false})", R"({"x": true})"}},
      {"query ($n: Int!) { echo(n: $n) }", {R"({"n": "x"})", R"({"n": 1})", "{}"}},
      {"{ a b: a ...on Query { a self { member } } }", {"{}"}},
      {"query ($n: Int, $w: Int!, $z: [Int!]) { args(z: [1, 2], x: $n, w: $w) "
       "self { args(w: 3, y: null, x: $n) s: args(y: \"lit\", w: $w, z: $z) } }",
       {R"({"n": 1, "w": 2, "z": [4]})", R"({"w": 5})", R"({"n": null, "w": 1, "z": null})", "{}",
        R"({"w": "bad"})", R"({"w": 6, "z": [null]})"}},
  };
  for (const Row& row : rows) {
    for (const char* vars : row.variables) {
      const Value v = ValueFromJsonText(vars).value();
      const std::string fresh = Answer(*s, row.query, DocumentCaching::None, {}, v);
      EXPECT_EQ(Answer(*s, row.query, DocumentCaching::Schema, {}, v), fresh) << row.query << " " << vars;
      EXPECT_EQ(Answer(*s, row.query, DocumentCaching::Schema, {}, v), fresh) << row.query << " " << vars;
    }
  }
  for (const Row& row : rows) {
    auto prepared = s->Documents().Get(row.query);
    EXPECT_TRUE(prepared->valid()) << row.query;
  }
}

// Arguments written as literals are coerced once per kept document: a custom scalar reads the
// literal twice when the document is prepared (validation, plan) however often it runs, and twice
// per request (validation, execution) without the cache; with a variable it reads each request's
// value.
TEST(DocumentCache, LiteralArgumentsAreCoercedOncePerKeptDocument) {
  struct Counting final : CustomScalar {
    mutable std::atomic<int> literals{0};
    mutable std::atomic<int> values{0};
    ScalarResult<Value> ParseValue(const Value& v) const override {
      ++values;
      return v;
    }
    ScalarResult<Value> ParseLiteral(const Literal& l) const override {
      ++literals;
      return l.value;
    }
  };
  auto counting = std::make_shared<Counting>();
  Schema s;
  auto* code = s.AddScalarType("Code", "", counting);
  auto* query = s.AddObjectType("Query");
  query->Field("code", s.String()).Arg("c", code).Resolve([](const ResolveParams& p) -> ResolveResult {
    return Value(ValueToJsonText(*p.Arg("c")));
  });
  query->Field("pair", s.String())
      .Arg("c", code)
      .Arg("d", code)
      .Resolve([](const ResolveParams& p) -> ResolveResult { return Value(ValueToJsonText(p.args)); });
  s.SetQueryType(query);
  ASSERT_TRUE(s.Finalize());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Answer(s, R"({ code(c: "x") })"), R"({"data":{"code":"\"x\""}})");
  EXPECT_EQ(counting->literals.load(), 2);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Answer(s, R"({ code(c: "x") })", DocumentCaching::None), R"({"data":{"code":"\"x\""}})");
  EXPECT_EQ(counting->literals.load(), 8);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Answer(s, "query ($c: Code) { code(c: $c) }", DocumentCaching::Schema, {},
                     Value(ObjectMembers{{"c", Value(i)}})),
              R"({"data":{"code":")" + std::to_string(i) + R"("}})");
  }
  EXPECT_EQ(counting->values.load(), 3);
  // Beside an argument that reads a variable, a literal one is still read once per kept document.
  counting->literals = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Answer(s, R"(query ($c: Code) { pair(c: $c, d: "lit") })", DocumentCaching::Schema, {},
                     Value(ObjectMembers{{"c", Value(i)}})),
              R"({"data":{"pair":"{\"c\":)" + std::to_string(i) + R"(,\"d\":\"lit\"}"}})");
  }
  EXPECT_EQ(counting->literals.load(), 2);
}

TEST(DocumentCache, DropsTheLeastRecentlyUsedBeyondItsEntryBound) {
  auto s = MakeSchema({"a"});
  DocumentCache& cache = s->Documents();
  cache.SetOptions({.maxEntries = 3});
  for (int i = 0; i < 3; ++i) Answer(*s, Numbered(i));
  Answer(*s, Numbered(0));  // now the most recently used
  Answer(*s, Numbered(3));  // drops Q1
  auto st = cache.stats();
  EXPECT_EQ(st.entries, 3u);
  EXPECT_EQ(st.evictions, 1u);
  const auto misses = st.misses;
  for (int i : {0, 2, 3}) EXPECT_EQ(Answer(*s, Numbered(i)), R"({"data":{"a":"a"}})");
  EXPECT_EQ(cache.stats().misses, misses);
  Answer(*s, Numbered(1));
  EXPECT_EQ(cache.stats().misses, misses + 1);
  // Smaller bounds take effect at once; zero entries keeps nothing but still answers.
  cache.SetOptions({.maxEntries = 1});
  EXPECT_EQ(cache.stats().entries, 1u);
  cache.SetOptions({.maxEntries = 0});
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(Answer(*s, Numbered(7)), R"({"data":{"a":"a"}})");
  EXPECT_EQ(cache.stats().entries, 0u);
}

TEST(DocumentCache, StaysWithinItsByteBounds) {
  auto s = MakeSchema({"a"});
  DocumentCache& cache = s->Documents();
  const std::size_t one = PrepareDocument(*s, Numbered(10))->bytes;
  cache.SetOptions({.maxEntries = 100, .maxBytes = one * 5 / 2, .maxEntryBytes = one * 2});
  for (int i = 10; i < 20; ++i) {
    Answer(*s, Numbered(i));
    EXPECT_LE(cache.stats().bytes, one * 5 / 2);
  }
  EXPECT_EQ(cache.stats().entries, 2u);
  // A document beyond the bound of one entry is answered but not kept.
  std::string big = "{ a";
  for (int i = 0; i < 200; ++i) big += " x" + std::to_string(i) + ": a";
  big += " }";
  EXPECT_GT(PrepareDocument(*s, big)->bytes, one * 2);
  const std::string answer = Answer(*s, big);
  EXPECT_EQ(answer, Answer(*s, big, DocumentCaching::None));
  EXPECT_NE(answer.find(R"("x199":"a")"), std::string::npos);
  EXPECT_EQ(cache.stats().entries, 2u);
}

TEST(DocumentCache, KeepsDocumentsPerLimitsAndPerSchema) {
  auto s = MakeSchema({"a"});
  const std::string q = "{ a a a }";
  Limits tight;
  tight.parse.maxTokens = 3;
  const std::string refused =
      R"({"errors":[{"message":"Syntax Error: Document contains more than 3 tokens. Parsing aborted.","locations":[{"line":1,"column":7}]}]})";
  EXPECT_EQ(Answer(*s, q), R"({"data":{"a":"a"}})");
  EXPECT_EQ(Answer(*s, q, DocumentCaching::Schema, tight), refused);
  EXPECT_EQ(Answer(*s, q), R"({"data":{"a":"a"}})");
  EXPECT_EQ(Answer(*s, q, DocumentCaching::Schema, tight), refused);
  // Another schema (a reload) has its own cache: the same text is checked against it.
  auto other = MakeSchema({"b"});
  const std::string answer = Answer(*other, q);
  EXPECT_EQ(answer.rfind(R"({"errors":[{"message":"Cannot query field \"a\" on type \"Query\".)", 0), 0u)
      << answer;
  EXPECT_EQ(answer, Answer(*other, q, DocumentCaching::None));
}

TEST(DocumentCache, ManyThreadsShareOneCacheWhileItEvicts) {
  auto s = MakeSchema({"a", "b"});
  s->Documents().SetOptions({.maxEntries = 8});
  // More distinct texts than entries, valid and invalid, so that threads evict what others use.
  std::vector<std::pair<std::string, std::string>> work;
  for (int i = 0; i < 24; ++i) {
    const std::string q =
        i % 3 == 2 ? "query Q" + std::to_string(i) + " { a c }" : "query Q" + std::to_string(i) + " { b a }";
    work.emplace_back(q, Answer(*s, q, DocumentCaching::None));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 300; ++n) {
        const auto& [q, expected] = work[static_cast<std::size_t>((n * 7 + t * 5) % 24)];
        if (Answer(*s, q) != expected) ++wrong;
        if (n % 100 == 99 && t == 0) s->Documents().Clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto st = s->Documents().stats();
  EXPECT_LE(st.entries, 8u);
  EXPECT_EQ(st.hits + st.misses, 8u * 300u);
  EXPECT_GT(st.evictions, 0u);
}

}  // namespace
}  // namespace graphql
