/*
 * Tests AppConfigSources against a scripted scheduler. FakeHttp records every call and plays
 * queued steps in order, and when no step is queued a call waits like a long-poll. The fixture
 * collects the names of registered routes and the fatal text, and LogCapture is used to check log
 * lines and their levels. The tests cover the start-up load with its retries and stops, local mode
 * reading the publication file, the upgrade long-poll and its pauses, resynchronisation after a
 * failed poll, rollbacks, hand-over to the container and the bound of every call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "gateway/gateway/ConfigSources.h"
#include "gateway/gateway/tests/LogCapture.h"

namespace {

using gateway::app::AppConfigSources;
using gateway::app::HttpAnswer;
using gateway::app::SourceOptions;
using gateway::core::Gateway;
using viviriridi::api::AppConfigData;
using Clock = std::chrono::steady_clock;

// Polls `cond` until it holds or 10 s pass.
template <class F>
bool WaitFor(F cond) {
  // Checks every millisecond for up to 10 s and returns false rather than letting a broken test
  // hang.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A scripted scheduler: each call takes the next step; without steps a call waits until it is
// cancelled (as a long-poll would).
class FakeHttp final : public gateway::app::SchedulerHttp {
 public:
  using Step = std::function<ormel::Result<HttpAnswer>()>;

  void Answer(int status, std::string body) {
    // Each queued step runs for exactly one call and is then dropped.
    Push([status, body] { return ormel::Result<HttpAnswer>(HttpAnswer{status, body}); });
  }
  void Failure(std::string text) {
    Push([text] { return ormel::Result<HttpAnswer>(ormel::Fail(text)); });
  }
  void Push(Step s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
    // Wakes a Get that is waiting for a step, as well as any WaitCalls.
    cv_.notify_all();
  }

  ormel::Result<HttpAnswer> Get(const std::string& url, std::string_view what,
                                std::chrono::milliseconds timeout, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    // A call is recorded before it waits for a step, so WaitCalls(n) also counts a call still
    // blocked, such as the final poll that waits in many tests.
    calls_.push_back({url, Clock::now(), std::string(what), timeout});
    cv_.notify_all();
    // The stop-token wait returns false when stop is requested while no step is queued, which
    // stands for a long-poll cancelled by stop. If a step is queued, the predicate holds and the
    // step is taken.
    if (!cv_.wait(lk, stop, [&] { return !steps_.empty(); })) return ormel::Fail("request cancelled");
    Step s = std::move(steps_.front());
    steps_.pop_front();
    // The lock is released before the step runs, so a step that blocks (the held start-up answer
    // further down) does not stop other calls or Push.
    lk.unlock();
    return s();
  }

  struct Call {
    std::string url;
    Clock::time_point at;
    std::string what;
    std::chrono::milliseconds timeout;
  };
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool WaitCalls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  // condition_variable_any is needed because only it offers the wait overload that takes a
  // stop_token.
  std::condition_variable_any cv_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

std::string ConfigJson(const std::string& app, const std::string& module, const std::string& pattern,
                       const std::string& version = "1") {
  // Builds one application configuration with a single C_MODULE module at version "1.0" under one
  // URL pattern; `version` is the application's own version.
  return R"({"Name":")" + app + R"(","Version":")" + version + R"(","Description":"","Modules":[{"Name":")" +
         module + R"(","Version":"1.0","Location":"/m","Type":"C_MODULE","VmArgs":"","UrlPatterns":[")" +
         pattern + R"("],"Dependencies":null}]})";
}

class ConfigSourcesTest : public ::testing::Test {
 protected:
  SourceOptions Options() {
    SourceOptions o;
    // A 50 ms retry interval keeps pauses measurable but short. The 700 ms request time-out and
    // 5000 ms long-poll wait give the 5700 ms poll bound checked further down.
    o.retryInterval = std::chrono::milliseconds(50);
    o.requestTimeout = std::chrono::milliseconds(700);
    o.longPollWait = std::chrono::milliseconds(5000);
    o.schedulerAddress = "/rest/scheduler/v1/current-app-config";
    o.upgradeQueryAddress = "/rest/scheduler/v1/queryappupgrade";
    o.joinUrl = [](const std::string& p) { return "http://ir:1" + p; };
    o.http = http_;
    // The space in the name checks that it is percent-encoded in the query, as "shop%20app".
    o.appName = "shop app";
    o.fatal = [this](const std::string& t) { fatal_ = t; };
    // Records the first module's name, or "" when the configuration has no modules, and wakes
    // WaitRegistered.
    o.registerRoutes = [this](const AppConfigData& c) {
      std::lock_guard lk(mu_);
      registered_.push_back(c.Modules && !c.Modules->empty() ? c.Modules->front().Name : "");
      cv_.notify_all();
    };
    return o;
  }
  bool WaitRegistered(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return registered_.size() >= n; });
  }
  std::size_t Registered() {
    std::lock_guard lk(mu_);
    return registered_.size();
  }

  gwtest::LogCapture logs_;
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
  Gateway gw_;
  std::string fatal_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;
};

TEST_F(ConfigSourcesTest, StartUpRetriesFailuresAtTheIntervalAndLoadsTheFirstConfiguration) {
  // Two failed attempts and then a list of two applications: the first call gets a 500, the second
  // a transport failure, and the third loads.
  http_->Answer(500, "appcfg init not ok");
  http_->Failure("connection refused");
  http_->Answer(200, R"({"AppConfig":[)" + ConfigJson("shop", "orders", "/orders") + "," +
                         ConfigJson("other", "pay", "/pay") + "]}");
  AppConfigSources src(gw_, Options());
  std::stop_source stop;
  ASSERT_TRUE(src.GetAppConfUtilFine(stop.get_token()));

  auto calls = http_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].url, "http://ir:1/rest/scheduler/v1/current-app-config?appName=shop%20app");
  // Each retry waits at least the 50 ms retry interval after the previous call.
  EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(50));
  EXPECT_GE(calls[2].at - calls[1].at, std::chrono::milliseconds(50));
  EXPECT_EQ(logs_->Count("getAppConfiguration fail"), 2u);
  EXPECT_TRUE(logs_->Has("error: get invalid cfg data:"));
  EXPECT_TRUE(logs_->Has("not get scheduler response... connection refused"));
  EXPECT_EQ(gw_.GetAppConfigData().Name, "shop");
  // Only the first application of the list, "shop", is loaded, so "/pay/1" from "other" maps to no
  // module.
  EXPECT_EQ(gw_.GetModuleIDAndVerByUrl("/orders/1"), (std::pair<std::string, std::string>{"orders", "1.0"}));
  EXPECT_EQ(gw_.GetModuleIDAndVerByUrl("/pay/1").first, "");
}

TEST_F(ConfigSourcesTest, AnEmptyListLoadsNothingAndIsNotRetried) {
  // An empty list is a successful answer: one call, no retry, and the configuration stays default
  // with no modules.
  http_->Answer(200, R"({"AppConfig":[]})");
  AppConfigSources src(gw_, Options());
  std::stop_source stop;
  ASSERT_TRUE(src.GetAppConfUtilFine(stop.get_token()));
  EXPECT_EQ(http_->Calls().size(), 1u);
  EXPECT_EQ(gw_.GetAppConfigData(), AppConfigData{});
  EXPECT_EQ(gw_.GetStats().modules, 0u);
}

TEST_F(ConfigSourcesTest, StopEndsTheStartUpLoadDuringAPauseOrACall) {
  auto o = Options();
  // With an hour-long interval, only stop can end the pause.
  o.retryInterval = std::chrono::hours(1);
  http_->Failure("down");
  AppConfigSources src(gw_, o);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return src.GetAppConfUtilFine(stop.get_token()); });
  // Waiting for the first failure line makes the stop land during the pause rather than before the
  // call.
  ASSERT_TRUE(logs_->WaitCount("getAppConfiguration fail", 1));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());

  // Stopped while the call is in flight.
  std::stop_source stop2;
  // No steps remain, so this call blocks in FakeHttp::Get until stop2 cancels it. WaitCalls(2)
  // counts the first run's call too.
  auto done2 = std::async(std::launch::async, [&] { return src.GetAppConfUtilFine(stop2.get_token()); });
  ASSERT_TRUE(http_->WaitCalls(2));
  stop2.request_stop();
  ASSERT_EQ(done2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done2.get());
}

class LocalModeTest : public ConfigSourcesTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX and creates the directory, giving each test its own root.
    char tmpl[] = "/tmp/gwapp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& text) {
    std::filesystem::create_directories(root_ / "pub/vandscheduler");
    // Writing a temporary file and renaming it means a concurrent reader never sees a half-written
    // file.
    std::ofstream(root_ / "pub/vandscheduler/application.yaml.tmp") << text;
    std::filesystem::rename(root_ / "pub/vandscheduler/application.yaml.tmp",
                            root_ / "pub/vandscheduler/application.yaml");
  }
  SourceOptions Local() {
    auto o = Options();
    o.localMode = true;
    o.appRoot = root_.string();
    return o;
  }
  std::filesystem::path root_;
};

TEST_F(LocalModeTest, ReadsTheLocalFileAndRetriesUntilItIsThere) {
  AppConfigSources src(gw_, Local());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return src.GetAppConfUtilFine(stop.get_token()); });
  ASSERT_TRUE(logs_->WaitCount("in local mode, there is no application.yaml in:", 1));
  Write(
      "app:\n  app:\n    '1':\n      - mods:\n          orders: {urlpatterns: [/orders], version: '1.0'}\n");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // In local mode the scheduler is never called.
  EXPECT_TRUE(http_->Calls().empty());
  EXPECT_EQ(gw_.GetModuleIDAndVerByUrl("/orders/7"), (std::pair<std::string, std::string>{"orders", "1.0"}));
  EXPECT_TRUE(logs_->Has("getAppConfigurationFromLocal"));
}

TEST_F(LocalModeTest, AFileWithoutApplicationsIsRetried) {
  // "app: {}" parses but holds no applications, which GetAppConfiguration treats as a failure. A
  // later call then reads the rewritten file.
  Write("app: {}\n");
  AppConfigSources src(gw_, Local());
  auto st = src.GetAppConfiguration();
  ASSERT_FALSE(st);
  Write("app:\n  a:\n    '1': [{mods: {m: {urlpatterns: [/m]}}}]\n");
  ASSERT_TRUE(src.GetAppConfiguration());
  EXPECT_EQ(gw_.GetAppConfigData().Name, "a");
}

TEST_F(LocalModeTest, WithoutAppRootTheGatewayStops) {
  auto o = Local();
  o.appRoot.clear();
  AppConfigSources src(gw_, o);
  EXPECT_FALSE(src.GetAppConfiguration());
  // The fatal hook receives "no APP_ROOT" when local mode has no root to read below.
  EXPECT_EQ(fatal_, "no APP_ROOT");
  EXPECT_TRUE(logs_->Has("no APP_ROOT:"));
}

// ---- upgrade long-poll ----

TEST_F(ConfigSourcesTest, AnEmptyUpgradeAnswerIsFollowedByTheNextPollAtOnce) {
  auto o = Options();
  o.retryInterval = std::chrono::hours(1);  // a pause would stall the test
  // Both answers are empty, so each poll is followed at once by the next. The third poll finds no
  // step and waits.
  http_->Answer(200, "");
  http_->Answer(200, "");
  AppConfigSources src(gw_, o);
  std::stop_source stop;
  std::jthread loop([&](std::stop_token) { src.QueryAppUpgradeRequest(stop.get_token()); });
  // Three calls: the two answered polls plus the waiting third; the hour-long interval would stall
  // the third if any pause came between.
  ASSERT_TRUE(http_->WaitCalls(3));
  EXPECT_EQ(http_->Calls()[0].url, "http://ir:1/rest/scheduler/v1/queryappupgrade?appName=shop%20app");
  EXPECT_EQ(logs_->Count("query app upgrade long polling continue, statusCode: 200"), 2u);
  stop.request_stop();
  loop.join();
  EXPECT_EQ(Registered(), 0u);
}

// After each failed or undecodable poll the loop pauses; the read of the current configuration
// that follows (failing here) does not replace the pause.
TEST_F(ConfigSourcesTest, FailedAndUndecodableUpgradeAnswersPauseBeforeTheNextPoll) {
  http_->Failure("connection reset");         // poll
  http_->Failure("down");                     // read
  http_->Answer(200, "not json");             // poll
  http_->Failure("down");                     // read
  http_->Answer(502, "");                     // poll
  http_->Failure("down");                     // read
  http_->Answer(200, R"({"AppConfig":[]})");  // poll
  http_->Failure("down");                     // read
  AppConfigSources src(gw_, Options());
  std::stop_source stop;
  std::jthread loop([&](std::stop_token) { src.QueryAppUpgradeRequest(stop.get_token()); });
  ASSERT_TRUE(http_->WaitCalls(9));
  stop.request_stop();
  loop.join();
  auto calls = http_->Calls();
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_EQ(calls[i].what, i % 2 == 0 ? "upgrade long-poll" : "configuration request") << i;
  // Consecutive polls (calls i-2 and i) are at least the 50 ms retry interval apart, even though a
  // read lies between them.
  for (std::size_t i = 2; i < 9; i += 2)
    EXPECT_GE(calls[i].at - calls[i - 2].at, std::chrono::milliseconds(50)) << i;
  EXPECT_TRUE(logs_->Has("not get scheduler upgrade query response... connection reset"));
  EXPECT_EQ(logs_->Count("error: get invalid update request"), 2u);
  // One "resync with the scheduler fail" line for each of the four reads.
  EXPECT_EQ(logs_->Count("resync with the scheduler fail down"), 4u);
  EXPECT_EQ(Registered(), 0u);
  EXPECT_EQ(gw_.GetStats().pendingChanges, 0u);
}

// The last upgrade received is logged after every handled answer of the long-poll (empty,
// undecodable or applied), not after a transport failure or a non-2xx status.
TEST_F(ConfigSourcesTest, TheLastUpgradeIsLoggedAfterEveryHandledAnswer) {
  AppConfigSources src(gw_, Options());
  // The line printed while no upgrade has been taken: the default, empty configuration.
  const std::string none = R"(upgradeAppCfgData: {"Name":"","Version":"","Description":"","Modules":null})";
  const std::string shop = "upgradeAppCfgData: " + ConfigJson("shop", "orders", "/orders");
  struct Case {
    std::function<void()> answer;
    std::string lastLine;  // "" when no line follows
  };
  // The cases share one src and run in order, so each case's poll sees what the earlier ones left.
  const std::vector<Case> cases = {
      {[&] { http_->Failure("connection reset"); }, ""},
      {[&] { http_->Answer(502, ""); }, ""},
      {[&] { http_->Answer(200, ""); }, none},
      {[&] { http_->Answer(200, "not json"); }, none},
      {[&] { http_->Answer(200, R"({"AppConfig":[]})"); }, none},
      {[&] { http_->Answer(200, R"({"AppConfig":[)" + ConfigJson("shop", "orders", "/orders") + "]}"); },
       shop},
  };
  std::stop_source stop;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Clearing the log per case keeps only the lines of that case's poll.
    logs_->Clear();
    cases[i].answer();
    src.PollOnce(stop.get_token());
    const auto lines = logs_->Entries();
    std::vector<std::string> upgrades;
    for (const auto& e : lines)
      if (e.text.rfind("upgradeAppCfgData:", 0) == 0) upgrades.push_back(e.text);
    if (cases[i].lastLine.empty()) {
      EXPECT_TRUE(upgrades.empty());
    } else {
      ASSERT_EQ(upgrades.size(), 1u);
      EXPECT_EQ(upgrades[0], cases[i].lastLine);
      // The upgrade line must be the last line the poll's handling writes.
      EXPECT_EQ(lines.back().text, cases[i].lastLine);  // the last line of the handling
      EXPECT_EQ(lines.back().level, ormel::ulog::Level::Info);
    }
  }
}

// The lines of the start-up load and of the long-poll with their levels: a failed call, an
// undecodable answer, a load, an empty and an undecodable upgrade answer.
TEST_F(ConfigSourcesTest, SchedulerCallLinesWithTheirLevels) {
  // Start-up: a failure, then an undecodable answer, then a load. That gives three calls (and
  // three "getAppConfigurationFromScheduler" and address lines) and two "getAppConfiguration fail"
  // lines.
  http_->Failure("connection refused");
  http_->Answer(200, "not json");
  http_->Answer(200, R"({"AppConfig":[)" + ConfigJson("shop", "orders", "/orders") + "]}");
  AppConfigSources src(gw_, Options());
  std::stop_source stop;
  ASSERT_TRUE(src.GetAppConfUtilFine(stop.get_token()));
  // Two polls follow: one empty, one undecodable, each writing "waiting app upgrade request..."
  // once.
  http_->Answer(200, "");
  src.PollOnce(stop.get_token());
  http_->Answer(200, "not json");
  src.PollOnce(stop.get_token());

  using ormel::ulog::Level;
  struct Case {
    std::string text;  // the whole line, or its start when prefix
    bool prefix;
    Level level;
    std::size_t count;
  };
  const std::string address =
      "app.scheduler.address: http://ir:1/rest/scheduler/v1/current-app-config?appName=shop%20app";
  const std::vector<Case> cases = {
      {"getAppConfigurationFromScheduler", false, Level::Debug, 3},
      {address, false, Level::Info, 3},
      {"not get scheduler response... connection refused", false, Level::Warn, 1},
      {"error: get invalid cfg data: ", true, Level::Error, 1},
      {"getAppConfiguration fail ", true, Level::Warn, 2},
      {"waiting app upgrade request...", false, Level::Info, 2},
      {"query app upgrade long polling continue, statusCode: 200", false, Level::Debug, 1},
      {"get an app upgrade request.", false, Level::Info, 1},
      {"error: get invalid update request ", true, Level::Error, 1},
  };
  const auto entries = logs_->Entries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t n = 0;
    for (const auto& e : entries) {
      if (c.prefix ? e.text.rfind(c.text, 0) == 0 : e.text == c.text) {
        ++n;
        EXPECT_EQ(e.level, c.level);
      }
    }
    EXPECT_EQ(n, c.count);
  }
}

TEST_F(ConfigSourcesTest, AnUpgradeReplacesTheTableReachesTheContainerAndRegistersRoutes) {
  // The first poll brings module "orders", the second module "pay".
  http_->Answer(200, R"({"AppConfig":[)" + ConfigJson("shop", "orders", "/orders") + "]}");
  http_->Answer(200, R"({"AppConfig":[)" + ConfigJson("shop", "pay", "/pay") + "]}");
  AppConfigSources src(gw_, Options());
  std::stop_source stop;
  std::jthread loop([&](std::stop_token) { src.QueryAppUpgradeRequest(stop.get_token()); });

  // The first change waits in the slot; the second poll's change waits for room, so its
  // routes are not registered yet and no further poll is sent.
  ASSERT_TRUE(WaitRegistered(1));
  ASSERT_TRUE(http_->WaitCalls(2));
  // blockedNotifiers == 1 shows the second change waiting for room in the slot, because the first
  // change is still untaken.
  ASSERT_TRUE(WaitFor([&] { return gw_.GetStats().blockedNotifiers == 1; }));
  EXPECT_EQ(Registered(), 1u);
  EXPECT_EQ(http_->Calls().size(), 2u);
  // The gateway's table already maps "/pay" although the change has not been handed over: the
  // table is rebuilt before the hand-over waits.
  EXPECT_EQ(gw_.GetModuleIDAndVerByUrl("/pay/1").first, "pay");  // table rebuilt first
  EXPECT_EQ(gw_.GetAppConfigData().Modules->front().Name, "pay");

  // The container takes the first change: the second moves into the slot, its routes follow
  // and the poll goes on.
  std::promise<std::string> got;
  // Taking the change as the container would frees the slot for "pay".
  gw_.GetAppConfigChangeData(gateway::core::WaitOwner{1, {}}, [&](std::shared_ptr<const AppConfigData> c) {
    got.set_value(c->Modules->front().Name);
  });
  EXPECT_EQ(got.get_future().get(), "orders");
  ASSERT_TRUE(WaitRegistered(2));
  ASSERT_TRUE(http_->WaitCalls(3));
  EXPECT_EQ(src.UpgradeAppCfgData().Modules->front().Name, "pay");
  stop.request_stop();
  loop.join();
  // After the loop stops, the "pay" change is left in the slot, untaken.
  EXPECT_EQ(gw_.GetStats().pendingChanges, 1u);
}

// A restarted scheduler no longer holds an upgrade it stored while no poll waited: after a
// failed poll the gateway reads the current configuration before the next poll and takes it
// when it was published meanwhile: a higher version, the version in use with other contents,
// anything when none is in use (the start-up found none). A read that fails does not stop the
// polls: it is tried again before the next one.
TEST_F(ConfigSourcesTest, AfterAFailedPollTheCurrentConfigurationIsTakenWhenPublishedMeanwhile) {
  const std::string config = "/rest/scheduler/v1/current-app-config";
  const std::string poll = "/rest/scheduler/v1/queryappupgrade";
  // Builds one "shop" application whose single module has the pattern "/<module>".
  const auto all = [](const std::string& module, const std::string& version) {
    return R"({"AppConfig":[)" + ConfigJson("shop", module, "/" + module, version) + "]}";
  };
  struct Case {
    const char* name;
    std::string startUp;  // the start-up load's answer
    std::vector<std::function<void(FakeHttp&)>> script;
    std::vector<std::string> paths;  // every call, the start-up load first; the last poll waits
    std::string version, module;     // in use at the end
    std::vector<std::string> registered;
  };
  const auto answer = [](int status, std::string body) {
    return [status, body](FakeHttp& h) { h.Answer(status, body); };
  };
  const auto failure = [](std::string text) { return [text](FakeHttp& h) { h.Failure(text); }; };
  const std::vector<Case> cases = {
      {"a higher version",
       all("orders", "1"),
       {answer(502, ""), answer(200, all("pay", "2"))},
       {config, poll, config, poll},
       "2",
       "pay",
       {"pay"}},
      {"the same version and contents",
       all("orders", "1"),
       {failure("connection reset"), answer(200, all("orders", "1"))},
       {config, poll, config, poll},
       "1",
       "orders",
       {}},
      {"the version in use published again with other modules",
       all("orders", "1"),
       {failure("connection reset"), answer(200, all("pay", "1"))},
       {config, poll, config, poll},
       "1",
       "pay",
       {"pay"}},
      {"none in use after a start-up that found none",
       R"({"AppConfig":[]})",
       {failure("connection reset"), answer(200, all("orders", "1"))},
       {config, poll, config, poll},
       "1",
       "orders",
       {"orders"}},
      {"reads that fail while the polls go on",
       all("orders", "1"),
       {failure("connection reset"), answer(500, "appcfg init not ok"), answer(200, ""),
        answer(403, "forbidden: configurations are given only to an authenticated peer"),
        failure("connection reset"), answer(200, all("pay", "2"))},
       {config, poll, config, poll, config, poll, config, poll},
       "2",
       "pay",
       {"pay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      registered_.clear();
    }
    auto http = std::make_shared<FakeHttp>();
    auto o = Options();
    o.http = http;
    Gateway gw;
    AppConfigSources src(gw, o);
    // Each case uses its own FakeHttp and Gateway, so no state carries over. The start-up answer
    // is queued before the script, so it is the first step.
    http->Answer(200, c.startUp);
    ASSERT_TRUE(src.GetAppConfiguration());
    for (const auto& step : c.script) step(*http);
    std::jthread loop([&](std::stop_token stop) { src.QueryAppUpgradeRequest(stop); });
    ASSERT_TRUE(http->WaitCalls(c.paths.size()));
    ASSERT_TRUE(WaitFor([&] { return Registered() >= c.registered.size(); }));
    loop.request_stop();
    loop.join();

    const auto calls = http->Calls();
    ASSERT_EQ(calls.size(), c.paths.size());
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      EXPECT_EQ(calls[i].url.substr(0, calls[i].url.find('?')), "http://ir:1" + c.paths[i]) << i;
      const bool isPoll = c.paths[i] == poll;
      EXPECT_EQ(calls[i].what, isPoll ? "upgrade long-poll" : "configuration request") << i;
      // A poll's bound is the 5000 ms long-poll wait plus the 700 ms request time-out, 5700 ms; a
      // configuration read gets 700 ms.
      EXPECT_EQ(calls[i].timeout, isPoll ? std::chrono::milliseconds(5700) : std::chrono::milliseconds(700))
          << i;
    }
    EXPECT_EQ(gw.GetAppConfigData().Version, c.version);
    EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/" + c.module + "/1").first, c.module);
    {
      std::lock_guard lk(mu_);
      EXPECT_EQ(registered_, c.registered);
    }
    // One pending change for each registered configuration shows that every taken configuration
    // was also handed to the container.
    EXPECT_EQ(gw.GetStats().pendingChanges, c.registered.size()) << "the container is told";
  }
}

// An operator's rollback is never undone by the resynchronisation after a failed poll: the
// scheduler's latest version is taken only when it is newer than every version run here.
TEST_F(ConfigSourcesTest, AFailedPollNeverUndoesARollback) {
  const std::string config = "/rest/scheduler/v1/current-app-config";
  const std::string poll = "/rest/scheduler/v1/queryappupgrade";
  const auto all = [](const std::string& module, const std::string& version) {
    return R"({"AppConfig":[)" + ConfigJson("shop", module, "/" + module, version) + "]}";
  };
  http_->Answer(200, all("two", "v2"));  // start-up: the latest, v2
  http_->Answer(200, all("one", "v1"));  // poll: the operator's rollback to v1
  http_->Failure("connection reset");    // poll fails (the scheduler restarts)
  http_->Answer(200, all("two", "v2"));  // resynchronisation: the latest is still v2
  AppConfigSources src(gw_, Options());
  ASSERT_TRUE(src.GetAppConfiguration());
  std::jthread loop([&](std::stop_token stop) { src.QueryAppUpgradeRequest(stop); });
  ASSERT_TRUE(http_->WaitCalls(5));  // the poll after the resynchronisation waits
  loop.request_stop();
  loop.join();

  const auto calls = http_->Calls();
  // The calls are: the start-up read (v2), the poll with the rollback to v1, the failed poll, the
  // resynchronisation read (v2 again, not newer than every version run here, so ignored) and the
  // final waiting poll.
  const std::vector<std::string> paths = {config, poll, poll, config, poll};
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(calls[i].url.substr(0, calls[i].url.find('?')), "http://ir:1" + paths[i]) << i;
  EXPECT_EQ(gw_.GetAppConfigData().Version, "v1") << "the rollback stays";
  EXPECT_EQ(gw_.GetModuleIDAndVerByUrl("/one/1").first, "one");
  // The loop has been joined, so registered_ is read without mu_.
  EXPECT_EQ(registered_, std::vector<std::string>{"one"});
}

// The upgrade long-poll runs beside the start-up load: an upgrade (here the operator's v1) taken
// while the start-up answer (v2) is on its way is not replaced by that answer.
TEST_F(ConfigSourcesTest, AStartUpAnswerNeverReplacesAnUpgradeTakenMeanwhile) {
  const auto all = [](const std::string& module, const std::string& version) {
    return R"({"AppConfig":[)" + ConfigJson("shop", module, "/" + module, version) + "]}";
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  // The start-up step blocks inside FakeHttp after the lock is released, so the poll can take the
  // second step meanwhile.
  http_->Push([released, body = all("two", "v2")] {  // the start-up load, held
    released.wait();
    return ormel::Result<HttpAnswer>(HttpAnswer{200, body});
  });
  http_->Answer(200, all("one", "v1"));  // the poll: an upgrade
  AppConfigSources src(gw_, Options());
  std::jthread load([&](std::stop_token stop) { src.GetAppConfUtilFine(stop); });
  // Get records the call and takes the held step under one lock hold, so once one call is counted,
  // the held step is gone and the poll gets the v1 answer.
  ASSERT_TRUE(http_->WaitCalls(1));
  std::jthread loop([&](std::stop_token stop) { src.QueryAppUpgradeRequest(stop); });
  ASSERT_TRUE(WaitRegistered(1));
  release.set_value();
  load.join();
  EXPECT_EQ(gw_.GetAppConfigData().Version, "v1");
  EXPECT_EQ(gw_.GetModuleIDAndVerByUrl("/one/1").first, "one");
  // The stop is requested here, and the jthread destructors join both threads.
  loop.request_stop();
}

// Every scheduler call has a bound, whatever the settings: a configuration request the request
// time-out, a long-poll the scheduler's wait plus that time-out.
TEST_F(ConfigSourcesTest, EveryCallGetsItsBound) {
  using ms = std::chrono::milliseconds;
  struct Case {
    ms requestTimeout, longPollWait, configBound, pollBound;
  };
  const std::vector<Case> cases = {
      {ms(30000), ms(60000), ms(30000), ms(90000)},  // the defaults
      {ms(0), ms(0), ms(1), ms(1)},                  // never unbounded
      {ms(-5), ms(-5), ms(1), ms(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestTimeout.count());
    auto o = Options();
    o.requestTimeout = c.requestTimeout;
    o.longPollWait = c.longPollWait;
    auto http = std::make_shared<FakeHttp>();
    o.http = http;
    // Two failures: one for the configuration read and one for the poll, so neither call waits.
    http->Failure("down");
    http->Failure("down");
    AppConfigSources src(gw_, o);
    std::stop_source stop;
    EXPECT_FALSE(src.GetAppConfiguration(stop.get_token()));
    EXPECT_FALSE(src.PollOnce(stop.get_token()));
    const auto calls = http->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].timeout, c.configBound);
    EXPECT_EQ(calls[1].timeout, c.pollBound);
    EXPECT_EQ(src.LongPollTimeout(), c.pollBound);
  }
}

TEST_F(ConfigSourcesTest, StopEndsAWaitForTheContainerToTakeAChange) {
  http_->Answer(200, R"({"AppConfig":[)" + ConfigJson("shop", "a", "/a") + "]}");
  http_->Answer(200, R"({"AppConfig":[)" + ConfigJson("shop", "b", "/b") + "]}");
  AppConfigSources src(gw_, Options());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { src.QueryAppUpgradeRequest(stop.get_token()); });
  // The first change sits in the slot and the second waits for room. Stop must end that wait,
  // leaving only the first change registered.
  ASSERT_TRUE(WaitFor([&] { return gw_.GetStats().blockedNotifiers == 1; }));
  stop.request_stop();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Registered(), 1u);
}

TEST(QueryParam, EncodesTheValue) {
  EXPECT_EQ(gateway::app::QueryParam("appName", "shop"), "appName=shop");
  // The space, "&", "=", "/" and the two UTF-8 bytes of "é" are all percent-encoded; letters are
  // kept.
  EXPECT_EQ(gateway::app::QueryParam("appName", "a b&c=d/é"), "appName=a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
