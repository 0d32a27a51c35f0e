#include <gtest/gtest.h>

#include <future>

#include "gateway/gateway/SchedulerHttp.h"
#include "tests/gateway/FakeScheduler.h"

namespace {

using gateway::app::NewCurlSchedulerHttp;
using gwtest::FakeScheduler;

std::string Url(const FakeScheduler& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

TEST(SchedulerHttp, ReadsStatusAndBodyWhateverTheStatus) {
  FakeScheduler sched;
  sched.SetConfigAnswers({{500, "appcfg init not ok"}, {200, R"({"AppConfig":[]})"}});
  auto http = NewCurlSchedulerHttp();
  auto a = http->Get(Url(sched, "/rest/scheduler/v1/current-app-config?appName=x"), {});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "appcfg init not ok");
  auto b = http->Get(Url(sched, "/rest/scheduler/v1/current-app-config?appName=x"), {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, R"({"AppConfig":[]})");
  ASSERT_EQ(sched.ConfigRequests().size(), 2u);
  EXPECT_EQ(sched.ConfigRequests()[0].target, "/rest/scheduler/v1/current-app-config?appName=x");
}

TEST(SchedulerHttp, ATransportFailureIsAnError) {
  int port;
  {
    FakeScheduler gone;
    port = gone.Port();
  }
  auto a = NewCurlSchedulerHttp()->Get("http://127.0.0.1:" + std::to_string(port) + "/x", {});
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Text().find("GET http://127.0.0.1:"), std::string::npos) << a.error().Text();
}

TEST(SchedulerHttp, AHeldLongPollEndsWhenStopped) {
  FakeScheduler sched;
  std::stop_source stop;
  auto http = NewCurlSchedulerHttp();
  auto f = std::async(std::launch::async, [&] {
    return http->Get(Url(sched, "/rest/scheduler/v1/queryappupgrade?appName=a"), stop.get_token());
  });
  ASSERT_TRUE(sched.WaitWaitingPolls(1));
  stop.request_stop();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request cancelled");
}

TEST(SchedulerHttp, AStoredUpgradeEndsTheWait) {
  FakeScheduler sched;
  auto http = NewCurlSchedulerHttp();
  auto f = std::async(std::launch::async, [&] {
    return http->Get(Url(sched, "/rest/scheduler/v1/queryappupgrade?appName=a"), {});
  });
  ASSERT_TRUE(sched.WaitWaitingPolls(1));
  sched.StoreUpgrade(R"({"AppConfig":[{"Name":"a"}]})");
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"AppConfig":[{"Name":"a"}]})");
  EXPECT_EQ(sched.UpgradesTaken(), 1u);
}

}  // namespace
