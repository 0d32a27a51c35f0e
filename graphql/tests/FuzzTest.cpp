// Malformed input never crashes the engine: random, mutated and truncated documents (fixed seed,
// bounded count) each give a response that is valid JSON with either data or errors.
#include <gtest/gtest.h>

#include <random>

#include "graphql/Graphql.h"
#include "graphql/Json.h"

namespace graphql {
namespace {

// Valid documents that exercise variables with defaults, fragments, directives, block strings,
// Unicode escapes, two operations in one document and a comment; SeedsAreValid expects each to run
// without errors, and the other tests cut or edit them.
const char* const kSeeds[] = {
    "query Q($id: Int!, $f: [String!] = [\"a\"], $in: Filter) { item(id: $id) { id name ...F tags sub { id } "
    "} "
    "list(filter: $in, names: $f) @include(if: true) { ... on Item { name } } }\n"
    "fragment F on Item { a: name b: id @skip(if: false) }",
    "mutation M { set(value: 1.5e3, text: \"\"\"\n  block \\\"\"\" text\n\"\"\", flag: true) { id } }",
    "{ item(id: 1) { sub { sub { sub { name } } } } list(filter: {name: \"x\\u00e9\\u{1F600}\", ids: [1, 2, "
    "null]}) "
    "{ id } }",
    "query A { item(id: 2) { id } } query B($x: Filter = {name: \"n\", ids: []}) { list(filter: $x) { id } }",
    "{ __typename item(id: -0) { __typename ...on Item { id } } # comment\n}",
};

class FuzzTest : public ::testing::Test {
 protected:
  // Builds the schema once per test; Filter refers to itself through next, and Item refers to
  // itself through sub, so both inputs and selections can nest to any depth.
  FuzzTest() {
    auto* filter = schema_.AddInputObjectType("Filter");
    filter->AddField("name", schema_.String())
        .AddField("ids", schema_.List(schema_.Int()))
        .AddField("next", filter);
    auto* item = schema_.AddObjectType("Item");
    item->AddField("id", schema_.NonNull(schema_.Int()))
        .AddField("name", schema_.String())
        .AddField("tags", schema_.List(schema_.String()));
    // Returning its own source makes sub { sub { ... } } resolve the same object at every level.
    item->AddField("sub", item, "", {}, [](const ResolveParams& p) -> ResolveResult { return p.source; });
    // Ignores the arguments and returns the same item every time, so valid documents never fail in
    // a resolver.
    auto make = [](const ResolveParams&) -> ResolveResult {
      return Value(
          ObjectMembers{{"id", Value(1)}, {"name", Value("n")}, {"tags", Value(ListItems{Value("t")})}});
    };
    auto* query = schema_.AddObjectType("Query");
    query->AddField("item", item, "", {InputValue{"id", schema_.Int(), "", {}}}, make);
    query->AddField("list", schema_.List(item), "",
                    {InputValue{"filter", filter, "", {}},
                     InputValue{"names", schema_.List(schema_.NonNull(schema_.String())), "", {}}},
                    [make](const ResolveParams& p) -> ResolveResult {
                      auto one = make(p);
                      // A null between two items puts a null element inside a list of nullable
                      // Items.
                      return Value(ListItems{*one, Value(), *one});
                    });
    auto* mutation = schema_.AddObjectType("Mutation");
    mutation->AddField(
        "set", item, "",
        {InputValue{"value", schema_.Float(), "", {}}, InputValue{"text", schema_.String(), "", {}},
         InputValue{"flag", schema_.Boolean(), "", {}}},
        make);
    schema_.SetQueryType(query);
    schema_.SetMutationType(mutation);
    // Every test relies on the finished schema, so Finalize is expected to return a value.
    EXPECT_TRUE(schema_.Finalize().has_value());
  }

  // Runs one document and asserts that each error has a message and 1-based locations, that the
  // response text parses as JSON, and that running it again under each caching mode gives the same
  // text.
  void Check(const std::string& doc) {
    Request r;
    r.query = doc;
    // The name member is an integer where Filter declares a String, so documents that use $in
    // receive a mismatched variable.
    const Value vars(ObjectMembers{{"id", Value(3)}, {"in", Value(ObjectMembers{{"name", Value(1)}})}});
    r.variables = vars;
    const ExecutionResult result = ExecuteRequest(schema_, std::move(r));
    // TruncatedDocuments and DeepAndWideDocuments check these counters.
    ++runs_;
    if (!result.errors.empty()) ++withErrors_;
    for (const auto& e : result.errors) {
      ASSERT_FALSE(e.message.empty()) << doc;
      for (const auto& l : e.locations) {
        ASSERT_GE(l.line, 1) << doc;
        ASSERT_GE(l.column, 1) << doc;
      }
    }
    const std::string text = ResultToJsonText(result);
    ASSERT_NO_THROW({
      auto parsed = nlohmann::json::parse(text);
      (void)parsed;
    }) << doc
       << "\n"
       << text;
    // The document kept by the first run (with its plan) and a fresh one answer the same.
    for (const DocumentCaching caching : {DocumentCaching::Schema, DocumentCaching::None}) {
      Request again;
      again.query = doc;
      again.variables = vars;
      ASSERT_EQ(ResultToJsonText(ExecuteRequest(schema_, std::move(again), {}, caching)), text) << doc;
    }
  }

  Schema schema_;
  int runs_ = 0;
  int withErrors_ = 0;
};

// Only $id is supplied, and seed B's $x has a default.
TEST_F(FuzzTest, SeedsAreValid) {
  for (const char* seed : kSeeds) {
    Request r;
    r.query = seed;
    r.variables = Value(ObjectMembers{{"id", Value(3)}});
    // The document with two operations needs operationName to pick one; B is chosen.
    if (std::string_view(seed).starts_with("query A")) r.operationName = "B";
    const auto result = ExecuteRequest(schema_, std::move(r));
    EXPECT_TRUE(result.errors.empty()) << seed << "\n" << ResultToJsonText(result);
  }
}

// Checks every prefix from the empty one up to one byte short of the whole seed; a seed of 80
// bytes gives 80 runs, of lengths 0 to 79.
TEST_F(FuzzTest, TruncatedDocuments) {
  for (const std::string seed : kSeeds) {
    for (std::size_t n = 0; n < seed.size(); ++n) Check(seed.substr(0, n));
  }
  // More than half of all prefixes must be answered with errors.
  EXPECT_GT(withErrors_, runs_ / 2);
}

// The fixed seed makes the 2500 mutated documents the same on every run.
TEST_F(FuzzTest, MutatedDocuments) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "{}()[]:!$@.=|&\"\\#,\n\t _aZ09-+eE\xC3\xA9\xF0\x9F\x98\x80\xFF";
  for (int i = 0; i < 2500; ++i) {
    std::string doc = kSeeds[rng() % std::size(kSeeds)];
    // rng() % 4 is 0 to 3, so each document gets 1 to 4 edits.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The empty check keeps rng() % doc.size() from dividing by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0:
          doc[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          // Erases 1 to 5 bytes; erase stops at the end of the string.
          doc.erase(at, 1 + rng() % 5);
          break;
        case 3:
          // Copies 0 to 19 bytes from a random place in the document into another place; substr
          // stops at the end.
          doc.insert(at, doc.substr(rng() % doc.size(), rng() % 20));
          break;
      }
    }
    Check(doc);
    // A failed ASSERT returns only from Check, so the loop stops here instead of reporting up to
    // 2500 failures.
    if (HasFatalFailure()) return;
  }
}

TEST_F(FuzzTest, RandomTokenSoup) {
  std::mt19937 rng(7);
  const char* tokens[] = {"{",
                          "}",
                          "(",
                          ")",
                          "[",
                          "]",
                          ":",
                          "!",
                          "$",
                          "@",
                          "...",
                          "=",
                          "query",
                          "mutation",
                          "subscription",
                          "fragment",
                          "on",
                          "item",
                          "list",
                          "id",
                          "name",
                          "sub",
                          "F",
                          "Item",
                          "Filter",
                          "Int",
                          "true",
                          "null",
                          "1",
                          "-2.5e3",
                          "\"s\"",
                          "\"\"\"b\"\"\"",
                          "$id",
                          "filter",
                          "skip",
                          "include",
                          "if",
                          "__typename",
                          "#c\n",
                          ","};
  for (int i = 0; i < 2500; ++i) {
    std::string doc;
    // 1 to 40 tokens, each followed by a space.
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      doc += tokens[rng() % std::size(tokens)];
      doc += ' ';
    }
    Check(doc);
    if (HasFatalFailure()) return;
  }
}

// The two deep documents are never closed, so they must end in errors.
TEST_F(FuzzTest, DeepAndWideDocuments) {
  std::string deepLists = "{ list(filter: {ids: ";
  for (int i = 0; i < 100000; ++i) deepLists += '[';
  Check(deepLists);
  std::string deepObjects = "{ list(filter: ";
  for (int i = 0; i < 100000; ++i) deepObjects += "{next: ";
  Check(deepObjects);
  std::string wide = "{ ";
  for (int i = 0; i < 1500; ++i) wide += "item(id: 1) { id } ";
  wide += "}";
  Check(wide);  // many identical fields within the token bound: valid, merged into one
  std::string aliases = "{ ";
  // 1200 fields share the alias a, with id alternating between 0 and 1, so their arguments
  // conflict.
  for (int i = 0; i < 1200; ++i) aliases += "a: item(id: " + std::to_string(i % 2) + ") { id } ";
  aliases += "}";
  Request r;
  r.query = aliases;
  const auto result = ExecuteRequest(schema_, std::move(r));
  // Conflicting arguments: the errors stop at the validation bound.
  ASSERT_EQ(result.errors.size(), 101u);
  EXPECT_EQ(result.errors.back().message,
            "Too many validation errors, error limit reached. Validation aborted.");
  // The aliases run does not go through Check, so only the two deep documents count here; the wide
  // one counts no error.
  EXPECT_EQ(withErrors_, 2);
}

}  // namespace
}  // namespace graphql
