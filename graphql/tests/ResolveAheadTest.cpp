// Fields resolved ahead (FieldDefinition::resolveAhead): in a list of objects their resolvers run
// for a run of items before the items are completed; the response, its errors (paths, locations,
// order) and its null propagation stay those of resolving item by item.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphql/Graphql.h"
#include "graphql/Json.h"

namespace graphql {
namespace {

// An absent argument, or one that is not an int (null included), falls back to `otherwise`.
std::int64_t IntArg(const ResolveParams& p, std::string_view name, std::int64_t otherwise) {
  const Value* v = p.Arg(name);
  return v && v->IsInt() ? v->AsInt() : otherwise;
}

// The items under a parent of id `base` / 10: ids base+1 .. base+n, a null at nullAt, the one at
// failAt "bad" (its `fail`, `mustFail` and `throws` fail).
Value Items(const ResolveParams& p, std::int64_t base) {
  // For a parent of id 2, base is 20 and n: 2 gives ids 21 and 22; the item at nullAt becomes a
  // null Value and takes no id.
  ListItems out;
  const std::int64_t n = IntArg(p, "n", 2), failAt = IntArg(p, "failAt", -1),
                     nullAt = IntArg(p, "nullAt", -1);
  for (std::int64_t i = 1; i <= n; ++i) {
    if (i == nullAt) {
      // A default-constructed Value is null, so this position stays in the list as a null item.
      out.emplace_back();
      continue;
    }
    ObjectMembers m;
    m.emplace_back("id", Value(base + i));
    // The "bad" member is what makes the failing resolvers of this item fail.
    if (i == failAt) m.emplace_back("bad", Value(true));
    out.emplace_back(std::move(m));
  }
  return Value(std::move(out));
}

// A schema of items whose resolvers write each call into `calls` as "<response name>:<parent id>";
// with `ahead` the item fields `children`, `fail`, `mustFail` and `throws` are resolved ahead
// (`kids` never is).
std::shared_ptr<Schema> ItemSchema(bool ahead, std::vector<std::string>& calls) {
  // The resolvers write through a pointer to `calls`, so the vector must outlive the schema.
  auto schema = std::make_shared<Schema>();
  Schema& s = *schema;
  auto* item = s.AddObjectType("Item");
  auto* query = s.AddObjectType("Query");
  auto* log = &calls;
  const auto noted = [log](const ResolveParams& p) {
    const Value* id = p.source.Find("id");
    // The path key is the response name, which is why aliased calls are logged as "a:1" and "b:1";
    // root-level parents have no id and are logged as "root".
    log->push_back(std::string(p.info.path->key) + ":" + (id ? std::to_string(id->AsInt()) : "root"));
    // Each resolver decides whether to fail from this flag, after the call has already been
    // logged.
    return p.source.Find("bad") != nullptr;
  };
  const auto children = [noted](const ResolveParams& p) -> ResolveResult {
    noted(p);
    // Item 3 gives base 30, so its children have ids 31 and up; Calls ranges such as
    // "children:31..32" rely on this.
    return Items(p, p.source.Find("id")->AsInt() * 10);
  };
  const auto failing = [noted](const ResolveParams& p) -> ResolveResult {
    if (noted(p)) return tl::unexpected(FieldError("bad item"));
    return Value("fine");
  };
  item->Field("id", s.NonNull(s.Int()))
      .Field("fail", s.String())
      .Resolve(failing)
      .ResolveAhead(ahead)
      .Field("mustFail", s.NonNull(s.String()))
      .Resolve(failing)
      .ResolveAhead(ahead)
      .Field("throws", s.String())
      .Resolve([noted](const ResolveParams& p) -> ResolveResult {
        // As the expected answers show, the thrown message reaches the response as that field's
        // error, and the field becomes null.
        if (noted(p)) throw std::runtime_error("thrown for a bad item");
        return Value("fine");
      })
      .ResolveAhead(ahead)
      .Field("children", s.List(item))
      .Arg("n", s.Int())
      .Arg("failAt", s.Int())
      .Arg("nullAt", s.Int())
      .Resolve(children)
      .ResolveAhead(ahead)
      .Field("kids", s.List(item))
      .Arg("n", s.Int())
      .Resolve(children);
  // The query fields take items from the root, so their ids start at base 0.
  const auto top = [noted](const ResolveParams& p) -> ResolveResult {
    noted(p);
    return Items(p, 0);
  };
  query->Field("items", s.List(item))
      .Arg("n", s.Int())
      .Arg("failAt", s.Int())
      .Arg("nullAt", s.Int())
      .Resolve(top)
      .Field("strict", s.NonNull(s.List(s.NonNull(item))))
      .Arg("n", s.Int())
      .Arg("failAt", s.Int())
      .Resolve(top);
  s.SetQueryType(query);
  // This throws instead of asserting because it runs from the fixture's member initializers, where
  // gtest's ASSERT macros cannot be used.
  if (!s.Finalize()) throw std::runtime_error("schema");
  return schema;
}

class ResolveAheadTest : public ::testing::Test {
 protected:
  // The response (errors included) and the resolver calls of a query on the schema with or
  // without fields resolved ahead.
  std::pair<std::string, std::vector<std::string>> Run(bool ahead, const std::string& query,
                                                       ListOutput output = ListOutput::Values) {
    // Each schema logs into its own vector; clearing it here makes each Run return only its own
    // query's calls.
    std::vector<std::string>& calls = ahead ? aheadCalls_ : inOrderCalls_;
    calls.clear();
    Request r;
    r.query = query;
    // The variable `yes` serves the case whose directive reads a variable; queries that do not
    // declare it ignore it.
    r.variables = Value(ObjectMembers{{"yes", Value(true)}});
    r.listOutput = output;
    const ExecutionResult result = ExecuteRequest(ahead ? *aheadSchema_ : *inOrderSchema_, std::move(r));
    // Sorted member names make the JSON text of every list output comparable as a plain string,
    // and the calls are copied before the next Run clears them.
    return {ResultToJson(result, {.sortDataKeys = true}).dump(), calls};
  }

  // The call logs are declared before the schemas, so they are constructed first and the schemas'
  // lambdas never point at an unbuilt vector.
  std::vector<std::string> aheadCalls_, inOrderCalls_;
  std::shared_ptr<Schema> aheadSchema_ = ItemSchema(true, aheadCalls_);
  std::shared_ptr<Schema> inOrderSchema_ = ItemSchema(false, inOrderCalls_);
};

// "name:first..last": the calls of that field for the parents of ids first..last, in that order.
std::vector<std::string> Calls(std::initializer_list<std::string> runs) {
  // "children:11..12" gives a colon at 8 and dots at 11, so first is 11 and last is 12, expanding
  // to children:11 and children:12; a string without ".." is kept as it is.
  std::vector<std::string> out;
  for (const std::string& r : runs) {
    const auto colon = r.find(':'), dots = r.find("..");
    if (dots == std::string::npos) {
      out.push_back(r);
      continue;
    }
    const int first = std::stoi(r.substr(colon + 1, dots - colon - 1)), last = std::stoi(r.substr(dots + 2));
    for (int i = first; i <= last; ++i) out.push_back(r.substr(0, colon + 1) + std::to_string(i));
  }
  return out;
}

// The calls of `items(n) { kids children }` item by item.
std::vector<std::string> KidsThenChildren(int n) {
  // When nothing is resolved ahead, each item's calls follow its selection order, kids then
  // children.
  std::vector<std::string> out{"items:root"};
  for (int i = 1; i <= n; ++i) {
    out.push_back("kids:" + std::to_string(i));
    out.push_back("children:" + std::to_string(i));
  }
  return out;
}

struct OrderCase {
  const char* what;
  const char* query;
  std::vector<std::string> ahead;    // the resolver calls with the fields resolved ahead
  std::vector<std::string> inOrder;  // and without
};

TEST_F(ResolveAheadTest, ResolversOfAListsItemsRunBeforeTheItemsAreCompleted) {
  // In the ahead sequences the flagged field's resolver runs for a run of items before the
  // unflagged kids are resolved. Seventy items give runs 1..64 and 65..70, and one item keeps the
  // in-order sequence. In the strict case, item 3 was already resolved ahead even though the
  // failure at item 2 nulls the whole list.
  const OrderCase cases[] = {
      {"nested lists: each list's items resolved before they are completed",
       "{ items(n: 3) { id children(n: 2) { id children(n: 1) { id } } } }",
       Calls({"items:root", "children:1..3", "children:11..12", "children:21..22", "children:31..32"}),
       Calls({"items:root", "children:1", "children:11..12", "children:2", "children:21..22", "children:3",
              "children:31..32"})},
      {"several fields of an item, aliases and a field selected twice, in the item's order",
       "{ items(n: 2) { a: children(n: 1) { id } fail b: children(n: 0) { id } fail } }",
       Calls({"items:root", "a:1", "fail:1", "b:1", "a:2", "fail:2", "b:2"}),
       Calls({"items:root", "a:1", "fail:1", "b:1", "a:2", "fail:2", "b:2"})},
      {"a field without the flag stays where its item is completed",
       "{ items(n: 2) { kids(n: 0) { id } children(n: 0) { id } } }",
       Calls({"items:root", "children:1..2", "kids:1..2"}),
       KidsThenChildren(2)},
      {"a long list resolved ahead 64 items at a time",
       "{ items(n: 70) { kids(n: 0) { id } children(n: 0) { id } } }",
       Calls({"items:root", "children:1..64", "kids:1..64", "children:65..70", "kids:65..70"}),
       KidsThenChildren(70)},
      {"null items are not resolved", "{ items(n: 3, nullAt: 2) { kids(n: 0) { id } children(n: 0) { id } } }",
       Calls({"items:root", "children:1", "children:3", "kids:1", "kids:3"}),
       Calls({"items:root", "kids:1", "children:1", "kids:3", "children:3"})},
      {"a one-item list as before", "{ items(n: 1) { kids(n: 0) { id } children(n: 0) { id } } }",
       Calls({"items:root", "kids:1", "children:1"}), Calls({"items:root", "kids:1", "children:1"})},
      {"a non-null error failing the whole list: the items after it were resolved",
       "{ strict(n: 3, failAt: 2) { mustFail } }", Calls({"strict:root", "mustFail:1..3"}),
       Calls({"strict:root", "mustFail:1..2"})},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the order of resolver calls may differ; the answer must match across both schemas in
    // each output mode.
    for (ListOutput output : {ListOutput::Values, ListOutput::SortedJsonText}) {
      const auto [aheadAnswer, aheadCalls] = Run(true, c.query, output);
      const auto [inOrderAnswer, inOrderCalls] = Run(false, c.query, output);
      EXPECT_EQ(aheadCalls, c.ahead);
      EXPECT_EQ(inOrderCalls, c.inOrder);
      EXPECT_EQ(aheadAnswer, inOrderAnswer);
    }
  }
}

struct AnswerCase {
  const char* what;
  const char* query;
  const char* answer;  // the response, members sorted by name
};

// What each case answers; with the fields resolved ahead, every list output gives the same.
TEST_F(ResolveAheadTest, AnswersAndErrorsAreThoseOfResolvingItemByItem) {
  // Locations are one-based columns of the field in the query: in the first query, "fail" starts
  // at column 31. Errors appear in completion order, so item 0's inner throws at column 61 comes
  // before its own throws at column 70.
  const AnswerCase cases[] = {
      {"an error in the middle item, the others completed",
       "{ items(n: 3, failAt: 2) { id fail children(n: 1) { id } } }",
       R"({"data":{"items":[{"children":[{"id":11}],"fail":"fine","id":1},)"
       R"({"children":[{"id":21}],"fail":null,"id":2},{"children":[{"id":31}],"fail":"fine","id":3}]},)"
       R"("errors":[{"message":"bad item","locations":[{"line":1,"column":31}],"path":["items",1,"fail"]}]})"},
      {"errors of two items and of inner lists, in completion order; a resolver that throws",
       "{ items(n: 3, failAt: 1) { fail children(n: 2, failAt: 2) { throws } throws } }",
       R"({"data":{"items":[{"children":[{"throws":"fine"},{"throws":null}],"fail":null,"throws":null},)"
       R"({"children":[{"throws":"fine"},{"throws":null}],"fail":"fine","throws":"fine"},)"
       R"({"children":[{"throws":"fine"},{"throws":null}],"fail":"fine","throws":"fine"}]},"errors":[)"
       R"({"message":"bad item","locations":[{"line":1,"column":28}],"path":["items",0,"fail"]},)"
       R"({"message":"thrown for a bad item","locations":[{"line":1,"column":61}],)"
       R"("path":["items",0,"children",1,"throws"]},)"
       R"({"message":"thrown for a bad item","locations":[{"line":1,"column":70}],"path":["items",0,"throws"]},)"
       R"({"message":"thrown for a bad item","locations":[{"line":1,"column":61}],)"
       R"("path":["items",1,"children",1,"throws"]},)"
       R"({"message":"thrown for a bad item","locations":[{"line":1,"column":61}],)"
       R"("path":["items",2,"children",1,"throws"]}]})"},
      {"a non-null field failing nulls its item", "{ items(n: 2) { id children(n: 3, failAt: 2) { id mustFail } } }",
       R"({"data":{"items":[{"children":[{"id":11,"mustFail":"fine"},null,{"id":13,"mustFail":"fine"}],"id":1},)"
       R"({"children":[{"id":21,"mustFail":"fine"},null,{"id":23,"mustFail":"fine"}],"id":2}]},"errors":[)"
       R"({"message":"bad item","locations":[{"line":1,"column":51}],"path":["items",0,"children",1,"mustFail"]},)"
       R"({"message":"bad item","locations":[{"line":1,"column":51}],"path":["items",1,"children",1,"mustFail"]}]})"},
      {"a non-null error through a non-null list nulls the data", "{ strict(n: 3, failAt: 2) { id mustFail } }",
       R"({"data":null,"errors":[{"message":"bad item","locations":[{"line":1,"column":32}],)"
       R"("path":["strict",1,"mustFail"]}]})"},
      {"a null item between resolved ones", "{ items(n: 3, nullAt: 2) { id fail } }",
       R"({"data":{"items":[{"fail":"fine","id":1},null,{"fail":"fine","id":3}]}})"},
      {"the type's name, a fragment, a field selected twice and an alias",
       "{ items(n: 2) { __typename ...F fail f2: fail } } fragment F on Item { fail id }",
       R"({"data":{"items":[{"__typename":"Item","f2":"fine","fail":"fine","id":1},)"
       R"({"__typename":"Item","f2":"fine","fail":"fine","id":2}]}})"},
      {"a selection run without a plan (a directive reading a variable)",
       "query Q($yes: Boolean!) { items(n: 2, failAt: 2) { id fail @include(if: $yes) } }",
       R"({"data":{"items":[{"fail":"fine","id":1},{"fail":null,"id":2}]},)"
       R"("errors":[{"message":"bad item","locations":[{"line":1,"column":55}],"path":["items",1,"fail"]}]})"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The in-order schema with the default output fixes the expected answer, and every list output
    // on both schemas must match it.
    EXPECT_EQ(Run(false, c.query).first, c.answer);
    for (ListOutput output : {ListOutput::Values, ListOutput::JsonText, ListOutput::SortedJsonText}) {
      EXPECT_EQ(Run(true, c.query, output).first, c.answer);
      EXPECT_EQ(Run(false, c.query, output).first, c.answer);
    }
  }
}

}  // namespace
}  // namespace graphql
