// Building schemas in code: what Finalize refuses, and what the finished schema holds.
#include <gtest/gtest.h>

#include <functional>

#include "graphql/Schema.h"

namespace graphql {
namespace {

// Each case builds a fresh schema through its own lambda, calls Finalize and expects the exact
// error text. A refused Finalize must also leave finalized() false, so the failed schema is not
// marked finished.
TEST(Schema, FinalizeRefusesFaultySchemas) {
  struct Case {
    const char* name;
    // The builder gets the empty schema by reference and does every addition, including setting
    // the root. The "no query root" case does nothing at all, so Finalize finds no query type.
    std::function<void(Schema&)> build;
    std::string error;
  };
  const Case cases[] = {
      {"no query root", [](Schema&) {}, "Query root type must be provided."},
      {"object without fields", [](Schema& s) { s.SetQueryType(s.AddObjectType("Query")); },
       "Type Query must define one or more fields."},
      {"duplicate field",
       [](Schema& s) {
         auto* q = s.AddObjectType("Query");
         // The second "a" has a different type from the first, so the refusal rests on the
         // repeated name alone.
         q->AddField("a", s.Int()).AddField("a", s.String());
         s.SetQueryType(q);
       },
       "Field Query.a is defined more than once."},
      {"input object as field type",
       [](Schema& s) {
         auto* in = s.AddInputObjectType("In");
         in->AddField("x", s.Int());
         auto* q = s.AddObjectType("Query");
         // The input object sits inside a list, and the message names the whole wrapped type [In].
         // So the output-type check sees through the list to In.
         q->AddField("a", s.List(in));
         s.SetQueryType(q);
       },
       "The type of Query.a must be Output Type but got: [In]."},
      {"object as argument type",
       [](Schema& s) {
         auto* q = s.AddObjectType("Query");
         // The argument's type is the object type itself under non-null, printed as Query!. The
         // input-type check therefore looks through the non-null wrapper too.
         q->AddField("a", s.Int(), "", {InputValue{"arg", s.NonNull(q), "", {}}});
         s.SetQueryType(q);
       },
       "The type of Query.a(arg:) must be Input Type but got: Query!."},
      {"duplicate argument",
       [](Schema& s) {
         auto* q = s.AddObjectType("Query");
         // Both arguments are identical, so only the repeated name x can cause the refusal.
         q->AddField("a", s.Int(), "", {InputValue{"x", s.Int(), "", {}}, InputValue{"x", s.Int(), "", {}}});
         s.SetQueryType(q);
       },
       "Argument Query.a(x:) is defined more than once."},
      {"invalid type name",
       [](Schema& s) {
         auto* q = s.AddObjectType("Query-1");
         q->AddField("a", s.Int());
         s.SetQueryType(q);
       },
       "Names must match /^[_a-zA-Z][_a-zA-Z0-9]*$/ but \"Query-1\" does not."},
      {"reserved type name",
       [](Schema& s) {
         // "__Query" does match the name pattern, so the reserved "__" prefix is a separate check
         // with its own message.
         auto* q = s.AddObjectType("__Query");
         q->AddField("a", s.Int());
         s.SetQueryType(q);
       },
       "Name \"__Query\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"two types of one name",
       [](Schema& s) {
         auto* q = s.AddObjectType("Query");
         auto* a = s.AddObjectType("Thing");
         a->AddField("x", s.Int());
         // These are two distinct types sharing the name "Thing", and both are reachable from
         // Query. Finalize refuses the duplicate name even though their fields differ.
         auto* b = s.AddObjectType("Thing");
         b->AddField("y", s.Int());
         q->AddField("a", a).AddField("b", b);
         s.SetQueryType(q);
       },
       "Schema must contain uniquely named types but contains multiple types named \"Thing\"."},
      {"type of another schema",
       [](Schema& s) {
         // The other schema is static, so it outlives this call and its Int pointer stays valid
         // while s refers to it. A built-in type from another schema is still refused.
         static Schema other;
         auto* q = s.AddObjectType("Query");
         q->AddField("a", other.Int());
         s.SetQueryType(q);
       },
       "The type of Query.a was not made by this schema."},
      {"non-null of non-null",
       [](Schema& s) {
         auto* q = s.AddObjectType("Query");
         // Wrapping non-null in non-null is accepted while building and refused only by Finalize,
         // which prints the inner type Int!.
         q->AddField("a", s.NonNull(s.NonNull(s.Int())));
         s.SetQueryType(q);
       },
       "Cannot wrap the non-null type Int! in another non-null type."},
      {"input object without fields",
       [](Schema& s) {
         // In has no fields and is reached only through argument i, so types used only by
         // arguments are checked as well.
         auto* in = s.AddInputObjectType("In");
         auto* q = s.AddObjectType("Query");
         q->AddField("a", s.Int(), "", {InputValue{"i", in, "", {}}});
         s.SetQueryType(q);
       },
       "Input Object type In must define one or more fields."},
  };
  for (const auto& c : cases) {
    Schema s;
    c.build(s);
    auto r = s.Finalize();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(s.finalized()) << c.name;
  }
}

// After Finalize, name lookup finds only types reachable from the roots through fields, arguments
// and wrappers, plus String.
TEST(Schema, HoldsTheTypesReachableFromItsRoots) {
  Schema s;
  auto* user = s.AddObjectType("User", "a user");
  // friends leads back to User through List and NonNull, a cycle that the walk from the roots must
  // end on.
  user->AddField("id", s.NonNull(s.ID())).AddField("friends", s.List(s.NonNull(user)));
  auto* filter = s.AddInputObjectType("Filter");
  // Filter's field next refers to Filter itself, and the default for name is given as a Value
  // rather than as text.
  filter->AddField("name", s.String(), "", Value("x")).AddField("next", filter);
  auto* unused = s.AddObjectType("Unused");
  unused->AddField("x", s.Float());
  auto* q = s.AddObjectType("Query");
  q->AddField("users", s.List(user), "", {InputValue{"filter", filter, "", {}}});
  auto* m = s.AddObjectType("Mutation");
  m->AddField("touch", s.Boolean());
  s.SetQueryType(q);
  s.SetMutationType(m);
  ASSERT_TRUE(s.Finalize().has_value());
  EXPECT_EQ(s.FindType("User"), user);
  EXPECT_EQ(s.FindType("Filter"), filter);
  EXPECT_EQ(s.FindType("ID"), s.ID());
  EXPECT_EQ(s.FindType("String"), s.String());  // always there
  EXPECT_EQ(s.FindType("Float"), nullptr);      // only Unused refers to it
  EXPECT_EQ(s.FindType("Unused"), nullptr);
  EXPECT_EQ(s.RootType(ast::OperationType::Mutation), m);
  EXPECT_EQ(s.RootType(ast::OperationType::Subscription), nullptr);
  // Asking twice for the same wrapper returns the same pointer, so wrapped types can be compared
  // by address.
  EXPECT_EQ(s.List(user), s.List(user));
  EXPECT_EQ(s.NonNull(s.List(s.NonNull(user)))->ToString(), "[User!]!");
  EXPECT_EQ(user->description(), "a user");
  EXPECT_EQ(q->FindField("users")->FindArg("filter")->type, filter);
  EXPECT_EQ(filter->FindField("name")->defaultValue, Value("x"));
}

// Each Description, Arg, Resolve or Deprecated in the chain applies to the field most recently
// opened by Field. Defaults written as GraphQL text are parsed and coerced only when Finalize
// runs.
TEST(Schema, BuilderReadsLikeTheSchemaAndChecksDefaultsWrittenAsText) {
  Schema s;
  auto* mode = s.AddInputObjectType("Mode");
  mode->Field("loud", s.Boolean(), {.defaultValue = "false", .description = "Shout."})
      .Field("old", s.String(), {.deprecated = "Gone."})
      .Field("tags", s.List(s.String()), {.defaultValue = R"(["a", "b"])"});
  auto* q = s.AddObjectType("Query");
  q->Field("greet", s.String())
      .Description("A greeting.")
      .Arg("name", s.NonNull(s.String()))
      .Arg("times", s.Int(), {.defaultValue = "2"})
      .Arg("mode", mode, {.defaultValue = "{loud: true}"})
      .Resolve([](const ResolveParams&) -> ResolveResult { return Value("hi"); })
      .Field("old", s.String())
      .Deprecated("Use greet.");
  s.SetQueryType(q);
  ASSERT_TRUE(s.Finalize().has_value());
  const FieldDefinition* greet = q->FindField("greet");
  EXPECT_EQ(greet->description, "A greeting.");
  ASSERT_EQ(greet->args.size(), 3u);
  EXPECT_EQ(greet->args[0].name, "name");
  EXPECT_FALSE(greet->args[0].defaultValue.has_value());
  // The text "2" is coerced to the integer Value(2), which this library treats as unequal to
  // Value(2.0).
  EXPECT_EQ(greet->FindArg("times")->defaultValue, Value(2));
  // An input object default is coerced like any literal: its fields' own defaults fill in.
  EXPECT_EQ(greet->FindArg("mode")->defaultValue,
            Value(ObjectMembers{{"loud", Value(true)}, {"tags", Value(ListItems{Value("a"), Value("b")})}}));
  EXPECT_TRUE(greet->resolve);
  EXPECT_EQ(q->FindField("old")->deprecationReason, "Use greet.");
  EXPECT_EQ(mode->FindField("old")->deprecationReason, "Gone.");
  EXPECT_EQ(mode->FindField("loud")->description, "Shout.");

  // Faulty defaults make Finalize fail, naming the place.
  const struct {
    // A function pointer lets each case build its argument type inside the fresh schema bad. A
    // type made by another schema would be refused for that reason instead.
    const Type* (*type)(Schema&);
    const char* text;
    const char* error;
  } faulty[] = {
      {[](Schema& s) -> const Type* { return s.Int(); }, "2.5",
       "The default value 2.5 of Query.f(a:) is not a valid Int."},
      {[](Schema& s) -> const Type* { return s.Int(); }, "99999999999",
       "The default value 99999999999 of Query.f(a:) is not a valid Int."},
      {[](Schema& s) -> const Type* { return s.Float(); }, "1e400",
       "The default value 1e400 of Query.f(a:) is not a valid Float."},
      {[](Schema& s) -> const Type* { return s.NonNull(s.String()); }, "null",
       "The default value null of Query.f(a:) is not a valid String!."},
      {[](Schema& s) -> const Type* { return s.List(s.Int()); }, "[1, 2",
       "The default value of Query.f(a:) is not GraphQL value text: Syntax Error: Unexpected <EOF>."},
      {[](Schema& s) -> const Type* { return s.Int(); }, "$x",
       "The default value of Query.f(a:) is not GraphQL value text: Syntax Error: Unexpected variable \"$x\" "
       "in constant value."},
      {[](Schema& s) -> const Type* { return s.Int(); }, "1 2",
       "The default value of Query.f(a:) is not GraphQL value text: Syntax Error: Unexpected Int \"2\"."},
  };
  for (const auto& c : faulty) {
    Schema bad;
    auto* query = bad.AddObjectType("Query");
    // Values that parse but fail coercion are quoted in the message. Text that does not parse is
    // reported with the parser's syntax error instead, without the value.
    query->Field("f", bad.Int()).Arg("a", c.type(bad), {.defaultValue = c.text});
    bad.SetQueryType(query);
    auto r = bad.Finalize();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace graphql
