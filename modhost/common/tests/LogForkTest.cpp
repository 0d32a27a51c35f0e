// Logging across fork: workers sharing one log file, a child forked while
// other threads log, and compression that leaves a file another process
// still writes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "modhost/common/Log.h"
#include "modhost/common/LogMgr.h"
#include "modhost/common/PropertyLoader.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::ReadFile;
using test::SplitLines;

// Waits for pid up to the deadline; kills it when it is still there.
// Returns the wait status, or -1 when the child had to be killed.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool ExitedZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(ModhostLogFork, TwoWorkersAppendToOneFileWithoutLosingLines) {
  test::LogSetup log;  // default buffering of the test: every line written out at once
  const std::string shared = log.logDir() + "/sub_Modhost_20200101_000000.log";
  test::WriteFile(shared, "");
  constexpr int kLines = 3000;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ReInitLogMgr("sub_Modhost");
      for (int i = 0; i < kLines; ++i) {
        LogInfo("worker line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 200), 'p'),
                MH_POS);
      }
      StopLogMgr();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    EXPECT_TRUE(ExitedZero(WaitChild(pid, std::chrono::seconds(60))));
  }
  const std::regex line(
      R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d+\],Info ,\[(\d+):\d+\],worker line (\d+) p*\[TestBody\|LogForkTest\|\d+\])");
  std::map<std::string, std::vector<bool>> seen;
  int opens = 0;
  int closes = 0;
  for (const std::string& l : SplitLines(ReadFile(shared))) {
    if (l.rfind("LogSelf--Open file,pid:", 0) == 0) {
      ++opens;
      continue;
    }
    if (l.rfind("LogSelf--Close file,pid:", 0) == 0) {
      ++closes;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "broken line: " << l.substr(0, 200);
    auto& flags = seen[m[1].str()];
    flags.resize(kLines);
    const int i = std::stoi(m[2].str());
    EXPECT_FALSE(flags[static_cast<size_t>(i)]) << "line twice";
    flags[static_cast<size_t>(i)] = true;
  }
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(closes, 2);
  ASSERT_EQ(seen.size(), 2u);
  for (pid_t pid : children) {
    const auto& flags = seen[std::to_string(pid)];
    ASSERT_EQ(flags.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), kLines) << "pid " << pid;
  }
}

TEST(ModhostLogFork, ChildrenForkedWhileOtherThreadsLogNeverHang) {
  // Small files: the parent rolls (and names new files) all the time.
  test::LogSetup log;
  const std::string home = log.dir() / "home";
  test::WriteFile(home + "/conf/container.json", R"({"moduleRequestTimeout":42})");
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  busy.emplace_back([&] {
    while (!stop) {
      LogInfo("parent busy", MH_POS);
    }
  });
  busy.emplace_back([&] {
    int64_t n = 0;
    while (!stop) {
      n += getProperty("moduleRequestTimeout");
      test::SetMTime(home + "/conf/container.json", 1600000000 + (n % 7));
    }
  });
  busy.emplace_back([&] {
    while (!stop) {
      LogMgr::Instance(false);
      FormatLogHead("Info ");
    }
  });
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < 150; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ReInitLogMgr("sub_Modhost");
      const int timeout = getProperty("moduleRequestTimeout");
      LogInfo("child " + std::to_string(timeout), MH_POS);
      StopLogMgr();
      _exit(timeout == 42 ? 0 : 3);
    }
    const int status = WaitChild(pid, std::chrono::seconds(10));
    hung += status == -1 ? 1 : 0;
    failed += status != -1 && !ExitedZero(status) ? 1 : 0;
    if (hung > 0) {
      break;
    }
  }
  stop = true;
  for (auto& t : busy) {
    t.join();
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

// A child that ends before making a log of its own (a spawned procedure that returns at once)
// stops the one it inherited: it neither waits for the parent's writer thread and locks nor
// writes a close marker into the parent's file, while the parent goes on logging.
TEST(ModhostLogFork, AChildEndingWithTheParentsLogLeavesItAlone) {
  test::LogSetup log;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) {
      LogInfo("parent busy", MH_POS);
    }
  });
  int hung = 0;
  for (int i = 0; i < 50; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StopLogMgr();
      _exit(0);
    }
    if (!ExitedZero(WaitChild(pid, std::chrono::seconds(10)))) {
      ++hung;
    }
  }
  stop = true;
  busy.join();
  LogInfo("parent still logs", MH_POS);
  EXPECT_EQ(hung, 0);
  // The parent itself may roll at the size limit, within one second into the same file: each
  // of its closes is followed by an open. A child's marker would be a close without one.
  EXPECT_EQ(log.Count("LogSelf--Close file") + 1, log.Count("LogSelf--Open file"));
  EXPECT_TRUE(log.Contains("parent still logs"));
}

TEST(ModhostLogFork, CompressionLeavesAFileAnotherProcessStillWrites) {
  test::LogSetup log;
  const std::string shared = log.logDir() + "/sub_Modhost_20200101_000000.log";
  test::WriteFile(shared, "");
  test::SetMTime(shared, 1600000000);
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ReInitLogMgr("sub_Modhost");
    LogInfo("before compression", MH_POS);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) {
      _exit(2);
    }
    LogInfo("after compression", MH_POS);
    StopLogMgr();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  // This process is another worker that writes a newer file and compresses.
  LogMgr::Settings settings = LogMgr::SettingsFromLogCfg();
  LogMgr other(settings);
  other.Init("sub_Modhost");
  ASSERT_TRUE(other.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  struct stat st {};
  EXPECT_EQ(stat(shared.c_str(), &st), 0) << "a file still written is not compressed";
  EXPECT_NE(stat((shared + ".gz").c_str(), &st), 0);

  ASSERT_EQ(write(go[1], &c, 1), 1);
  EXPECT_TRUE(ExitedZero(WaitChild(pid, std::chrono::seconds(30))));
  other.MaintenanceMain();
  EXPECT_NE(stat(shared.c_str(), &st), 0);
  gzFile gz = gzopen((shared + ".gz").c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::string unpacked;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) {
    unpacked.append(buf, static_cast<size_t>(n));
  }
  gzclose(gz);
  EXPECT_NE(unpacked.find("before compression"), std::string::npos);
  EXPECT_NE(unpacked.find("after compression"), std::string::npos);
  other.Close();
  close(ready[0]);
  close(ready[1]);
  close(go[0]);
  close(go[1]);
}

}  // namespace
}  // namespace modhost
