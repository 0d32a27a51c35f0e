// The table of requested modules, the load-request pull against a scripted
// gateway, and the ageing timer.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modhost/master/ForkMgt.h"
#include "modhost/master/ModuleLifeChecker.h"
#include "modhost/master/ModuleNeedLoadMgt.h"
#include "tests/modhost/FakeGateway.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;
using test::InProcessLog;

class RecordingModuleMgt : public IModuleMgtForMaster {
 public:
  int32_t GetModuleFrmGateway() override { return 0; }
  int32_t CheckAndAddModule(const ModuleKey& key) override {
    std::lock_guard<std::mutex> g(mutex);
    added.push_back(key);
    return 0;
  }
  int32_t UnloadModule(int32_t, const std::string&) override { return 0; }
  int32_t ModuleLoaded(int32_t, const std::string&) override { return 0; }
  int32_t SpawnByOldProcess(int32_t) override { return 0; }
  void CheckModuleAgeing(int32_t idle) override {
    std::lock_guard<std::mutex> g(mutex);
    ageing.push_back(idle);
    ageingAt.push_back(std::chrono::steady_clock::now());
  }
  std::list<ModuleKey> GetLoadedModuleKeys() override { return loaded; }

  std::vector<ModuleKey> Added() {
    std::lock_guard<std::mutex> g(mutex);
    return added;
  }
  std::vector<int32_t> Ageing() {
    std::lock_guard<std::mutex> g(mutex);
    return ageing;
  }

  std::mutex mutex;
  std::vector<ModuleKey> added;
  std::vector<int32_t> ageing;
  std::vector<std::chrono::steady_clock::time_point> ageingAt;
  std::list<ModuleKey> loaded;
};

TEST(ModuleNeedLoadMgt, TouchAndAgeing) {
  InProcessLog log;
  int64_t now = 1000;
  ModuleNeedLoadMgt mgt([&] { return now; });
  EXPECT_TRUE(mgt.TouchModule(ModuleKey("a", "1")));
  EXPECT_FALSE(mgt.TouchModule(ModuleKey("a", "1")));
  now = 1005;
  EXPECT_FALSE(mgt.TouchModule(ModuleKey("a", "1")));  // time refreshed
  EXPECT_EQ(mgt.Snapshot().at(ModuleKey("a", "1")), 1005);
  now = 1010;
  EXPECT_TRUE(mgt.TouchModule(ModuleKey("b", "1")));
  EXPECT_TRUE(mgt.IsModuleNeedLoad(ModuleKey("b", "1")));
  EXPECT_FALSE(mgt.IsModuleNeedLoad(ModuleKey("b", "2")));

  // With an idle time of 60: requested 65 s ago ages, exactly 60 s stays.
  now = 1070;
  const std::list<ModuleKey> aged = mgt.GetAgedModules(60);
  EXPECT_EQ(std::vector<ModuleKey>(aged.begin(), aged.end()), std::vector<ModuleKey>{ModuleKey("a", "1")});
  EXPECT_FALSE(mgt.IsModuleNeedLoad(ModuleKey("a", "1")));
  EXPECT_TRUE(mgt.IsModuleNeedLoad(ModuleKey("b", "1")));
  // An aged key is new again.
  EXPECT_TRUE(mgt.TouchModule(ModuleKey("a", "1")));
  mgt.RemoveModule(ModuleKey("a", "1"));
  mgt.RemoveModule(ModuleKey("zz", "1"));
  EXPECT_FALSE(mgt.IsModuleNeedLoad(ModuleKey("a", "1")));
}

TEST(ModuleNeedLoadMgt, KeysOfModulesNoLongerPlacedAreDropped) {
  InProcessLog log;
  ModuleNeedLoadMgt mgt;
  RecordingModuleMgt placed;
  mgt.SetModuleMgt(&placed);
  for (const char* n : {"a", "b", "c"}) {
    mgt.TouchModule(ModuleKey(n, "1"));
  }
  placed.loaded = {ModuleKey("b", "1"), ModuleKey("a", "2")};
  mgt.ClearNonExistModule();
  EXPECT_TRUE(log.Contains("found NonExist module in needLoadModuleMap:a:1"));
  EXPECT_TRUE(log.Contains("found NonExist module in needLoadModuleMap:c:1"));
  EXPECT_EQ(log.Count("found NonExist module"), 2u);
  EXPECT_EQ(mgt.Snapshot().size(), 1u);
  EXPECT_TRUE(mgt.IsModuleNeedLoad(ModuleKey("b", "1")));
}

// The load-request thread: one placement per new key, refreshes for known
// ones (each followed by a pause before the next pull, so that a busy
// module's keys do not wake the thread once per request), nothing for
// unusable answers; it ends at its next cycle after a fast stop.
TEST(ModuleNeedLoadMgt, LoadRequestThread) {
  InProcessLog log(R"({"gatewayRetryDelayMs":20})");
  const std::string app = test::UniqueAppName("nl");
  setenv("APP_NAME", app.c_str(), 1);
  std::mutex pausesMutex;
  std::vector<int32_t> pauses;
  ModuleNeedLoadMgt mgt({}, [&](int32_t ms) {
    std::lock_guard<std::mutex> g(pausesMutex);
    pauses.push_back(ms);
  });
  RecordingModuleMgt placed;
  mgt.SetModuleMgt(&placed);
  std::thread puller;
  {
    // The thread starts without a gateway and retries.
    puller = std::thread([&] { mgt.GetModuleNeedLoadFrmGW(); });
    ASSERT_TRUE(log.WaitFor("connectGateway fail, "));
    test::FakeGateway gw("/tmp/udsgateway-" + app);
    ASSERT_TRUE(gw.Listening());
    for (const char* key : {"a||1", "a||1", "a||1", "b||2", "nokey", "c||1"}) {
      gw.PushLoadKey(key);
    }
    ASSERT_TRUE(gw.WaitForCommand("pullmodloadreq", 7));
    EXPECT_EQ(placed.Added(),
              (std::vector<ModuleKey>{ModuleKey("a", "1"), ModuleKey("b", "2"), ModuleKey("c", "1")}));
    // "nokey" has no "||": an empty name, ignored.
    EXPECT_EQ(mgt.Snapshot().size(), 3u);
    {
      // The two repeats of "a||1" paused; new keys and the unusable answer did not.
      std::lock_guard<std::mutex> g(pausesMutex);
      EXPECT_EQ(pauses, (std::vector<int32_t>{ModuleNeedLoadMgt::kKnownKeyPauseMs,
                                              ModuleNeedLoadMgt::kKnownKeyPauseMs}));
    }

    vandTerminateRequested.store(1);
    gw.PushLoadKey("d||1");
    puller.join();
  }
  vandTerminateRequested.store(0);
  EXPECT_EQ(placed.Added().size(), 4u);
  unsetenv("APP_NAME");
}

// Checks come one delay after another (never sooner), each with the idle time set at that
// moment: a changed setting reaches the next check.
TEST(ModuleLifeChecker, ChecksOnARhythmWithTheCurrentIdleTime) {
  InProcessLog log(R"({"moduleIdleTime":7,"moduleLifeCheckDelay":1})");
  boost::asio::io_context io;
  RecordingModuleMgt placed;
  auto waitFor = [&placed](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done(placed.Ageing()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return done(placed.Ageing());
  };
  const auto created = std::chrono::steady_clock::now();
  {
    ModuleLifeChecker checker(1, io);
    std::thread runner([&] { io.run(); });
    // Without a module placement a check only logs.
    EXPECT_TRUE(log.WaitFor("moduleMgt is null", 5s));
    checker.SetModuleMgt(&placed);
    EXPECT_TRUE(waitFor([](const std::vector<int32_t>& a) { return !a.empty(); }));
    log.SetContainerJson(R"({"moduleIdleTime":9,"moduleLifeCheckDelay":1})");
    EXPECT_TRUE(waitFor([](const std::vector<int32_t>& a) { return !a.empty() && a.back() == 9; }));
    io.stop();
    runner.join();
  }
  const std::vector<int32_t> idle = placed.Ageing();
  ASSERT_GE(idle.size(), 2u);
  EXPECT_EQ(idle.front(), 7);
  EXPECT_EQ(idle.back(), 9);
  for (size_t i = 1; i < idle.size(); ++i) {
    EXPECT_TRUE(idle[i] == idle[i - 1] || (idle[i - 1] == 7 && idle[i] == 9)) << i;
  }
  // The first check with a placement is the second of the rhythm at the earliest (the first
  // found none): check k comes no sooner than (k + 2) delays after the start.
  std::lock_guard<std::mutex> g(placed.mutex);
  for (size_t k = 0; k < placed.ageingAt.size(); ++k) {
    EXPECT_GE(placed.ageingAt[k] - created, std::chrono::seconds(k + 2) - 50ms) << k;
  }
}

}  // namespace
}  // namespace modhost
