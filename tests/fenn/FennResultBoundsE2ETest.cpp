// What one GraphQL request may make fennservice hold: a result past "fennservice.maxresultbytes"
// (many aliases, relations nested inside relations) is answered with one error and no data,
// and the service goes on answering; the result cache keeps within "fennservice.cachemaxbytes";
// a request past its cost ("fennservice.maxquerycost") is refused before any statement, and one
// past its deadline ("fennservice.requesttimeoutms") is ended with one error.
#include <sys/types.h>

#include <future>
#include <thread>

#include "tests/fenn/FennFixture.h"

namespace fenntest {
namespace {

constexpr const char* kTooLarge =
    "the result of the request would hold more than 300000 bytes (fennservice.maxresultbytes)";

class FennResultBoundsE2E : public FennE2E {
 protected:
  void StartWith(const std::map<std::string, std::string>& settings) {
    for (const auto& [k, v] : settings) env_[k] = v;
    Start();
    ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "") << Output();
    Sql("insert into dept (id, name) values (1, 'sales'), (2, 'ops')");
    // 600 employees of 200-byte names: one page of all of them is about 250,000 bytes.
    Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 600) "
        "insert into emp (name, deptId, salary) select printf('%0200d', i), 1 + i % 2, i from n");
  }
};

TEST_F(FennResultBoundsE2E, AResultPastTheBoundIsOneErrorAndTheServiceGoesOn) {
  StartWith({{"fennservice.maxresultbytes", "300000"}});
  const std::string page = "emp(orderbycond: [{field: \"salary\"}]) { data { name } }";
  struct Case {
    const char* what;
    std::string query;
    bool fits;
  };
  std::string aliases = "{";
  for (int i = 0; i < 3; ++i)  // distinct statements: none is served from another's result
    aliases += " a" + std::to_string(i) + ": emp(filtercond: \"gt(salary," + std::to_string(i) +
               ")\") { data { name } }";
  aliases += " }";
  const Case cases[] = {
      {"one page of every employee", "{ " + page + " }", true},
      {"the same page twice under aliases (the second from the cache)", "{ a: " + page + " b: " + page + " }",
       false},
      {"three aliased pages of distinct statements", aliases, false},
      {"each department's employee names", "{ dept { data { empNames } } }", true},
      {"each employee's department's employees", "{ emp { data { dept { emps { data { name } } } } } }",
       false},
  };
  for (const auto& c : cases) {
    const json r = Gql(app_, c.query);
    if (c.fits) {
      EXPECT_FALSE(r.contains("errors")) << c.what << ": " << r.dump().substr(0, 300);
      EXPECT_TRUE(r["data"].is_object()) << c.what;
    } else {
      EXPECT_EQ(
          r, (json{{"data", nullptr}, {"errors", {{{"message", kTooLarge}, {"locations", json::array()}}}}}))
          << c.what << ": " << r.dump().substr(0, 300);
    }
  }
  // The service goes on: a page read again (from the cache) is whole.
  const json again = Gql(app_, "{ " + page + " }");
  ASSERT_EQ(again["data"]["emp"]["data"].size(), 600u) << again.dump().substr(0, 300);
  EXPECT_EQ(again["data"]["emp"]["data"][599]["name"], std::string(197, '0') + "600");
}

// Each start: the cache's bound (none: the default), and whether a second read sees a change
// written behind the service's back (a result too large to cache is read again).
struct CacheStart {
  const char* bound;
  bool fresh;
};
class FennCacheBoundE2E : public FennResultBoundsE2E, public testing::WithParamInterface<CacheStart> {};

TEST_P(FennCacheBoundE2E, AResultLargerThanTheCacheIsReadAgain) {
  if (GetParam().bound)
    StartWith({{"fennservice.cachemaxbytes", GetParam().bound}});
  else
    StartWith({});
  const std::string q = "{ dept(orderbycond: [{field: \"id\"}]) { data { name } } }";
  EXPECT_EQ(Gql(app_, q)["data"]["dept"]["data"][0]["name"], "sales");
  Sql("update dept set name = 'changed' where id = 1");
  EXPECT_EQ(Gql(app_, q)["data"]["dept"]["data"][0]["name"], GetParam().fresh ? "changed" : "sales");
}

INSTANTIATE_TEST_SUITE_P(Bounds, FennCacheBoundE2E,
                         testing::Values(CacheStart{nullptr, false}, CacheStart{"1", true}));

}  // namespace
}  // namespace fenntest

namespace fenntest {
namespace {

// The results of all requests together have their own bound: a request that would pass it gets one
// error, and what a finished request held counts no more.
TEST_F(FennResultBoundsE2E, TheResultsOfAllRequestsTogetherAreBounded) {
  StartWith({{"fennservice.maxresultbytes", "100000000"}, {"fennservice.maxresultbytesall", "300000"}});
  const std::string page = "emp(orderbycond: [{field: \"salary\"}]) { data { name } }";
  for (int i = 0; i < 3; ++i) {
    const json r = Gql(app_, "{ p" + std::to_string(i) + ": emp(filtercond: \"gt(salary," +
                                 std::to_string(i) + ")\") { data { name } } }");
    EXPECT_FALSE(r.contains("errors")) << i << ": " << r.dump().substr(0, 300);
  }
  const json both = Gql(app_, "{ a: " + page + " b: emp(filtercond: \"gt(salary,9)\") { data { name } } }");
  EXPECT_EQ(both, (json{{"data", nullptr},
                        {"errors",
                         {{{"message",
                            "the results of all requests together would hold more than 300000 bytes "
                            "(fennservice.maxresultbytesall)"},
                           {"locations", json::array()}}}}}))
      << both.dump().substr(0, 300);
}

}  // namespace
}  // namespace fenntest

namespace fenntest {
namespace {

// The resident size of a process in bytes (VmRSS of /proc/<pid>/status), 0 when unknown.
long long ResidentBytes(pid_t pid) { return static_cast<long long>(testsupport::ResidentBytes(pid)); }

// Memory is given back: with notifications on, concurrent queries of replies of several megabytes
// each take the process well above its idle size, and once they have ended it comes back near it.
TEST_F(FennResultBoundsE2E, MemoryOfLargeRepliesIsGivenBackOnceTheyEnd) {
  WithKafka();
  ASSERT_NO_FATAL_FAILURE(StartWith({{"fennservice.cachemaxbytes", "1"}}));  // nothing kept by the cache
  // 1,000 employees more of 250-byte names: a page of them is about 260 KB, a request of 20 such
  // pages a reply of about 5 MB.
  Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) "
      "insert into emp (name, deptId, salary) select printf('%0250d', i), 1 + i % 2, 1000 + i from n");
  const json first = Gql(app_, "{ dept { data { id } } }");  // loaded, pool open
  ASSERT_TRUE(first.is_object() && first["data"].is_object()) << first.dump();
  const pid_t pid = proc_.Pid();
  const long long idle = ResidentBytes(pid);
  ASSERT_GT(idle, 0);

  constexpr int kRequests = 8, kPages = 20;
  std::vector<std::thread> clients;
  std::vector<std::size_t> rows(kRequests, 0);
  std::vector<std::string> replies(kRequests);
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] {
      // Distinct statements: none is served from another's result.
      std::string q = "{";
      for (int k = 0; k < kPages; ++k) {
        const std::string n = std::to_string(600 + i * kPages + k);
        q += " p" + n + ": emp(filtercond: \"gt(salary," + n + ")\") { data { name } }";
      }
      const json r = Gql(app_, q + " }");
      if (r.is_object() && r["data"].is_object())
        for (const auto& page : r["data"].items())
          if (page.value().contains("data")) rows[i] += page.value()["data"].size();
      replies[i] = r.dump().substr(0, 300);
    });
  std::atomic<bool> running{true};
  std::atomic<long long> peak{0};
  std::thread sampler([&] {
    while (running.load()) {
      peak.store(std::max(peak.load(), ResidentBytes(pid)));
      std::this_thread::sleep_for(2ms);
    }
  });
  for (auto& c : clients) c.join();
  running.store(false);
  sampler.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(rows[i], 1000u * kPages) << i << ": " << replies[i];

  constexpr long long kMargin = 64ll << 20;
  EXPECT_GT(peak.load(), idle + kMargin) << "the requests did not take the process far above its idle size";
  long long now = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (now = ResidentBytes(pid)) < idle + kMargin; }, 30s))
      << "idle " << idle << " bytes, peak " << peak.load() << ", now " << now << "\n"
      << Output().substr(0, 2000);
}

}  // namespace
}  // namespace fenntest

namespace fenntest {
namespace {

json FrontError(const std::string& message) {
  return json{{"data", nullptr}, {"errors", {{{"message", message}, {"locations", json::array()}}}}};
}

// The default cost bound refuses a request of 300 aliased pages, query or mutation, before any
// statement (the mutation creates nothing), and passes the same request with small pages and every
// request of the documentation's size.
TEST_F(FennResultBoundsE2E, ARequestPastItsCostIsRefusedBeforeAnyStatement) {
  StartWith({});
  const std::string refused =
      "the request would cost more than 100000 (fennservice.maxquerycost): ask for fewer fields or smaller "
      "pages";
  std::string pages = "{", smallPages = "{", creates = "mutation {";
  for (int i = 0; i < 300; ++i) {
    const std::string a = " a" + std::to_string(i) + ": ";
    pages += a + "dept(id: " + std::to_string(i) + ") { data { id name } }";
    smallPages += a + "dept(id: " + std::to_string(i) + ", pagecond: {first: 10}) { data { id name } }";
    creates += a + "dept { create(id: " + std::to_string(1000 + i) +
               ", name: \"n\") { id emps { data { name } } } }";
  }
  pages += " }";
  smallPages += " }";
  creates += " }";
  EXPECT_EQ(Gql(app_, pages), FrontError(refused));
  EXPECT_EQ(Gql(app_, creates), FrontError(refused));
  EXPECT_EQ(Sql("select count(*) from dept where id >= 1000"), json::parse(R"([["0"]])"));
  const json small = Gql(app_, smallPages);
  EXPECT_FALSE(small.contains("errors")) << small.dump().substr(0, 300);
  EXPECT_EQ(small["data"]["a1"]["data"], json::parse(R"([{"id":1,"name":"sales"}])"));
  const json light = Gql(app_,
                         "{ dept(orderbycond: [{field: \"id\"}]) { data { id name emps { data { name } } "
                         "empNames } pageinfo { hasNextPage totalCount } } }");
  EXPECT_FALSE(light.contains("errors")) << light.dump().substr(0, 300);
}

// A request still running past its deadline ends with one error in the front's form, and a
// mutation's changes are rolled back; the service goes on.
TEST_F(FennResultBoundsE2E, ARequestPastItsDeadlineEndsWithOneError) {
  StartWith({{"fennservice.requesttimeoutms", "300"}});
  ASSERT_EQ(Sql("begin exclusive"), json::array());  // the mutation's first write waits for it
  const auto start = std::chrono::steady_clock::now();
  auto late = std::async(std::launch::async, [this] {
    return Gql(
        app_,
        R"(mutation { a: dept { create(id: 5, name: "x") { id } } b: dept { create(id: 6, name: "y") { id } } })");
  });
  // Lets go of the lock only once the deadline has passed for certain (a lower bound).
  while (std::chrono::steady_clock::now() - start < 800ms) std::this_thread::sleep_for(50ms);
  Sql("rollback");
  const json r = late.get();
  EXPECT_EQ(r, FrontError("the request ran past its deadline of 300 ms (fennservice.requesttimeoutms)"))
      << r.dump().substr(0, 300);
  EXPECT_EQ(Sql("select count(*) from dept where id in (5, 6)"), json::parse(R"([["0"]])"));
  const json next = Gql(app_, "{ dept(id: 1) { data { name } } }");
  EXPECT_EQ(next["data"]["dept"]["data"], json::parse(R"([{"name":"sales"}])")) << next.dump().substr(0, 300);
}

}  // namespace
}  // namespace fenntest
