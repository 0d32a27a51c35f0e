// Validation cost on documents built to be expensive: the overlapping-fields rule must grow about
// linearly with the number of fragment spreads, counted through ValidateStats (never timed).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "graphql/Parser.h"
#include "graphql/Validation.h"

namespace graphql {
namespace {

std::shared_ptr<Schema> MakeSchema() {
  auto schema = std::make_shared<Schema>();
  auto* user = schema->AddObjectType("User");
  user->AddField("name", schema->String()).AddField("email", schema->String());
  auto* query = schema->AddObjectType("Query");
  query->AddField("hello", schema->String())
      .AddField("whoami", schema->String())
      .AddField("user", user, "", {InputValue{"id", schema->Int(), "", std::nullopt}});
  schema->SetQueryType(query);
  EXPECT_TRUE(schema->Finalize().has_value());
  return schema;
}

// "{ ...f0 ... ...f(n-1) }" and n fragments, fragment i written by `body(i)`.
std::string SpreadDocument(int n, const std::function<std::string(int)>& body) {
  std::string doc = "{";
  for (int i = 0; i < n; ++i) doc += " ...f" + std::to_string(i);
  doc += " }\n";
  for (int i = 0; i < n; ++i) doc += "fragment f" + std::to_string(i) + " on Query { " + body(i) + " }\n";
  return doc;
}

struct Outcome {
  std::vector<GraphQLError> errors;
  ValidateStats stats;
};

Outcome ValidateText(const Schema& schema, const std::string& doc) {
  auto parsed = Parse(doc);  // within the default bounds of a request
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  Outcome out;
  if (parsed) out.errors = Validate(schema, *parsed, ValidateOptions{.stats = &out.stats});
  return out;
}

TEST(Validation, ManyFragmentSpreadsCostAboutLinearWork) {
  const auto schema = MakeSchema();
  struct Shape {
    const char* name;
    std::function<std::string(int)> body;
    int most;  // spreads within the token bound of a request
  };
  const Shape shapes[] = {
      // The 69 KB document of 1,660 spreads: every fragment selects the same field.
      {"same field", [](int) { return std::string("hello"); }, 1660},
      {"distinct aliases", [](int i) { return "h" + std::to_string(i) + ": hello"; }, 1200},
      {"same field twice", [](int) { return std::string("hello whoami"); }, 1400},
      {"one field, distinct sub-selections",
       [](int i) { return "user(id: 1) { a" + std::to_string(i) + ": name }"; }, 780},
  };
  for (const auto& shape : shapes) {
    for (int n : {100, shape.most}) {
      const std::string doc = SpreadDocument(n, shape.body);
      const Outcome o = ValidateText(*schema, doc);
      EXPECT_TRUE(o.errors.empty()) << shape.name << " " << n << ": " << o.errors[0].message;
      // Quadratic work would be n * (n - 1) / 2 = 1,377,000 pairs for n = 1660.
      EXPECT_LE(o.stats.fieldPairs + o.stats.fragmentPairs, static_cast<std::size_t>(2 * n))
          << shape.name << " " << n << " spreads, " << doc.size() << " bytes";
    }
  }
}

TEST(Validation, ConflictsAmongManyFragmentsAreStillFound) {
  const auto schema = MakeSchema();
  const struct {
    const char* odd;  // fragment 7's body; all others select "hello"
    const char* message;
  } cases[] = {
      {"hello: whoami",
       "Fields \"hello\" conflict because \"hello\" and \"whoami\" are different fields. Use different "
       "aliases on "
       "the fields to fetch both if this was intentional."},
      {"hello: user(id: 1) { name }",
       "Fields \"hello\" conflict because \"hello\" and \"user\" are different fields. Use different aliases "
       "on the "
       "fields to fetch both if this was intentional."},
  };
  for (const auto& c : cases) {
    const std::string doc =
        SpreadDocument(1000, [&](int i) { return std::string(i == 7 ? c.odd : "hello"); });
    const Outcome o = ValidateText(*schema, doc);
    ASSERT_FALSE(o.errors.empty()) << c.odd;
    EXPECT_EQ(o.errors[0].message, c.message);
  }
  // Among fragments that select one field with distinct sub-selections, one clashes below.
  const std::string below = SpreadDocument(700, [](int i) {
    return "user(id: 1) { a" + std::to_string(i == 600 ? 3 : i) + (i == 600 ? ": email }" : ": name }");
  });
  const Outcome o = ValidateText(*schema, below);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_EQ(o.errors[0].message,
            "Fields \"user\" conflict because subfields \"a3\" conflict because \"name\" and \"email\" are "
            "different "
            "fields. Use different aliases on the fields to fetch both if this was intentional.");
  EXPECT_LE(o.stats.fieldPairs + o.stats.fragmentPairs, 2u * 700);
  // Inside nested selections and through fragments spread in fragments.
  const Outcome nested = ValidateText(*schema, R"(
    { user(id: 1) { ...a ...b } }
    fragment a on User { ...c }
    fragment b on User { x: name }
    fragment c on User { x: email }
  )");
  ASSERT_EQ(nested.errors.size(), 1u);
  EXPECT_EQ(nested.errors[0].message,
            "Fields \"x\" conflict because \"email\" and \"name\" are different fields. Use different "
            "aliases on the "
            "fields to fetch both if this was intentional.");
}

}  // namespace
}  // namespace graphql
