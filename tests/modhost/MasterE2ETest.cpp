// End-to-end tests of the container master and its workers: the real
// modhost program with real forks, a scripted gateway on the gateway socket,
// and the master's and workers' log lines and exit statuses as evidence.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "modhost/common/CommonUtil.h"
#include "modhost/master/VandProcessCycle.h"
#include "tests/modhost/ModhostHarness.h"

namespace modhost::test {
namespace {

using namespace std::chrono_literals;
using Module = FakeGateway::Module;

const Module kA{"a", "1", "/opt/mods/a", "C_MODULE", ""};
const Module kB{"b", "1", "/opt/mods/b", "C_MODULE", "-Xmx1g"};
const Module kC{"c", "1", "/opt/mods/c", "C_MODULE", ""};
const Module kT{"t", "1", "/opt/mods/t", "TOMCAT", ""};
const Module kS1{"s1", "1", "/opt/mods/s1", "C_SERVICE", ""};
const Module kS2{"s2", "1", "/opt/mods/s2", "C_SERVICE", ""};

// The environment that makes the workers of the program under test shake
// hands ms late (a preloaded test library; the program has no such seam).
std::map<std::string, std::string> HoldHandshake(int ms) {
  return {{"LD_PRELOAD", HOLD_HANDSHAKE_LIB}, {"HOLD_HANDSHAKE_MS", std::to_string(ms)}};
}

// Options of a run for app without a gateway of its own.
ModhostRun::Options NoGateway(const std::string& app) {
  ModhostRun::Options o;
  o.appName = app;
  o.startGateway = false;
  return o;
}

// Starts a program that is expected to end by itself; its exit code, or -1
// when it did not exit (in time).
int ExitCodeOfStart(ModhostRun& run) {
  EXPECT_TRUE(run.Start());
  const auto status = run.WaitExit(20s);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string Key(const Module& m) { return m.name + "||" + m.version; }

// The messages of the master's log that contain piece.
size_t CountMaster(const ModhostRun& run, const std::string& piece) {
  return run.MasterLog().Matching(piece).size();
}

// Index of the first master log line containing piece; -1 when none.
long FirstIndex(const std::vector<LogLine>& lines, const std::string& piece, pid_t pid = 0) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message.find(piece) != std::string::npos && (pid == 0 || lines[i].pid == pid)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

class ModhostE2E : public ::testing::Test {
 protected:
  std::unique_ptr<ModhostRun> Launch(const std::string& containerJson, const std::vector<Module>& config,
                                     std::map<std::string, std::string> env = {}) {
    ModhostRun::Options o;
    o.containerJson = containerJson;
    o.extraEnv = std::move(env);
    auto run = std::make_unique<ModhostRun>(o);
    EXPECT_TRUE(run->Gateway().Listening());
    run->Gateway().SetConfig(FakeGateway::ConfigJson(config));
    EXPECT_TRUE(run->Start());
    return run;
  }

  // Waits until the configuration thread has applied a configuration with
  // modules and waits for changes.
  static void WaitConfigured(ModhostRun& run) {
    ASSERT_TRUE(run.Gateway().WaitForWaiter("pullappcfgchg")) << run.Stdout();
    ASSERT_TRUE(run.Gateway().WaitForWaiter("pullmodloadreq"));
  }
};

// Placement: the first module forks W1, a second module of the same type
// lands in W1 even before W1 has shaken hands; another type, "C_SERVICE" and
// a full worker each get a new worker. A configuration change then gives
// "deleteModule" for a changed version and "modifyModule", with the placed
// fields, for an unchanged module.
TEST_F(ModhostE2E, PlacementAndConfigurationChanges) {
  // The Tomcat module has no web application: its worker builds its base directory below this
  // root, fails the ROOT link and makes its 20 health checks (no pause between them) before it
  // takes the next command.
  TempDir appRoot;
  auto env = HoldHandshake(400);
  env["APP_ROOT"] = appRoot.path();
  auto run = Launch(R"({"maxModulePerSubprocess":2,"gatewayRetryDelayMs":100,"moduleHealthCheckInterval":0})",
                    {kA, kB, kC, kT, kS1, kS2}, env);
  WaitConfigured(*run);

  run->Gateway().PushLoadKey(Key(kA));
  run->Gateway().PushLoadKey(Key(kB));
  const auto w1 = run->WaitWorker(1);
  ASSERT_TRUE(w1);
  // b was placed in W1 while W1 had not shaken hands: the line was kept.
  ASSERT_TRUE(
      run->MasterLog().WaitFor("process " + std::to_string(*w1) +
                               " has not shaken hands yet, line kept: " + CommandLine("addModule", kB)));
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "a"));
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "b"));
  // The master writes its log from a queue of its own: the worker's lines can be on disk
  // before the master's line of the handshake that let them through.
  ASSERT_TRUE(run->WaitHandshake(*w1));
  {
    const auto lines = run->MasterLog().Lines();
    const long kept = FirstIndex(lines, "has not shaken hands yet, line kept: addModule#b|");
    const long shake = FirstIndex(lines, "new iterm:" + std::to_string(*w1) + "->");
    ASSERT_GE(kept, 0);
    ASSERT_GE(shake, 0);
    EXPECT_LT(kept, shake);
    const auto workerLines = run->WorkerLog().Lines();
    EXPECT_LT(FirstIndex(workerLines, "exec cmd:addModule, Module: a", *w1),
              FirstIndex(workerLines, "exec cmd:addModule, Module: b", *w1));
    // The worker hands the module to its manager for the type, which
    // cannot open a library at that location.
    EXPECT_GE(FirstIndex(workerLines, "load module fail.a:1", *w1), 0);
  }

  run->Gateway().PushLoadKey(Key(kT));
  const auto w2 = run->WaitWorker(2);
  ASSERT_TRUE(w2);
  ASSERT_TRUE(run->WaitWorkerExec(*w2, "addModule", "t"));

  run->Gateway().PushLoadKey(Key(kS1));
  const auto w3 = run->WaitWorker(3);
  ASSERT_TRUE(w3);
  run->Gateway().PushLoadKey(Key(kS2));
  const auto w4 = run->WaitWorker(4);
  ASSERT_TRUE(w4);
  ASSERT_TRUE(run->WaitWorkerExec(*w3, "addModule", "s1"));
  ASSERT_TRUE(run->WaitWorkerExec(*w4, "addModule", "s2"));

  // W1 holds two modules, the limit: c starts a fifth worker.
  run->Gateway().PushLoadKey(Key(kC));
  const auto w5 = run->WaitWorker(5);
  ASSERT_TRUE(w5);
  ASSERT_TRUE(run->WaitWorkerExec(*w5, "addModule", "c"));
  const std::set<pid_t> workers{*w1, *w2, *w3, *w4, *w5};
  EXPECT_EQ(workers.size(), 5u);

  // Repeated requests for placed modules only refresh their time.
  run->Gateway().PushLoadKey(Key(kA));
  run->Gateway().PushLoadKey(Key(kT));
  ASSERT_TRUE(run->Gateway().WaitForCommand("pullmodloadreq", 9));

  // The change: a new version of a, a new location for b.
  Module a2 = kA;
  a2.version = "2";
  Module b2 = kB;
  b2.location = "/opt/elsewhere/b";
  run->Gateway().PushConfigChange(FakeGateway::ConfigJson({a2, b2, kC, kT, kS1, kS2}));
  ASSERT_TRUE(run->WaitWrite(CommandLine("deleteModule", kA)));
  // modifyModule carries the placed record's fields, not the new location.
  ASSERT_TRUE(run->WaitWrite(CommandLine("modifyModule", kB)));
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "deleteModule", "a"));
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "modifyModule", "b"));
  ASSERT_TRUE(run->WaitWorkerExec(*w2, "modifyModule", "t"));
  ASSERT_TRUE(run->WaitWorkerExec(*w5, "modifyModule", "c"));
  EXPECT_EQ(CountMaster(*run, "write msg:" + CommandLine("modifyModule", b2)), 0u);
  // The new version of a is not requested yet: nothing is placed for it.
  EXPECT_EQ(CountMaster(*run, "start a new subprocess"), 5u);
  EXPECT_EQ(CountMaster(*run, "addModule name, ver:a:2"), 0u);

  // Its first request places it, in W1 (now one module, the fewest).
  run->Gateway().PushLoadKey(Key(a2));
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "a", 2));
  ASSERT_TRUE(run->WaitWrite(CommandLine("addModule", a2)));
  EXPECT_EQ(CountMaster(*run, "start a new subprocess"), 5u);
}

// The state letter of a process from /proc ('T' when stopped); 0 when gone.
char ProcState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool WaitProcState(pid_t pid, char state, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ProcState(pid) == state) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The last log line (markers of the log file itself left out).
LogLine LastLogLine(const LogReader& log) {
  LogLine last;
  for (LogLine& l : log.Lines()) {
    if (l.pid != 0) {
      last = std::move(l);
    }
  }
  return last;
}

// Starts one worker hosting m and waits until it executed the module's line.
pid_t HostOne(ModhostRun& run, const Module& m) {
  run.Gateway().PushLoadKey(Key(m));
  const auto w = run.WaitWorker(1);
  EXPECT_TRUE(w);
  if (!w) {
    return -1;
  }
  EXPECT_TRUE(run.WaitWorkerExec(*w, "addModule", m.name));
  return *w;
}

// Stops a worker with SIGSTOP and waits until the master has taken the
// SIGCHLD that reports it (so no late wake-up disturbs what follows).
void StopWorker(ModhostRun& run, pid_t w) {
  const size_t before = run.MasterLog().Matching("vandSignalHandler :17").size();
  kill(w, SIGSTOP);
  ASSERT_TRUE(WaitProcState(w, 'T'));
  ASSERT_TRUE(run.MasterLog().WaitFor("vandSignalHandler :17", before + 1));
  ASSERT_TRUE(run.MasterLog().WaitFor("sigsuspend", 1));
}

// Ageing with a short idle time: the idle module gets "ageingModule", its
// worker SIGQUIT about 1 s later, and the worker's other module moves to one
// new worker.
TEST_F(ModhostE2E, AgeingRetiresTheWorkerAndMovesItsOtherModules) {
  auto run = Launch(R"({"moduleIdleTime":1,"moduleLifeCheckDelay":1,"gatewayRetryDelayMs":100})", {kA, kB});
  WaitConfigured(*run);
  run->Gateway().PushLoadKey(Key(kA));
  run->Gateway().PushLoadKey(Key(kB));
  const auto w1 = run->WaitWorker(1);
  ASSERT_TRUE(w1);
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "b"));

  // b keeps being requested; a is not.
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    while (pumping.load()) {
      if (run->Gateway().PendingLoadKeys() == 0) {
        run->Gateway().PushLoadKey(Key(kB));
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto ageingLine = run->WaitWrite(CommandLine("ageingModule", kA), 1, 20s);
  const auto quitLine = run->MasterLog().WaitFor("kill worker process " + std::to_string(*w1));
  const auto w2 = run->WaitWorker(2);
  pumping.store(false);
  pump.join();
  ASSERT_TRUE(ageingLine);
  ASSERT_TRUE(quitLine);
  ASSERT_TRUE(w2);
  EXPECT_EQ(run->MasterLog().Matching("module ageing 1").size(), 1u);
  EXPECT_EQ(run->MasterLog().Matching("write msg:ageingModule#").size(), 1u);
  const int64_t gap = (*quitLine)[0].ms - (*ageingLine)[0].ms;
  EXPECT_GE(gap, 950);
  EXPECT_LT(gap, 5000);
  EXPECT_EQ(run->MasterLog().Matching("process exiting, pid:" + std::to_string(*w1)).size(), 1u);

  // The old worker took the ageing line, then the graceful stop, and ended.
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "ageingModule", "a"));
  ASSERT_TRUE(run->MasterLog().WaitFor("pid:" + std::to_string(*w1) +
                                       ", processName:vand worker  exited with code 0"));
  // Only b moved, to the one new worker.
  ASSERT_TRUE(run->WaitWorkerExec(*w2, "addModule", "b"));
  EXPECT_FALSE(run->WaitWorkerExec(*w2, "addModule", "a", 1, 200ms));
  EXPECT_EQ(run->MasterLog().Matching("start a new subprocess").size(), 2u);

  // An aged module that is requested again is placed again.
  run->Gateway().PushLoadKey(Key(kA));
  ASSERT_TRUE(run->WaitWrite(CommandLine("addModule", kA), 1));
}

// kill -9 of a worker: the master reports it ended on signal 9, forgets its
// modules, and the next load answer for its module places it again.
TEST_F(ModhostE2E, KilledWorkerIsReportedAndItsModulePlacedAgain) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA});
  WaitConfigured(*run);
  const pid_t w1 = HostOne(*run, kA);
  ASSERT_GT(w1, 0);
  kill(w1, SIGKILL);
  ASSERT_TRUE(run->MasterLog().WaitFor("pid:" + std::to_string(w1) +
                                       ", processName:vand worker  exited on signal 9"));
  ASSERT_TRUE(run->MasterLog().WaitFor("process not exist: " + std::to_string(w1)));
  ASSERT_TRUE(run->MasterLog().WaitFor("found NonExist module in needLoadModuleMap:a:1"));

  run->Gateway().PushLoadKey(Key(kA));
  const auto w2 = run->WaitWorker(2);
  ASSERT_TRUE(w2);
  EXPECT_NE(*w2, w1);
  ASSERT_TRUE(run->WaitWorkerExec(*w2, "addModule", "a"));
}

// A settings file of 100,000 brackets once ended the master on SIGSEGV while it was checked at
// start: it is refused like any file that is not JSON, the built-in settings apply and the master
// places modules as usual.
TEST_F(ModhostE2E, DeeplyNestedSettingsFileFallsBackToBuiltInSettings) {
  auto run = Launch(std::string(100000, '['), {kA});
  WaitConfigured(*run);
  EXPECT_NE(run->Stdout().find("is not valid JSON"), std::string::npos) << run->Stdout();
  EXPECT_NE(run->Stdout().find("nested deeper than 64 levels"), std::string::npos) << run->Stdout();
  EXPECT_TRUE(run->MasterLog().WaitFor("parse config fail"));
  run->Gateway().PushLoadKey(Key(kA));
  const auto w1 = run->WaitWorker(1);
  ASSERT_TRUE(w1);
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "a"));
  EXPECT_TRUE(run->Running());
}

// The log settings' three standard-output texts, each right after the start line: without a log
// directory, without MODHOST_HOME, and for a "containerlog.json" that lacks a key (printed once,
// by the master; the workers it forks keep its settings and print nothing).
TEST_F(ModhostE2E, LogSettingsTextsOnStandardOutput) {
  struct Case {
    std::vector<std::string> unset;
    std::string logJson;
    std::string text;
  } cases[] = {
      {{"_APP_LOG_DIR"}, ContainerHome::kLogJson, "LogMgr::InitLogFile get _APP_LOG_DIR failed!~ !\n"},
      {{"MODHOST_HOME"},
       ContainerHome::kLogJson,
       "LogCfg::Init get MODHOST_ROOT failed!~ use default log para!\n"},
      {{}, R"({"DevLogLevel":3,"LogBufferWriteRate":1})", "LogCfg::Init parse config failed!~,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ModhostRun::Options o;
    o.unsetEnv = c.unset;
    o.logJson = c.logJson;
    o.containerJson = R"({"gatewayRetryDelayMs":100})";
    ModhostRun run(o);
    run.Gateway().SetConfig(FakeGateway::ConfigJson({kA}));
    ASSERT_TRUE(run.Start());
    if (c.unset.empty()) {
      // A worker is forked and runs its module before the output is read.
      ASSERT_TRUE(run.Gateway().WaitForWaiter("pullmodloadreq"));
      run.Gateway().PushLoadKey(Key(kA));
      const auto w1 = run.WaitWorker(1);
      ASSERT_TRUE(w1);
      ASSERT_TRUE(run.WaitWorkerExec(*w1, "addModule", "a"));
    } else {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return run.Stdout().find(c.text) != std::string::npos; }, 10s))
          << run.Stdout();
    }
    const std::string out = run.Stdout();
    EXPECT_EQ(out.rfind("Modhost Start\n" + c.text, 0), 0u) << out;
    EXPECT_EQ(out.find(c.text, out.find(c.text) + 1), std::string::npos) << "printed more than once: " << out;
    for (const char* other : {"_APP_LOG_DIR failed", "MODHOST_ROOT failed", "parse config failed"}) {
      if (c.text.find(other) == std::string::npos) {
        EXPECT_EQ(out.find(other), std::string::npos) << other;
      }
    }
    run.Signal(SIGTERM);
    EXPECT_TRUE(run.WaitExit(15s));
    // Without a log directory the master wrote its file into "/": this run's goes again.
    if (c.unset == std::vector<std::string>{"_APP_LOG_DIR"}) {
      const std::string mine = "LogSelf--Open file,pid:" + std::to_string(run.MasterPid()) + "\n";
      for (const std::string& name : GetFiles("/", "Modhost_", false)) {
        const std::string path = "/" + name;
        if (ReadFile(path).rfind(mine, 0) == 0) {
          unlink(path.c_str());
        }
      }
    }
  }
}

// A worker whose handshake cannot be sent says so and ends; the master goes on and forks the
// next worker for the module's next load request.
TEST_F(ModhostE2E, HandshakeThatCannotBeSentEndsTheWorker) {
  auto env = HoldHandshake(0);
  env["HOLD_HANDSHAKE_SHUT"] = "1";
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA}, env);
  WaitConfigured(*run);
  run->Gateway().PushLoadKey(Key(kA));
  const auto w1 = run->WaitWorker(1);
  ASSERT_TRUE(w1);
  const auto lines = run->WorkerLog().WaitFor("shake hand to master fail.", 1);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->front().pid, *w1);
  EXPECT_TRUE(run->WorkerLog().WaitFor("connect to master fail", 1));
  ASSERT_TRUE(run->MasterLog().WaitFor("pid:" + std::to_string(*w1) + ", processName:vand worker  exited"));
  EXPECT_TRUE(run->Running());
}

// A worker whose master is gone (killed: nothing tells the workers) cannot be reached by any
// command: it says so and stops by itself.
TEST_F(ModhostE2E, AWorkerWhoseMasterIsGoneStopsItself) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA});
  WaitConfigured(*run);
  run->Gateway().PushLoadKey(Key(kA));
  const auto w1 = run->WaitWorker(1);
  ASSERT_TRUE(w1);
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "a"));
  ASSERT_EQ(kill(run->MasterPid(), SIGKILL), 0);
  const auto lines = run->WorkerLog().WaitFor("the master is gone, the worker stops gracefully", 1);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->front().pid, *w1);
  EXPECT_EQ(lines->front().level, "Error");
  // The worker is this test's child now (a subreaper): it ends by itself.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 3000 && ended == 0; ++i) {
    ended = waitpid(*w1, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ended, *w1) << "the worker did not end within 30 s";
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

// Fast stop with a worker that cannot react (stopped): SIGTERM at 0, 150,
// 350, 750 and 1550 ms (delays 50 .. 800), SIGKILL once the delay is 1600,
// the reap, and the master's exit with status 0 about 2 s later, leaving no
// process behind.
TEST_F(ModhostE2E, FastStopEscalatesToSigkillAndExits) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA});
  WaitConfigured(*run);
  const pid_t w1 = HostOne(*run, kA);
  ASSERT_GT(w1, 0);
  StopWorker(*run, w1);

  run->Signal(SIGTERM);
  const auto status = run->WaitExit(20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(NoChildrenLeft());

  const auto cycles = run->MasterLog().Matching("termination cycle: ");
  ASSERT_GE(cycles.size(), 6u);
  const char* expected[] = {"50", "100", "200", "400", "800", "1600"};
  std::vector<std::string> got;
  for (const LogLine& l : cycles) {
    got.push_back(l.message.substr(l.message.find(": ") + 2));
  }
  // Every value appears, in doubling order.
  size_t next = 0;
  for (const std::string& v : got) {
    if (next < 6 && v == expected[next]) {
      ++next;
    }
  }
  EXPECT_EQ(next, 6u) << ::testing::PrintToString(got);

  const auto terms = run->MasterLog().Matching("kill (" + std::to_string(w1) + ", 15)");
  const auto kills = run->MasterLog().Matching("kill (" + std::to_string(w1) + ", 9)");
  ASSERT_EQ(terms.size(), 5u);
  ASSERT_GE(kills.size(), 1u);
  const int64_t offsets[] = {0, 150, 350, 750, 1550};
  for (size_t i = 0; i < 5; ++i) {
    const int64_t at = terms[i].ms - terms[0].ms;
    EXPECT_GE(at, offsets[i] - 10) << "SIGTERM " << i;
    EXPECT_LT(at, offsets[i] + 2000) << "SIGTERM " << i;
  }
  const int64_t killAt = kills[0].ms - terms[0].ms;
  EXPECT_GE(killAt, 3140);
  EXPECT_LT(killAt, 7000);

  const auto reaped = run->MasterLog().Matching("pid:" + std::to_string(w1) +
                                                ", processName:vand worker  exited on signal 9");
  ASSERT_EQ(reaped.size(), 1u);
  const LogLine last = LastLogLine(run->MasterLog());
  EXPECT_EQ(last.message, "exit");
  EXPECT_GE(last.ms - reaped[0].ms, 1990);
  EXPECT_LT(last.ms - reaped[0].ms, 6000);
}

// Graceful stop: SIGQUIT goes to the worker; the master stays up while the
// worker has not ended and exits 2 s after it has.
TEST_F(ModhostE2E, GracefulStopWaitsForTheLastWorker) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA});
  WaitConfigured(*run);
  const pid_t w1 = HostOne(*run, kA);
  ASSERT_GT(w1, 0);
  StopWorker(*run, w1);

  const size_t suspends = run->MasterLog().Matching("sigsuspend").size();
  run->Signal(SIGQUIT);
  ASSERT_TRUE(run->MasterLog().WaitFor("kill (" + std::to_string(w1) + ", 3)"));
  // The master went back to waiting with its worker still there.
  ASSERT_TRUE(run->MasterLog().WaitFor("sigsuspend", suspends + 1));
  EXPECT_TRUE(run->Running());
  EXPECT_EQ(run->MasterLog().Matching("kill (" + std::to_string(w1) + ", 15)").size(), 0u);

  kill(w1, SIGCONT);
  const auto status = run->WaitExit(15s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(NoChildrenLeft());

  const auto workerLines = run->WorkerLog().Lines();
  EXPECT_GE(FirstIndex(workerLines, "gracefully shutting down", w1), 0);
  EXPECT_GE(FirstIndex(workerLines, "exit", w1), 0);
  const auto reaped = run->MasterLog().Matching("pid:" + std::to_string(w1) +
                                                ", processName:vand worker  exited with code 0");
  ASSERT_EQ(reaped.size(), 1u);
  const LogLine last = LastLogLine(run->MasterLog());
  EXPECT_EQ(last.message, "exit");
  EXPECT_GE(last.ms - reaped[0].ms, 1990);
  EXPECT_LT(last.ms - reaped[0].ms, 6000);
}

// Fault run: a worker stopped (SIGSTOP) during a graceful stop. The stop has
// a deadline ("moduleRequestTimeout" + the margin): past it the master stops
// fast, kills the worker and exits; its inner socket is gone with it.
TEST_F(ModhostE2E, GracefulStopEndsByItsDeadlineWhenAWorkerIsStopped) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100,"moduleRequestTimeout":1})", {kA});
  WaitConfigured(*run);
  const pid_t w1 = HostOne(*run, kA);
  ASSERT_GT(w1, 0);
  StopWorker(*run, w1);

  const auto start = std::chrono::steady_clock::now();
  run->Signal(SIGQUIT);
  const auto status = run->WaitExit(40s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const size_t left = NoChildrenLeft() ? 0 : 1;
  struct stat st {};
  const bool socketLeft = stat(run->InnerSocketPath().c_str(), &st) == 0;
  std::printf(
      "fault run (graceful stop, worker stopped): workers 1, stopped 1, master ended %s after %lld ms "
      "(deadline %lld s + fast stop), workers left %zu, inner socket left %d\n",
      status ? "yes" : "no", static_cast<long long>(took.count()),
      static_cast<long long>(1 + kGracefulStopMarginSeconds), left, socketLeft ? 1 : 0);
  ASSERT_TRUE(status) << "the master waited for the stopped worker without end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(socketLeft);
  EXPECT_EQ(CountMaster(*run, "graceful stop deadline passed, 1 workers left, stopping fast"), 1u);
  EXPECT_EQ(CountMaster(*run, "pid:" + std::to_string(w1) + ", processName:vand worker  exited on signal 9"),
            1u);
  EXPECT_GE(took, std::chrono::seconds(1 + kGracefulStopMarginSeconds - 1)) << "not before the deadline";
}

// A second master for the same application finds the first one's inner
// socket live and does not start; the first goes on serving its workers.
TEST_F(ModhostE2E, SecondMasterOfTheSameApplicationDoesNotStart) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA});
  WaitConfigured(*run);
  ModhostRun second(NoGateway(run->AppName()));
  EXPECT_EQ(ExitCodeOfStart(second), 1);
  // The text names the listener (the running master) by its user and process id.
  EXPECT_EQ(second.MasterLog()
                .Matching("another master listens on " + run->InnerSocketPath() +
                          ", this one does not start (uid " + std::to_string(geteuid()) + ", pid " +
                          std::to_string(run->MasterPid()) + ")")
                .size(),
            1u);
  EXPECT_EQ(second.MasterLog().Matching("ProcessMgt init failed.").size(), 1u);
  EXPECT_NE(second.Stdout().find("modhost: did not start; the reason is in the master's log in "),
            std::string::npos)
      << second.Stdout();
  // The first master still places modules in workers that reach it.
  const pid_t w1 = HostOne(*run, kA);
  ASSERT_GT(w1, 0);
  EXPECT_TRUE(run->WaitHandshake(w1));
}

// Fault run: SIGTERM to the master while the gateway has stopped reading the
// answers of a worker whose handler threads are sending large replies. Every
// process is gone within the fast-stop timeline.
TEST_F(ModhostE2E, FastStopWhileTheGatewayDoesNotReadEndsEveryProcess) {
  const Module big{"big", "1", CMOD_SAMPLE_MODULE_DIR, "C_MODULE", ""};
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {big});
  WaitConfigured(*run);
  run->Gateway().SetReadReplies(false);
  constexpr int kRequests = 8;  // 200 KiB answers each: more than the socket holds
  for (int i = 0; i < kRequests; ++i) {
    run->Gateway().PushMessage(Key(big), std::to_string(1000 + i), "GET /big/x HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  const pid_t w1 = HostOne(*run, big);
  ASSERT_GT(w1, 0);
  ASSERT_TRUE(run->Gateway().WaitForCommand("responsereq", 1));
  ASSERT_TRUE(run->WorkerLog().WaitFor("RequestHandler big:1", kRequests));
  ASSERT_TRUE(run->Gateway().WaitForWaiter("pullreq"));  // every request delivered

  const auto start = std::chrono::steady_clock::now();
  run->Signal(SIGTERM);
  const auto status = run->WaitExit(20s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const size_t left = NoChildrenLeft() ? 0 : 1;
  std::printf(
      "fault run (SIGTERM, gateway not reading): requests delivered %d, answers read by the gateway %zu, "
      "workers 1, master ended %s after %lld ms, processes left %zu\n",
      kRequests, run->Gateway().CountCommand("responsereq"), status ? "yes" : "no",
      static_cast<long long>(took.count()), left);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(left, 0u);
  // SIGKILL comes 3.15 s after the first SIGTERM, the exit 2 s after the last reaping.
  EXPECT_LT(took, 12s);
}

// A graceful stop while the gateway does not read the answers: the worker's
// sends give up by their deadline and the worker ends by its own deadline,
// so the master ends without reaching its own.
TEST_F(ModhostE2E, GracefulStopWhileTheGatewayDoesNotReadEndsByTheWorkerDeadline) {
  const Module big{"big", "1", CMOD_SAMPLE_MODULE_DIR, "C_MODULE", ""};
  auto run =
      Launch(R"({"gatewayRetryDelayMs":100,"moduleRequestTimeout":1,"gatewaySendTimeoutMs":300})", {big});
  WaitConfigured(*run);
  run->Gateway().SetReadReplies(false);
  constexpr int kRequests = 8;
  for (int i = 0; i < kRequests; ++i) {
    run->Gateway().PushMessage(Key(big), std::to_string(2000 + i), "GET /big/y HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  const pid_t w1 = HostOne(*run, big);
  ASSERT_GT(w1, 0);
  ASSERT_TRUE(run->WorkerLog().WaitFor("RequestHandler big:1", kRequests));
  ASSERT_TRUE(run->Gateway().WaitForWaiter("pullreq"));

  const auto start = std::chrono::steady_clock::now();
  run->Signal(SIGQUIT);
  const auto status = run->WaitExit(40s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf(
      "fault run (graceful stop, gateway not reading): requests delivered %d, answers taken (one per reply "
      "connection) %zu, "
      "master ended %s after %lld ms, send time-outs logged %zu\n",
      kRequests, run->Gateway().CountCommand("responsereq"), status ? "yes" : "no",
      static_cast<long long>(took.count()), run->WorkerLog().Matching("send time-out").size());
  ASSERT_TRUE(status) << "the worker's stop waited on the gateway";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(NoChildrenLeft());
  EXPECT_GE(run->WorkerLog().Matching("send time-out").size(), 1u);
  EXPECT_EQ(CountMaster(*run, "graceful stop deadline passed"), 0u) << "the worker ended by itself";
  EXPECT_EQ(CountMaster(*run, "pid:" + std::to_string(w1) + ", processName:vand worker  exited with code 0"),
            1u);
}

// A worker that cannot reach the inner socket exits with status 1, the
// master reports it, and the module is placed again on its next request.
TEST_F(ModhostE2E, WorkerWithoutInnerSocketExitsOne) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA});
  WaitConfigured(*run);
  ASSERT_EQ(unlink(run->InnerSocketPath().c_str()), 0);
  run->Gateway().PushLoadKey(Key(kA));
  const auto w1 = run->WaitWorker(1);
  ASSERT_TRUE(w1);
  ASSERT_TRUE(run->MasterLog().WaitFor("pid:" + std::to_string(*w1) +
                                       ", processName:vand worker  exited with code 1"));
  const auto workerLines = run->WorkerLog().Lines();
  EXPECT_GE(FirstIndex(workerLines, "connect master fail.", *w1), 0);
  EXPECT_GE(FirstIndex(workerLines, "connect to master fail", *w1), 0);
  ASSERT_TRUE(run->MasterLog().WaitFor("found NonExist module in needLoadModuleMap:a:1"));

  run->Gateway().PushLoadKey(Key(kA));
  ASSERT_TRUE(run->WaitWorker(2));
}

// An application name too long for the inner socket's path: the master
// gives up at start with a non-zero status and forks nothing.
TEST_F(ModhostE2E, TooLongAppNameFailsTheStart) {
  ModhostRun run(NoGateway("x" + std::string(90, 'y')));
  const int code = ExitCodeOfStart(run);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  EXPECT_EQ(run.MasterLog().Matching("ProcessMgt init failed.").size(), 1u);
  EXPECT_EQ(run.MasterLog().Matching("get servaddr error:").size(), 1u);
  EXPECT_EQ(run.MasterLog().Matching("start a new subprocess").size(), 0u);
  EXPECT_NE(run.Stdout().find("Modhost Start"), std::string::npos);
  const std::string inner = "/tmp/uds-modhost-inner-x" + std::string(90, 'y');
  EXPECT_NE(
      run.Stdout().find("modhost: did not start: the inner socket path " + inner + " has " +
                        std::to_string(inner.size()) + " bytes, a Unix socket address holds at most 107"),
      std::string::npos)
      << run.Stdout();
  EXPECT_TRUE(NoChildrenLeft());
}

// A log directory no log file can be written in is said on standard output at start; the
// master serves as before (its log lines are lost, as the log machinery drops what it cannot
// write). A writable one gives no such line.
TEST_F(ModhostE2E, ALogDirectoryThatCannotBeWrittenIsSaidAtStart) {
  const std::string file = ::testing::TempDir() + "modhost-logdir-file-" + std::to_string(::getpid());
  std::ofstream(file) << "x";
  const std::string missing = ::testing::TempDir() + "modhost-logdir-missing-" + std::to_string(::getpid());
  struct Case {
    std::string dir;  // empty: the run's own
    std::string notice;
  } cases[] = {
      {missing, "modhost: the log directory " + missing + " cannot be written (No such file or directory)"},
      {file, "modhost: the log directory " + file + " cannot be written (not a directory)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::map<std::string, std::string> env;
    if (!c.dir.empty()) env["_APP_LOG_DIR"] = c.dir;
    auto run = Launch("{}", {kA}, env);
    WaitConfigured(*run);
    if (c.notice.empty()) {
      EXPECT_EQ(run->Stdout().find("modhost: the log directory"), std::string::npos) << run->Stdout();
    } else {
      EXPECT_NE(run->Stdout().find(c.notice + ": no log file is written"), std::string::npos)
          << run->Stdout();
    }
  }
  std::remove(file.c_str());
}

// A container started with an empty APP_NAME (a gateway always has one) looks for a socket no
// gateway makes: it says so at start and which path it uses. With the name set, nothing is said.
TEST_F(ModhostE2E, AMissingApplicationNameIsSaidAtStart) {
  const std::string notice =
      "modhost: APP_NAME is not set: the container connects to /tmp/udsgateway-, "
      "where no gateway listens (a gateway listens on /tmp/udsgateway-<its APP_NAME "
      "in lower case>)";
  {
    ModhostRun::Options o;
    o.startGateway = false;
    o.extraEnv["APP_NAME"] = "";
    ModhostRun run(o);
    ASSERT_TRUE(run.Start());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return run.Stdout().find(notice) != std::string::npos; }, 10s))
        << run.Stdout();
    // (Whether it then runs depends on the shared inner socket "/tmp/uds-modhost-inner-", which
    // another test run may hold: not asserted.)
    run.Signal(SIGTERM);
    EXPECT_TRUE(run.WaitExit(10s));
  }
  auto run = Launch("{}", {kA});
  WaitConfigured(*run);
  EXPECT_EQ(run->Stdout().find("APP_NAME is not set"), std::string::npos) << run->Stdout();
}

// Another process claiming a worker's pid on the inner socket is refused;
// the real worker's handshake is still accepted and gets its module.
TEST_F(ModhostE2E, ForgedHandshakeIsRefused) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {kA}, HoldHandshake(1000));
  WaitConfigured(*run);
  run->Gateway().PushLoadKey(Key(kA));
  const auto w1 = run->WaitWorker(1);
  ASSERT_TRUE(w1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string path = run->InnerSocketPath();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  const std::string forged = "ageing#" + std::to_string(*w1) + "\nshakehand#" + std::to_string(*w1) + "\n";
  ASSERT_EQ(write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
  // The master ends the forger's connection.
  char buf[64];
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  close(fd);
  ASSERT_TRUE(run->MasterLog().WaitFor("shakehand refused, the process " + std::to_string(getpid())));
  EXPECT_EQ(run->MasterLog().Matching("ageing refused").size(), 1u);
  EXPECT_EQ(run->MasterLog().Matching("shakehand refused, the process " + std::to_string(getpid())).size(),
            1u);
  EXPECT_EQ(run->MasterLog().Matching("new iterm:").size(), 0u);

  ASSERT_TRUE(run->WaitHandshake(*w1));
  ASSERT_TRUE(run->WaitWorkerExec(*w1, "addModule", "a"));
  EXPECT_EQ(run->MasterLog().Matching("start a new subprocess").size(), 1u);
}

// The configuration thread asks "pullappcfg" until a configuration lists a
// module, then "pullappcfgchg"; after a failure on the socket it starts over
// with "pullappcfg" and sends placed modules "modifyModule" again.
TEST_F(ModhostE2E, ConfigurationPullUntilModulesThenChanges) {
  auto run = Launch(R"({"gatewayRetryDelayMs":100})", {});
  ASSERT_TRUE(run->Gateway().WaitForCommand("pullappcfg", 3));
  ASSERT_TRUE(run->MasterLog().WaitFor("getAppConfig empty 1"));
  EXPECT_EQ(run->Gateway().CountCommand("pullappcfgchg"), 0u);

  run->Gateway().SetConfig(FakeGateway::ConfigJson({kA}));
  ASSERT_TRUE(run->Gateway().WaitForWaiter("pullappcfgchg"));
  {
    const auto commands = run->Gateway().Commands();
    const auto firstChg = std::find(commands.begin(), commands.end(), "pullappcfgchg");
    EXPECT_EQ(std::count(firstChg, commands.end(), "pullappcfg"), 0);
  }
  ASSERT_TRUE(run->Gateway().WaitForWaiter("pullmodloadreq"));
  const pid_t w1 = HostOne(*run, kA);
  ASSERT_GT(w1, 0);

  const size_t pulls = run->Gateway().CountCommand("pullappcfg");
  run->Gateway().DropConnections();
  ASSERT_TRUE(run->Gateway().WaitForCommand("pullappcfg", pulls + 1));
  ASSERT_TRUE(run->WaitWrite(CommandLine("modifyModule", kA)));
  ASSERT_TRUE(run->WaitWorkerExec(w1, "modifyModule", "a"));
  ASSERT_TRUE(run->Gateway().WaitForWaiter("pullappcfgchg"));
  // The load-request thread came back as well.
  ASSERT_TRUE(run->Gateway().WaitForWaiter("pullmodloadreq"));
}

// "udsSocketDir" puts both sockets into one directory: the master listens
// there for its workers and connects to the gateway there; nothing is made
// in /tmp.
TEST_F(ModhostE2E, TheSocketDirectorySettingPlacesBothSockets) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  ModhostRun::Options o;
  o.socketDir = dir.path();
  o.containerJson = R"({"gatewayRetryDelayMs":100,"udsSocketDir":")" + o.socketDir + R"("})";
  ModhostRun run(o);
  ASSERT_TRUE(run.Gateway().Listening());
  run.Gateway().SetConfig(FakeGateway::ConfigJson({kA}));
  ASSERT_TRUE(run.Start());
  WaitConfigured(run);
  struct stat st {};
  EXPECT_EQ(stat(run.InnerSocketPath().c_str(), &st), 0);
  EXPECT_NE(stat(("/tmp/uds-modhost-inner-" + run.AppName()).c_str(), &st), 0);
  const pid_t w1 = HostOne(run, kA);
  ASSERT_GT(w1, 0);
  EXPECT_TRUE(run.WaitHandshake(w1));
}

// An inner socket path that a process of another user listens on: the
// master does not start and its log names that user and process.
TEST_F(ModhostE2E, AnInnerSocketHeldByAnotherUserIsRefusedNamingIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a listener under another user id";
  }
  ModhostRun run(NoGateway(""));
  const std::string path = run.InnerSocketPath();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(3);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
      _exit(4);
    }
    (void)!write(ready[1], "l", 1);
    for (;;) {
      pause();
    }
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ExitCodeOfStart(run), 1);
  EXPECT_EQ(
      run.MasterLog()
          .Matching("a process of another user listens on " + path + " (uid 65534, pid " +
                    std::to_string(child) +
                    "), this one does not start; set udsSocketDir to a directory only this user can write")
          .size(),
      1u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A gateway listener under a user id other than ours is not trusted unless
// the setting "udsAllowedPeerUids" lists that id. The listener here is a
// child process that drops to the user "nobody" (65534): it exits 0 once a
// request of the master ("pullappcfg" or "pullmodloadreq") reaches it.
pid_t StartForeignListener(const std::string& path) {
  const pid_t child = fork();
  if (child != 0) {
    return child;
  }
  if (setgid(65534) != 0 || setuid(65534) != 0) {
    _exit(3);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    _exit(4);
  }
  for (;;) {
    const int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) {
      continue;
    }
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(conn, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      if (got.find("pullappcfg") != std::string::npos || got.find("pullmodloadreq") != std::string::npos) {
        _exit(0);
      }
    }
    close(conn);
  }
}

TEST_F(ModhostE2E, GatewayListenerOfAnotherUserIsRefusedUnlessAllowed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a listener under another user id";
  }
  for (const bool allowed : {false, true}) {
    ModhostRun::Options o;
    o.startGateway = false;
    o.containerJson = allowed ? R"({"gatewayRetryDelayMs":100,"udsAllowedPeerUids":"65534"})"
                              : R"({"gatewayRetryDelayMs":100})";
    ModhostRun run(o);
    const pid_t listener = StartForeignListener(run.GatewaySocketPath());
    ASSERT_GT(listener, 0);
    // The listener is up once its socket file exists.
    for (int i = 0; i < 1000 && access(run.GatewaySocketPath().c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(run.Start());
    int status = 0;
    if (allowed) {
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      pid_t r = 0;
      while ((r = waitpid(listener, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_EQ(r, listener);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(run.MasterLog().WaitFor("connect refused, listener runs as uid 65534", 4));
      EXPECT_EQ(waitpid(listener, &status, WNOHANG), 0);  // no request reached it
      kill(listener, SIGKILL);
      waitpid(listener, &status, 0);
    }
    unlink(run.GatewaySocketPath().c_str());
  }
}

}  // namespace
}  // namespace modhost::test
