// The road of one HTTP request through the whole system, real processes only:
// client → gateway (local mode) → gateway socket → modhost master → worker → C module → back.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/MainRoad.h"

namespace {

using namespace std::chrono_literals;
using mainroad::test::MainRoad;
using mainroad::test::ProcessAlive;

std::string BodyOf(const std::string& echoAnswer) {
  const size_t at = echoAnswer.find("\nbody=");
  return at == std::string::npos ? "<no body line>" : echoAnswer.substr(at + 6);
}

// Waits until pred holds (polling); false after limit.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class MainRoadE2E : public ::testing::Test {
 protected:
  void Launch(std::vector<mainroad::test::Module> modules,
              std::map<std::string, std::string> modhostEnv = {}) {
    MainRoad::Options o;
    o.modules = std::move(modules);
    // A Tomcat module builds its base directory below APP_ROOT before it finds its web
    // application missing, then makes its 20 health checks (no pause between them here).
    modhostEnv.emplace("APP_ROOT", appRoot_.path());
    o.modhostEnv = std::move(modhostEnv);
    o.containerJson = R"({"gatewayRetryDelayMs":200,"moduleHealthCheckInterval":0})";
    road_ = std::make_unique<MainRoad>(std::move(o));
    const std::string err = road_->Start();
    ASSERT_EQ(err, "");
  }
  void TearDown() override {
    if (HasFailure() && road_) {
      std::cerr << road_->Outputs().substr(0, 60000) << "\n";
    }
    road_.reset();
  }
  modhost::test::TempDir appRoot_;
  std::unique_ptr<MainRoad> road_;
};

TEST_F(MainRoadE2E, RequestsTravelTheWholeRoadAndBack) {
  Launch({{"echo", "1.0", "/echo"}, {"big", "1", "/big"}, {"initfail", "1", "/initfail"}});

  // GET with a query: the module sees the path, the method and the decoded query.
  auto a = road_->Get("/echo/a/b?x=1&y=two%20words");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body.rfind("init=echo@1.0\nurl=/echo/a/b\nmethod=GET\njson={", 0), 0u) << a.body;
  EXPECT_NE(a.body.find(R"("reqQuery":{"x":"1","y":"two words"})"), std::string::npos) << a.body;

  // A body whose lines look like the gateway socket's own framing comes back unchanged.
  const std::string framed = "*3\r\n$5\r\nhello\r\n$5\r\nworld\r\n$-1\r\n*0\r\n";
  a = road_->Call("POST", "/echo/framed", framed);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(BodyOf(a.body), framed);
  EXPECT_NE(a.body.find("\nmethod=POST\n"), std::string::npos) << a.body;

  // 200 KiB in (echoed back, so out as well) and 200 KiB out.
  std::string large;
  for (size_t i = 0; large.size() < 200 * 1024; ++i) {
    large += "line " + std::to_string(i) + "\r\n";
  }
  a = road_->Call("POST", "/echo/large", large);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_TRUE(BodyOf(a.body) == large)
      << "echoed " << BodyOf(a.body).size() << " of " << large.size() << " bytes";
  a = road_->Get("/big/x");
  ASSERT_EQ(a.status, 200) << a.error;
  ASSERT_EQ(a.body.size(), 204800u);
  for (size_t i = 0; i < a.body.size(); i += 4099) {
    ASSERT_EQ(a.body[i], static_cast<char>('a' + i % 26)) << i;
  }

  // No module for the path.
  a = gwtest::HttpGet(road_->Gateway().Port(), "/nothing/here");
  EXPECT_EQ(a.status, 404) << a.error;

  // A module that fails to load is answered, and tried again on the next request.
  for (int i = 0; i < 2; ++i) {
    a = road_->Get("/initfail/" + std::to_string(i));
    EXPECT_EQ(a.status, 503) << a.error;
  }

  // The C modules share one worker.
  const auto echoWorkers = road_->WorkersLogging("exec cmd:addModule, Module: echo");
  const auto bigWorkers = road_->WorkersLogging("exec cmd:addModule, Module: big");
  ASSERT_EQ(echoWorkers.size(), 1u);
  ASSERT_EQ(bigWorkers.size(), 1u);
  EXPECT_EQ(echoWorkers.front(), bigWorkers.front());

  // And the road keeps working after all that.
  EXPECT_EQ(road_->Get("/echo/again").status, 200);
}

// Modules that no worker can serve have their requests answered 503 at once instead of left in
// the gateway's queue with nobody to pull them: a Tomcat module whose web application is not where
// its location says (a user who gave the location of a .war file, or none at all), and modules
// whose type is misspelt or missing.
TEST_F(MainRoadE2E, ModulesNoWorkerCanServeAreAnswered503) {
  struct Case {
    const char* name;
    const char* type;
    const char* logged;  // the worker's line naming the module
  } cases[] = {
      {"web", "TOMCAT", "no request receiver for web:1.0, its requests are answered 503"},
      {"lower", "c_module",
       "module lower:1.0 has the type \"c_module\", which no manager hosts (types: C_MODULE, GO, TOMCAT): "
       "its "
       "requests are answered 503"},
      {"notype", "\"\"", "module notype:1.0 has the type \"\", which no manager hosts"},
  };
  std::vector<mainroad::test::Module> modules = {{"echo", "1.0", "/echo"}};
  for (const auto& c : cases) modules.push_back({c.name, "1.0", std::string("/") + c.name, c.type});
  Launch(modules);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      auto a = road_->Call("GET", std::string("/") + c.name + "/page" + std::to_string(i), "", 20s);
      EXPECT_EQ(a.status, 503) << a.error;
      EXPECT_EQ(a.body, "module not available");
    }
    EXPECT_EQ(road_->WorkersLogging(c.logged).size(), 1u);
  }
  EXPECT_EQ(road_->Get("/echo/still").status, 200);
}

TEST_F(MainRoadE2E, ThirtyTwoConcurrentRequestsRunSixteenAtOnce) {
  Launch({{"slow", "1", "/slow"}}, {{"CMOD_SLOW_GATE", "16"}, {"CMOD_SLOW_MS", "300"}});
  std::vector<std::future<gwtest::HttpResponse>> calls;
  for (int i = 0; i < 32; ++i) {
    calls.push_back(
        std::async(std::launch::async, [this, i] { return road_->Get("/slow/" + std::to_string(i)); }));
  }
  int ok = 0;
  for (auto& c : calls) {
    const auto a = c.get();
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body.rfind("slow peak=", 0), 0u) << a.body;
    ok += a.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(modhost::test::ReadFile(road_->SampleDir() / "slow.peak"), "16\n");
}

TEST_F(MainRoadE2E, QuitLetsRequestsInFlightComplete) {
  Launch({{"echo", "1", "/echo"}, {"slow", "1", "/slow"}}, {{"CMOD_SLOW_MS", "1500"}});
  ASSERT_EQ(road_->Get("/echo/first").status, 200);
  std::vector<std::future<gwtest::HttpResponse>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(
        std::async(std::launch::async, [this, i] { return road_->Get("/slow/" + std::to_string(i)); }));
  }
  ASSERT_TRUE(road_->Modhost().WorkerLog().WaitFor("RequestHandler slow:1", 6));
  road_->Modhost().Signal(SIGQUIT);
  for (auto& c : calls) {
    const auto a = c.get();
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body.rfind("slow peak=", 0), 0u) << a.body;
  }
  const auto status = road_->Modhost().WaitExit(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  for (pid_t w : road_->WorkersLogging("exec cmd:addModule, Module: slow")) {
    EXPECT_FALSE(ProcessAlive(w)) << w;
  }
  // The gateway is untouched by the container's stop.
  EXPECT_FALSE(road_->Gateway().Exited());
}

// Also with the stop signal sent twice (an operator who presses Ctrl-C again, a supervisor that
// repeats its SIGTERM): each program stops once, on time, with status 0.
TEST_F(MainRoadE2E, TerminateEndsEveryProcessWithinSeconds) {
  const std::vector<int> cases[] = {{SIGTERM}, {SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}};
  for (const auto& signals : cases) {
    SCOPED_TRACE(::testing::PrintToString(signals));
    Launch({{"echo", "1", "/echo"}, {"slow", "1", "/slow"}}, {{"CMOD_SLOW_MS", "30000"}});
    ASSERT_EQ(road_->Get("/echo/first").status, 200);
    std::vector<std::future<gwtest::HttpResponse>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(
          std::async(std::launch::async, [this, i] { return road_->Get("/slow/" + std::to_string(i)); }));
    }
    ASSERT_TRUE(road_->Modhost().WorkerLog().WaitFor("RequestHandler slow:1", 3));
    const auto workers = road_->WorkersLogging("exec cmd:addModule, Module: ");
    ASSERT_FALSE(workers.empty());

    const auto termAt = std::chrono::steady_clock::now();
    for (int signo : signals) {
      road_->Modhost().Signal(signo);
      road_->Gateway().Signal(signo);
    }
    const auto mhStatus = road_->Modhost().WaitExit(10s);
    const auto gwStatus = road_->Gateway().Wait(10s);
    const auto took = std::chrono::steady_clock::now() - termAt;
    ASSERT_TRUE(mhStatus.has_value());
    ASSERT_TRUE(gwStatus.has_value());
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(WIFEXITED(*mhStatus) && WEXITSTATUS(*mhStatus) == 0) << *mhStatus;
    EXPECT_TRUE(WIFEXITED(*gwStatus) && WEXITSTATUS(*gwStatus) == 0) << *gwStatus;
    for (pid_t w : workers) {
      EXPECT_FALSE(ProcessAlive(w)) << w;
    }
    // The waiting clients were answered, not left hanging: 502 when the gateway saw their
    // worker process end first, 503 when its drain ended first.
    for (auto& c : calls) {
      const auto a = c.get();
      EXPECT_TRUE(a.status == 502 || a.status == 503) << a.status << " " << a.error;
    }
    TearDown();
  }
}

TEST_F(MainRoadE2E, GatewayRestartedWhileModhostRuns) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  road_->Gateway().Signal(SIGTERM);
  ASSERT_TRUE(road_->Gateway().Wait(15s).has_value());
  road_->Gateway().Start();
  ASSERT_TRUE(road_->Gateway().WaitReady(30s)) << road_->Gateway().Output();
  for (int i = 0; i < 3; ++i) {
    const auto a = road_->Get("/echo/after" + std::to_string(i));
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_NE(a.body.find("url=/echo/after" + std::to_string(i)), std::string::npos) << a.body;
  }
  EXPECT_TRUE(road_->Modhost().Running());
}

TEST_F(MainRoadE2E, KilledWorkerIsReplacedOnTheNextRequest) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  const auto first = road_->WorkersLogging("exec cmd:addModule, Module: echo");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
  ASSERT_TRUE(road_->Modhost().MasterLog().WaitFor("exited on signal 9"));

  const auto a = road_->Get("/echo/after");
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_NE(a.body.find("url=/echo/after"), std::string::npos) << a.body;
  // The new worker's line may reach its log just after the answer.
  std::vector<pid_t> placed;
  ASSERT_TRUE(WaitUntil(
      [&] { return (placed = road_->WorkersLogging("exec cmd:addModule, Module: echo")).size() >= 2; }, 15s));
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_NE(placed.back(), first.front());
  EXPECT_TRUE(ProcessAlive(placed.back()));
}

// Runs scripts/demo.sh against the tree already built; its wait status and its output.
std::pair<int, std::string> RunDemo(const std::string& args) {
  const std::string cmd = "BUILD_DIR='" MAINROAD_BUILD_DIR "' bash '" MAINROAD_SOURCE_DIR
                          "/scripts/demo.sh' --no-build " +
                          args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) {
    out.append(buf, n);
  }
  return {::pclose(p), out};
}

// The README's first command, non-interactive, against the tree already built.
TEST(Demo, OnceAnswersAndStopsCleanly) {
  const std::string app = modhost::test::UniqueAppName("demo");
  const auto [status, out] = RunDemo("--once --app " + app);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("init=echo@1.0\nurl=/echo/hello\nmethod=GET\n"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("reqQuery":{"name":"world"})"), std::string::npos) << out;
  EXPECT_NE(out.find("[HTTP status 200]"), std::string::npos) << out;
  EXPECT_NE(out.find("demo: done"), std::string::npos) << out;
  // Both programs are gone and the demo leaves no socket file behind.
  EXPECT_NE(::access(("/tmp/udsgateway-" + app).c_str(), F_OK), 0);
  EXPECT_NE(::access(("/tmp/uds-modhost-inner-" + app).c_str(), F_OK), 0);
  // No process of the application is left (workers included).
  EXPECT_EQ(mainroad::test::ProcessesWithEnv("APP_NAME=" + app), std::vector<pid_t>{});
}

// A second stop signal while the demo stops its programs (an impatient operator) does not cut
// the stop short: the demo waits for every program and removes its temporary directory.
TEST(Demo, SecondStopSignalLetsTheStopFinish) {
  const std::string app = modhost::test::UniqueAppName("demostop");
  const std::string script = "out=$(mktemp); BUILD_DIR='" MAINROAD_BUILD_DIR "' bash '" MAINROAD_SOURCE_DIR
                             "/scripts/demo.sh' --no-build --local --app " +
                             app + R"( > "$out" 2>&1 & d=$!
wait_for() { for _ in $(seq 1 600); do grep -q "$1" "$out" && return 0; kill -0 $d 2>/dev/null || return 1; sleep 0.05; done; return 1; }
wait_for "Press Ctrl-C" || echo "never served"
kill -TERM $d; wait_for "stopping the programs" || echo "never stopped"; kill -TERM $d
wait $d; echo "status=$?"; grep -o "/tmp/demo-[A-Za-z0-9]*" "$out" | head -1; rm -f "$out")";
  FILE* p = ::popen(("bash -c '" +
                     [&] {
                       std::string q;
                       for (char c : script) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
                       return q;
                     }() +
                     "' 2>&1")
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out.find("never"), std::string::npos) << out;
  EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
  const size_t dir = out.find("/tmp/demo-");
  ASSERT_NE(dir, std::string::npos) << out;
  const std::string work = out.substr(dir, out.find('\n', dir) - dir);
  EXPECT_NE(::access(work.c_str(), F_OK), 0) << work << " is left";
  EXPECT_EQ(mainroad::test::ProcessesWithEnv("APP_NAME=" + app), std::vector<pid_t>{});
}

// Mistakes on the demo's command line end it at once with a message and a status, before any
// program starts: 2 for a malformed command line, 1 for a port another program listens on.
TEST(Demo, CommandLineMistakesEndItAtOnce) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string app = modhost::test::UniqueAppName("demobad");
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"--bogus", 2, "demo: unknown option: --bogus"},
      {"--port 70000", 2, "demo: --port must be a number from 1 to 65535: 70000"},
      {"--local --scheduler", 2, "demo: --local and --scheduler exclude each other"},
      {"--local --port " + port, 1,
       "demo: port " + port + " is in use on this machine: choose another with --port, or leave --port out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [status, out] = RunDemo("--once --app " + app + " " + c.args);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("demo: gateway (pid"), std::string::npos) << out;
    EXPECT_EQ(mainroad::test::ProcessesWithEnv("APP_NAME=" + app), std::vector<pid_t>{});
  }
  ::close(taken);
}

}  // namespace
