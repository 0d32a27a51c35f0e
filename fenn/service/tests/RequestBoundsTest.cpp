// A GraphQL request body past the bound on its values is answered with an error before it is
// looked at any further; one within the bound goes on (here: to an application without schema).
#include <gtest/gtest.h>

#include <string>

#include "fenn/service/Front.h"

namespace {

std::string Body(int listLength) {
  std::string list = "[";
  for (int i = 0; i < listLength; ++i) list += i ? ",1" : "1";
  return R"({"query":"{ dept { data { id } } }","variables":{"dmodelversion":"v1","big":)" + list + "]}}";
}

TEST(RequestBounds, BodiesPastTheValueBoundAreRefused) {
  // The body holds 5 values besides the list: the outer object, "query", "variables",
  // "dmodelversion" and the list itself.
  fennservice::SetMaxJsonValues(105);
  auto [within, rm1] = fennservice::executeQueryWithBody("/dapo/noapp/graphql", Body(100));
  EXPECT_FALSE(within.has_value());  // read whole: no schema for the application
  auto [past, rm2] = fennservice::executeQueryWithBody("/dapo/noapp/graphql", Body(101));
  ASSERT_TRUE(past.has_value());
  ASSERT_EQ(past->errors.size(), 1u);
  EXPECT_EQ(past->errors[0].message, "JSON holds more than 105 values.");
  EXPECT_TRUE(past->data.has_value() && past->data->IsNull());

  // The default takes a million values.
  fennservice::SetMaxJsonValues(fennservice::kDefaultMaxJsonValues);
  auto [large, rm3] = fennservice::executeQueryWithBody("/dapo/noapp/graphql", Body(900000));
  EXPECT_FALSE(large.has_value());
}

}  // namespace
