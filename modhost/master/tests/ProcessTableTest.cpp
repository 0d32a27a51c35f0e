// The process table with its fork and kill calls replaced: slot choice, the
// 1024-slot limit, marking workers exiting and signalling them.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "modhost/master/ForkMgt.h"
#include "modhost/master/VandProcessCycle.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::InProcessLog;

// FakeFork hands out pids counting up from 1000 (reset in SetUp), so the i-th spawn in a test gets
// pid 1000 + i.
pid_t gNextPid = 1000;
pid_t FakeFork() { return gNextPid++; }

// gKills records each signal send in call order, so tests can compare exact sequences. A pid in
// gGone makes FakeKill fail with ESRCH, as for a process that has already exited.
std::vector<std::pair<pid_t, int>> gKills;
std::set<pid_t> gGone;  // kill fails with ESRCH for these
int FakeKill(pid_t pid, int signo) {
  gKills.emplace_back(pid, signo);
  if (gGone.count(pid) != 0) {
    errno = ESRCH;
    return -1;
  }
  return 0;
}

// FakeFork never returns 0, the value fork gives a child, so the spawn never goes down a child
// path.
void NeverRuns(void*) {}

class ProcessTableTest : public ::testing::Test {
 protected:
  // Globals are reset before the seams are installed, so each test starts at pid 1000 with an
  // empty table and no recorded kills.
  void SetUp() override {
    gNextPid = 1000;
    gKills.clear();
    gGone.clear();
    ResetProcessTableForTest();
    SetProcessTableSeamsForTest(&FakeFork, &FakeKill);
  }
  // Clears the seams and the table so no fake pid or slot outlives this test.
  void TearDown() override {
    SetProcessTableSeamsForTest(nullptr, nullptr);
    ResetProcessTableForTest();
  }
  int Spawn() { return vandSpawnProcess(&NeverRuns, nullptr, "vand worker "); }

  InProcessLog log_;
};

TEST_F(ProcessTableTest, SlotsAreFilledAndTheLimitHolds) {
  for (int i = 0; i < kVandMaxProcesses; ++i) {
    ASSERT_EQ(Spawn(), 1000 + i);
  }
  EXPECT_EQ(vandProcessCount, kVandMaxProcesses);
  EXPECT_EQ(Spawn(), -1);
  EXPECT_TRUE(log_.Contains("no more than 1024 processes can be spawned"));
  EXPECT_TRUE(log_.Contains("start a new subprocess name:vand worker  pid:1000"));
  // 1500 is 1000 + 500, the pid of the 501st spawn.
  EXPECT_TRUE(vandIsLiveWorker(1500));
  EXPECT_FALSE(vandIsLiveWorker(-1));

  // A worker found gone when signalled frees its slot, which the next
  // fork takes.
  gGone.insert(1007);
  SendSignal2WorkerProcesses(SIGTERM);
  EXPECT_TRUE(log_.Contains("kill(1007, 15) failed,"));
  EXPECT_FALSE(vandIsLiveWorker(1007));
  // Slots are filled in order from pid 1000, so pid 1007 sits in slot 7.
  EXPECT_EQ(vandProcessTable[7].pid, -1);
  EXPECT_TRUE(vandProcessTable[7].exited);
  // Pids 1000..2023 went to the 1024 spawns; 2024 shows that the refused spawn took no pid. The
  // freed slot 7 is reused, so the count stays at the limit.
  EXPECT_EQ(Spawn(), 2024);
  EXPECT_EQ(vandProcessTable[7].pid, 2024);
  EXPECT_FALSE(vandProcessTable[7].exited);
  EXPECT_STREQ(vandProcessTable[7].name, "vand worker ");
  EXPECT_EQ(vandProcessCount, kVandMaxProcesses);
}

TEST_F(ProcessTableTest, ExitingWorkersAndSignals) {
  Spawn();  // 1000
  Spawn();  // 1001
  Spawn();  // 1002
  setProcessExiting(4711);
  EXPECT_TRUE(log_.Contains("process not found,pid 4711"));
  EXPECT_TRUE(gKills.empty());

  // The second call logs differently, yet both calls send SIGQUIT, as gKills shows.
  setProcessExiting(1001);
  setProcessExiting(1001);
  EXPECT_EQ(log_.Count("process exiting, pid:1001"), 1u);
  EXPECT_EQ(log_.Count("process already exiting, pid:1001"), 1u);
  EXPECT_EQ(gKills, (std::vector<std::pair<pid_t, int>>{{1001, SIGQUIT}, {1001, SIGQUIT}}));

  // SIGQUIT skips exiting workers; SIGTERM and SIGKILL reach them too.
  gKills.clear();
  SendSignal2WorkerProcesses(SIGQUIT);
  EXPECT_EQ(gKills, (std::vector<std::pair<pid_t, int>>{{1000, SIGQUIT}, {1002, SIGQUIT}}));
  gKills.clear();
  SendSignal2WorkerProcesses(SIGKILL);
  EXPECT_EQ(gKills, (std::vector<std::pair<pid_t, int>>{{1000, SIGKILL}, {1001, SIGKILL}, {1002, SIGKILL}}));
  EXPECT_TRUE(log_.Contains("child:1 1001 e:1 t:0"));
  EXPECT_TRUE(log_.Contains("kill (1001, 9)"));
  // A successful send does not mark a worker exiting.
  EXPECT_FALSE(vandProcessTable[0].exiting);
  // All three count as alive: none is in gGone.
  EXPECT_EQ(CheckAliveChilden(), 3);
}

TEST_F(ProcessTableTest, ClosedTableRefusesForks) {
  Spawn();
  // Closing fails while a worker holds a slot. Once pid 1000 is found gone on SIGTERM, the count
  // drops to 0, closing succeeds and later forks are refused.
  EXPECT_FALSE(vandCloseProcessTableIfIdle());
  gGone.insert(1000);
  SendSignal2WorkerProcesses(SIGTERM);  // found gone: slot freed
  EXPECT_EQ(CheckAliveChilden(), 0);
  EXPECT_TRUE(vandCloseProcessTableIfIdle());
  EXPECT_EQ(Spawn(), -1);
  EXPECT_TRUE(log_.Contains("fork refused, the master is exiting"));
}

}  // namespace
}  // namespace modhost
