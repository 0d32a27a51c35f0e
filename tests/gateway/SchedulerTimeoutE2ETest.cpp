// The real `gateway` program against a scheduler that accepts its calls and never answers: the
// first configuration load and the upgrade long-poll each end at their bound with a log line,
// the gateway carries on as with a scheduler that is down, and takes the configuration once the
// scheduler answers again.
#include <gtest/gtest.h>

#include <memory>

#include "tests/gateway/FakeScheduler.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "viviriridi/api/AppConfig.h"

namespace {

using gwtest::FakeScheduler;
using gwtest::GatewayProcess;
using namespace std::chrono_literals;

std::string AllOf(const std::string& version, const std::string& module, const std::string& pattern) {
  viviriridi::api::AppModuleCfgData m;
  m.Name = module;
  m.Version = "1.0";
  m.Location = "/opt/mods/" + module;
  m.Type = "C_MODULE";
  m.UrlPatterns = std::vector<std::string>{pattern};
  viviriridi::api::AppConfigData c;
  c.Name = "shop";
  c.Version = version;
  c.Modules = std::vector<viviriridi::api::AppModuleCfgData>{m};
  return viviriridi::api::ToJSON(
      viviriridi::api::AllAppConfig{std::vector<viviriridi::api::AppConfigData>{c}});
}

class SilentSchedulerE2E : public ::testing::Test {
 protected:
  // The scheduler holds a long-poll as long as the gateway is told it does.
  static constexpr auto kLongPollWait = 300ms;
  static constexpr auto kRequestTimeout = 500ms;

  void Launch(const std::string& stem) {
    gw_ = std::make_unique<GatewayProcess>(gwtest::UniqueAppName(stem), sched_.Port());
    gw_->SetEnv("app.scheduler.timeoutms", std::to_string(kRequestTimeout.count()));
    gw_->SetEnv("app.scheduler.longpollwaitms", std::to_string(kLongPollWait.count()));
    gw_->Start();
    ASSERT_TRUE(gw_->WaitReady()) << gw_->Output();
  }
  std::string Url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(sched_.Port()) + path + "?appName=" + gw_->AppName();
  }
  // Whether the gateway routes requests under `pattern` (a configuration holding it is loaded).
  bool Routed(const std::string& pattern) {
    const auto r = gwtest::HttpSendRouted(
        gw_->Port(), "GET " + pattern + "/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        300ms);
    return !(r.ok && gwtest::Unrouted(r.status, r.body));
  }

  FakeScheduler sched_{kLongPollWait};
  std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(SilentSchedulerE2E, TheFirstConfigurationLoadTimesOutAndIsRetriedUntilTheSchedulerAnswers) {
  sched_.SetConfigAnswers({{200, AllOf("1", "orders", "/orders")}});
  sched_.Silence(FakeScheduler::kConfigPath, true);
  Launch("gwsilentcfg");

  const std::string line =
      "not get scheduler response... configuration request timed out: the scheduler at " +
      Url(FakeScheduler::kConfigPath) + " gave no answer within 500 ms";
  ASSERT_TRUE(gw_->WaitOutput(line, 2)) << gw_->Output();
  EXPECT_TRUE(sched_.WaitSilentAbandoned(2)) << "each unanswered request is given up";
  EXPECT_GE(gw_->Count("getAppConfiguration fail"), 2u);
  // Meanwhile the gateway serves, as with no scheduler: nothing is routed yet.
  const auto probe =
      gwtest::HttpSend(gw_->Port(), "GET /orders/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(probe.ok);
  EXPECT_EQ(probe.status, 503);
  EXPECT_EQ(probe.body, gwtest::kNotReadyText);

  sched_.Silence(FakeScheduler::kConfigPath, false);
  EXPECT_TRUE(Routed("/orders")) << gw_->Output();
  EXPECT_TRUE(sched_.WaitConfigRequests(1));
}

TEST_F(SilentSchedulerE2E, ALongPollWithNoAnswerTimesOutKeepsTheConfigurationAndPollsAgain) {
  sched_.SetConfigAnswers({{200, AllOf("1", "orders", "/orders")}});
  sched_.Silence(FakeScheduler::kUpgradePath, true);
  Launch("gwsilentpoll");
  ASSERT_TRUE(Routed("/orders")) << gw_->Output();

  // The bound is the scheduler's wait plus the request time-out.
  const std::string line =
      "not get scheduler upgrade query response... upgrade long-poll timed out: the scheduler at " +
      Url(FakeScheduler::kUpgradePath) + " gave no answer within 800 ms";
  ASSERT_TRUE(gw_->WaitOutput(line, 2)) << gw_->Output();
  EXPECT_TRUE(sched_.WaitSilentAbandoned(2));
  EXPECT_TRUE(Routed("/orders")) << "the running configuration is kept";

  sched_.Silence(FakeScheduler::kUpgradePath, false);
  sched_.StoreUpgrade(AllOf("2", "pay", "/pay"));
  EXPECT_TRUE(sched_.WaitUpgradesTaken(1, 15s));
  EXPECT_TRUE(Routed("/pay")) << gw_->Output();
}

}  // namespace
