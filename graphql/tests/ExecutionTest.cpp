// Execution as resolvers see it: their parameters, host objects, errors they raise, bounds on
// selection depth, JSON forms of the response, and one schema serving many threads.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include "graphql/Graphql.h"
#include "graphql/Json.h"

namespace graphql {
namespace {

class Record : public HostObject {
 public:
  // Answers only the names "id" (7) and "name" ("record"); any other name gets nullopt. The "sub"
  // resolver reads the id through GetField, so host.sub.id comes out as 8.
  std::optional<Value> GetField(std::string_view name) const override {
    if (name == "id") return Value(7);
    if (name == "name") return Value("record");
    return std::nullopt;
  }
};

// A record that keeps its values and hands them out where they are: GetField is never the way in.
class KeptRecord : public HostObject {
 public:
  std::optional<Value> GetField(std::string_view) const override { return Value("copied"); }
  // Hands out pointers into this object's own members, which live as long as the shared host
  // object. The kept values (11 and the long name) appear in the answers rather than "copied", so
  // the default resolver takes this path. The Value& scratch parameter is left unused.
  const Value* FindField(std::string_view name, Value&) const override {
    if (name == "id") return &id_;
    if (name == "name") return &name_;
    return nullptr;
  }

 private:
  Value id_ = Value(11);
  // Longer than the short-string buffer, so the string is held apart from the Value itself.
  Value name_ = Value("a name longer than the short-string buffer");
};

// A host object whose reads fail.
class BrokenRecord : public HostObject {
 public:
  // Two kinds of failure. A std::exception's message becomes the field error ("unreadable name").
  // A thrown int has no message and is reported as "The resolver failed with an unknown
  // exception.". __typename never reads the object, so it still answers "Item".
  std::optional<Value> GetField(std::string_view name) const override {
    if (name == "name") throw std::runtime_error("unreadable " + std::string(name));
    if (name == "id") throw 5;
    return std::nullopt;
  }
};

// A host object that keeps its members as an object value and hands them out where they are.
class MemberRecord : public HostObject {
 public:
  explicit MemberRecord(Value members) : members_(std::move(members)) {}
  // Yields whatever members_.Find does, so a wrapped record answers exactly as the plain object
  // value. DefaultResolverCompletesEveryKindOfMember checks both sources against one table of data
  // and errors.
  const Value* FindField(std::string_view name, Value&) const override { return members_.Find(name); }

 private:
  Value members_;
};

// A host object that notes the hint it is handed for each member it is asked for, then leaves a
// hint of its own there (its number × 100 + the member name's length).
class HintSpy : public HostObject {
 public:
  HintSpy(int number, std::vector<std::string>* log) : number_(number), log_(log) {}
  // Returns nothing on the unhinted path. The ids 1 and 2 in the answers can only come from
  // FindFieldHinted, so that is the call the default resolver makes on this object.
  const Value* FindField(std::string_view, Value&) const override { return nullptr; }
  const Value* FindFieldHinted(std::string_view name, Value&, const FieldHint& hint) const override {
    const std::uint32_t h = hint.Get();
    // Logs the hint as handed in, or "-" while it is still FieldHint::kNone. Only after logging
    // does it overwrite the hint, so the log shows what an earlier object or request left there.
    log_->push_back(std::string(name) + ":" + (h == FieldHint::kNone ? "-" : std::to_string(h)));
    // Worked example: spy 1 asked for "id" leaves 1×100+2 = 102, and for "name" leaves 104. Spy 2
    // then logs "id:102" and "name:104".
    hint.Set(static_cast<std::uint32_t>(number_ * 100 + static_cast<int>(name.size())));
    return name == "id" ? &id_ : name == "name" ? &name_ : nullptr;
  }

 private:
  int number_;
  std::vector<std::string>* log_;
  // Initialised from number_, which is declared earlier and so is already set. Declaring id_ above
  // number_ would read it uninitialised.
  Value id_ = Value(number_);
  Value name_ = Value("spy");
};

// The request's own object, passed as Request::userContext. The "tick" resolver increments count
// each time it runs, so three ticks starting from 40 answer 41, 42 and 43.
struct Ticks {
  std::int64_t count = 0;
};

// What the "probe" resolver was last handed, mostly as JSON text. Each call overwrites it, so
// after a list it holds the last item's call.
struct Seen {
  std::string fieldName;
  std::size_t nodes = 0;
  std::string parentType;
  std::string returnType;
  std::string path;
  std::string source;
  std::string args;
  std::string root;
  std::string context;
  std::string operation;
  std::string variables;
  std::vector<std::string> subfields;
};

// Each test gets a fresh schema, spy log and probe record, built in the constructor.
class ExecutionTest : public ::testing::Test {
 protected:
  // Builds the Item, Query and Member types. SetQueryType must come before Finalize, whose success
  // every test here relies on.
  ExecutionTest() {
    auto* item = schema_.AddObjectType("Item");
    item->AddField("id", schema_.Int()).AddField("name", schema_.String());
    item->AddField("sub", item, "", {}, [](const ResolveParams& p) -> ResolveResult {
      // The source is an object value or a Record host object.
      const Value* id = p.source.Find("id");
      // Non-null only when the source is a Record. A KeptRecord is neither a Record nor an object
      // value with "id", so kept.sub yields the "Cannot read the id" field error.
      const Record* record = p.source.HostAs<Record>();
      if (!id && !record) return tl::unexpected(FieldError("Cannot read the id of this source."));
      // Adds one to the source's id: host 7 gives sub 8, and sub of sub gives 9, the answer the
      // depth test expects.
      const std::int64_t base = id ? id->AsInt() : record->GetField("id")->AsInt();
      return Value(ObjectMembers{{"id", Value(base + 1)}});
    });
    item->AddField(
        "probe", schema_.String(), "",
        {InputValue{"x", schema_.Int(), "", Value(3)}, InputValue{"label", schema_.String(), "", {}}},
        [this](const ResolveParams& p) -> ResolveResult {
          seen_.fieldName = std::string(p.info.fieldName);
          seen_.nodes = p.info.fieldNodes.size();
          seen_.parentType = p.info.parentType->name();
          seen_.returnType = p.info.returnType->ToString();
          seen_.path = ValueToJsonText([&] {
            ListItems path;
            // Path keys are either list indexes (int64) or response names (strings). Both are
            // turned into JSON so the path reads like ["items",1,"p"].
            for (const auto& k : p.info.path->ToVector()) {
              if (const auto* i = std::get_if<std::int64_t>(&k))
                path.push_back(Value(*i));
              else
                path.push_back(Value(std::get<std::string>(k)));
            }
            return Value(std::move(path));
          }());
          seen_.source = ValueToJsonText(p.source);
          seen_.args = ValueToJsonText(p.args);
          seen_.root = ValueToJsonText(*p.info.rootValue);
          seen_.context = ValueToJsonText(p.context);
          // An anonymous operation has no name and is recorded as the empty string.
          seen_.operation = p.info.operation->name ? std::string(p.info.operation->name->value) : "";
          seen_.variables = ValueToJsonText(*p.info.variableValues);
          seen_.subfields.clear();
          // One node per occurrence merged into this field, here the direct probe and the
          // fragment's copy, both with response name "p".
          for (const auto* node : p.info.fieldNodes) {
            seen_.subfields.push_back(std::string(node->ResponseName()));
          }
          return Value("probed");
        });
    auto* query = schema_.AddObjectType("Query");
    query
        ->AddField("items", schema_.List(item), "", {InputValue{"n", schema_.NonNull(schema_.Int()), "", {}}},
                   [](const ResolveParams& p) -> ResolveResult {
                     ListItems out;
                     // n is non-null in the schema, so Arg("n") is dereferenced without a check.
                     // For n = 2 this builds ids 0 and 1, with names "n0" and "n1".
                     for (std::int64_t i = 0; i < p.Arg("n")->AsInt(); ++i) {
                       out.push_back(
                           Value(ObjectMembers{{"id", Value(i)}, {"name", Value("n" + std::to_string(i))}}));
                     }
                     return Value(std::move(out));
                   })
        .AddField(
            "host", item, "", {},
            [](const ResolveParams&) -> ResolveResult { return Value(std::make_shared<const Record>()); })
        .AddField(
            "kept", item, "", {},
            [](const ResolveParams&) -> ResolveResult { return Value(std::make_shared<const KeptRecord>()); })
        .AddField("broken", item, "", {},
                  [](const ResolveParams&) -> ResolveResult {
                    return Value(std::make_shared<const BrokenRecord>());
                  })
        .AddField("twice", item, "", {},
                  [](const ResolveParams&) -> ResolveResult {
                    // A member name twice (as JSON from outside may hold it): the first one counts.
                    return Value(ObjectMembers{{"id", Value(1)}, {"name", Value("n")}, {"id", Value(2)}});
                  })
        .AddField(
            "mixed", schema_.List(item), "", {},
            [](const ResolveParams&) -> ResolveResult {
              // Records whose members differ in order and presence from one to the next.
              return Value(ListItems{
                  Value(ObjectMembers{{"id", Value(1)}, {"name", Value("first")}}),
                  Value(ObjectMembers{{"name", Value("second")}, {"id", Value(2)}}),
                  Value(ObjectMembers{{"name", Value("third")}}),
                  Value(ObjectMembers{{"extra", Value(true)}, {"id", Value(4)}, {"name", Value("fourth")}}),
                  Value(ObjectMembers{}),
                  Value(ObjectMembers{{"id", Value(6)}, {"name", Value("sixth")}}),
              });
            })
        .AddField("shared", schema_.List(schema_.String()), "", {},
                  [this](const ResolveParams&) -> ResolveResult { return sharedList_; })
        .AddField("strings", schema_.List(schema_.String()), "", {},
                  [](const ResolveParams&) -> ResolveResult {
                    // String completion turns 5 into "5" and true into "true", and keeps null as
                    // null.
                    return Value(ListItems{Value("a"), Value(5), Value(), Value(true)});
                  })
        .AddField("ints", schema_.List(schema_.Int()), "", {},
                  [](const ResolveParams&) -> ResolveResult {
                    // 4294967296 is 2^32, outside 32 bits, so item 1 becomes null with an Int
                    // error at path ["ints",1].
                    return Value(ListItems{Value(1), Value(std::int64_t{4294967296})});
                  })
        .AddField("floats", schema_.List(schema_.NonNull(schema_.Float())), "", {},
                  [](const ResolveParams&) -> ResolveResult {
                    // An integer item is accepted by Float and written back as 2.
                    return Value(ListItems{Value(2), Value(2.5)});
                  })
        .AddField("required", schema_.List(schema_.NonNull(schema_.String())), "", {},
                  [](const ResolveParams&) -> ResolveResult {
                    // A null item under a non-null item type nulls the whole nullable list, with
                    // the error's path ending at index 1.
                    return Value(ListItems{Value("a"), Value()});
                  })
        .AddField("crash", schema_.String(), "", {},
                  [](const ResolveParams&) -> ResolveResult { throw std::runtime_error("kaput"); })
        .AddField("denied", schema_.String(), "", {}, [](const ResolveParams&) -> ResolveResult {
          // The second FieldError argument shows up as the error's "extensions" member in the
          // response.
          return tl::unexpected(FieldError("denied", Value(ObjectMembers{{"code", Value("FORBIDDEN")}})));
        });
    // Members of every scalar and list kind read by the default resolver, from object values and
    // from host objects, including values their types refuse and nulls in non-null places.
    auto* member = schema_.AddObjectType("Member");
    member->Field("s", schema_.String())
        .Field("r", schema_.NonNull(schema_.String()))
        .Field("i", schema_.Int())
        .Field("f", schema_.NonNull(schema_.Float()))
        .Field("b", schema_.Boolean())
        .Field("l", schema_.List(schema_.NonNull(schema_.String())))
        .Field("li", schema_.NonNull(schema_.List(schema_.Int())));
    // A lambda rather than one list, so each call yields fresh values that hostMembers can move
    // into its MemberRecord objects. Record one is all valid, record two holds values the types
    // refuse, and record three has a null f and a non-list li.
    const auto members = [] {
      return ListItems{
          Value(ObjectMembers{{"s", Value("a text longer than the short-string buffer")},
                              {"r", Value("r")},
                              {"i", Value(-2147483648LL)},
                              {"f", Value(3)},
                              {"b", Value(false)},
                              {"l", Value(ListItems{Value("x")})},
                              {"li", Value(ListItems{Value(1), Value()})}}),
          Value(ObjectMembers{{"s", Value(7)},
                              {"r", Value()},
                              {"i", Value(2147483648LL)},
                              {"f", Value(0.5)},
                              {"b", Value("yes")},
                              {"l", Value(ListItems{Value("x"), Value()})},
                              {"li", Value(ListItems{Value(1.5)})}}),
          Value(ObjectMembers{{"f", Value()}, {"li", Value("one")}}),
      };
    };
    query->Field("members", schema_.List(member)).Resolve([members](const ResolveParams&) -> ResolveResult {
      return Value(members());
    });
    query->Field("hostMembers", schema_.List(member))
        .Resolve([members](const ResolveParams&) -> ResolveResult {
          ListItems out;
          // Each object value is moved into its own host object, so the two fields answer from the
          // same members.
          for (Value& m : members()) out.push_back(Value(std::make_shared<const MemberRecord>(std::move(m))));
          return Value(std::move(out));
        });
    // Lists of objects with a null item and an item whose non-null member is missing, in a
    // nullable and in a non-null place.
    const auto withGaps = [] {
      // The items are: an object with r, a null item, an object without r, and a host object with
      // r. These cover each way an item can be null or lack a member.
      return Value(
          ListItems{Value(ObjectMembers{{"r", Value("a")}}), Value(), Value(ObjectMembers{}),
                    Value(std::make_shared<const MemberRecord>(Value(ObjectMembers{{"r", Value("d")}})))});
    };
    query->Field("gaps", schema_.List(member)).Resolve([withGaps](const ResolveParams&) {
      return withGaps();
    });
    query->Field("strictGaps", schema_.List(schema_.NonNull(member)))
        .Resolve([withGaps](const ResolveParams&) { return withGaps(); });
    query->Field("strictFull", schema_.List(schema_.NonNull(member))).Resolve([](const ResolveParams&) {
      // Only the second item lacks the non-null r. Selecting just s passes, while selecting r
      // nulls the whole list because its items are non-null.
      return Value(ListItems{Value(ObjectMembers{{"r", Value("a")}}), Value(ObjectMembers{{"s", Value("b")}}),
                             Value(ObjectMembers{{"r", Value("c")}})});
    });
    query->Field("spies", schema_.List(item)).Resolve([this](const ResolveParams&) -> ResolveResult {
      // Both spies append to the fixture's hints_, which outlives every request made by the test.
      return Value(ListItems{Value(std::make_shared<const HintSpy>(1, &hints_)),
                             Value(std::make_shared<const HintSpy>(2, &hints_))});
    });
    // The request's own object, typed and mutable: each use counts up.
    query->Field("tick", schema_.Int()).Resolve([](const ResolveParams& p) -> ResolveResult {
      // Null when userContext is empty or holds another type, such as a std::string. Every tick
      // then fails with "no ticks here".
      Ticks* ticks = p.Context<Ticks>();
      if (!ticks) return tl::unexpected(FieldError("no ticks here"));
      // Pre-increment, so the first tick of a request starting at 0 answers 1.
      return Value(++ticks->count);
    });
    schema_.SetQueryType(query);
    EXPECT_TRUE(schema_.Finalize().has_value());
  }

  // Sets the root and context values that probe records, so ResolversSeeTheirParameters can
  // compare them.
  std::string Run(std::string query, Value variables = Value(), Limits limits = {}) {
    Request r;
    r.query = std::move(query);
    r.variables = std::move(variables);
    r.rootValue = Value(ObjectMembers{{"transid", Value("t-1")}});
    r.context = Value(ObjectMembers{{"appname", Value("shop")}});
    return ResultToJsonText(ExecuteRequest(schema_, std::move(r), limits));
  }

  Schema schema_;
  std::vector<std::string> hints_;  // what the HintSpy objects were handed
  Seen seen_;
  // Kept by the fixture and returned as is by "shared". Its storage is compared by address further
  // down.
  Value sharedList_ =
      Value(ListItems{Value("x"), Value(), Value("a text longer than the short-string buffer")});
};

TEST_F(ExecutionTest, ResolversSeeTheirParameters) {
  const std::string out =
      Run("query Probe($v: Int = 9, $w: String) { items(n: 2) { id p: probe(x: $v, label: $w) ...F } }\n"
          "fragment F on Item { p: probe(label: $w, x: $v) }",
          Value(ObjectMembers{{"w", Value("given")}, {"undeclared", Value(1)}}));
  EXPECT_EQ(out, R"({"data":{"items":[{"id":0,"p":"probed"},{"id":1,"p":"probed"}]}})");
  EXPECT_EQ(seen_.fieldName, "probe");
  // Paired with the existing note: both occurrences merge into one field, one resolver call per
  // item, with two nodes.
  EXPECT_EQ(seen_.nodes, 2u);  // the field and its copy from the fragment
  EXPECT_EQ(seen_.subfields, (std::vector<std::string>{"p", "p"}));
  EXPECT_EQ(seen_.parentType, "Item");
  EXPECT_EQ(seen_.returnType, "String");
  // Index 1 because the last call made was for the second item.
  EXPECT_EQ(seen_.path, R"(["items",1,"p"])");
  EXPECT_EQ(seen_.source, R"({"id":1,"name":"n1"})");
  // Definition order (x, label), not the order written in either occurrence.
  EXPECT_EQ(seen_.args, R"({"x":9,"label":"given"})");  // in definition order
  EXPECT_EQ(seen_.root, R"({"transid":"t-1"})");
  EXPECT_EQ(seen_.context, R"({"appname":"shop"})");
  EXPECT_EQ(seen_.operation, "Probe");
  EXPECT_EQ(seen_.variables, R"({"v":9,"w":"given"})");  // undeclared variables are not there
}

TEST_F(ExecutionTest, DefaultResolverReadsObjectsAndHostObjects) {
  EXPECT_EQ(Run("{ host { id name sub { id } } items(n: 1) { name } }"),
            R"({"data":{"host":{"id":7,"name":"record","sub":{"id":8}},"items":[{"name":"n0"}]}})");
}

TEST_F(ExecutionTest, DefaultResolverFindsMembersWhateverTheirOrderInEachRecord) {
  // Each request runs the document's cached plan again, after the records of the earlier runs.
  const char* expected =
      R"({"data":{"mixed":[{"id":1,"name":"first"},{"id":2,"name":"second"},{"id":null,"name":"third"},)"
      R"({"id":4,"name":"fourth"},{"id":null,"name":null},{"id":6,"name":"sixth"}]}})";
  // Run three times so the later runs reuse the kept plan on records laid out differently. Missing
  // members complete as null.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(Run("{ mixed { id name } }"), expected) << "run " << run;
  EXPECT_EQ(Run("{ mixed { name n: name i: id } }"),
            R"({"data":{"mixed":[{"name":"first","n":"first","i":1},{"name":"second","n":"second","i":2},)"
            R"({"name":"third","n":"third","i":null},{"name":"fourth","n":"fourth","i":4},)"
            R"({"name":null,"n":null,"i":null},{"name":"sixth","n":"sixth","i":6}]}})");
}

// The default resolver hands a host object one hint per selected field (aliases apart), the same
// for every object of the list and kept with the document for the next request; with a directive
// that reads a variable (no plan) the objects of one request still share it.
TEST_F(ExecutionTest, HostObjectsGetOneHintPerSelectedFieldSharedByTheObjectsOfTheSelection) {
  const std::string ids = R"({"data":{"spies":[{"id":1,"name":"spy"},{"id":2,"name":"spy"}]}})";
  struct Case {
    const char* query;
    Value variables;
    std::string response;
    std::vector<std::string> hints;
  };
  // Run 1: spy 1 sees no hint and spy 2 sees spy 1's. Run 2 reuses the kept document, so spy 1
  // sees 202 and 204, left by spy 2 one request earlier.
  const Case cases[] = {
      {"{ spies { id name } }", Value(), ids, {"id:-", "name:-", "id:102", "name:104"}},
      {"{ spies { id name } }", Value(), ids, {"id:202", "name:204", "id:102", "name:104"}},
      {"{ spies { name n: name } }",
       Value(),
       R"({"data":{"spies":[{"name":"spy","n":"spy"},{"name":"spy","n":"spy"}]}})",
       {"name:-", "name:-", "name:104", "name:104"}},
      {"query($v: Boolean!) { spies { id @include(if: $v) name } }",
       Value(ObjectMembers{{"v", Value(true)}}),
       ids,
       {"id:-", "name:-", "id:102", "name:104"}},
  };
  for (const Case& c : cases) {
    // Cleared per case, so each logged sequence belongs to one request only.
    hints_.clear();
    EXPECT_EQ(Run(c.query, c.variables), c.response) << c.query;
    EXPECT_EQ(hints_, c.hints) << c.query;
  }
}

// Items of lists of objects: a null item, an item whose non-null member is null (the item becomes
// null, or the whole list where its items are non-null), objects and host objects side by side.
TEST_F(ExecutionTest, ListsOfObjectsCompleteEachItemAndPropagateNullsFromTheirItems) {
  struct Case {
    const char* query;
    const char* response;
  };
  const Case cases[] = {
      {"{ gaps { r } }",
       R"({"data":{"gaps":[{"r":"a"},null,null,{"r":"d"}]},"errors":[{"message":"Cannot return null for )"
       R"(non-nullable field Member.r.","locations":[{"line":1,"column":10}],"path":["gaps",2,"r"]}]})"},
      {"{ gaps { s } }", R"({"data":{"gaps":[{"s":null},null,{"s":null},{"s":null}]}})"},
      {"{ strictGaps { s } }",
       R"({"data":{"strictGaps":null},"errors":[{"message":"Cannot return null for non-nullable field )"
       R"(Query.strictGaps.","locations":[{"line":1,"column":3}],"path":["strictGaps",1]}]})"},
      {"{ strictFull { s } }", R"({"data":{"strictFull":[{"s":null},{"s":"b"},{"s":null}]}})"},
      {"{ strictFull { r s } }",
       R"({"data":{"strictFull":null},"errors":[{"message":"Cannot return null for non-nullable field )"
       R"(Member.r.","locations":[{"line":1,"column":16}],"path":["strictFull",1,"r"]}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.query), c.response) << c.query;
}

TEST_F(ExecutionTest, HostObjectsAnswerWhereTheyKeepTheirValuesAndTheirFailuresAreFieldErrors) {
  struct Case {
    const char* query;
    const char* response;
  };
  const Case cases[] = {
      {"{ kept { id name } }",
       R"({"data":{"kept":{"id":11,"name":"a name longer than the short-string buffer"}}})"},
      {"{ kept { a: name b: name sub { id } } }",
       R"({"data":{"kept":{"a":"a name longer than the short-string buffer",)"
       R"("b":"a name longer than the short-string buffer","sub":null}},"errors":[)"
       R"({"message":"Cannot read the id of this source.","locations":[{"line":1,"column":26}],"path":["kept","sub"]}]})"},
      {"{ broken { name } }",
       R"({"data":{"broken":{"name":null}},"errors":[)"
       R"({"message":"unreadable name","locations":[{"line":1,"column":12}],"path":["broken","name"]}]})"},
      {"{ broken { id } }",
       R"({"data":{"broken":{"id":null}},"errors":[)"
       R"({"message":"The resolver failed with an unknown exception.","locations":[{"line":1,"column":12}],)"
       R"("path":["broken","id"]}]})"},
      {"{ broken { __typename } }", R"({"data":{"broken":{"__typename":"Item"}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.query), c.response) << c.query;
}

TEST_F(ExecutionTest, ObjectValuesAndListsOfScalarsCompleteAsTheyAre) {
  struct Case {
    const char* query;
    const char* response;
  };
  const Case cases[] = {
      {"{ twice { name id } }", R"({"data":{"twice":{"name":"n","id":1}}})"},
      {"{ shared }", R"({"data":{"shared":["x",null,"a text longer than the short-string buffer"]}})"},
      {"{ strings }", R"({"data":{"strings":["a","5",null,"true"]}})"},
      {"{ ints }",
       R"({"data":{"ints":[1,null]},"errors":[{"message":"Int cannot represent non 32-bit signed integer value: )"
       R"(4294967296","locations":[{"line":1,"column":3}],"path":["ints",1]}]})"},
      {"{ floats }", R"({"data":{"floats":[2,2.5]}})"},
      {"{ required }",
       R"({"data":{"required":null},"errors":[{"message":"Cannot return null for non-nullable field )"
       R"(Query.required.","locations":[{"line":1,"column":3}],"path":["required",1]}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.query), c.response) << c.query;
  // A list that passes as it is shares the resolver's storage; changing the response copies it.
  Request r;
  r.query = "{ shared }";
  ExecutionResult result = ExecuteRequest(schema_, std::move(r));
  ASSERT_TRUE(result.data && result.data->Find("shared"));
  // The first data member is "shared". Taking it mutably must not reach the fixture's list, which
  // the next two checks show.
  Value& list = result.data->MutableObject().front().second;
  // Same address: the completed list passed through without being copied.
  EXPECT_EQ(&list.AsList(), &sharedList_.AsList());
  list.Push(Value("more"));
  // Pushing to the response's list left the fixture's list at its three items, so the change was
  // made on a copy.
  EXPECT_EQ(sharedList_.AsList().size(), 3u);
}

TEST_F(ExecutionTest, DefaultResolverCompletesEveryKindOfMember) {
  // The same members as object values and as host objects: the same answers and errors.
  struct Case {
    const char* fields;
    const char* data;    // the members' data, wrapped below for each source
    const char* errors;  // with the columns of the query over "members"
  };
  const Case cases[] = {
      {"s i b",
       R"([{"s":"a text longer than the short-string buffer","i":-2147483648,"b":false},)"
       R"({"s":"7","i":null,"b":null},{"s":null,"i":null,"b":null}])",
       R"([{"message":"Int cannot represent non 32-bit signed integer value: 2147483648",)"
       R"("locations":[{"line":1,"column":18}],"path":["M",1,"i"]},)"
       R"({"message":"Boolean cannot represent a non boolean value: \"yes\"",)"
       R"("locations":[{"line":1,"column":20}],"path":["M",1,"b"]}])"},
      {"r", R"([{"r":"r"},null,null])",
       R"([{"message":"Cannot return null for non-nullable field Member.r.",)"
       R"("locations":[{"line":1,"column":16}],"path":["M",1,"r"]},)"
       R"({"message":"Cannot return null for non-nullable field Member.r.",)"
       R"("locations":[{"line":1,"column":16}],"path":["M",2,"r"]}])"},
      {"f", R"([{"f":3},{"f":0.5},null])",
       R"([{"message":"Cannot return null for non-nullable field Member.f.",)"
       R"("locations":[{"line":1,"column":16}],"path":["M",2,"f"]}])"},
      {"l", R"([{"l":["x"]},{"l":null},{"l":null}])",
       R"([{"message":"Cannot return null for non-nullable field Member.l.",)"
       R"("locations":[{"line":1,"column":16}],"path":["M",1,"l",1]}])"},
      {"li", R"([{"li":[1,null]},{"li":[null]},null])",
       R"([{"message":"Int cannot represent non-integer value: 1.5",)"
       R"("locations":[{"line":1,"column":16}],"path":["M",1,"li",0]},)"
       R"({"message":"Expected Iterable, but did not find one for field \"Member.li\".",)"
       R"("locations":[{"line":1,"column":16}],"path":["M",2,"li"]}])"},
  };
  for (const char* source : {"members", "hostMembers"}) {
    for (const Case& c : cases) {
      std::string query = std::string("{ M: ") + source + " { " + c.fields + " } }";
      std::string expected = std::string(R"({"data":{"M":)") + c.data + R"(},"errors":)" + c.errors + "}";
      if (std::string(source) == "hostMembers") {
        // Every location's column moves by the length difference of the two names.
        std::string moved;
        for (std::size_t at = 0; at < expected.size();) {
          const std::size_t col = expected.find(R"("column":)", at);
          if (col == std::string::npos) {
            moved += expected.substr(at);
            break;
          }
          // 9 is the length of "column": including its quotes and colon, so digits points at the
          // first digit.
          const std::size_t digits = col + 9;
          std::size_t end = digits;
          while (end < expected.size() && std::isdigit(static_cast<unsigned char>(expected[end]))) ++end;
          moved += expected.substr(at, digits - at);
          // stoi reads the run of digits found by the loop above, then adds 4.
          moved += std::to_string(std::stoi(expected.substr(digits, end - digits)) + 4);
          at = end;
        }
        expected = moved;
      }
      EXPECT_EQ(Run(query), expected) << query;
    }
  }
}

TEST_F(ExecutionTest, ResolversShareTheRequestsOwnObject) {
  // The std::any is moved into the request. A fresh Ticks per call shows that counts never carry
  // over from one request to the next.
  auto run = [&](std::any userContext) {
    Request r;
    r.query = "{ a: tick b: tick c: tick }";
    r.userContext = std::move(userContext);
    return ResultToJsonText(ExecuteRequest(schema_, std::move(r)));
  };
  EXPECT_EQ(run(Ticks{}), R"({"data":{"a":1,"b":2,"c":3}})");
  EXPECT_EQ(run(Ticks{40}), R"({"data":{"a":41,"b":42,"c":43}})");  // each request its own
  EXPECT_EQ(run(std::string("other type"))
                .rfind(R"({"data":{"a":null,"b":null,"c":null},"errors":[{"message":"no ticks here")", 0),
            0u);
  // An empty std::any also finds no Ticks, so the first tick is null.
  EXPECT_EQ(run({}).rfind(R"({"data":{"a":null)", 0), 0u);
}

TEST_F(ExecutionTest, ResolverExceptionsAndExtensionsBecomeFieldErrors) {
  EXPECT_EQ(
      Run("{ a: crash b: denied c: host { id } }"),
      R"({"data":{"a":null,"b":null,"c":{"id":7}},"errors":[)"
      R"({"message":"kaput","locations":[{"line":1,"column":3}],"path":["a"]},)"
      R"({"message":"denied","locations":[{"line":1,"column":12}],"path":["b"],"extensions":{"code":"FORBIDDEN"}}]})");
}

TEST_F(ExecutionTest, SortsDataKeysWhenAsked) {
  Request r;
  r.query = "{ host { name id } crash }";
  auto result = ExecuteRequest(schema_, std::move(r));
  // Sorts the data keys, as the answer shows: crash comes before host, and id before name.
  ResponseJsonOptions sorted{true};
  const std::string sortedData = R"({"data":{"crash":null,"host":{"id":7,"name":"record"}},"errors":[)";
  EXPECT_EQ(ResultToJsonText(result, sorted).rfind(sortedData, 0), 0u) << ResultToJsonText(result, sorted);
  // The JSON-object form dumps to exactly the same text as the text form, both sorted and
  // unsorted.
  EXPECT_EQ(ResultToJson(result, sorted).dump(), ResultToJsonText(result, sorted));
  EXPECT_EQ(ResultToJson(result).dump(), ResultToJsonText(result));
}

TEST_F(ExecutionTest, RequestErrorsWithoutAnOperationToRun) {
  EXPECT_EQ(Run("mutation { items(n: 1) { id } }"),
            R"({"data":null,"errors":[{"message":"Schema is not configured to execute mutation operation.",)"
            R"("locations":[{"line":1,"column":1}]}]})");
  Schema unfinished;
  Request r;
  r.query = "{ a }";
  // Failed before execution: no "data"; an error without a place: no "locations".
  const ExecutionResult failed = ExecuteRequest(unfinished, std::move(r));
  // A schema that was never finalized fails before execution. There is no "data" member, and the
  // error carries no "locations".
  EXPECT_EQ(ResultToJsonText(failed), R"({"errors":[{"message":"The schema is not finalized."}]})");
  EXPECT_EQ(ResultToJson(failed).dump(), ResultToJsonText(failed));
}

TEST_F(ExecutionTest, BoundsSelectionDepthThroughFragments) {
  Limits limits;
  limits.maxSelectionDepth = 4;
  // Written inline, this nesting stays within the limit of 4 and answers normally.
  EXPECT_EQ(Run("{ host { sub { sub { id } } } }", Value(), limits),
            R"({"data":{"host":{"sub":{"sub":{"id":9}}}}})");
  const std::string tooDeep =
      R"({"errors":[{"message":"Selections are nested deeper than the limit of 4 levels (fragment spreads followed).",)";
  EXPECT_EQ(Run("{ host { ...A } }\nfragment A on Item { sub { ...B } }\nfragment B on Item { sub { id } }",
                Value(), limits)
                .substr(0, tooDeep.size()),
            tooDeep);
  // A long chain of fragments is refused by the bound, without deep recursion anywhere.
  std::string chain = "{ ...F0 }\n";
  // Builds 3001 fragments, each spreading the next, with only F3000 selecting a field.
  for (int i = 0; i < 3000; ++i) {
    chain += "fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string(i + 1) + " }\n";
  }
  chain += "fragment F3000 on Query { host { id } }\n";
  Limits big;
  // Raised token bound, so the parser accepts the long chain. The refusal then comes from the
  // selection depth limit of 64 that the default Limits leave in place.
  big.parse.maxTokens = 100000;
  const std::string out = Run(chain, Value(), big);
  EXPECT_NE(out.find("Selections are nested deeper than the limit of 64 levels"), std::string::npos)
      << out.substr(0, 300);
  // Cycles are left to validation, which reports them.
  EXPECT_NE(Run("{ ...A }\nfragment A on Query { ...B }\nfragment B on Query { ...A }")
                .find("Cannot spread fragment"),
            std::string::npos);
}

TEST_F(ExecutionTest, OneSchemaServesManyThreads) {
  // Computed once on a single thread. Each threaded answer must match it byte for byte.
  const std::string expected = Run("{ items(n: 50) { id name sub { id } } host { name } }");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Request r;
        r.query = "{ items(n: 50) { id name sub { id } } host { name } }";
        // The same root value as Run. Context is not set, and the query selects nothing that reads
        // it.
        r.rootValue = Value(ObjectMembers{{"transid", Value("t-1")}});
        if (ResultToJsonText(ExecuteRequest(schema_, std::move(r))) != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A custom scalar's serializing that refuses a value, or hands back null for it, raises a field
// error where the value is completed (null propagating from a non-null place as any other).
TEST(CustomScalarSerializing, RefusalsAndNullsAreFieldErrors) {
  struct Code final : CustomScalar {
    ScalarResult<Value> Serialize(const Value& v) const override {
      // Negative values are refused with a message built by Inspect. Zero comes back as null,
      // which the engine reports as a non-nullable violation naming Code.serialize(0). Any other
      // number n becomes "c" followed by n.
      if (v.AsInt() < 0) return tl::unexpected(FieldError("Code cannot represent " + Inspect(v)));
      if (v.AsInt() == 0) return Value();
      return Value("c" + std::to_string(v.AsInt()));
    }
  };
  Schema s;
  auto* code = s.AddScalarType("Code", "", std::make_shared<Code>());
  auto* query = s.AddObjectType("Query");
  // Returns the non-null argument n unchanged, so the argument is the value Serialize receives.
  const auto number = [](const ResolveParams& p) -> ResolveResult { return *p.Arg("n"); };
  query->Field("code", code).Arg("n", s.NonNull(s.Int())).Resolve(number);
  // Being non-null, strict's null (from n = 0) propagates to the root. All of data becomes null
  // and code(n: 1) is lost.
  query->Field("strict", s.NonNull(code)).Arg("n", s.NonNull(s.Int())).Resolve(number);
  query->Field("codes", s.List(s.NonNull(code))).Resolve([](const ResolveParams&) -> ResolveResult {
    // Item 1 serializes to null where items are non-null, so the whole codes list becomes null.
    return Value(ListItems{Value(1), Value(0), Value(2)});
  });
  query->Field("loose", s.List(code)).Resolve([](const ResolveParams&) -> ResolveResult {
    // Nullable items fail one at a time: -3 is refused, 4 gives "c4", and 0 gives null. Each
    // failure carries its own path.
    return Value(ListItems{Value(-3), Value(4), Value(0)});
  });
  s.SetQueryType(query);
  ASSERT_TRUE(s.Finalize().has_value());
  struct Case {
    const char* query;
    const char* response;
  };
  const Case cases[] = {
      {"{ code(n: 5) }", R"({"data":{"code":"c5"}})"},
      {"{ code(n: 0) }",
       R"({"data":{"code":null},"errors":[{"message":"Expected `Code.serialize(0)` to return non-nullable )"
       R"(value, returned: null","locations":[{"line":1,"column":3}],"path":["code"]}]})"},
      {"{ code(n: -2) }",
       R"({"data":{"code":null},"errors":[{"message":"Code cannot represent -2","locations":)"
       R"([{"line":1,"column":3}],"path":["code"]}]})"},
      {"{ strict(n: 0) code(n: 1) }",
       R"({"data":null,"errors":[{"message":"Expected `Code.serialize(0)` to return non-nullable value, )"
       R"(returned: null","locations":[{"line":1,"column":3}],"path":["strict"]}]})"},
      {"{ codes }",
       R"({"data":{"codes":null},"errors":[{"message":"Expected `Code.serialize(0)` to return non-nullable )"
       R"(value, returned: null","locations":[{"line":1,"column":3}],"path":["codes",1]}]})"},
      {"{ loose }",
       R"({"data":{"loose":[null,"c4",null]},"errors":[{"message":"Code cannot represent -3","locations":)"
       R"([{"line":1,"column":3}],"path":["loose",0]},{"message":"Expected `Code.serialize(0)` to return )"
       R"(non-nullable value, returned: null","locations":[{"line":1,"column":3}],"path":["loose",2]}]})"},
  };
  for (const Case& c : cases) {
    // A plain request without root value, context or limits, answered by the schema built above.
    Request r;
    r.query = c.query;
    EXPECT_EQ(ResultToJsonText(ExecuteRequest(s, std::move(r))), c.response) << c.query;
  }
}

}  // namespace
}  // namespace graphql
