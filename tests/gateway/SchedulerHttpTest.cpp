/*
 * Tests the curl-backed scheduler HTTP client against a local FakeScheduler. Any HTTP status comes
 * back as a result carrying status and body, while a refused connection, an unanswered call or a
 * stop request comes back as an error. Tests of held calls run Get on a std::async thread. They
 * wait until the fake reports the request as held before stopping it or storing an upgrade, so the
 * event always meets a request already in flight.
 */
#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;

#include "gateway/gateway/SchedulerHttp.h"
#include "tests/gateway/FakeScheduler.h"

namespace {

using gateway::app::NewCurlSchedulerHttp;
using gwtest::FakeScheduler;

// Loopback URL on the fake's port, so each test reaches only its own scheduler instance.
std::string Url(const FakeScheduler& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

TEST(SchedulerHttp, ReadsStatusAndBodyWhateverTheStatus) {
  FakeScheduler sched;
  // Answers are served in order, so the first Get sees the 500 and the second the 200; a 500 is
  // still a successful result, not an error.
  sched.SetConfigAnswers({{500, "appcfg init not ok"}, {200, R"({"AppConfig":[]})"}});
  auto http = NewCurlSchedulerHttp();
  auto a = http->Get(Url(sched, "/rest/scheduler/v1/current-app-config?appName=x"), "configuration request",
                     10s, {});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "appcfg init not ok");
  auto b = http->Get(Url(sched, "/rest/scheduler/v1/current-app-config?appName=x"), "configuration request",
                     10s, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, R"({"AppConfig":[]})");
  ASSERT_EQ(sched.ConfigRequests().size(), 2u);
  EXPECT_EQ(sched.ConfigRequests()[0].target, "/rest/scheduler/v1/current-app-config?appName=x");
}

TEST(SchedulerHttp, ATransportFailureIsAnError) {
  int port;
  {
    // The fake is destroyed at the end of this block, so its port is known but nothing listens
    // there and the connection is refused.
    FakeScheduler gone;
    port = gone.Port();
  }
  auto a = NewCurlSchedulerHttp()->Get("http://127.0.0.1:" + std::to_string(port) + "/x",
                                       "configuration request", 10s, {});
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Text().find("GET http://127.0.0.1:"), std::string::npos) << a.error().Text();
}

TEST(SchedulerHttp, AHeldLongPollEndsWhenStopped) {
  FakeScheduler sched;
  std::stop_source stop;
  auto http = NewCurlSchedulerHttp();
  auto f = std::async(std::launch::async, [&] {
    return http->Get(Url(sched, "/rest/scheduler/v1/queryappupgrade?appName=a"), "upgrade long-poll", 60s,
                     stop.get_token());
  });
  // Stopping only once the poll is held makes the stop cut short a sent request rather than one
  // not yet issued.
  ASSERT_TRUE(sched.WaitWaitingPolls(1));
  stop.request_stop();
  // A bounded wait turns a Get that ignores the stop into a test failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request cancelled");
}

TEST(SchedulerHttp, AStoredUpgradeEndsTheWait) {
  FakeScheduler sched;
  auto http = NewCurlSchedulerHttp();
  auto f = std::async(std::launch::async, [&] {
    return http->Get(Url(sched, "/rest/scheduler/v1/queryappupgrade?appName=a"), "upgrade long-poll", 60s,
                     {});
  });
  ASSERT_TRUE(sched.WaitWaitingPolls(1));
  sched.StoreUpgrade(R"({"AppConfig":[{"Name":"a"}]})");
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"AppConfig":[{"Name":"a"}]})");
  // Exactly one poll takes the stored upgrade.
  EXPECT_EQ(sched.UpgradesTaken(), 1u);
}

// A scheduler that accepts and never answers: each call ends at its bound with an error naming
// the call, the address and the bound, the connection is given up, and once the scheduler
// answers again so does the next call.
TEST(SchedulerHttp, ACallWithNoAnswerEndsAtItsBound) {
  struct Case {
    const char* path;
    const char* what;
  };
  const Case cases[] = {{FakeScheduler::kConfigPath, "configuration request"},
                        {FakeScheduler::kUpgradePath, "upgrade long-poll"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScheduler sched(200ms);
    sched.Silence(c.path, true);
    auto http = NewCurlSchedulerHttp();
    const std::string url = Url(sched, std::string(c.path) + "?appName=a");
    // The 300 ms bound reappears verbatim in the expected error text.
    auto r = http->Get(url, c.what, 300ms, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              std::string(c.what) + " timed out: the scheduler at " + url + " gave no answer within 300 ms");
    EXPECT_EQ(sched.SilentRequests(), 1u);
    EXPECT_TRUE(sched.WaitSilentAbandoned(1)) << "the connection is given up";

    sched.Silence(c.path, false);
    auto again = http->Get(url, c.what, 5s, {});
    ASSERT_TRUE(again) << again.error().Text();
    // With no config answers set, the config path answers 500 once silence is lifted, while the
    // upgrade poll ends with 200.
    EXPECT_EQ(again->status, c.path == FakeScheduler::kConfigPath ? 500 : 200);
  }
}

TEST(SchedulerHttp, StopEndsACallWithNoAnswerBeforeItsBound) {
  FakeScheduler sched;
  sched.Silence(FakeScheduler::kConfigPath, true);
  std::stop_source stop;
  auto http = NewCurlSchedulerHttp();
  auto f = std::async(std::launch::async, [&] {
    return http->Get(Url(sched, "/rest/scheduler/v1/current-app-config?appName=a"), "configuration request",
                     1h, stop.get_token());
  });
  // Waiting until the silenced request has arrived ensures the stop interrupts a request in
  // flight.
  ASSERT_TRUE(sched.WaitSilentRequests(1));
  stop.request_stop();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request cancelled");
}

}  // namespace
