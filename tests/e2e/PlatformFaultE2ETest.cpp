// Fault runs on the whole platform, each printing its counts: the scheduler down when the gateway
// starts, the scheduler restarted while gateways long-poll, a worker of each module type killed
// under load, and fennservice killed and started again under a load of mutations.
#include <signal.h>

#include <atomic>
#include <iostream>
#include <set>

#include "tests/e2e/MainRoad.h"
#include "tests/e2e/Platform.h"

namespace platform::test {
namespace {

using namespace std::chrono_literals;

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

TEST_F(PlatformE2E, GatewayStartedBeforeTheSchedulerServesOnceTheSchedulerIsUp) {
  const std::string app = gwtest::UniqueAppName("pldown");
  Publish(app, {{"v1", {{"echo", "1.0", Kind::C}}}});
  AppRun& run = Launch(app);

  // While the scheduler is down the gateway has no configuration: every client is answered 503
  // "not ready" (never the 404 of a path that no module takes).
  std::mutex mu;
  bool served = false;
  int afterServed = 0, notServedAfter = 0, notReadyOther = 0;
  Load load(
      run.gateway->Port(), 4, [] { return Get("/echo/x"); },
      [&](const gwtest::HttpResponse& r) {
        std::lock_guard lk(mu);
        if (r.status == 503 && r.body != gwtest::kNotReadyText) ++notReadyOther;
        if (served) {
          ++afterServed;
          if (r.status != 200) ++notServedAfter;
        }
        if (r.status == 200) served = true;
      });
  ASSERT_TRUE(load.WaitMore(503, 20)) << load.Now().Text();
  StartScheduler();
  ASSERT_TRUE(load.WaitMore(200, 20)) << load.Now().Text();
  const Counts counts = load.Stop();
  std::cout << "scheduler down at gateway start: " << counts.Text() << "\n";
  EXPECT_EQ(counts.unanswered, 0);
  EXPECT_EQ(counts.Of(404), 0) << counts.Text();
  EXPECT_EQ(counts.Answered(), counts.Of(503) + counts.Of(200)) << counts.Text();
  EXPECT_EQ(notReadyOther, 0) << counts.Text();
  // Once served, the gateway stays served (a request sent just before the first 200 may still
  // see the missing route, at most one per client).
  EXPECT_LE(notServedAfter, 4) << afterServed;
}

TEST_F(PlatformE2E, SchedulerRestartedWhileGatewaysLongPollLosesNoUpgrade) {
  const std::vector<std::string> apps = {gwtest::UniqueAppName("plpoll"), gwtest::UniqueAppName("plpoll")};
  std::map<std::string, std::vector<AppVersion>> versions;
  for (const auto& app : apps) {
    versions[app] = {{"v1", {{"echo", "1.0", Kind::C}}}};
    Publish(app, versions[app]);
  }
  StartScheduler();
  std::vector<AppRun*> runs;
  for (const auto& app : apps) runs.push_back(&Launch(app));
  for (AppRun* run : runs) ASSERT_EQ(GetUntil(*run, "/echo/x", "init=echo@1.0\n").status, 200);

  // Each round: both gateways wait in their long-polls, the scheduler ends (killed, then stopped)
  // and starts again, and an upgrade of both applications is published at once, while the
  // gateways may still be pausing after their failed polls.
  // Clients keep using the first application meanwhile.
  std::mutex mu;
  int unavailableOther = 0;  // 503 answers that are not the module's refusal
  Load load(
      runs[0]->gateway->Port(), 4, [] { return Get("/echo/x"); },
      [&](const gwtest::HttpResponse& r) {
        std::lock_guard lk(mu);
        if (r.status == 503 && r.body != "module not available") ++unavailableOther;
      });
  int published = 0, taken = 0;
  const std::pair<int, std::string> rounds[] = {{SIGKILL, "2"}, {SIGTERM, "3"}};
  for (const auto& [signo, n] : rounds) {
    SCOPED_TRACE("signal " + std::to_string(signo));
    for (const auto& app : apps)
      ASSERT_TRUE(sched_->WaitOutput("waiting upgrade. for: " + app)) << sched_->Output();
    sched_->Signal(signo);
    ASSERT_TRUE(sched_->WaitExit(20s).has_value());
    StartScheduler();
    for (const auto& app : apps) {
      versions[app].push_back({"v" + n, {{"echo", n + ".0", Kind::C}}});
      Publish(app, versions[app]);
      ++published;
    }
    for (AppRun* run : runs) {
      auto r = GetUntil(*run, "/echo/x", "init=echo@" + n + ".0\n");
      if (r.body.rfind("init=echo@" + n + ".0\n", 0) == 0) ++taken;
      EXPECT_FALSE(run->gateway->Exited());
    }
  }
  const Counts counts = load.Stop();
  std::cout << "scheduler restarts: upgrades published=" << published << " taken=" << taken
            << " lost=" << published - taken << "; clients meanwhile: " << counts.Text() << "\n";
  EXPECT_EQ(taken, published);
  EXPECT_EQ(counts.unanswered, 0);
  // A request the worker had already taken for the version being replaced is answered 503
  // "module not available" by that version's unload; every other answer is the module's.
  EXPECT_EQ(counts.Of(200) + counts.Of(503), counts.Answered()) << counts.Text();
  EXPECT_EQ(unavailableOther, 0) << counts.Text();
}

TEST_F(PlatformE2E, UpgradeStoredWhileTheGatewayCouldNotPollSurvivesASchedulerRestart) {
  const std::string app = gwtest::UniqueAppName("plstore");
  std::vector<AppVersion> versions = {{"v1", {{"echo", "1.0", Kind::C}}}};
  Publish(app, versions);
  StartScheduler();
  AppRun& run = Launch(app);
  ASSERT_EQ(GetUntil(run, "/echo/x", "init=echo@1.0\n").status, 200);
  ASSERT_TRUE(sched_->WaitOutput("waiting upgrade. for: " + app)) << sched_->Output();

  // The gateway cannot reach the scheduler (its polls fail and pause) when the upgrade is
  // published; the scheduler ends before any poll took it, and starts again.
  forwarder_->Route("/rest/scheduler/", testsupport::FreePort());
  const std::string answered = "return an upgrading request. for: " + app;
  ASSERT_TRUE(sched_->WaitOutput(answered, sched_->Count(answered) + 1)) << "the poll forwarded before ends";
  versions.push_back({"v2", {{"echo", "2.0", Kind::C}}});
  Publish(app, versions);
  sched_->Signal(SIGKILL);
  ASSERT_TRUE(sched_->WaitExit(20s).has_value());
  StartScheduler();
  forwarder_->Route("/rest/scheduler/", sched_->Port());

  auto r = GetUntil(run, "/echo/x", "init=echo@2.0\n", 20s);
  std::cout << "upgrade published while the gateway could not poll, scheduler restarted: taken="
            << (r.body.rfind("init=echo@2.0\n", 0) == 0) << "\n";
  EXPECT_EQ(r.body.rfind("init=echo@2.0\n", 0), 0u) << r.status << " " << r.body;
}

TEST_F(PlatformE2E, WorkerOfEachModuleTypeKilledUnderLoadEveryClientIsAnswered) {
  const std::string app = gwtest::UniqueAppName("plkill");
  Publish(app, {{"v1", {{"slow", "1.0", Kind::C}, {"gm", "1.0", Kind::Go}, {"web", "1.0", Kind::Tomcat}}}});
  StartScheduler();
  AppRun& run = Launch(app);

  struct Case {
    std::string module, target, placed;  // placed: the worker's log line once it serves the module
  } cases[] = {
      {"slow", "/slow/x", "exec cmd:addModule, Module: slow"},
      {"gm", "/gm/x", "exec cmd:addModule, Module: gm"},
      {"web", "/web/echo/x", "InsertRequestReceiver,web||1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ASSERT_EQ(Call(run, "GET", c.target).status, 200);
    const pid_t worker = WorkerLogging(run, c.placed);
    ASSERT_GT(worker, 0);
    Load load(run.gateway->Port(), 8, [&] { return Get(c.target); });
    ASSERT_TRUE(load.WaitMore(200, 16)) << load.Now().Text();
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    // The module is placed again in a new worker and serves again.
    ASSERT_GT(WorkerLogging(run, c.placed, 2), 0) << load.Now().Text();
    ASSERT_TRUE(load.WaitMore(200, 16, 60s)) << load.Now().Text();
    const Counts counts = load.Stop();
    std::cout << c.module << " worker killed under load: " << counts.Text() << "\n";
    EXPECT_EQ(counts.unanswered, 0);
    // Requests held by the killed worker are answered 502, those queued meanwhile 200 later.
    EXPECT_EQ(counts.Answered(), counts.Of(200) + counts.Of(502) + counts.Of(503)) << counts.Text();
  }
}

// The master killed under load: its workers of each module type (C, loader library, Tomcat)
// answer what they hold and end; a new master places the modules again and they serve.
TEST_F(PlatformE2E, MasterKilledUnderLoadItsWorkersOfEachTypeEnd) {
  const std::string app = gwtest::UniqueAppName("plmaster");
  Publish(app, {{"v1", {{"slow", "1.0", Kind::C}, {"gm", "1.0", Kind::Go}, {"web", "1.0", Kind::Tomcat}}}});
  StartScheduler();
  AppRun& run = Launch(app);
  const std::pair<std::string, std::string> mods[] = {
      {"/slow/x", "exec cmd:addModule, Module: slow"},
      {"/gm/x", "exec cmd:addModule, Module: gm"},
      {"/web/echo/x", "InsertRequestReceiver,web||1.0"},
  };
  std::vector<pid_t> workers;
  for (const auto& [target, placed] : mods) {
    ASSERT_EQ(Call(run, "GET", target).status, 200) << target;
    workers.push_back(WorkerLogging(run, placed));
  }
  std::atomic<int> n{0};
  Load load(run.gateway->Port(), 6, [&] { return Get(mods[n++ % 3].first); });
  ASSERT_TRUE(load.WaitMore(200, 30)) << load.Now().Text();
  run.modhost->Signal(SIGKILL);
  ASSERT_TRUE(run.modhost->WaitExit(10s).has_value());
  for (pid_t w : workers) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !mainroad::test::ProcessAlive(w); }, 30s))
        << "worker " << w << " lives on";
  }
  ASSERT_TRUE(run.modhost->Start());
  for (const auto& [target, placed] : mods) {
    EXPECT_GT(WorkerLogging(run, placed, 2), 0) << target;
  }
  ASSERT_TRUE(load.WaitMore(200, 30, 60s)) << load.Now().Text();
  const Counts counts = load.Stop();
  std::cout << "master killed under load: " << counts.Text() << "\n";
  EXPECT_EQ(counts.unanswered, 0);
  EXPECT_EQ(counts.Answered(), counts.Of(200) + counts.Of(502) + counts.Of(503)) << counts.Text();
}

TEST_F(PlatformE2E, FennserviceRestartedUnderLoadCommitsWholeMutationsAndNotifiesOnlyCommittedOnes) {
  StartDataService();
  ASSERT_FALSE(HasFatalFailure());

  // Each mutation writes two rows in one transaction: ids 2k and 2k+1. Phases: 0 before the
  // stop, 1 between the restart and the kill, 2 after the second start.
  std::atomic<int> next{0};
  std::mutex mu;
  std::map<int, int> succeeded;  // k of each mutation answered without errors → its phase
  int phase = 0;
  auto request = [&] {
    const std::string k = std::to_string(next++);
    const std::string a = std::to_string(2 * std::stoi(k)), b = std::to_string(2 * std::stoi(k) + 1);
    return GqlRequest("mutation { a: dept { create(id: " + a + ", name: \"m" + k +
                      "\") { id } } b: dept { create(id: " + b + ", name: \"m" + k + "\") { id } } }");
  };
  Load load(forwarder_->Port(), 6, request, [&](const gwtest::HttpResponse& r) {
    if (r.status != 200) return;
    auto j = fenntest::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || j.contains("errors") || !j["data"]["a"]["create"]["id"].is_number()) return;
    std::lock_guard lk(mu);
    succeeded[j["data"]["a"]["create"]["id"].get<int>() / 2] = phase;
  });
  auto nextPhase = [&] {
    std::lock_guard lk(mu);
    ++phase;
  };
  // A graceful stop (SIGTERM) and start, then a kill and start, each under load.
  ASSERT_TRUE(load.WaitMore(200, 30)) << load.Now().Text();
  ASSERT_TRUE(proc_.Stop(20s)) << Output();
  Start();
  nextPhase();
  ASSERT_TRUE(load.WaitMore(200, 30)) << load.Now().Text() << Output();
  proc_.Kill();
  Start();
  nextPhase();
  ASSERT_TRUE(load.WaitMore(200, 30)) << load.Now().Text() << Output();
  const Counts counts = load.Stop();

  // Every row pair is whole; every success is in the database.
  std::map<int, int> rowsOf;
  for (const auto& row : Sql("select id from dept")) ++rowsOf[std::stoi(row[0].get<std::string>()) / 2];
  int partial = 0, lost = 0;
  for (const auto& [k, rows] : rowsOf) partial += rows != 2;
  for (const auto& [k, p] : succeeded) lost += rowsOf.count(k) == 0;
  // Every notification is of a committed mutation.
  int notified = 0, notCommitted = 0;
  std::set<int> notifiedKs;
  for (;;) {
    auto msg = notifications_->Next(2s);
    ASSERT_TRUE(msg) << msg.error().Text();
    if (!*msg) break;
    auto data = fenntest::json::parse((*msg)->Value)["Data"];
    ++notified;
    ASSERT_TRUE(data["a"]["create"]["id"].is_number()) << data.dump();
    const int k = data["a"]["create"]["id"].get<int>() / 2;
    notifiedKs.insert(k);
    notCommitted += rowsOf.count(k) == 0 || rowsOf[k] != 2;
  }
  // Notifications still queued in the killed process may be lost (phase 1); a graceful stop
  // and a running process lose none.
  int unnotified = 0;
  for (const auto& [k, p] : succeeded) {
    if (p != 1 && !notifiedKs.count(k)) {
      ++unnotified;
      ADD_FAILURE() << "mutation " << k << " of phase " << p << " answered but not notified";
    }
  }
  std::cout << "fennservice stopped and killed under load: " << counts.Text()
            << " succeeded=" << succeeded.size() << " committed=" << rowsOf.size() << " partial=" << partial
            << " lost=" << lost << " notified=" << notified << " notifiedNotCommitted=" << notCommitted
            << " unnotified=" << unnotified << "\n";
  EXPECT_EQ(counts.unanswered, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(notCommitted, 0);
  EXPECT_GT(counts.Answered() - counts.Of(200), 0) << "no client saw the service down";
}

}  // namespace
}  // namespace platform::test
