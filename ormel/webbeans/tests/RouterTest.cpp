/*
 * Tests the router and the I/O pool's core count. The router tests register routes with Add, then
 * check which entry Find picks, its pattern and captured values, when a trailing-slash redirect is
 * offered, which patterns are refused, that re-adding a route replaces it, and that a Clone is
 * independent. The last test pins a thread to one CPU to check that UsableCores reads the affinity
 * mask. Handlers only store a name into a caller's string and are never invoked here.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "ormel/webbeans/IoPool.h"
#include "ormel/webbeans/Router.h"

using namespace ormel::webbeans;

namespace {
// The handler captures out by reference, so that string must outlive any call of the handler.
ormel::webapp::Handler Named(std::string& out, std::string name) {
  return [&out, name](ormel::webapp::WebContext&) { out = name; };
}
}  // namespace

TEST(Router, StaticParamCatchAllPriorityAndBacktracking) {
  Router r;
  std::string dummy;
  ASSERT_TRUE(r.Add(Method::GET, "/", Named(dummy, "root"), {}));
  ASSERT_TRUE(r.Add(Method::GET, "/a/new", Named(dummy, "static"), {}));
  ASSERT_TRUE(r.Add(Method::GET, "/a/:id", Named(dummy, "param"), {}));
  ASSERT_TRUE(r.Add(Method::POST, "/a/:name/x", Named(dummy, "param2"), {}));
  ASSERT_TRUE(r.Add(Method::GET, "/a/:id/*rest", Named(dummy, "catch"), {}));
  ASSERT_TRUE(r.Add(Method::GET, "/orders/*path", Named(dummy, "orders"), {}));
  ASSERT_TRUE(r.Add(Method::GET, "/orders/v2/*path", Named(dummy, "orders2"), {}));
  ASSERT_TRUE(r.Add(Method::PUT, "/a/new", Named(dummy, "put"), {}));

  struct Case {
    Method m;
    const char* path;
    const char* pattern;  // nullptr: no route
    // Captured values in pattern order; a catch-all value keeps its leading slash, as "/b/c" for
    // "/a/7/b/c".
    std::vector<std::string> values;
  } cases[] = {
      {Method::GET, "/", "/", {}},
      {Method::GET, "/a/new", "/a/new", {}},
      {Method::GET, "/a/7", "/a/:id", {"7"}},
      {Method::POST, "/a/new/x", "/a/:name/x", {"new"}},  // static branch has no POST: backtrack
      {Method::GET, "/a/7/b/c", "/a/:id/*rest", {"7", "/b/c"}},
      {Method::GET, "/a/7/", "/a/:id/*rest", {"7", "/"}},
      {Method::GET, "/orders/1", "/orders/*path", {"/1"}},
      {Method::GET, "/orders/v2/1", "/orders/v2/*path", {"/1"}},
      {Method::GET, "/orders/v2", "/orders/*path", {"/v2"}},
      {Method::GET, "/orders", nullptr, {}},
      {Method::GET, "/a", nullptr, {}},
      {Method::GET, "/a//", nullptr, {}},
      {Method::DELETE, "/a/7", nullptr, {}},
      {Method::PATCH, "/orders/1", nullptr, {}},
      {Method::Count, "/", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string_view> values;
    // A null result means no route for this method and path, including the out-of-range
    // Method::Count.
    const auto e = r.Find(c.m, c.path, values);
    if (!c.pattern) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pattern, c.pattern);
    // Converts the string_views to strings so the vectors can be compared directly.
    EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), c.values);
  }
  std::vector<std::string_view> v;
  // Both lookups match rows of the table above, so the result is dereferenced without a null
  // check.
  EXPECT_EQ(r.Find(Method::POST, "/a/new/x", v)->paramNames, std::vector<std::string>{"name"});
  EXPECT_EQ(r.Find(Method::GET, "/a/1/q", v)->paramNames, (std::vector<std::string>{"id", "rest"}));
}

TEST(Router, TrailingSlashRedirectOnlyWhenTheOtherFormHasARoute) {
  Router r;
  std::string d;
  ASSERT_TRUE(r.Add(Method::GET, "/x", Named(d, "x"), {}));
  ASSERT_TRUE(r.Add(Method::POST, "/y/", Named(d, "y"), {}));
  ASSERT_TRUE(r.Add(Method::GET, "/src/*file", Named(d, "src"), {}));
  // GET "/x/" has no route but GET "/x" does, so a redirect is offered.
  EXPECT_TRUE(r.TrailingSlashRedirect(Method::GET, "/x/"));
  // "/x" exists only for GET, so POST gets no redirect.
  EXPECT_FALSE(r.TrailingSlashRedirect(Method::POST, "/x/"));
  EXPECT_TRUE(r.TrailingSlashRedirect(Method::POST, "/y"));
  EXPECT_TRUE(r.TrailingSlashRedirect(Method::GET, "/src"));
  EXPECT_FALSE(r.TrailingSlashRedirect(Method::GET, "/"));
  EXPECT_FALSE(r.TrailingSlashRedirect(Method::GET, "/z"));
}

TEST(Router, BadPatternsRefusedSameRouteReplacedCloneIsIndependent) {
  Router r;
  std::string out;
  EXPECT_FALSE(r.Add(Method::GET, "x", Named(out, "a"), {}));
  // A catch-all must be the last segment, and the lines below show that parameters and catch-alls
  // need a name.
  EXPECT_FALSE(r.Add(Method::GET, "/a/*rest/b", Named(out, "a"), {}));
  EXPECT_FALSE(r.Add(Method::GET, "/a/:", Named(out, "a"), {}));
  EXPECT_FALSE(r.Add(Method::GET, "/a/*", Named(out, "a"), {}));
  ASSERT_TRUE(r.Add(Method::GET, "/k", Named(out, "first"), {}));
  // Same method and pattern replaces the earlier handler, leaving Size at one.
  ASSERT_TRUE(r.Add(Method::GET, "/k", Named(out, "second"), {}));
  EXPECT_EQ(r.Size(), 1u);
  auto copy = r.Clone();
  ASSERT_TRUE(copy->Add(Method::GET, "/only-in-copy", Named(out, "c"), {}));
  std::vector<std::string_view> v;
  EXPECT_EQ(r.Find(Method::GET, "/only-in-copy", v), nullptr);
  EXPECT_NE(copy->Find(Method::GET, "/only-in-copy", v), nullptr);
}

// The default number of I/O threads follows the cores the process may run on, not the
// machine's: a server pinned to one core gets one thread.
TEST(IoPoolCores, UsableCoresFollowsTheAffinityMask) {
  unsigned pinned = 0, all = 0;
  // Runs on its own thread so that changing affinity with pid 0 binds only that thread, not the
  // rest of the test binary.
  std::thread t([&] {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    all = ormel::webbeans::UsableCores();
    EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&set)));
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinned = ormel::webbeans::UsableCores();
  });
  t.join();
  // Checked after join because an ASSERT inside the lambda only returns from the lambda.
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(all, 1u);
}
