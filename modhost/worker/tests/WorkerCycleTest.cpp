// The worker's command execution on the managers of the registry, its link
// to the master, and its signal loop (with its waits, clock and exit as
// seams).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modhost/common/Log.h"
#include "modhost/master/ForkMgt.h"
#include "modhost/worker/ConnectorToMaster.h"
#include "modhost/worker/GoModuleMgt.h"
#include "modhost/worker/GoModuleRefusal.h"
#include "modhost/worker/ModuleMgtRegistry.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::InProcessLog;

// A manager that records its calls.
class RecordingMgt : public IModuleMgt {
 public:
  int32_t Start() override {
    calls.push_back("Start");
    return 0;
  }
  int32_t LoadModule(const ModulePojo& module) override {
    calls.push_back("LoadModule " + module.getName() + "@" + module.getVersion() + " " +
                    module.getLocation() + " " + module.getVmArgs());
    return loadResult;
  }
  int32_t UnLoadModule(const ModulePojo& module) override {
    calls.push_back("UnLoadModule " + module.getName());
    return 7;
  }
  int32_t Stop() override {
    calls.push_back("Stop");
    return 0;
  }
  bool Stopped() override {
    calls.push_back("Stopped");
    return stoppedAfter >= 0 && ++stoppedAsked > stoppedAfter;
  }

  std::vector<std::string> calls;
  int32_t loadResult = 0;
  int stoppedAfter = 0;  // Stopped() is true from the (n+1)-th call; -1 never
  int stoppedAsked = 0;
};

RecordingMgt gFake;
RecordingMgt* FakeAccessor() { return &gFake; }
IModuleMgt* FakeMgtAccessor() { return FakeAccessor(); }

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleMgtRegistry::Instance().Clear();
    ResetWorkerStateForTest();
    gFake = RecordingMgt();
    vandTerminateRequested.store(0);
    vandQuitRequested.store(0);
  }
  void TearDown() override {
    ModuleMgtRegistry::Instance().Clear();
    ResetWorkerStateForTest();
    vandTerminateRequested.store(0);
    vandQuitRequested.store(0);
  }

  InProcessLog log_;
};

ModulePojo Mod(const std::string& name, const std::string& type) {
  return ModulePojo(name, "1.0", "/opt/" + name, type, "-Da=1");
}

TEST_F(WorkerTest, CommandsRunOnTheManagerOfTheModuleType) {
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  std::vector<ModuleKey> modified;
  ModuleMgtRegistry::Instance().SetModifyModuleHook([&](const ModuleKey& k) { modified.push_back(k); });
  ConnectorToMaster connector;
  gFake.loadResult = 42;

  struct Case {
    const char* word;
    int32_t result;
    const char* call;  // the manager call expected, "" for none
  };
  const Case cases[] = {
      {"addModule", 42, "LoadModule m@1.0 /opt/m -Da=1"},
      {"deleteModule", 0, "UnLoadModule m"},
      {"modifyModule", 0, ""},
      {"ageingModule", 0, "Stop"},
      {"otherWord", 0, ""},
  };
  for (const Case& c : cases) {
    gFake.calls.clear();
    EXPECT_EQ(connector.ExecCmd(c.word, Mod("m", "C_MODULE")), c.result) << c.word;
    if (*c.call == '\0') {
      EXPECT_TRUE(gFake.calls.empty()) << c.word;
    } else {
      EXPECT_EQ(gFake.calls, std::vector<std::string>{c.call}) << c.word;
    }
    EXPECT_TRUE(log_.Contains(std::string("exec cmd:") + c.word + ", Module: m"));
  }
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0], ModuleKey("m", "1.0"));
}

TEST_F(WorkerTest, TypeWithoutManagerIsRefusedUntilOneIsChosen) {
  ConnectorToMaster connector;
  EXPECT_EQ(connector.ExecCmd("addModule", Mod("m", "C_MODULE")), -1);
  EXPECT_TRUE(log_.Contains("unknow libtype: C_MODULE"));
  EXPECT_EQ(gModuleMgt.load(), nullptr);

  // Types are compared byte for byte.
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  EXPECT_EQ(connector.ExecCmd("addModule", Mod("m", "c_module")), -1);
  EXPECT_TRUE(log_.Contains("unknow libtype: c_module"));

  EXPECT_EQ(connector.ExecCmd("addModule", Mod("m", "C_MODULE")), 0);
  EXPECT_EQ(gModuleMgt.load(), FakeAccessor());
  // Once a manager is chosen, a module of a type without one goes to it.
  gFake.calls.clear();
  EXPECT_EQ(connector.ExecCmd("addModule", Mod("s", "C_SERVICE")), 0);
  EXPECT_EQ(gFake.calls.size(), 1u);

  // A type whose manager cannot be made (the loader library is missing)
  // leaves the worker without one; the module's requests are refused.
  GoModuleMgt::SetLibraryNameForTest("/nonexistent-dir/libgoloader.so");
  RegisterGoModuleMgt();
  EXPECT_EQ(connector.ExecCmd("addModule", Mod("g", "GO")), -1);
  EXPECT_TRUE(log_.Contains("open goloader failed, dlerror:/nonexistent-dir/libgoloader.so"));
  EXPECT_TRUE(log_.Contains("unknow libtype: GO"));
  EXPECT_EQ(gModuleMgt.load(), nullptr);
  EXPECT_TRUE(ModulesStopped());
  EXPECT_TRUE(GoModuleRefusal::Instance().IsRefused("g"));
  EXPECT_EQ(connector.ExecCmd("deleteModule", Mod("g", "GO")), -1);
  EXPECT_FALSE(GoModuleRefusal::Instance().IsRefused("g"));
  GoModuleMgt::SetLibraryNameForTest("");
}

TEST_F(WorkerTest, TextWithABadLineRunsNoneOfItsCommands) {
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  ConnectorToMaster connector;
  const std::string text =
      "addModule#a|1|/opt/a|C_MODULE|\naddModule#b|1|/opt/b\naddModule#c|1|/opt/c|C_MODULE|\n";
  EXPECT_EQ(connector.DoAsyncRead(4, text), -1);
  EXPECT_TRUE(gFake.calls.empty());
  EXPECT_TRUE(log_.Contains("ErrorCode:4294967295,cmd parse fail."));

  // Whole lines run in order.
  EXPECT_EQ(connector.DoAsyncRead(4, "addModule#a|1|/opt/a|C_MODULE|\ndeleteModule#a|1|/opt/a|C_MODULE|\n"),
            0);
  EXPECT_EQ(gFake.calls, (std::vector<std::string>{"LoadModule a@1 /opt/a ", "UnLoadModule a"}));
}

// The link's lines with their levels and call sites: a master that cannot be reached, a
// text that does not parse, a command of a type without manager and one with.
TEST_F(WorkerTest, ConnectorLinesAndTheirCallSites) {
  const std::string app = test::UniqueAppName("wl");
  setenv("APP_NAME", app.c_str(), 1);
  ConnectorToMaster connector;
  EXPECT_EQ(connector.InitAndShakeHand(), ENOENT);
  unsetenv("APP_NAME");
  connector.DoAsyncRead(4, "addModule#a|1\n");
  connector.ExecCmd("addModule", Mod("m", "C_MODULE"));
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  connector.ExecCmd("deleteModule", Mod("m", "C_MODULE"));

  const std::string unit = "ConnectorToMaster";
  const test::SiteLine expected[] = {
      {"Error", "ErrorCode:" + std::to_string(ENOENT) + ",connect master fail.", "InitAndShakeHand", unit},
      {"Error", "ErrorCode:4294967295,cmd parse fail.", "DoAsyncRead", unit},
      {"Info ", "exec cmd:addModule, Module: m", "ExecCmd", unit},
      {"Info ", "unknow libtype: C_MODULE", "ExecCmd", unit},
      {"Info ", "exec cmd:deleteModule, Module: m", "ExecCmd", unit},
  };
  const std::vector<test::LogLine> lines = log_.Lines();
  for (const test::SiteLine& line : expected) {
    EXPECT_EQ(test::CountLines(lines, line), 1u) << test::Describe(line);
  }
}

TEST_F(WorkerTest, WorkerStartHooksRunInOrder) {
  std::vector<int> ran;
  ModuleMgtRegistry::Instance().AddWorkerStartHook([&] { ran.push_back(1); });
  ModuleMgtRegistry::Instance().AddWorkerStartHook([&] { ran.push_back(2); });
  ModuleMgtRegistry::Instance().RunWorkerStartHooks();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // Without a hook "modifyModule" does nothing.
  EXPECT_FALSE(ModuleMgtRegistry::Instance().RunModifyModuleHook(ModuleKey("m", "1")));
}

// The handshake on the inner socket: one line "shakehand#<pid>".
TEST_F(WorkerTest, HandshakeIsOneLineWithThePid) {
  const std::string app = test::UniqueAppName("wk");
  setenv("APP_NAME", app.c_str(), 1);
  const std::string path = "/tmp/uds-modhost-inner-" + app;

  ConnectorToMaster absent;
  EXPECT_EQ(absent.InitAndShakeHand(), ENOENT);
  EXPECT_TRUE(log_.Contains("connect master fail."));

  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ConnectorToMaster connector;
  ASSERT_EQ(connector.InitAndShakeHand(), 0);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  connector.Client().CloseAll();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "shakehand#" + std::to_string(getpid()) + "\n");
  close(peer);
  close(listener);
  unlink(path.c_str());
  unsetenv("APP_NAME");
}

// The signal loop, driven by scripted wake-ups and a scripted clock.
class SignalLoopTest : public WorkerTest {
 protected:
  struct Exit {};

  // wakeups: what each wait sets ('T' terminate, 'Q' quit, '-' nothing).
  void RunLoop(const std::string& wakeups, int64_t timeout) {
    size_t next = 0;
    WorkerLoopOps ops;
    ops.waitForSignal = [&] {
      ASSERT_LT(next, wakeups.size()) << "the loop waited once more than scripted";
      const char w = wakeups[next++];
      if (w == 'T') {
        vandTerminateRequested.store(1);
      } else if (w == 'Q') {
        vandQuitRequested.store(1);
      }
      events.push_back(std::string("wait ") + w);
    };
    ops.sleepSec = [&](int64_t s) {
      events.push_back("sleep " + std::to_string(s));
      clock += s;
    };
    ops.now = [&] { return clock; };
    ops.exitProcess = [&] {
      events.push_back("exit");
      throw Exit{};
    };
    try {
      RunWorkerSignalLoop(ops, timeout);
    } catch (const Exit&) {
    }
  }

  int64_t clock = 1000;
  std::vector<std::string> events;
};

TEST_F(SignalLoopTest, TerminateStopsTheModulesAndExitsAtOnce) {
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  GetModuleMgt(Mod("m", "C_MODULE"));
  gFake.stoppedAfter = -1;
  RunLoop("--T", 300);
  EXPECT_EQ(events, (std::vector<std::string>{"wait -", "wait -", "wait T", "exit"}));
  EXPECT_EQ(gFake.calls, std::vector<std::string>{"Stop"});
  EXPECT_EQ(vandWorkerExiting.load(), 1);
}

// A worker forked by a master that is stopping acts on the inherited
// request at once.
TEST_F(SignalLoopTest, InheritedStopRequestNeedsNoSignal) {
  vandQuitRequested.store(1);
  RunLoop("", 300);
  EXPECT_EQ(events, std::vector<std::string>{"exit"});
  ResetWorkerStateForTest();
  events.clear();
  vandTerminateRequested.store(1);
  RunLoop("", 300);
  EXPECT_EQ(events, std::vector<std::string>{"exit"});
}

TEST_F(SignalLoopTest, QuitWithoutManagerExitsWithoutWaiting) {
  RunLoop("Q", 300);
  EXPECT_EQ(events, (std::vector<std::string>{"wait Q", "exit"}));
  EXPECT_EQ(vandQuitRequested.load(), 0);
  EXPECT_TRUE(log_.Contains("gracefully shutting down"));
}

TEST_F(SignalLoopTest, QuitWaitsForTheManagerToStop) {
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  GetModuleMgt(Mod("m", "C_MODULE"));
  gFake.stoppedAfter = 2;
  RunLoop("Q", 300);
  EXPECT_EQ(events, (std::vector<std::string>{"wait Q", "sleep 10", "sleep 10", "exit"}));
  EXPECT_EQ(gFake.calls, (std::vector<std::string>{"Stop", "Stopped", "Stopped", "Stopped"}));
  EXPECT_TRUE(log_.Contains("wait for graceful quit, deadline 1300 now:1010"));
  EXPECT_TRUE(log_.Contains("wait for graceful quit, deadline 1300 now:1020"));
  EXPECT_FALSE(log_.Contains("Exceeded the deadline"));
}

// The loop's lines name the worker cycle as their call site.
TEST_F(SignalLoopTest, LoopLinesAndTheirCallSite) {
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  GetModuleMgt(Mod("m", "C_MODULE"));
  gFake.stoppedAfter = -1;
  RunLoop("-Q", 10);
  const char* const texts[] = {
      "sigsuspend worker process",
      "gracefully shutting down",
      "wait for graceful quit, deadline 1010 now:1010",
      "Exceeded the deadline, force exit.",
  };
  const std::vector<std::string> lines = test::SplitLines(log_.Text());
  for (const char* text : texts) {
    const std::string want = std::string("],") + text + "[vandWorkerProcessCycle|VandWorkerProcessCycle|";
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(",Info ,[") != std::string::npos && l.find(want) != std::string::npos;
    });
    EXPECT_TRUE(found) << text;
  }
}

TEST_F(SignalLoopTest, QuitEndsAtTheDeadline) {
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  struct Case {
    int64_t timeout;
    size_t sleeps;
  };
  for (const Case& c : {Case{25, 3}, Case{0, 1}, Case{30, 4}}) {
    ResetWorkerStateForTest();
    events.clear();
    clock = 1000;
    GetModuleMgt(Mod("m", "C_MODULE"));
    gFake.stoppedAfter = -1;
    RunLoop("Q", c.timeout);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "exit");
    EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), "sleep 10")), c.sleeps)
        << "timeout " << c.timeout;
  }
  EXPECT_EQ(log_.Count("Exceeded the deadline, force exit."), 3u);
}

}  // namespace
}  // namespace modhost

namespace modhost {
namespace {

// The real waits in a process of their own (this test program started again
// for the disabled case below, so no thread of the test runner comes along):
// a signal that arrives after the loop looked at the flags, just before it
// waits, must still end that wait. MH_SIGNAL_CASE: "QUIT" or "TERM" before
// the signal wait, "ALRM" before the quitting phase's pause.
TEST(WorkerSignalChild, DISABLED_RealLoop) {
  const char* which = std::getenv("MH_SIGNAL_CASE");
  if (which == nullptr) {
    GTEST_SKIP() << "run by SignalArrivingJustBeforeAWaitEndsIt";
  }
  const std::string c = which;
  const int wake = c == "QUIT" ? SIGQUIT : c == "TERM" ? SIGTERM : SIGALRM;
  const bool inQuitPause = c == "ALRM";
  // Before any thread starts (the log's), so every thread keeps the
  // signals blocked, as in a worker.
  SetWorkerSignalMask();
  InProcessLog log;
  vandInitSignals();
  ModuleMgtRegistry::Instance().Register("C_MODULE", &FakeMgtAccessor);
  GetModuleMgt(Mod("m", "C_MODULE"));
  // Quitting: busy at the first look, stopped at the second.
  gFake.stoppedAfter = inQuitPause ? 1 : 0;
  WorkerLoopOps real = DefaultWorkerLoopOps();
  WorkerLoopOps ops = real;
  bool sent = false;
  ops.waitForSignal = [&] {
    if (!inQuitPause && !sent) {
      sent = true;
      kill(getpid(), wake);
    }
    real.waitForSignal();
  };
  ops.sleepSec = [&](int64_t) {
    if (inQuitPause && !sent) {
      sent = true;
      kill(getpid(), wake);
    }
    real.sleepSec(600);  // only a signal ends it in time
  };
  ops.exitProcess = [] { _exit(0); };
  if (inQuitPause) {
    vandQuitRequested.store(1);  // the loop goes straight to its quitting phase
  }
  RunWorkerSignalLoop(ops, 3600);
  _exit(3);
}

// Starts this program for the disabled case with MH_SIGNAL_CASE=which.
pid_t StartSignalChild(const std::string& which) {
  const std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=WorkerSignalChild.DISABLED_RealLoop",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    envText.emplace_back(*e);
  }
  envText.push_back("MH_SIGNAL_CASE=" + which);
  std::vector<char*> envp;
  for (std::string& e : envText) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  return pid;
}

TEST_F(WorkerTest, SignalArrivingJustBeforeAWaitEndsIt) {
  struct Case {
    const char* name;
    const char* which;
  };
  for (const Case& c :
       {Case{"SIGQUIT before the signal wait", "QUIT"}, Case{"SIGTERM before the signal wait", "TERM"},
        Case{"SIGALRM before the quitting pause", "ALRM"}}) {
    const pid_t child = StartSignalChild(c.which);
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < limit) {
      ended = waitpid(child, &status, WNOHANG) == child;
      if (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << c.name << ": the signal was lost and the loop kept waiting";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
  }
}

}  // namespace
}  // namespace modhost
