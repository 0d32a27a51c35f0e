// Real forks and signals: reaping into the process table, what a forked
// child keeps of the master, the signal table, the termination timer and
// the process title.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "modhost/master/ForkMgt.h"
#include "modhost/master/VandProcessCycle.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;
using test::InProcessLog;

// The test opens this pipe before the spawn. CheckDescriptors in the child expects both ends
// closed there.
int gPipe[2] = {-1, -1};

// Child procedures for vandSpawnProcess, run in the forked child, so _exit ends only that child.
// ExitThree ends with code 3, and ReturnAtOnce returns, after which the child ends with status 1.
// PauseForever waits until a signal ends it.
void ExitThree(void*) { _exit(3); }
void ReturnAtOnce(void*) {}
void PauseForever(void*) {
  for (;;) {
    pause();
  }
}
// Exits 0 when the master's descriptors are gone and standard input is
// /dev/null; 9 otherwise.
void CheckDescriptors(void*) {
  struct stat in {};
  struct stat null {};
  const bool closed = fcntl(gPipe[0], F_GETFD) == -1 && fcntl(gPipe[1], F_GETFD) == -1;
  // Standard input counts as /dev/null when it is a character device with the same device number
  // as /dev/null.
  const bool devNull = fstat(STDIN_FILENO, &in) == 0 && stat("/dev/null", &null) == 0 &&
                       in.st_rdev == null.st_rdev && S_ISCHR(in.st_mode);
  const bool stdoutKept = fcntl(STDOUT_FILENO, F_GETFD) != -1;
  _exit(closed && devNull && stdoutKept ? 0 : 9);
}

class ForkMgtTest : public ::testing::Test {
 protected:
  // The signal handlers are installed once for the whole suite. Every test starts and ends with an
  // empty process table and cleared flags, since the flags are globals that a raise in one test
  // would otherwise leave set for the next.
  static void SetUpTestSuite() { ASSERT_EQ(vandInitSignals(), 0); }
  void SetUp() override {
    ResetProcessTableForTest();
    vandReapPending.store(0);
  }
  void TearDown() override {
    ResetProcessTableForTest();
    vandTerminateRequested.store(0);
    vandQuitRequested.store(0);
    vandAlarmFired.store(0);
    vandReapPending.store(0);
  }
  // The master's way: wait for SIGCHLD's flag, log it, reap.
  void ReapWhenSignalled() {
    // SIGCHLD arrives some time after the child ends, so this polls for up to 10 s. exchange(0)
    // consumes the flag and requires it to have been set to 1.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (vandReapPending.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(vandReapPending.exchange(0), 1);
    // vandLogSignalEvents writes the handler lines and returns true because a SIGCHLD was among
    // them. Reaping follows, as in the master.
    EXPECT_TRUE(vandLogSignalEvents());
    getAndMaintainChildProcessStatus();
  }

  InProcessLog log_;
};

TEST_F(ForkMgtTest, EndedWorkerIsReapedAndItsSlotReused) {
  const int pid = vandSpawnProcess(&ExitThree, nullptr, "vand worker ");
  ASSERT_GT(pid, 0);
  ReapWhenSignalled();
  EXPECT_TRUE(log_.Contains("vandSignalHandler :17"));
  EXPECT_TRUE(log_.Contains("pid:" + std::to_string(pid) + ", processName:vand worker  exited with code 3"));
  // After the reap, slot 0 holds pid -1 with exited set. The next spawn reuses it, so the count
  // stays 1.
  EXPECT_EQ(vandProcessTable[0].pid, -1);
  EXPECT_TRUE(vandProcessTable[0].exited);
  EXPECT_FALSE(vandIsLiveWorker(pid));

  // A procedure that returns: the child ends with status 1.
  const int second = vandSpawnProcess(&ReturnAtOnce, nullptr, "vand worker ");
  ASSERT_GT(second, 0);
  EXPECT_EQ(vandProcessTable[0].pid, second);
  EXPECT_EQ(vandProcessCount, 1);
  ReapWhenSignalled();
  EXPECT_TRUE(
      log_.Contains("pid:" + std::to_string(second) + ", processName:vand worker  exited with code 1"));
}

TEST_F(ForkMgtTest, ChildKeepsNoDescriptorOfTheMaster) {
  // The pipe exists before the fork, so the child inherits both ends unless the spawn closes the
  // master's descriptors.
  ASSERT_EQ(pipe(gPipe), 0);
  const int pid = vandSpawnProcess(&CheckDescriptors, nullptr, "vand worker ");
  ASSERT_GT(pid, 0);
  ReapWhenSignalled();
  close(gPipe[0]);
  close(gPipe[1]);
  EXPECT_TRUE(log_.Contains("pid:" + std::to_string(pid) + ", processName:vand worker  exited with code 0"));
}

TEST_F(ForkMgtTest, KilledWorkerIsReportedWithItsSignal) {
  const int pid = vandSpawnProcess(&PauseForever, nullptr, "vand worker ");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(vandIsLiveWorker(pid));
  // The SIGKILL is logged as an end on signal 9, after which no live slot remains.
  SendSignal2WorkerProcesses(SIGKILL);
  ReapWhenSignalled();
  EXPECT_TRUE(log_.Contains("pid:" + std::to_string(pid) + ", processName:vand worker  exited on signal 9"));
  EXPECT_EQ(CheckAliveChilden(), 0);
}

// The signal of a worker that ended on one nobody asked for is kept for placement, once; an exit
// with a code or an end the master asked for (the worker marked exiting) keeps none.
TEST_F(ForkMgtTest, UnaskedEndSignalIsKeptOnce) {
  // Three ends: a crash nobody asked for, an exit with code 3, and a SIGKILL after
  // setProcessExiting marked the worker. Only the crash keeps its signal, and taking it once
  // clears it.
  const int crashed = vandSpawnProcess([](void*) { raise(SIGSEGV); }, nullptr, "vand worker ");
  ASSERT_GT(crashed, 0);
  ReapWhenSignalled();
  const int exited = vandSpawnProcess(&ExitThree, nullptr, "vand worker ");
  ASSERT_GT(exited, 0);
  ReapWhenSignalled();
  const int asked = vandSpawnProcess(&PauseForever, nullptr, "vand worker ");
  ASSERT_GT(asked, 0);
  setProcessExiting(asked);
  SendSignal2WorkerProcesses(SIGKILL);
  ReapWhenSignalled();

  EXPECT_EQ(vandTakeUnaskedEndSignal(crashed), SIGSEGV);
  EXPECT_EQ(vandTakeUnaskedEndSignal(crashed), 0);
  EXPECT_EQ(vandTakeUnaskedEndSignal(exited), 0);
  EXPECT_EQ(vandTakeUnaskedEndSignal(asked), 0);
}

// A worker's life as the master logs it: text, level and call site of each line.
TEST_F(ForkMgtTest, LinesOfAWorkersLife) {
  const int pid = vandSpawnProcess(
      [](void*) {
        for (;;) {
          pause();  // SIGQUIT only sets the inherited flag
        }
      },
      nullptr, "vand worker ");
  ASSERT_GT(pid, 0);
  const std::string p = std::to_string(pid);
  // The second call for the same pid logs "already exiting", and the unknown pid logs "not found".
  // Both calls for the known pid log a kill line, hence the expected count of 2.
  setProcessExiting(pid);
  setProcessExiting(pid);
  setProcessExiting(999999);
  SendSignal2WorkerProcesses(SIGQUIT);  // skips the worker: it is exiting already
  // Both sends log slot 0 with e:1 before choosing. Only the SIGKILL issues a kill, so "kill (pid,
  // 3)" is expected 0 times.
  SendSignal2WorkerProcesses(SIGKILL);
  ReapWhenSignalled();
  // Arms the timer only for its log line, then disarms it so no SIGALRM fires later.
  SetTerminateAlarmSigTimer(50);
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);

  struct Case {
    test::SiteLine line;
    size_t count;
  };
  const Case cases[] = {
      {{"Info ", "start a new subprocess name:vand worker  pid:" + p, "vandSpawnProcess", "ForkMgt"}, 1},
      {{"Info ", "process exiting, pid:" + p, "setProcessExiting", "ForkMgt"}, 1},
      {{"Info ", "process already exiting, pid:" + p, "setProcessExiting", "ForkMgt"}, 1},
      {{"Info ", "kill worker process " + p, "setProcessExiting", "ForkMgt"}, 2},
      {{"Info ", "process not found,pid 999999", "setProcessExiting", "ForkMgt"}, 1},
      {{"Info ", "child:0 " + p + " e:1 t:0", "SendSignal2WorkerProcesses", "VandProcessCycle"}, 2},
      {{"Info ", "kill (" + p + ", 3)", "SendSignal2WorkerProcesses", "VandProcessCycle"}, 0},
      {{"Info ", "kill (" + p + ", 9)", "SendSignal2WorkerProcesses", "VandProcessCycle"}, 1},
      {{"Info ", "vandSignalHandler :17", "vandSignalHandler", "ForkMgt"}, 1},
      {{"Info ", "pid:" + p + ", processName:vand worker  exited on signal 9",
        "getAndMaintainChildProcessStatus", "ForkMgt"},
       1},
      {{"Info ", "termination cycle: 50", "SetTerminateAlarmSigTimer", "VandProcessCycle"}, 1},
  };
  const std::vector<test::LogLine> lines = log_.Lines();
  for (const Case& c : cases) {
    EXPECT_EQ(test::CountLines(lines, c.line), c.count) << test::Describe(c.line);
  }
}

TEST_F(ForkMgtTest, SignalTableSetsTheFlags) {
  // SIGPIPE is ignored. SIGTERM and SIGINT set vandTerminateRequested, SIGQUIT sets
  // vandQuitRequested and SIGALRM sets vandAlarmFired. With no SIGCHLD among them
  // vandLogSignalEvents returns false, and no line carries 13.
  raise(SIGPIPE);  // ignored: the process goes on
  raise(SIGTERM);
  raise(SIGQUIT);
  raise(SIGALRM);
  raise(SIGINT);
  EXPECT_EQ(vandTerminateRequested.load(), 1);
  EXPECT_EQ(vandQuitRequested.load(), 1);
  EXPECT_EQ(vandAlarmFired.load(), 1);
  EXPECT_FALSE(vandLogSignalEvents());
  EXPECT_FALSE(log_.Contains(":13["));
}

// One line per delivery, in order of arrival, each with the handler as its
// call site.
TEST_F(ForkMgtTest, SignalLinesOnePerDeliveryInOrder) {
  for (int signo : {SIGCHLD, SIGTERM, SIGCHLD, SIGQUIT, SIGALRM, SIGINT}) {
    raise(signo);
  }
  EXPECT_TRUE(vandLogSignalEvents()) << "a SIGCHLD was among them";
  std::vector<std::string> got;
  // Each handler line ends in "[function|file|…", so cutting at the last '|' keeps the text and
  // the call site. SIGTERM and SIGINT log "exiting" and SIGQUIT logs "shutting down".
  for (const std::string& line : test::SplitLines(log_.Text())) {
    const size_t at = line.find("vandSignalHandler ");
    if (at != std::string::npos) {
      EXPECT_NE(line.find(",Info ,"), std::string::npos) << line;
      const std::string rest = line.substr(at);
      got.push_back(rest.substr(0, rest.rfind('|')));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "vandSignalHandler :17[vandSignalHandler|ForkMgt",
                     "vandSignalHandler , exiting:15[vandSignalHandler|ForkMgt",
                     "vandSignalHandler :17[vandSignalHandler|ForkMgt",
                     "vandSignalHandler , shutting down:3[vandSignalHandler|ForkMgt",
                     "vandSignalHandler :14[vandSignalHandler|ForkMgt",
                     "vandSignalHandler , exiting:2[vandSignalHandler|ForkMgt",
                 }));
  EXPECT_FALSE(vandLogSignalEvents()) << "each delivery is logged once";
}

TEST_F(ForkMgtTest, TerminationTimer) {
  // One-shot timer: the interval stays zero, and the remaining time read back at once lies between
  // 1.4 and 1.5 s. It is disarmed before the checks so no SIGALRM reaches later tests.
  SetTerminateAlarmSigTimer(1500);
  struct itimerval now {};
  ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(now.it_interval.tv_sec, 0);
  EXPECT_EQ(now.it_interval.tv_usec, 0);
  const int64_t us = now.it_value.tv_sec * 1000000LL + now.it_value.tv_usec;
  EXPECT_LE(us, 1500000);
  EXPECT_GT(us, 1400000);
  EXPECT_TRUE(log_.Contains("termination cycle: 1500"));
}

TEST_F(ForkMgtTest, ProcessTitleKeepsFifteenBytes) {
  // Linux keeps 15 bytes of a thread name plus the terminator, so the title is cut to "worker
  // process ". The old name is put back before the check.
  char before[32] = {};
  prctl(PR_GET_NAME, before, 0, 0, 0);
  SetProcessTitle("worker process is shutting down");
  char after[32] = {};
  prctl(PR_GET_NAME, after, 0, 0, 0);
  prctl(PR_SET_NAME, before, 0, 0, 0);
  EXPECT_STREQ(after, "worker process ");
}

}  // namespace
}  // namespace modhost
