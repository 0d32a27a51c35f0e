// Lists of objects written into JSON text as execution completes them (ListOutput): the response,
// its errors and its null propagation are those of the values, whatever the shape; a list with an
// error inside it is never written early.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "graphql/Graphql.h"
#include "graphql/Json.h"

namespace graphql {
namespace {

// An item: its id, two texts, a number, and "bad" when its fields `fail` and `mustFail` fail.
Value Item(std::int64_t id, bool bad) {
  ObjectMembers m;
  m.emplace_back("id", Value(id));
  m.emplace_back("name", Value("item \"" + std::to_string(id) + "\""));
  m.emplace_back("b", id % 2 ? Value() : Value("even"));
  m.emplace_back("a", Value(static_cast<double>(id) / 4));
  m.emplace_back("tags", Value(ListItems{Value("t"), Value()}));
  if (bad) m.emplace_back("bad", Value(true));
  return Value(std::move(m));
}

// An item kept by a host object, handed out where it is kept; reading "id" or "name" of a bad one
// throws.
class HostItem : public HostObject {
 public:
  explicit HostItem(Value item) : item_(std::move(item)) {}
  const Value* FindField(std::string_view name, Value&) const override {
    if (item_.Find("bad") && (name == "id" || name == "name")) throw std::runtime_error("unreadable");
    return item_.Find(name);
  }

 private:
  Value item_;
};

std::int64_t IntArg(const ResolveParams& p, std::string_view name, std::int64_t otherwise) {
  const Value* v = p.Arg(name);
  return v && v->IsInt() ? v->AsInt() : otherwise;
}

// items(n, failAt, nullAt): n items with ids 1..n, the one at failAt bad, a null at nullAt.
Value Items(const ResolveParams& p, std::int64_t base) {
  ListItems out;
  const std::int64_t n = IntArg(p, "n", 2), failAt = IntArg(p, "failAt", -1),
                     nullAt = IntArg(p, "nullAt", -1);
  for (std::int64_t i = 1; i <= n; ++i) out.push_back(i == nullAt ? Value() : Item(base + i, i == failAt));
  return Value(std::move(out));
}

class ListOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Schema& s = *schema_;
    auto* item = s.AddObjectType("Item");
    auto* page = s.AddObjectType("Page");
    auto* query = s.AddObjectType("Query");
    const auto failing = [](const ResolveParams& p) -> ResolveResult {
      if (p.source.Find("bad")) return tl::unexpected(FieldError("bad item"));
      return Value("fine");
    };
    item->Field("id", s.NonNull(s.Int()))
        .Field("name", s.String())
        .Field("b", s.String())
        .Field("a", s.Float())
        .Field("tags", s.List(s.String()))
        .Field("fail", s.String())
        .Resolve(failing)
        .Field("mustFail", s.NonNull(s.String()))
        .Resolve(failing)
        .Field("children", s.List(item))
        .Arg("n", s.Int())
        .Arg("failAt", s.Int())
        .Arg("nullAt", s.Int())
        .Resolve([](const ResolveParams& p) -> ResolveResult {
          return Items(p, p.source.Find("id")->AsInt() * 10);
        });
    page->Field("data", s.NonNull(s.List(s.NonNull(item))))
        .Arg("n", s.Int())
        .Arg("failAt", s.Int())
        .Resolve([](const ResolveParams& p) -> ResolveResult { return Items(p, 0); })
        .Field("total", s.Int());
    query->Field("items", s.List(item))
        .Arg("n", s.Int())
        .Arg("failAt", s.Int())
        .Arg("nullAt", s.Int())
        .Resolve([](const ResolveParams& p) -> ResolveResult { return Items(p, 0); })
        .Field("strict", s.NonNull(s.List(s.NonNull(item))))
        .Arg("n", s.Int())
        .Arg("failAt", s.Int())
        .Resolve([](const ResolveParams& p) -> ResolveResult { return Items(p, 0); })
        .Field("records", s.List(item))
        .Arg("n", s.Int())
        .Arg("failAt", s.Int())
        .Arg("nullAt", s.Int())
        .Resolve([](const ResolveParams& p) -> ResolveResult {
          Value items = Items(p, 0);
          for (Value& v : items.MutableList()) {
            if (!v.IsNull()) v = Value(std::make_shared<const HostItem>(std::move(v)));
          }
          return items;
        })
        .Field("grid", s.List(s.List(item)))
        .Resolve([](const ResolveParams&) -> ResolveResult {
          return Value(
              ListItems{Value(ListItems{Item(1, false), Item(2, false)}), Value(), Value(ListItems{})});
        })
        .Field("page", page)
        .Resolve([](const ResolveParams&) -> ResolveResult {
          return Value(ObjectMembers{{"total", Value(7)}});
        })
        .Field("boom", s.String())
        .Resolve([](const ResolveParams&) -> ResolveResult { return tl::unexpected(FieldError("boom")); });
    s.SetQueryType(query);
    ASSERT_TRUE(s.Finalize());
  }

  ExecutionResult Run(const std::string& query, ListOutput output) {
    Request r;
    r.query = query;
    r.listOutput = output;
    return ExecuteRequest(*schema_, std::move(r));
  }

  std::shared_ptr<Schema> schema_ = std::make_shared<Schema>();
};

// Written lists left in a value (not those inside a written list: they are part of its text).
int WrittenLists(const Value& v) {
  if (RawJsonOf(v)) return 1;
  int n = 0;
  if (v.IsList())
    for (const Value& e : v.AsList()) n += WrittenLists(e);
  if (v.IsObject())
    for (const auto& [k, m] : v.AsObject()) n += WrittenLists(m);
  return n;
}

struct Shape {
  const char* what;
  const char* query;
  int written;  // lists of objects written early, seen from the top of the data
};

TEST_F(ListOutputTest, AnswersAsTheValuesForEveryShape) {
  const Shape shapes[] = {
      {"nested lists", "{ items(n: 3) { id name children(n: 2) { id name children(n: 1) { id } } } }", 1},
      {"aliases and members out of order",
       "{ xs: items { zz: id, name, b, a, aa: name, tags } ys: items(n: 1) { b a } }", 2},
      {"an empty list", "{ items(n: 0) { id } }", 1},
      {"null items and null members", "{ items(n: 3, nullAt: 2) { id b children(nullAt: 1) { id b } } }", 1},
      {"a list of lists", "{ grid { id __typename } }", 2},
      {"a page's data and its total", "{ page { total data(n: 3) { name id } } }", 1},
      {"an error beside a list", "{ items { id } boom }", 1},
      {"an error inside a list", "{ items(n: 3, failAt: 2) { id fail } }", 0},
      {"an error in an inner list only", "{ items(n: 2) { id children(failAt: 1) { id fail } } }", 0},
      {"an error in one inner list, another one clean",
       "{ items(n: 2) { id c: children(failAt: 1) { fail } d: children { id } } }", 2},
      {"a non-null error nulls an item holding a written list",
       "{ items(n: 3, failAt: 2) { children { id name } mustFail } }", 2},
      {"a non-null error through a non-null list nulls the data",
       "{ items { id } strict(n: 3, failAt: 3) { children { id } mustFail } }", 0},
      {"a non-null error in a page's data nulls the page",
       "{ page { total data(failAt: 1) { id mustFail } } }", 0},
      {"an error at the first item", "{ items(n: 3, failAt: 1) { id fail } }", 0},
      {"an error at the last item, inner lists written before it",
       "{ items(n: 3, failAt: 3) { children { id } id fail } }", 3},
      {"a non-null error at the last item, after its inner list",
       "{ items(n: 3, failAt: 3) { children { id } id mustFail } }", 2},
      {"a null item, then an error", "{ items(n: 3, nullAt: 1, failAt: 3) { id fail } }", 0},
      {"a null item last", "{ items(n: 3, nullAt: 3) { id children(n: 1) { id } } }", 1},
      {"fields left out and the type's name",
       "{ items(n: 2) { __typename id @skip(if: true) name @include(if: false) b } }", 1},
      {"names in byte order", "{ items(n: 2) { a: id _x: name Z: b aa: id a_: a A: tags } }", 1},
      {"one member", "{ items(n: 2) { id } }", 1},
      {"host records", "{ records(n: 3, nullAt: 2) { id name b a tags } }", 1},
      {"a host record's read failing", "{ records(n: 3, failAt: 2) { b name } }", 0},
      {"a host record's read failing at a non-null member", "{ records(n: 3, failAt: 2) { b id } }", 0},
      {"a host record's read failing at the first item", "{ records(n: 2, failAt: 1) { id } }", 0},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const ExecutionResult values = Run(shape.query, ListOutput::Values);
    ASSERT_TRUE(values.data);
    EXPECT_EQ(WrittenLists(*values.data), 0);
    const std::string sortedText = ResultToJsonText(values, {.sortDataKeys = true});
    const std::string plainText = ResultToJsonText(values);

    ExecutionResult sorted = Run(shape.query, ListOutput::SortedJsonText);
    ExecutionResult plain = Run(shape.query, ListOutput::JsonText);
    ASSERT_TRUE(sorted.data && plain.data);
    EXPECT_EQ(WrittenLists(*sorted.data), shape.written);
    EXPECT_EQ(WrittenLists(*plain.data), shape.written);
    // Every writer of the result gives the values' answer.
    EXPECT_EQ(ResultToJsonText(sorted, {.sortDataKeys = true}), sortedText);
    EXPECT_EQ(ResultToJson(sorted, {.sortDataKeys = true}), ResultToJson(values, {.sortDataKeys = true}));
    EXPECT_EQ(ResultToJsonText(plain), plainText);
    EXPECT_EQ(ResultToJson(plain), ResultToJson(values));
    EXPECT_EQ(ValueToJson(*plain.data), ValueToJson(*values.data));
    // Text in the selection's order is sorted when the response asks for it.
    EXPECT_EQ(ResultToJsonText(plain, {.sortDataKeys = true}), sortedText);
    EXPECT_EQ(ResultToJsonText(std::move(sorted), {.sortDataKeys = true}), sortedText);
  }
}

// The written text is the list's own: members sorted by name, the alias as the name.
TEST_F(ListOutputTest, AWrittenListHoldsTheResponseText) {
  ExecutionResult r = Run("{ items(n: 2) { zz: id, name, b } }", ListOutput::SortedJsonText);
  ASSERT_TRUE(r.data && r.errors.empty());
  const RawJson* raw = RawJsonOf(*r.data->Find("items"));
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(raw->sortedNames());
  EXPECT_EQ(raw->Text(),
            R"([{"b":null,"name":"item \"1\"","zz":1},{"b":"even","name":"item \"2\"","zz":2}])");
}

// A list is written only when nothing inside it failed: the failing list stays values (its
// errors' items readable as null), the clean list beside it is text.
TEST_F(ListOutputTest, AListWithAnErrorInsideStaysValues) {
  ExecutionResult r =
      Run("{ items(n: 2, failAt: 2) { id fail } clean: items(n: 2) { id } }", ListOutput::SortedJsonText);
  ASSERT_TRUE(r.data);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "bad item");
  const Value* failing = r.data->Find("items");
  ASSERT_TRUE(failing->IsList());
  ASSERT_EQ(failing->AsList().size(), 2u);
  EXPECT_EQ(*failing->AsList()[0].Find("fail"), Value("fine"));
  EXPECT_TRUE(failing->AsList()[1].Find("fail")->IsNull());
  EXPECT_NE(RawJsonOf(*r.data->Find("clean")), nullptr);
}

}  // namespace
}  // namespace graphql
