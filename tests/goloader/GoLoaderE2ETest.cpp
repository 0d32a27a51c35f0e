// Modules of type "GO" end to end, real processes only: HTTP client → the `gateway` program
// (configuration from a fake scheduler, upgrades through its long-poll) → modhost master →
// worker → GoModuleMgt → libgoloader.so, which pulls and answers the module's requests on the
// gateway socket by itself. The worker finds the library by its bare name on LD_LIBRARY_PATH
// (the directory of either build of the library, or none).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/FakeScheduler.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/modhost/ModhostHarness.h"
#include "viviriridi/api/AppConfig.h"

namespace {

using namespace std::chrono_literals;
using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;
using viviriridi::api::AppModuleCfgData;

struct GoModule {
  std::string name;
  std::string version;
  std::string location;
};

std::string AllConfig(const std::string& app, const std::string& appVersion,
                      const std::vector<GoModule>& modules) {
  AppConfigData c;
  c.Name = app;
  c.Version = appVersion;
  c.Description = "loader-library modules";
  std::vector<AppModuleCfgData> list;
  for (const GoModule& g : modules) {
    AppModuleCfgData m;
    m.Name = g.name;
    m.Version = g.version;
    m.Location = g.location;
    m.Type = "GO";
    m.UrlPatterns = std::vector<std::string>{"/" + g.name};
    list.push_back(m);
  }
  c.Modules = std::move(list);
  return viviriridi::api::ToJSON(AllAppConfig{std::vector<AppConfigData>{c}});
}

bool ProcessGone(pid_t pid) {
  const std::string stat = modhost::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

class GoLoaderE2E : public ::testing::Test {
 protected:
  // A module directory whose reply.txt starts with reply.
  std::string ModuleDir(const std::string& reply) {
    const std::string dir = dirs_ / ("m" + std::to_string(++dirCount_));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/reply.txt") << reply << "\nsecond line is not used\n";
    return dir;
  }

  // Starts the gateway with the modules, then modhost whose workers search libDir (none when
  // empty) for libgoloader.so.
  void Launch(const std::vector<GoModule>& modules, const std::string& libDir) {
    app_ = modhost::test::UniqueAppName("gol");
    sched_.SetConfigAnswers({{200, AllConfig(app_, "1", modules)}});
    gw_ = std::make_unique<gwtest::GatewayProcess>(app_, sched_.Port());
    gw_->Start();
    ASSERT_TRUE(gw_->WaitReady(30s)) << gw_->Output();

    modhost::test::ModhostRun::Options o;
    o.appName = app_;
    o.startGateway = false;
    o.containerJson = R"({"gatewayRetryDelayMs":200,"moduleRequestTimeout":60})";
    if (!libDir.empty()) {
      o.extraEnv["LD_LIBRARY_PATH"] = libDir;
    }
    modhost_ = std::make_unique<modhost::test::ModhostRun>(o);
    ASSERT_TRUE(modhost_->Start());
  }

  void TearDown() override {
    if (HasFailure() && modhost_) {
      std::string out = "--- modhost:\n" + modhost_->Stdout() + "\n--- worker log:\n";
      for (const auto& l : modhost_->WorkerLog().Lines()) {
        out += l.text + "\n";
      }
      ADD_FAILURE() << out << "--- gateway:\n" << (gw_ ? gw_->Output() : "");
    }
    modhost_.reset();
    gw_.reset();
  }

  gwtest::HttpResponse Get(const std::string& target) const {
    // Sent again while the module routes are not registered yet.
    return gwtest::HttpSendRouted(
        gw_->Port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 30s);
  }

  // The worker that ran "addModule" of module.
  pid_t WorkerOf(const std::string& module) const {
    const auto lines = modhost_->WorkerLog().WaitFor("exec cmd:addModule, Module: " + module);
    return lines ? lines->front().pid : -1;
  }

  modhost::test::TempDir dirs_;
  int dirCount_ = 0;
  std::string app_;
  gwtest::FakeScheduler sched_;
  std::unique_ptr<gwtest::GatewayProcess> gw_;
  std::unique_ptr<modhost::test::ModhostRun> modhost_;
};

TEST_F(GoLoaderE2E, ModuleAnswersAndVersionChangeUnloadsByNameAndLoadsTheNewOne) {
  Launch({{"gm", "1.0", ModuleDir("v1")}, {"gn", "1.0", ModuleDir("other")}}, GOLOADER_LIB_DIR);
  auto a = Get("/gm/hello?x=1");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "v1 GET /gm/hello?x=1 HTTP/1.1");
  auto b = Get("/gn/two");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "other GET /gn/two HTTP/1.1");

  // Both modules share one worker, whose loader library was started once, before any load.
  const pid_t worker = WorkerOf("gm");
  ASSERT_GT(worker, 0);
  EXPECT_EQ(WorkerOf("gn"), worker);
  const auto& log = modhost_->WorkerLog();
  EXPECT_EQ(log.Matching("[GoModuleMgt::Start]: begin, udsAddress /tmp/udsgateway-" + app_).size(), 1u);
  EXPECT_EQ(log.Matching("[GoModuleMgt::Start]: result0").size(), 1u);
  const auto lines = log.Lines();
  size_t startAt = lines.size(), loadAt = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find("[GoModuleMgt::Start]: result") != std::string::npos && startAt == lines.size())
      startAt = i;
    if (lines[i].text.find("LoadModule gm:1.0") != std::string::npos && loadAt == lines.size()) loadAt = i;
  }
  EXPECT_LT(startAt, loadAt);

  // A new version of gm: the old one is unloaded by name, the new one loaded in the same
  // worker on its first request, and requests follow it; gn is untouched.
  ASSERT_TRUE(sched_.WaitWaitingPolls(1, 15s));
  sched_.StoreUpgrade(
      AllConfig(app_, "2", {{"gm", "2.0", ModuleDir("v2")}, {"gn", "1.0", ModuleDir("other")}}));
  ASSERT_TRUE(log.WaitFor("[GoModuleMgt::UnLoadModule]: begin gm:1.0", 1, 30s));
  ASSERT_TRUE(log.WaitFor("[GoModuleMgt::UnLoadModule]: result 0"));
  auto c = Get("/gm/after");
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "v2 GET /gm/after HTTP/1.1");
  // The worker's lines reach its file a moment after the answer: wait for them.
  const auto loads = log.WaitFor("LoadModule gm:2.0");
  ASSERT_TRUE(loads);
  ASSERT_EQ(loads->size(), 1u);
  EXPECT_EQ(loads->front().pid, worker);
  const std::string versions =
      "LoadModule, version.n\xEF\xBC\x9A"
      "3, version.p:2.0";
  ASSERT_TRUE(log.WaitFor(versions));
  EXPECT_EQ(log.Matching(versions).size(), 1u);
  EXPECT_EQ(Get("/gn/still").body, "other GET /gn/still HTTP/1.1");
  EXPECT_TRUE(log.Matching("UnLoadModule]: begin gn").empty());
}

TEST_F(GoLoaderE2E, GracefulQuitAnswersTheRequestInFlightAndEndsAsSoonAsEveryModuleStopped) {
  const std::string dir = ModuleDir("q");
  // A pause before each answer; the quit cuts the pause of the request in flight short, and its
  // answer is still sent.
  std::ofstream(dir + "/delay_ms.txt") << 1500;
  Launch({{"gq", "1.0", dir}}, GOLOADER_LIB_DIR);
  ASSERT_EQ(Get("/gq/1").body, "q GET /gq/1 HTTP/1.1");
  const pid_t worker = WorkerOf("gq");
  ASSERT_GT(worker, 0);

  auto slow = std::async(std::launch::async, [this] { return Get("/gq/slow"); });
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (modhost_->Stdout().find("serving gq:1.0 GET /gq/slow") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request did not reach the module";
    std::this_thread::sleep_for(5ms);
  }
  const auto quitAt = std::chrono::steady_clock::now();
  modhost_->Signal(SIGQUIT);
  const auto answer = slow.get();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "q GET /gq/slow HTTP/1.1");
  const auto status = modhost_->WaitExit(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(ProcessGone(worker));
  const auto& log = modhost_->WorkerLog();
  // The count reaching 0 woke the worker. When the answer was out before the worker first
  // looked (the quit cuts the pause short), it ended at that look, and the watcher may or may
  // not have had time to say so.
  const auto looks = log.Matching("module not stopped num:");
  ASSERT_FALSE(looks.empty());
  const std::size_t wakes = log.Matching("every loader-library module stopped, waking the worker").size();
  if (looks.front().text.find("module not stopped num:0") != std::string::npos)
    EXPECT_LE(wakes, 1u);
  else
    EXPECT_EQ(wakes, 1u) << looks.front().text;
  EXPECT_TRUE(log.Matching("Exceeded the deadline").empty());
  // Without the wake-up the worker would look again only 10 s after the quit began.
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 9s);
}

struct Unservable {
  const char* label;
  bool libraryThere;      // LD_LIBRARY_PATH names the library's directory
  bool noStopVariant;     // ... the build without Stop
  bool locationThere;     // the module's directory exists
  const char* workerLog;  // a line the worker writes
};

class GoLoaderUnservable : public GoLoaderE2E, public ::testing::WithParamInterface<Unservable> {};

TEST_P(GoLoaderUnservable, RequestsAreAnswered503AndTheWorkerStaysUp) {
  const Unservable& c = GetParam();
  const std::string libDir =
      !c.libraryThere ? "" : (c.noStopVariant ? GOLOADER_NOSTOP_DIR : GOLOADER_LIB_DIR);
  const std::string location = c.locationThere ? ModuleDir("never") : (dirs_ / "no-such-dir");
  Launch({{"gx", "1.0", location}}, libDir);
  for (int i = 0; i < 2; ++i) {
    auto r = Get("/gx/" + std::to_string(i));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "module not available");
  }
  const pid_t worker = WorkerOf("gx");
  ASSERT_GT(worker, 0);
  const auto& log = modhost_->WorkerLog();
  EXPECT_TRUE(log.WaitFor(c.workerLog)) << c.workerLog;
  EXPECT_FALSE(ProcessGone(worker));
  if (c.noStopVariant) {
    // One warning, naming the missing entry and no other.
    EXPECT_EQ(log.Matching("get function symbol failed, dlerror:").size(), 1u);
    EXPECT_EQ(log.Matching("get function symbol failed, dlerror:Stop:").size(), 1u);
  }

  // A fast stop ends the worker and the container.
  modhost_->Signal(SIGTERM);
  const auto status = modhost_->WaitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(ProcessGone(worker));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoLoaderUnservable,
    ::testing::Values(Unservable{"LibraryAbsent", false, false, true,
                                 "open goloader failed, dlerror:libgoloader.so: cannot open"},
                      Unservable{"LibraryWithoutStop", true, true, true, "unknow libtype: GO"},
                      Unservable{"LocationMissing", true, false, false,
                                 "[GoModuleMgt::LoadModule]: result-2"}),
    [](const ::testing::TestParamInfo<Unservable>& i) { return std::string(i.param.label); });

}  // namespace
