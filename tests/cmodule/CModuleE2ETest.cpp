// End-to-end tests of C-module hosting: the real modhost program (master and
// forked workers) against a gateway program made of the gateway's own state
// and socket server, with the sample C modules; HTTP requests go in at the
// gateway's loopback port, answers, log lines and process ends are checked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmodule/CModuleE2E.h"
#include "tests/modhost/ModhostHarness.h"

namespace {

using namespace std::chrono_literals;
using cmodule::test::GatewayProcess;
using cmodule::test::HttpAnswer;
using cmodule::test::HttpCall;
using cmodule::test::SampleModule;
using modhost::test::ModhostRun;

class CModuleE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (gw_) {
      gw_->Stop();
    }
    mh_.reset();
    gw_.reset();
  }

  // Starts the gateway with modules and modhost against it.
  void Launch(const std::vector<SampleModule>& modules, std::map<std::string, std::string> env = {},
              const std::string& containerJson = R"({"gatewayRetryDelayMs":200,"moduleRequestTimeout":60})") {
    app_ = modhost::test::UniqueAppName("cm");
    gw_ = std::make_unique<GatewayProcess>(app_, cmodule::test::ConfigJson(app_, modules), dir_.path());
    ASSERT_TRUE(gw_->Start()) << gw_->Output();
    ModhostRun::Options o;
    o.appName = app_;
    o.containerJson = containerJson;
    o.startGateway = false;
    env["CMOD_SAMPLE_DIR"] = samples_.path();
    o.extraEnv = env;
    mh_ = std::make_unique<ModhostRun>(o);
    ASSERT_TRUE(mh_->Start());
  }
  HttpAnswer Get(const std::string& target) { return HttpCall(gw_->Port(), "GET", target); }
  HttpAnswer Post(const std::string& target, const std::string& body) {
    return HttpCall(gw_->Port(), "POST", target, body);
  }
  size_t WorkerCount(const std::string& piece) const { return mh_->WorkerLog().Matching(piece).size(); }
  // The count once at least `atLeast` lines hold piece (log lines reach the file a moment after
  // the answer they belong to), or the count at the time limit.
  size_t WorkerCountOnce(const std::string& piece, size_t atLeast) const {
    (void)mh_->WorkerLog().WaitFor(piece, atLeast);
    return WorkerCount(piece);
  }
  // The pid of the worker that logged piece first, once a line holds it (it may reach the file
  // after the answer); 0 when none did by the time limit.
  pid_t WorkerOf(const std::string& piece) const {
    (void)mh_->WorkerLog().WaitFor(piece, 1);
    const auto lines = mh_->WorkerLog().Matching(piece);
    return lines.empty() ? 0 : lines.front().pid;
  }

  modhost::test::TempDir dir_;
  modhost::test::TempDir samples_;
  std::string app_;
  std::unique_ptr<GatewayProcess> gw_;
  std::unique_ptr<ModhostRun> mh_;
};

std::string BodyOf(const std::string& echoAnswer) {
  const size_t at = echoAnswer.find("\nbody=");
  return at == std::string::npos ? "<no body line>" : echoAnswer.substr(at + 6);
}

TEST_F(CModuleE2E, EchoAndFriendsAnswerThroughTheGateway) {
  Launch({{"echo", "1.0", "/echo"},
          {"big", "1", "/big"},
          {"nullret", "1", "/nullret"},
          {"initneg", "2", "/initneg"}});

  HttpAnswer a = Get("/echo/a/b?x=1&y=two%20words");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body.rfind("init=echo@1.0\nurl=/echo/a/b\nmethod=GET\njson={", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(R"("moduleName":"echo","version":"1.0","reqQuery":{"x":"1","y":"two words"}})"),
            std::string::npos)
      << a.body;

  // A body whose lines look like the socket's framing comes back unchanged.
  const std::string framed = "*3\r\n$5\r\nhello\r\n$5\r\nworld\r\n*0\r\n$-1\r\n";
  a = Post("/echo/p", framed);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(BodyOf(a.body), framed);
  EXPECT_NE(a.body.find("\nmethod=POST\n"), std::string::npos);

  // 200 KiB each way.
  std::string large;
  for (size_t i = 0; large.size() < 200 * 1024; ++i) {
    large += "line " + std::to_string(i) + "\r\n";
  }
  a = Post("/echo/large", large);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_TRUE(BodyOf(a.body) == large);
  a = Get("/big");
  ASSERT_EQ(a.status, 200) << a.error;
  ASSERT_EQ(a.body.size(), 204800u);
  for (size_t i = 0; i < a.body.size(); i += 4099) {
    ASSERT_EQ(a.body[i], static_cast<char>('a' + i % 26)) << i;
  }

  a = Get("/nullret/x");
  EXPECT_EQ(a.status, 500) << a.error;
  EXPECT_EQ(a.body, "");

  a = Get("/initneg/x");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "initneg served GET /initneg/x");
  EXPECT_EQ(modhost::test::ReadFile(samples_ / "initneg.init"), "initneg@2\n");

  // The four modules share one worker.
  const pid_t worker = WorkerOf("exec cmd:addModule, Module: echo");
  ASSERT_GT(worker, 0);
  for (const char* m : {"big", "nullret", "initneg"}) {
    EXPECT_EQ(WorkerOf(std::string("exec cmd:addModule, Module: ") + m), worker) << m;
  }
}

// A query name of 45,000 dots once overflowed the worker's stack while its JSON was built.
TEST_F(CModuleE2E, DeeplyDottedQueryNameIsAnswered400AndTheWorkerServesTheNext) {
  Launch({{"echo", "1.0", "/echo"}});
  HttpAnswer a = Get("/echo/x?k=1");
  ASSERT_EQ(a.status, 200) << a.error;
  const pid_t worker = WorkerOf("exec cmd:addModule, Module: echo");
  ASSERT_GT(worker, 0);

  a = Get("/echo/deep?" + std::string(45000, '.') + "=1");
  EXPECT_EQ(a.status, 400) << a.error;
  EXPECT_EQ(a.body, "query name nested deeper than 64 levels");
  std::string atBound = "a";
  for (int i = 0; i < 63; ++i) {
    atBound += ".a";
  }
  a = Get("/echo/bound?" + atBound + "=1");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_NE(a.body.find("\"reqQuery\":{\"a\":{\"a\":"), std::string::npos) << a.body.substr(0, 300);

  a = Get("/echo/after?k=2");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_NE(a.body.find("url=/echo/after\n"), std::string::npos) << a.body;
  EXPECT_EQ(::kill(worker, 0), 0) << "the worker ended";
  EXPECT_EQ(WorkerCountOnce("request query name nested deeper than 64 levels", 1), 1u);
}

// The worker's peak resident size (VmHWM) in KiB; 0 when it cannot be read.
long PeakResidentKiB(pid_t pid) { return static_cast<long>(testsupport::ProcStatusNumber(pid, "VmHWM:")); }

// Twelve requests of 8 MiB binary bytes at once (each one's JSON text six times that): the
// requests of the worker hold at most "maxWorkerHeldMB" (here 32) together plus one request's
// working copy, so its memory stays far below what twelve full copies at once would take
// (about 1.2 GB); every request is still answered.
TEST_F(CModuleE2E, HeldRequestBytesOfAWorkerAreBounded) {
  Launch({{"slow", "1", "/slow"}}, {{"CMOD_SLOW_MS", "200"}},
         R"({"gatewayRetryDelayMs":200,"moduleRequestTimeout":60,"maxWorkerHeldMB":32})");
  ASSERT_EQ(Get("/slow/first").status, 200);
  const pid_t worker = WorkerOf("exec cmd:addModule, Module: slow");
  ASSERT_GT(worker, 0);
  const long before = PeakResidentKiB(worker);
  ASSERT_GT(before, 0);
  const std::string body(8u * 1024 * 1024, '\x01');
  std::vector<std::future<HttpAnswer>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [this, &body, i] {
      return HttpCall(gw_->Port(), "POST", "/slow/" + std::to_string(i), body, std::chrono::seconds(120));
    }));
  }
  for (auto& c : calls) {
    const HttpAnswer a = c.get();
    EXPECT_EQ(a.status, 200) << a.error;
  }
  const long peak = PeakResidentKiB(worker);
  std::cout << "worker VmHWM before " << before / 1024 << " MiB, after " << peak / 1024 << " MiB"
            << std::endl;
  EXPECT_LT(peak - before, 400L * 1024) << "peak " << peak << " KiB";
  EXPECT_GE(WorkerCountOnce("next pull waits, slow:1", 1), 1u);
}

TEST_F(CModuleE2E, ThirtyTwoConcurrentRequestsRunSixteenAtOnce) {
  Launch({{"slow", "1", "/slow"}}, {{"CMOD_SLOW_GATE", "16"}, {"CMOD_SLOW_MS", "300"}});
  std::vector<std::future<HttpAnswer>> calls;
  for (int i = 0; i < 32; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] { return Get("/slow/" + std::to_string(i)); }));
  }
  int ok = 0;
  for (auto& c : calls) {
    const HttpAnswer a = c.get();
    EXPECT_EQ(a.status, 200) << a.error;
    ok += a.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(modhost::test::ReadFile(samples_ / "slow.peak"), "16\n");
}

TEST_F(CModuleE2E, UnloadableModulesAreAnswered503AndRetried) {
  Launch({{"initfail", "1", "/initfail"}, {"noentry", "1", "/noentry"}, {"noinit", "1", "/noinit"}});
  for (const char* m : {"initfail", "noentry", "noinit"}) {
    for (int i = 0; i < 2; ++i) {
      const HttpAnswer a = Get(std::string("/") + m + "/" + std::to_string(i));
      EXPECT_EQ(a.status, 503) << m << " " << a.error;
      EXPECT_EQ(a.body, "module not available") << m;
    }
    // Loaded once at "addModule" and once more for each request.
    EXPECT_EQ(WorkerCountOnce(std::string("load module fail.") + m + ":1", 1), 1u) << m;
    EXPECT_EQ(WorkerCountOnce(std::string("load module fail,") + m + ":1", 2), 2u) << m;
  }
  EXPECT_EQ(cmodule::test::LineCount(samples_ / "initfail.init"), 3u);
  EXPECT_EQ(cmodule::test::LineCount(samples_ / "noentry.init"), 3u);
  EXPECT_EQ(WorkerCountOnce("can't find symbol fcn! ", 3), 3u);
  EXPECT_EQ(WorkerCountOnce("init dll fails", 3), 3u);
  EXPECT_EQ(WorkerCountOnce("can't find taskEntry! ", 3), 3u);
  // Hosted for the retries, but never reported loaded to the master; the loader's words at Warn.
  for (const char* m : {"initfail", "noentry", "noinit"}) {
    EXPECT_EQ(WorkerCountOnce(std::string("moduleLoaded not sent, module not loaded: ") + m, 1), 1u) << m;
  }
  EXPECT_EQ(WorkerCountOnce("module noinit:1 not loaded: ", 1), 1u);
  const auto warn = mh_->WorkerLog().Matching("module noinit:1 not loaded: ");
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn.front().level, "Warn ");
  EXPECT_NE(warn.front().message.find("undefined symbol: initializeDll"), std::string::npos)
      << warn.front().message;
}

TEST_F(CModuleE2E, GracefulQuitFinishesRequestsInFlightAndEndsEarly) {
  Launch({{"echo", "1", "/echo"}, {"slow", "1", "/slow"}}, {{"CMOD_SLOW_MS", "1500"}});
  ASSERT_EQ(Get("/echo/first").status, 200);
  std::vector<std::future<HttpAnswer>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] { return Get("/slow/" + std::to_string(i)); }));
  }
  // All four run in the module before the quit.
  ASSERT_TRUE(mh_->WorkerLog().WaitFor("RequestHandler slow:1", 4));
  const pid_t worker = WorkerOf("exec cmd:addModule, Module: slow");
  EXPECT_EQ(worker, WorkerOf("exec cmd:addModule, Module: echo")) << "both modules in one worker";

  const auto quitAt = std::chrono::steady_clock::now();
  mh_->Signal(SIGQUIT);
  for (auto& c : calls) {
    const HttpAnswer a = c.get();
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body.rfind("slow peak=", 0), 0u) << a.body;
  }
  const auto status = mh_->WaitExit(50s);
  ASSERT_TRUE(status.has_value());
  const auto took = std::chrono::steady_clock::now() - quitAt;
  // The worker's deadline is 60 s and its own check comes every 10 s: it
  // ends once the work is done (about 1.5 s), and the master 2 s later.
  EXPECT_LT(took, 9s);
  EXPECT_EQ(WorkerCount("Exceeded the deadline"), 0u);
  EXPECT_GE(WorkerCount("every request answered, waking the worker"), 1u);
  const auto exitLines = mh_->WorkerLog().Matching("exit");
  bool workerExited = false;
  for (const auto& l : exitLines) {
    workerExited = workerExited || (l.pid == worker && l.message.rfind("exit", 0) == 0);
  }
  EXPECT_TRUE(workerExited);
  EXPECT_EQ(kill(worker, 0), -1);
}

TEST_F(CModuleE2E, TerminateEndsEverythingAtOnce) {
  Launch({{"slow", "1", "/slow"}}, {{"CMOD_SLOW_MS", "30000"}});
  std::vector<std::future<HttpAnswer>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] { return Get("/slow/" + std::to_string(i)); }));
  }
  ASSERT_TRUE(mh_->WorkerLog().WaitFor("RequestHandler slow:1", 2));
  const pid_t worker = WorkerOf("exec cmd:addModule, Module: slow");
  const auto termAt = std::chrono::steady_clock::now();
  mh_->Signal(SIGTERM);
  const auto status = mh_->WaitExit(20s);
  ASSERT_TRUE(status.has_value());
  // The master ends 2 s after its last worker; the workers do not wait for
  // their modules.
  EXPECT_LT(std::chrono::steady_clock::now() - termAt, 6s);
  EXPECT_EQ(kill(worker, 0), -1);
  // The gateway saw the worker process end: the requests it held are answered 502.
  for (auto& c : calls) {
    const HttpAnswer a = c.get();
    EXPECT_EQ(a.status, 502) << a.error;
    EXPECT_EQ(a.body, "module process ended");
  }
}

TEST_F(CModuleE2E, GatewayRestartReconnectsAndResends) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(Get("/echo/before").status, 200);
  ASSERT_TRUE(gw_->Stop());
  ASSERT_TRUE(gw_->Start()) << gw_->Output();
  // The master's configuration pull finds the module hosted and unchanged:
  // "modifyModule" makes its receiver connect again.
  const HttpAnswer a = Get("/echo/after");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_NE(a.body.find("url=/echo/after"), std::string::npos);
  EXPECT_GE(WorkerCountOnce("exec cmd:modifyModule, Module: echo", 1), 1u);
  // The reply channel met the old connection's end and sent again.
  EXPECT_GE(WorkerCountOnce("sendTo fails, retry:", 1), 1u);
  EXPECT_EQ(WorkerCount("ReturnToGW fails."), 0u);
  // And it goes on working.
  EXPECT_EQ(Get("/echo/again").status, 200);
}

}  // namespace
