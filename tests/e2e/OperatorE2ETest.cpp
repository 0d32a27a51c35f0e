// What an operator does to a running application, with real processes only: programs restarted
// or killed while requests flow, signals in any order, a worker stopped and continued, files
// removed under a running program. Each run checks that every client gets an answer or a clear
// error (none hangs), that the road serves again afterwards, and that no process is left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/MainRoad.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using mainroad::test::MainRoad;
using mainroad::test::ProcessAlive;
using mainroad::test::ProcessesWithEnv;
using testsupport::WaitUntil;

// Clients sending GET `target` again and again until stopped. A call that gets no whole answer
// within `limit` counts as hung; a refused or reset connection (a program down for a restart)
// counts as an error, not as a hang.
class Traffic {
 public:
  Traffic(const MainRoad& road, std::string target, int clients, std::chrono::milliseconds limit = 20s) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, &road, target, limit] {
        while (!stop_.load()) {
          const auto start = std::chrono::steady_clock::now();
          const auto a = road.Call("GET", target, "", limit);
          const bool hung = !a.ok && std::chrono::steady_clock::now() - start >= limit;
          std::lock_guard g(mu_);
          if (a.ok) {
            ++byStatus_[a.status];
          } else if (hung) {
            ++hung_;
          } else {
            ++errors_;
            std::this_thread::sleep_for(20ms);  // the program is down: do not spin
          }
        }
      });
    }
  }
  ~Traffic() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Of(int status) {
    std::lock_guard g(mu_);
    return byStatus_[status];
  }
  int Hung() {
    std::lock_guard g(mu_);
    return hung_;
  }
  std::string Text() {
    std::lock_guard g(mu_);
    std::string t;
    for (const auto& [s, n] : byStatus_) t += std::to_string(s) + "=" + std::to_string(n) + " ";
    return t + "errors=" + std::to_string(errors_) + " hung=" + std::to_string(hung_);
  }
  // Waits until `n` more answers with `status` than now arrived.
  bool WaitMore(int status, int n, std::chrono::milliseconds limit = 20s) {
    const int base = Of(status);
    return WaitUntil([&] { return Of(status) >= base + n; }, limit);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, int> byStatus_;
  int hung_ = 0;
  int errors_ = 0;
  std::vector<std::thread> threads_;
};

class OperatorE2E : public ::testing::Test {
 protected:
  // The road with the given modules; `gatewayEnv` before the gateway starts.
  void Launch(std::vector<mainroad::test::Module> modules, std::map<std::string, std::string> modhostEnv = {},
              std::map<std::string, std::string> gatewayEnv = {}) {
    MainRoad::Options o;
    o.modules = std::move(modules);
    o.modhostEnv = std::move(modhostEnv);
    road_ = std::make_unique<MainRoad>(std::move(o));
    for (const auto& [k, v] : gatewayEnv) road_->Gateway().SetEnv(k, v);
    ASSERT_EQ(road_->Start(), "");
  }
  void TearDown() override {
    if (HasFailure() && road_) {
      std::cerr << road_->Outputs().substr(0, 60000) << "\n";
    }
    const std::string app = road_ ? road_->AppName() : "";
    road_.reset();
    if (!app.empty()) {
      // Nothing of the application outlives its test.
      EXPECT_TRUE(WaitUntil([&] { return ProcessesWithEnv("APP_NAME=" + app).empty(); }, 10s));
    }
  }
  // The workers that placed `module`, in the order they did.
  std::vector<pid_t> Workers(const std::string& module) const {
    return road_->WorkersLogging("exec cmd:addModule, Module: " + module);
  }
  std::unique_ptr<MainRoad> road_;
};

// A master killed outright (SIGKILL, or a SIGHUP it does not handle) leaves workers that no
// command can reach any more. They finish the requests they hold and end, instead of serving on
// beside the workers of the next master; the next master serves the application again.
TEST_F(OperatorE2E, WorkersOfAKilledMasterFinishTheirWorkAndEnd) {
  Launch({{"echo", "1", "/echo"}, {"slow", "1", "/slow"}}, {{"CMOD_SLOW_MS", "1500"}});
  for (int signo : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(signo);
    ASSERT_EQ(road_->Get("/echo/before").status, 200);
    const auto placed = road_->WorkersLogging("exec cmd:addModule, Module: ");
    ASSERT_FALSE(placed.empty());
    const pid_t worker = placed.back();
    const size_t handlers = road_->Modhost().WorkerLog().Matching("RequestHandler slow:1").size();
    std::vector<std::future<gwtest::HttpResponse>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(
          std::async(std::launch::async, [this, i] { return road_->Get("/slow/" + std::to_string(i)); }));
    }
    ASSERT_TRUE(road_->Modhost().WorkerLog().WaitFor("RequestHandler slow:1", handlers + 3));

    road_->Modhost().Signal(signo);
    ASSERT_TRUE(road_->Modhost().WaitExit(10s).has_value());
    // The requests the worker held are answered, and the worker ends.
    for (auto& c : calls) {
      const auto a = c.get();
      EXPECT_EQ(a.status, 200) << a.error;
    }
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(worker); }, 15s)) << "worker " << worker << " lives on";

    // A new master serves the application through the same gateway.
    ASSERT_TRUE(road_->Modhost().Start());
    const auto a = road_->Get("/echo/after");
    ASSERT_EQ(a.status, 200) << a.error;
    // The new worker's placing line may reach its log file after the answer.
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto echo = Workers("echo");
          return !echo.empty() && echo.back() != worker;
        },
        10s))
        << "no new worker logged placing echo";
  }
}

// A stopped worker (SIGSTOP) holds the request it was handed: the gateway answers it 504 after
// its delivery deadline; the requests queued behind it flow once the worker continues.
TEST_F(OperatorE2E, StoppedWorkerTimesOutThenServesAgain) {
  Launch({{"echo", "1", "/echo"}}, {}, {{"app.gateway.deliveredtimeoutms", "1500"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  const pid_t worker = Workers("echo").front();
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  std::vector<std::future<gwtest::HttpResponse>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(
        std::async(std::launch::async, [this, i] { return road_->Get("/echo/held" + std::to_string(i)); }));
  }
  // One of them reaches the stopped worker and is answered 504 by the gateway; the others wait.
  auto ready = [&] {
    int n = 0;
    for (auto& c : calls) n += c.wait_for(0s) == std::future_status::ready ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return ready() >= 1; }, 10s));
  EXPECT_EQ(ready(), 1);
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  std::map<int, int> statuses;
  for (auto& c : calls) statuses[c.get().status]++;
  EXPECT_EQ(statuses[504], 1);
  EXPECT_EQ(statuses[200], 3);
  EXPECT_EQ(road_->Get("/echo/after").status, 200);
  EXPECT_EQ(Workers("echo"), std::vector<pid_t>{worker});
}

// The gateway stopped (SIGTERM, SIGINT) or killed (SIGKILL) and started again while clients keep
// sending: the container's master and workers reconnect to the new gateway and serve again;
// no client is left without an answer or an error.
TEST_F(OperatorE2E, GatewayRestartedUnderTraffic) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  const auto workers = Workers("echo");
  Traffic traffic(*road_, "/echo/t", 4);
  for (int signo : {SIGTERM, SIGKILL, SIGINT}) {
    SCOPED_TRACE(signo);
    ASSERT_TRUE(traffic.WaitMore(200, 20)) << traffic.Text();
    road_->Gateway().Signal(signo);
    const auto status = road_->Gateway().Wait(15s);
    ASSERT_TRUE(status.has_value());
    if (signo != SIGKILL) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    road_->Gateway().Start();
    ASSERT_TRUE(road_->Gateway().WaitReady(30s)) << road_->Gateway().Output();
    ASSERT_TRUE(traffic.WaitMore(200, 20)) << traffic.Text();
  }
  traffic.Stop();
  EXPECT_EQ(traffic.Hung(), 0) << traffic.Text();
  EXPECT_TRUE(road_->Modhost().Running());
  EXPECT_EQ(Workers("echo"), workers);  // the same worker served throughout
}

// The master stopped (SIGTERM) and started again under a running gateway while clients keep
// sending: requests wait in the gateway's queue meanwhile and are served by the new workers.
TEST_F(OperatorE2E, MasterRestartedUnderTraffic) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  Traffic traffic(*road_, "/echo/t", 4);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(traffic.WaitMore(200, 20)) << traffic.Text();
    const auto old = Workers("echo");
    road_->Modhost().Signal(SIGTERM);
    const auto status = road_->Modhost().WaitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    for (pid_t w : old) EXPECT_FALSE(ProcessAlive(w)) << w;
    ASSERT_TRUE(road_->Modhost().Start());
    ASSERT_TRUE(traffic.WaitMore(200, 20)) << traffic.Text();
  }
  traffic.Stop();
  EXPECT_EQ(traffic.Hung(), 0) << traffic.Text();
}

// The gateway socket file removed by hand while the gateway runs: the connections open keep
// serving, but no container process can connect any more. The gateway says so once (standard
// output and log); a restart of the gateway makes the file again and the container reconnects.
// A start or stop that finds no file to remove logs the error "Failed to remove udsFile", and
// the file and the reason on the next line, as every failed removal does: here the first start's
// and the stop's.
TEST_F(OperatorE2E, RemovedGatewaySocketFileIsReported) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  const std::string removed = "was removed or replaced while the gateway runs";
  ASSERT_EQ(::unlink(road_->Gateway().SocketPath().c_str()), 0);
  ASSERT_TRUE(road_->Gateway().WaitOutput(removed, 1, 10s)) << road_->Gateway().Output();
  EXPECT_EQ(road_->Get("/echo/open").status, 200);

  road_->Gateway().Signal(SIGTERM);
  const auto status = road_->Gateway().Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Said once: on standard output and in the log (which this test's gateway writes there too).
  EXPECT_EQ(road_->Gateway().Count(removed), 2u) << road_->Gateway().Output();
  EXPECT_EQ(road_->Gateway().Count("Failed to remove udsFile"), 2u) << road_->Gateway().Output();
  EXPECT_EQ(
      road_->Gateway().Count("udsFile " + road_->Gateway().SocketPath() + ": No such file or directory"), 2u)
      << road_->Gateway().Output();

  road_->Gateway().Start();
  ASSERT_TRUE(road_->Gateway().WaitReady(30s)) << road_->Gateway().Output();
  EXPECT_EQ(road_->Get("/echo/after").status, 200);
}

// Stop signals that come while a program starts: right after it was spawned (before its
// listeners are up) and, for the container, while it places its first module. The program
// ends at once (by the signal's default action before it handles signals, else with status
// 0), leaves no process behind and no socket file that a next start would find in use.
TEST_F(OperatorE2E, StopSignalsDuringStartUp) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  auto endedBy = [](int status, int signo) {
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
           (WIFSIGNALED(status) && WTERMSIG(status) == signo);
  };
  road_->Modhost().Signal(SIGTERM);
  ASSERT_TRUE(road_->Modhost().WaitExit(15s).has_value());
  std::vector<std::future<gwtest::HttpResponse>> calls;  // sent while a container was placing
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    road_->Gateway().Signal(SIGTERM);
    ASSERT_TRUE(road_->Gateway().Wait(15s).has_value());
    road_->Gateway().Start();
    road_->Gateway().Signal(signo);
    const auto gw = road_->Gateway().Wait(15s);
    ASSERT_TRUE(gw.has_value());
    EXPECT_TRUE(endedBy(*gw, signo)) << *gw;
    EXPECT_FALSE(testsupport::SocketAccepts(road_->Gateway().SocketPath()));
    road_->Gateway().Start();
    ASSERT_TRUE(road_->Gateway().WaitReady(30s)) << road_->Gateway().Output();

    // The container: at once, then while the first module is placed.
    for (bool placing : {false, true}) {
      SCOPED_TRACE(placing ? "while placing" : "at once");
      const size_t placed = Workers("echo").size();
      ASSERT_TRUE(road_->Modhost().Start());
      if (placing) {
        calls.push_back(
            std::async(std::launch::async, [this] { return road_->Call("GET", "/echo/starting", "", 25s); }));
        ASSERT_TRUE(road_->Modhost().WorkerLog().WaitFor("exec cmd:addModule, Module: echo", placed + 1));
      }
      road_->Modhost().Signal(signo);
      const auto mh = road_->Modhost().WaitExit(15s);
      ASSERT_TRUE(mh.has_value());
      EXPECT_TRUE(endedBy(*mh, signo)) << *mh;
      EXPECT_TRUE(WaitUntil(
          [&] {
            return ProcessesWithEnv("APP_NAME=" + road_->AppName()) ==
                   std::vector<pid_t>{road_->Gateway().Pid()};
          },
          10s));
    }
  }
  // A container started now serves. A request sent while another was placing is answered by
  // the worker that took it, or by the gateway's stop (503) when the gateway was stopped, or
  // kept in the queue for this container.
  ASSERT_TRUE(road_->Modhost().Start());
  EXPECT_EQ(road_->Get("/echo/after").status, 200);
  for (auto& c : calls) {
    const auto a = c.get();
    EXPECT_TRUE(a.status == 200 || a.status == 502 || a.status == 503) << a.status << " " << a.error;
  }
}

// The container's settings file edited to something that does not parse while modhost runs:
// the running settings are kept, the failure is logged, and a worker forked afterwards serves.
TEST_F(OperatorE2E, BrokenSettingsFileKeepsTheRunningSettings) {
  Launch({{"echo", "1", "/echo"}});
  ASSERT_EQ(road_->Get("/echo/before").status, 200);
  const pid_t first = Workers("echo").front();
  const std::string file = road_->Modhost().Home().home() + "/conf/container.json";
  road_->Modhost().Home().WriteContainerJson("{ \"gatewayRetryDelayMs\": ");
  // A later modification time than the loaded one, whatever the clock's granularity.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const struct timespec times[2] = {{st.st_mtime + 5, 0}, {st.st_mtime + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(road_->Modhost().MasterLog().WaitFor("exited on signal 9"));
  const auto a = road_->Get("/echo/after");
  EXPECT_EQ(a.status, 200) << a.error;
  // The new worker's line may reach its log just after the answer.
  EXPECT_TRUE(WaitUntil([&] { return Workers("echo").back() != first; }));
  // Logged when the master next reads a setting (its ageing check runs every 10 s).
  EXPECT_TRUE(road_->Modhost().MasterLog().WaitFor("parse config fail", 1, 25s));
  EXPECT_TRUE(road_->Modhost().Running());
}

}  // namespace
