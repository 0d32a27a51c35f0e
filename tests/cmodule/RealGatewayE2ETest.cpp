// C modules behind the real gateway program (local mode: its publication
// file lists the sample modules) and the real modhost program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmodule/CModuleE2E.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/modhost/ModhostHarness.h"

namespace {

using namespace std::chrono_literals;
using cmodule::test::HttpAnswer;
using cmodule::test::HttpCall;

// HttpCall, sent again while the gateway's routing layer does not know the path yet (the
// module routes are registered once the configuration is loaded): the route's answer is the
// proof that it is there.
HttpAnswer RoutedCall(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "", std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;  // the routes are there by then
  for (;;) {
    HttpAnswer a = HttpCall(port, method, target, body, limit);
    if (!gwtest::Unrouted(a.status, a.body) || std::chrono::steady_clock::now() >= deadline) {
      return a;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The publication file of `app` listing sample C modules: (name, version, pattern) in order.
std::string ApplicationYaml(const std::string& app, const std::vector<cmodule::test::SampleModule>& modules) {
  std::string y = "app:\n  " + app + ":\n    \"1.0\":\n      - description: C modules\n        mods:\n";
  for (const auto& m : modules) {
    y += "          " + m.name + ":\n            urlpatterns: [" + m.urlPattern +
         "]\n            version: \"" + m.version +
         "\"\n            location: " + cmodule::test::SampleModuleDir() + "\n            type: C_MODULE\n";
    if (!m.vmArgs.empty()) y += "            vmArgs: \"" + m.vmArgs + "\"\n";
  }
  return y;
}

TEST(CModuleRealGateway, GatewayProgramAndModhostServeCModules) {
  modhost::test::TempDir samples;
  const std::string app = modhost::test::UniqueAppName("cmgw");
  gwtest::GatewayProcess gw(app, gwtest::FreePort());
  gw.SetEnv("APP_RUNNING_MODE", "local");
  const std::string dir = cmodule::test::SampleModuleDir();
  gw.WriteApplicationYaml(
      "app:\n"
      "  " +
      app +
      ":\n"
      "    \"1.0\":\n"
      "      - description: C modules\n"
      "        mods:\n"
      "          echo:\n"
      "            urlpatterns: [/echo]\n"
      "            version: \"1.0\"\n"
      "            location: " +
      dir +
      "\n"
      "            type: C_MODULE\n"
      "          initfail:\n"
      "            urlpatterns: [/initfail]\n"
      "            version: \"1\"\n"
      "            location: " +
      dir +
      "\n"
      "            type: C_MODULE\n");
  gw.Start();
  ASSERT_TRUE(gw.WaitReady()) << gw.Output();

  modhost::test::ModhostRun::Options o;
  o.appName = app;
  o.containerJson = R"({"gatewayRetryDelayMs":200})";
  o.startGateway = false;
  o.extraEnv = {{"CMOD_SAMPLE_DIR", samples.path()}};
  modhost::test::ModhostRun mh(o);
  ASSERT_TRUE(mh.Start());

  const std::string body = "*2\r\n$4\r\nbody\r\n$-1\r\n";
  HttpAnswer a = RoutedCall(static_cast<uint16_t>(gw.Port()), "POST", "/echo/x?k=v", body);
  ASSERT_EQ(a.status, 200) << a.error << gw.Output();
  EXPECT_EQ(a.body.rfind("init=echo@1.0\nurl=/echo/x\nmethod=POST\n", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(R"("reqQuery":{"k":"v"})"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.substr(a.body.find("\nbody=") + 6), body);

  a = HttpCall(static_cast<uint16_t>(gw.Port()), "GET", "/initfail/x");
  EXPECT_EQ(a.status, 503) << a.error;
  EXPECT_EQ(a.body, "module not available");

  mh.Signal(SIGTERM);
  ASSERT_TRUE(mh.WaitExit(20s).has_value());
  gw.Signal(SIGTERM);
  const auto st = gw.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << gw.Output();
}

// The real gateway (local mode, its publication file listing `modules`) and the real modhost
// of one application, each with extra environment.
struct LocalRoad {
  LocalRoad(const std::string& stem, const std::vector<cmodule::test::SampleModule>& modules,
            const std::map<std::string, std::string>& gatewayEnv,
            const std::map<std::string, std::string>& modhostEnv)
      : app(modhost::test::UniqueAppName(stem)), gw(app, gwtest::FreePort()) {
    gw.SetEnv("APP_RUNNING_MODE", "local");
    for (const auto& [k, v] : gatewayEnv) {
      gw.SetEnv(k, v);
    }
    gw.WriteApplicationYaml(ApplicationYaml(app, modules));
    modhost::test::ModhostRun::Options o;
    o.appName = app;
    o.containerJson = R"({"gatewayRetryDelayMs":200})";
    o.startGateway = false;
    o.extraEnv = modhostEnv;
    o.extraEnv["CMOD_SAMPLE_DIR"] = samples.path();
    mh = std::make_unique<modhost::test::ModhostRun>(o);
  }
  // Both programs started and the gateway ready.
  bool Start() {
    gw.Start();
    return gw.WaitReady() && mh->Start();
  }
  uint16_t Port() const { return static_cast<uint16_t>(gw.Port()); }

  modhost::test::TempDir samples;
  std::string app;
  gwtest::GatewayProcess gw;
  std::unique_ptr<modhost::test::ModhostRun> mh;
};

// Modules on /e and /eb, in that order: a request under /eb reaches the module of /eb, one
// under /e the module of /e.
TEST(CModuleRealGateway, EachRequestReachesTheModuleOfItsLongestPattern) {
  LocalRoad road("cmgwroute", {{"echo", "1.0", "/e"}, {"slow", "1.0", "/eb"}}, {}, {{"CMOD_SLOW_MS", "1"}});
  ASSERT_TRUE(road.Start()) << road.gw.Output();

  HttpAnswer a = RoutedCall(road.Port(), "GET", "/eb/x");
  ASSERT_EQ(a.status, 200) << a.error << road.gw.Output();
  EXPECT_EQ(a.body.rfind("slow peak=", 0), 0u) << a.body;
  a = HttpCall(road.Port(), "GET", "/e/x");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body.rfind("init=echo@1.0\nurl=/e/x\n", 0), 0u) << a.body;
  a = HttpCall(road.Port(), "GET", "/eb");
  EXPECT_NE(a.status, 200) << a.body;  // no route: the routes are /e/*path and /eb/*path

  road.mh->Signal(SIGTERM);
  ASSERT_TRUE(road.mh->WaitExit(20s).has_value());
}

// Fault run: 32 clients in flight, the worker serving them is SIGKILLed. Every client gets an
// answer: those its worker held 502 at once, the others 200 from the worker the master starts
// next (or 503/504); none hangs.
TEST(CModuleRealGateway, AKilledWorkerLeavesNoClientWithoutAnAnswer) {
  LocalRoad road("cmgwkill", {{"slow", "1.0", "/slow"}},
                 {{"app.gateway.stalledwakems", "300"}, {"app.gateway.deliveredtimeoutms", "20000"}},
                 {{"CMOD_SLOW_MS", "1500"}});
  ASSERT_TRUE(road.Start()) << road.gw.Output();

  const uint16_t port = road.Port();
  constexpr int kClients = 32;
  std::vector<std::future<HttpAnswer>> calls;
  for (int i = 0; i < kClients; ++i)
    calls.push_back(std::async(std::launch::async,
                               [port, i] { return RoutedCall(port, "GET", "/slow/" + std::to_string(i)); }));
  // Strike while the worker holds requests.
  const auto worker = road.mh->WaitWorker(1);
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE(road.gw.WaitOutput("Start to process request", 1, 30s)) << road.gw.Output();
  ASSERT_EQ(::kill(*worker, SIGKILL), 0);

  std::map<int, int> counts;  // status → clients; 0: no answer
  for (auto& c : calls) {
    const HttpAnswer a = c.get();
    ++counts[a.status];
  }
  std::string line = "fault run: " + std::to_string(kClients) + " clients, worker " +
                     std::to_string(*worker) + " SIGKILLed:";
  for (const auto& [status, n] : counts) line += " " + std::to_string(status) + "=" + std::to_string(n);
  std::printf("%s\n", line.c_str());
  RecordProperty("fault_run", line);
  EXPECT_EQ(counts.count(0), 0u) << line;
  for (const auto& [status, n] : counts)
    EXPECT_TRUE(status == 200 || status == 502 || status == 503 || status == 504) << line;
  EXPECT_GE(counts[502], 1) << line;  // the requests the killed worker held

  road.mh->Signal(SIGTERM);
  ASSERT_TRUE(road.mh->WaitExit(20s).has_value());
}

// A module whose start options make its command line too long to reach a worker is refused by
// the master: its requests are answered 503 at once instead of waiting for the gateway's
// time-out, and the application's other modules are served as before.
TEST(CModuleRealGateway, RequestsOfAModuleTheMasterRefusesAreAnswered503) {
  const std::string longOptions = "-Dpad=" + std::string(10240, 'x');
  LocalRoad road("cmgwrefuse", {{"echo", "1.0", "/echo"}, {"wide", "1.0", "/wide", longOptions}}, {}, {});
  ASSERT_TRUE(road.Start()) << road.gw.Output();

  HttpAnswer a = RoutedCall(road.Port(), "GET", "/echo/x");
  ASSERT_EQ(a.status, 200) << a.error << road.gw.Output();
  for (int i = 0; i < 3; ++i) {
    a = RoutedCall(road.Port(), "GET", "/wide/" + std::to_string(i), "", 20s);
    EXPECT_EQ(a.status, 503) << i << ": " << a.error;
    EXPECT_EQ(a.body, "module not available") << i;
  }
  // The master's log is written from a queue: its line can reach the file after the answers.
  EXPECT_TRUE(road.mh->MasterLog().WaitFor("module refused, its command line of", 1, 5s).has_value());
  a = HttpCall(road.Port(), "GET", "/echo/y");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_FALSE(road.mh->WorkerLog().Matching("wide").size() > 0) << "the refused module reached a worker";

  road.mh->Signal(SIGTERM);
  ASSERT_TRUE(road.mh->WaitExit(20s).has_value());
}

// A module whose initialisation ends its worker on a signal is loaded a few times, then refused:
// the waiting client and later ones get 503 naming the module and the crash instead of waiting
// while the master forks worker after worker; the module beside it (in the same worker at the
// first crash) keeps serving.
TEST(CModuleRealGateway, AModuleThatEndsItsWorkerAtEveryLoadIsRefused) {
  LocalRoad road("cmgwcrash", {{"echo", "1.0", "/echo"}, {"crashinit", "1.0", "/crash"}},
                 {{"app.gateway.stalledwakems", "300"}}, {});
  ASSERT_TRUE(road.Start()) << road.gw.Output();
  HttpAnswer a = RoutedCall(road.Port(), "GET", "/echo/x");
  ASSERT_EQ(a.status, 200) << a.error << road.gw.Output();

  const std::string reason =
      "module crashinit:1.0 not available: its worker ended on signal 11 while loading it 3 times in a row";
  a = RoutedCall(road.Port(), "GET", "/crash/1", "", 30s);
  EXPECT_EQ(a.status, 503) << a.error;
  EXPECT_EQ(a.body, reason);
  a = HttpCall(road.Port(), "GET", "/crash/2", "", 10s);
  EXPECT_EQ(a.status, 503) << a.error;
  EXPECT_EQ(a.body, reason);
  a = HttpCall(road.Port(), "GET", "/echo/y");
  EXPECT_EQ(a.status, 200) << a.error;

  road.mh->Signal(SIGTERM);
  ASSERT_TRUE(road.mh->WaitExit(20s).has_value());
  // Three loads, three workers gone with it, one Error line; never placed again.
  EXPECT_EQ(cmodule::test::LineCount(road.samples / "crashinit.init"), 3u);
  size_t gone = 0;
  for (const auto& line : road.mh->MasterLog().Matching("placed again on their next request")) {
    gone += line.text.find("crashinit:1.0") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(gone, 3u);
  EXPECT_EQ(road.mh->MasterLog().Matching("ended its worker on signal 11 at each of its last 3 loads").size(),
            1u);
}

// Fault run: clients call the one module without pause while the gateway is SIGKILLed and
// started again. Every call ends: 200 or, while the gateway is down, a connection error (a new
// gateway answers 503 until its configuration is loaded); none hangs. The container reconnects by
// itself and requests succeed again afterwards.
TEST(CModuleRealGateway, AGatewayRestartedUnderLoadLeavesNoClientHanging) {
  LocalRoad road("cmgwrestart", {{"echo", "1.0", "/echo"}}, {}, {});
  ASSERT_TRUE(road.Start()) << road.gw.Output();
  ASSERT_EQ(RoutedCall(road.Port(), "GET", "/echo/warm").status, 200) << road.gw.Output();

  constexpr int kClients = 8;
  constexpr auto kCallLimit = 20s;  // a call that takes this long counts as hung
  // Calls by the phase in which they started: before the kill, while the gateway is down or
  // starting, once the new gateway is ready.
  enum Phase { kBefore = 0, kDown = 1, kAfter = 2 };
  const char* const kPhaseNames[] = {"before", "down", "after"};
  struct Tally {
    std::map<int, int> statuses;  // status → calls
    int connectionErrors = 0;
    int hung = 0;
  };
  std::mutex mutex;
  Tally tally[3];
  std::atomic<int> port{road.Port()};
  std::atomic<int> phase{kBefore};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; !stop.load(); ++n) {
        const int started = phase.load();
        const HttpAnswer a = HttpCall(static_cast<uint16_t>(port.load()), "GET",
                                      "/echo/" + std::to_string(i) + "-" + std::to_string(n), "", kCallLimit);
        {
          std::lock_guard<std::mutex> g(mutex);
          Tally& t = tally[started];
          if (a.status != 0) {
            ++t.statuses[a.status];
          } else if (a.timedOut) {
            ++t.hung;
          } else {
            ++t.connectionErrors;
          }
        }
        if (a.status == 0) std::this_thread::sleep_for(10ms);  // pacing while the gateway is down
      }
    });
  }
  const auto answered = [&](Phase p) {
    std::lock_guard<std::mutex> g(mutex);
    return tally[p].statuses[200];
  };
  const bool servedBefore = testsupport::WaitUntil([&] { return answered(kBefore) >= 50; }, 30s);
  const pid_t killed = road.gw.Pid();
  phase.store(kDown);
  road.gw.Kill();
  road.gw.Start();
  const bool ready = road.gw.WaitReady();
  port.store(road.Port());
  phase.store(kAfter);
  const bool servedAfter = ready && testsupport::WaitUntil([&] { return answered(kAfter) >= 50; }, 60s);
  stop.store(true);
  for (auto& c : clients) c.join();

  std::string line = "fault run: " + std::to_string(kClients) + " clients, gateway " +
                     std::to_string(killed) + " SIGKILLed and started again:";
  int hung = 0;
  for (int p = kBefore; p <= kAfter; ++p) {
    line += std::string(p == kBefore ? " " : "; ") + kPhaseNames[p];
    for (const auto& [status, n] : tally[p].statuses)
      line += " " + std::to_string(status) + "=" + std::to_string(n);
    line += " connection-errors=" + std::to_string(tally[p].connectionErrors) +
            " hung=" + std::to_string(tally[p].hung);
    hung += tally[p].hung;
  }
  std::printf("%s\n", line.c_str());
  RecordProperty("fault_run", line);

  ASSERT_TRUE(servedBefore) << line;
  ASSERT_TRUE(ready) << road.gw.Output();
  EXPECT_TRUE(servedAfter) << line << "\n" << road.gw.Output();
  EXPECT_EQ(hung, 0) << line;
  // 502/503/504 are the gateway's own answers for work it cannot finish; anything else is wrong.
  for (const Tally& t : tally)
    for (const auto& [status, n] : t.statuses)
      EXPECT_TRUE(status == 200 || status == 404 || status == 502 || status == 503 || status == 504) << line;

  road.mh->Signal(SIGTERM);
  ASSERT_TRUE(road.mh->WaitExit(20s).has_value());
}

}  // namespace
