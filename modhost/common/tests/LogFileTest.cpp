// Log files: write-out by count and by time, roll by size, compression,
// pruning, the shared worker file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "modhost/common/LogFileWriter.h"
#include "modhost/common/LogMgr.h"
#include "tests/modhost/TestSupport.h"
#include "tests/support/ChildProcess.h"

namespace modhost {
namespace {

using test::ReadFile;
using test::SplitLines;
using test::TempDir;
using test::WriteFile;

std::string OpenMarker() { return "LogSelf--Open file,pid:" + std::to_string(getpid()) + "\n"; }

std::string CloseMarker() { return "LogSelf--Close file,pid:" + std::to_string(getpid()) + "\n"; }

std::string GunzipFile(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) {
    return "<cannot open>";
  }
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  gzclose(gz);
  return out;
}

// A writer over dir/w.log whose clock the test moves.
struct ClockedWriter {
  explicit ClockedWriter(int64_t bufferLimit, int32_t writeRate = 1)
      : writer(writeRate, bufferLimit, [this] { return now.load(); }) {
    path = dir / "w.log";
    EXPECT_EQ(writer.Open(path), 0);
  }
  size_t LinesInFile() const {
    size_t n = 0;
    for (const std::string& l : SplitLines(ReadFile(path))) {
      n += l.rfind("LogSelf--", 0) == 0 ? 0 : 1;
    }
    return n;
  }
  TempDir dir;
  std::string path;
  std::atomic<int64_t> now{100};
  LogFileWriter writer;
};

TEST(ModhostLogFileWriter, FirstLineOutAtOnceThenByCount) {
  ClockedWriter w(100);
  w.writer.Write("line 0\n");
  EXPECT_EQ(ReadFile(w.path), OpenMarker() + "line 0\n");  // last write-out starts at 0
  for (int i = 1; i < 100; ++i) {
    w.writer.Write("line " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(w.LinesInFile(), 1u) << "99 pending lines stay pending within the second";
  w.writer.Write("line 100\n");  // the 100th pending line
  EXPECT_EQ(w.LinesInFile(), 101u);
  EXPECT_EQ(w.writer.PendingCount(), 0u);
}

TEST(ModhostLogFileWriter, ByTimeWhenTheClockMovesOnByMoreThanTheRate) {
  ClockedWriter w(100);
  w.writer.Write("a\n");  // second 100: out, last write-out 100
  w.now = 100;
  w.writer.Write("b\n");
  w.now = 101;
  w.writer.Write("c\n");
  EXPECT_EQ(w.LinesInFile(), 1u);
  w.now = 102;
  w.writer.Write("d\n");
  EXPECT_EQ(ReadFile(w.path), OpenMarker() + "a\nb\nc\nd\n");
  w.now = 103;
  w.writer.Write("e\n");  // 103 - 102 = 1: not more than the rate
  EXPECT_EQ(w.LinesInFile(), 4u);
  w.writer.Close();
  EXPECT_EQ(ReadFile(w.path), OpenMarker() + "a\nb\nc\nd\ne\n" + CloseMarker());
}

TEST(ModhostLogFileWriter, BufferLimitsTable) {
  struct Case {
    int64_t limit;
    size_t afterThreeLinesInOneSecond;
  } cases[] = {{0, 3}, {1, 3}, {2, 3}, {3, 1}, {4, 1}, {-1, 1}};
  for (const Case& c : cases) {
    ClockedWriter w(c.limit);
    w.writer.Write("1\n");
    w.writer.Write("2\n");
    w.writer.Write("3\n");
    EXPECT_EQ(w.LinesInFile(), c.afterThreeLinesInOneSecond) << "limit " << c.limit;
  }
  ClockedWriter negative(-1);
  for (int i = 0; i < 500; ++i) {
    negative.writer.Write("x\n");
  }
  EXPECT_EQ(negative.LinesInFile(), 1u) << "a negative limit writes out by age only";
  negative.now = 102;
  negative.writer.Write("y\n");
  EXPECT_EQ(negative.LinesInFile(), 501u);
}

TEST(ModhostLogFileWriter, SizeCountsLinesNotMarkersAndStartsAtTheFileSize) {
  TempDir dir;
  WriteFile(dir / "s.log", std::string(1000, 'o'));
  LogFileWriter writer(1, 100);
  ASSERT_EQ(writer.Open(dir / "s.log"), 0);
  EXPECT_EQ(writer.GetSize(), 1000u);
  writer.Write("12345\n");
  EXPECT_EQ(writer.GetSize(), 1006u);
  EXPECT_EQ(writer.GetFileName(), dir / "s.log");
}

class ModhostLogMgrTest : public ::testing::Test {
 protected:
  LogMgr::Settings Settings(int64_t maxFileSize = 20LL * 1048576, int64_t maxFileNum = 20,
                            int64_t bufferNum = 100) {
    LogMgr::Settings s;
    s.logDir = dir.path();
    s.logBufferWriteRate = 1;
    s.logBufferNum = bufferNum;
    s.maxFileSize = maxFileSize;
    s.maxFileNum = maxFileNum;
    return s;
  }
  std::vector<std::string> Files(const std::string& suffix, const std::string& prefix = "Modhost") {
    auto files = LogMgr::ListLogFiles(dir.path(), suffix, prefix);
    std::sort(files.begin(), files.end());
    return files;
  }
  // The text of a rolled-away file, which the maintenance run the roll started has compressed.
  static std::string RolledAway(const std::string& path) {
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0) << path << " is left uncompressed";
    return GunzipFile(path + ".gz");
  }
  // The notice of the maintenance run that compressed path.
  static std::string GzipNotice(const std::string& path) {
    return "LogSelf--GzipFile:" + path.substr(path.rfind('/') + 1) + ":#\n";
  }
  TempDir dir;
};

// text without its lines equal to line (a whole line, with its newline); count is how many.
std::string WithoutLine(const std::string& text, const std::string& line, int& count) {
  std::string out;
  count = 0;
  for (const std::string& l : SplitLines(text)) {
    if (l + "\n" == line) {
      ++count;
    } else {
      out += l + "\n";
    }
  }
  return out;
}

TEST_F(ModhostLogMgrTest, RollsAtOneMiBWithTheLimitLineInTheOldFile) {
  std::atomic<int64_t> now{1700000000};
  LogMgr mgr(Settings(1048576, 20, 100), [&] { return now.load(); });
  mgr.Init("Modhost");
  // The start's maintenance run ends first, so the roll starts one of its own.
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  const std::string first = mgr.GetFileName();
  const std::string line(1023, 'a');
  for (int i = 0; i < 1023; ++i) {
    mgr.Write(line + "\n");
  }
  EXPECT_EQ(mgr.GetFileName(), first);
  EXPECT_EQ(mgr.GetFileSize(), 1023u * 1024u);
  ++now;
  mgr.Write(std::string(1023, 'L') + "\n");  // brings the count to 1048576
  const std::string second = mgr.GetFileName();
  EXPECT_NE(second, first);
  // The roll's run compresses the old file and notes it in the new one, before the next line.
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(2, std::chrono::seconds(30)));
  mgr.Write("next\n");
  mgr.Close();

  const std::string old = RolledAway(first);
  const std::string tail = std::string(1023, 'L') + "\n" + CloseMarker();
  ASSERT_GE(old.size(), tail.size());
  EXPECT_EQ(old.substr(old.size() - tail.size()), tail);
  EXPECT_EQ(old.rfind(OpenMarker(), 0), 0u);
  EXPECT_EQ(old.size(), 1048576u + OpenMarker().size() + CloseMarker().size());
  EXPECT_EQ(ReadFile(second), OpenMarker() + GzipNotice(first) + "next\n" + CloseMarker());
}

TEST_F(ModhostLogMgrTest, RollsWithinOneSecondReopenTheSameFile) {
  // Size limit 0: every line ends its file. Within one second the roll
  // reopens the same file for appending; the next second starts a new one.
  std::atomic<int64_t> now{1700000000};
  std::string first;
  std::string second;
  {
    LogMgr mgr(Settings(0, 20, 100), [&] { return now.load(); });
    mgr.Init("Modhost");
    first = mgr.GetFileName();
    for (const char* line : {"one\n", "two\n", "three\n"}) {
      mgr.Write(line);
      EXPECT_EQ(mgr.GetFileName(), first);
    }
    const std::string cycle = CloseMarker() + OpenMarker();
    EXPECT_EQ(ReadFile(first), OpenMarker() + "one\n" + cycle + "two\n" + cycle + "three\n" + CloseMarker());
    ++now;
    mgr.Write("four\n");  // the line that ends a file stays in it
    second = mgr.GetFileName();
    EXPECT_NE(second, first);
    mgr.Close();
  }  // every maintenance run has ended
  std::vector<std::string> names = Files(".log");
  for (const std::string& gz : Files(".gz")) {
    names.push_back(gz.substr(0, gz.size() - 3));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{first, second})) << "no numbered variants";
}

TEST_F(ModhostLogMgrTest, CompressesOlderFilesAndLeavesTheCurrentOne) {
  const std::string older = dir / "Modhost_20200101_000000.log";
  const std::string content = "old line 1\nold line 2\n" + std::string(5000, 'z') + "\n";
  WriteFile(older, content);
  WriteFile(dir / "sub_Modhost_20200101_000000.log", "worker\n");  // another prefix: untouched
  LogMgr mgr(Settings(20LL * 1048576, 20, 0));
  mgr.Init("Modhost");
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));

  struct stat st {};
  ASSERT_EQ(stat((older + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(GunzipFile(older + ".gz"), content);
  EXPECT_NE(stat(older.c_str(), &st), 0) << "the compressed source is removed";
  EXPECT_EQ(stat((dir / "sub_Modhost_20200101_000000.log").c_str(), &st), 0);
  EXPECT_EQ(Files(".log"), std::vector<std::string>{mgr.GetFileName()});
  mgr.Close();
  EXPECT_NE(ReadFile(mgr.GetFileName()).find("LogSelf--GzipFile:Modhost_20200101_000000.log:#\n"),
            std::string::npos);
}

TEST_F(ModhostLogMgrTest, OneFileOnlyGivesNoCompressionMarker) {
  LogMgr mgr(Settings(20LL * 1048576, 20, 0));
  mgr.Init("Modhost");
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  mgr.Close();
  EXPECT_EQ(ReadFile(mgr.GetFileName()).find("GzipFile"), std::string::npos);
}

TEST_F(ModhostLogMgrTest, PrunesTwentyThreeCompressedFilesToTwenty) {
  std::vector<std::string> gz;
  for (int i = 0; i < 23; ++i) {
    char name[64];
    snprintf(name, sizeof name, "Modhost_202001%02d_000000.log.gz", i + 1);
    gz.push_back(dir / name);
    WriteFile(gz.back(), "x");
    // The oldest files are not the first in name order.
    test::SetMTime(gz.back(), 1600000000 + ((i * 7) % 23) * 60);
  }
  LogMgr mgr(Settings(20LL * 1048576, 20, 0));
  mgr.Init("Modhost");
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  mgr.Close();
  EXPECT_EQ(Files(".gz").size(), 20u);
  const std::string text = ReadFile(mgr.GetFileName());
  for (int i = 0; i < 23; ++i) {
    const bool oldest = ((i * 7) % 23) < 3;
    struct stat st {};
    EXPECT_EQ(stat(gz[static_cast<size_t>(i)].c_str(), &st) != 0, oldest) << gz[static_cast<size_t>(i)];
    const std::string marker =
        "LogSelf--roll log " + gz[static_cast<size_t>(i)].substr(dir.path().size() + 1) + "--removed.\n";
    EXPECT_EQ(text.find(marker) != std::string::npos, oldest) << marker;
  }
}

TEST_F(ModhostLogMgrTest, MaxFileNumZeroRemovesEveryCompressedFile) {
  WriteFile(dir / "Modhost_20200101_000000.log.gz", "x");
  WriteFile(dir / "Modhost_20200102_000000.log.gz", "x");
  LogMgr mgr(Settings(20LL * 1048576, 0, 0));
  mgr.Init("Modhost");
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  EXPECT_TRUE(Files(".gz").empty());
}

TEST_F(ModhostLogMgrTest, AFileAnotherWriterHoldsIsNotCompressedUntilItIsClosed) {
  const std::string shared = dir / "sub_Modhost_20200101_000000.log";
  LogFileWriter other(1, 0);  // another process's writer, as far as the lock goes
  ASSERT_EQ(other.Open(shared), 0);
  other.Write("from the other writer\n");
  test::SetMTime(shared, 1600000000);

  LogMgr mgr(Settings(20LL * 1048576, 20, 0));
  mgr.Init("sub_Modhost");
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  struct stat st {};
  EXPECT_EQ(stat(shared.c_str(), &st), 0) << "still written: left alone";
  other.Write("second line\n");
  other.Close();

  mgr.MaintenanceMain();
  EXPECT_NE(stat(shared.c_str(), &st), 0);
  const std::string unpacked = GunzipFile(shared + ".gz");
  EXPECT_NE(unpacked.find("from the other writer\n"), std::string::npos);
  EXPECT_NE(unpacked.find("second line\n"), std::string::npos);
  // Both runs list the older file, also the first, which could not compress it.
  mgr.Close();
  const std::string marker = "LogSelf--GzipFile:sub_Modhost_20200101_000000.log:#\n";
  const std::vector<std::string> lines = SplitLines(ReadFile(mgr.GetFileName()));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), marker.substr(0, marker.size() - 1)), 2)
      << ReadFile(mgr.GetFileName());
}

TEST_F(ModhostLogMgrTest, ReInitAppendsToTheNewestWorkerFile) {
  const std::string older = dir / "sub_Modhost_20200101_000000.log";
  const std::string newer = dir / "sub_Modhost_20200102_000000.log";
  WriteFile(older, "older\n");
  WriteFile(newer, "newer\n");
  test::SetMTime(older, 1600000000);
  test::SetMTime(newer, 1600000100);
  mkdir((dir / "sub_Modhost_dir.log").c_str(), 0755);  // not a regular file
  test::SetMTime(dir / "sub_Modhost_dir.log", 1700000000);

  LogMgr mgr(Settings(20LL * 1048576, 20, 0));
  mgr.ReInit("sub_Modhost");
  EXPECT_EQ(mgr.GetFileName(), newer);
  // The maintenance run notes its compression in the file: it ends before the line is written,
  // so the notice has a fixed place.
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  mgr.Write("appended\n");
  mgr.Close();
  EXPECT_EQ(ReadFile(newer), "newer\n" + OpenMarker() + GzipNotice(older) + "appended\n" + CloseMarker());
  struct stat st {};
  EXPECT_EQ(stat((older + ".gz").c_str(), &st), 0) << "the other worker file is compressed";
}

// A worker that takes over a shared file already at or past MaxFileSize writes its first line
// there and rolls with it; below the size it stays.
TEST_F(ModhostLogMgrTest, ReInitOntoAFullSharedFileRollsAfterItsFirstLine) {
  struct Case {
    size_t existing;
    bool rolls;
  } cases[] = {{2048, true}, {1024, true}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir own;
    const std::string shared = own / "sub_Modhost_20200102_000000.log";
    WriteFile(shared, std::string(c.existing - 1, 'x') + "\n");
    LogMgr::Settings settings = Settings(1024, 20, 0);
    settings.logDir = own.path();
    std::string after;
    {
      LogMgr mgr(settings);
      mgr.ReInit("sub_Modhost");
      ASSERT_EQ(mgr.GetFileName(), shared);
      ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
      mgr.Write("first\n");
      EXPECT_EQ(mgr.GetFileName() != shared, c.rolls) << mgr.GetFileName();
      mgr.Write("second\n");
      after = mgr.GetFileName();
      mgr.Close();
    }  // the roll's maintenance run has ended
    const std::string old = c.rolls ? RolledAway(shared) : ReadFile(shared);
    EXPECT_NE(old.find("first\n"), std::string::npos);
    EXPECT_EQ(old.find("second\n") != std::string::npos, !c.rolls);
    if (c.rolls) {
      EXPECT_NE(ReadFile(after).find("second\n"), std::string::npos);
    }
  }
}

TEST_F(ModhostLogMgrTest, ReInitWithoutWorkerFilesStartsANewOne) {
  WriteFile(dir / "Modhost_20200101_000000.log", "master\n");
  LogMgr mgr(Settings());
  mgr.ReInit("sub_Modhost");
  const std::string name = mgr.GetFileName();
  EXPECT_EQ(name.rfind(dir / "sub_Modhost_", 0), 0u) << name;
  EXPECT_EQ(name.size(), (dir / "sub_Modhost_20260101_000000.log").size());
}

int ThreadsOfThisProcess() { return static_cast<int>(testsupport::ProcStatusNumber(getpid(), "Threads:")); }

TEST_F(ModhostLogMgrTest, RollsOfAnyRateRunOneMaintenanceThreadAtATime) {
  int before = 0;
  std::atomic<int> most{0};
  {
    // Every line rolls the file: thousands of rolls while earlier maintenance still runs. The
    // clock moves on a second per line, so every roll starts a file of its own (within one
    // second a roll reopens the same file, and whether a real second passes is chance).
    std::atomic<int64_t> now{1700000000};
    LogMgr mgr(Settings(64, 5, 1), [&] { return now.load(); });
    mgr.Init("Modhost");
    before = ThreadsOfThisProcess();
    ASSERT_GT(before, 0);
    most = before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) most = std::max(most.load(), ThreadsOfThisProcess());
    });
    const std::string line(100, 'r');
    for (int i = 0; i < 2000; ++i) {
      ++now;
      mgr.Write(line + "\n");
    }
    done = true;
    sampler.join();
    mgr.Close();
  }  // waits for the maintenance thread
  // The sampler is one of them; a thread per roll would add thousands.
  EXPECT_LT(most.load() - before, 16) << "threads at most " << most.load() << ", at start " << before;
  // A roll during a run is not lost: the last pass compressed every file but the last one
  // and pruned the archives to maxFileNum.
  EXPECT_EQ(Files(".log").size(), 1u);
  EXPECT_LE(Files(".gz").size(), 5u);
  EXPECT_GE(Files(".gz").size(), 1u);
}

// The log functions' road: lines handed to the manager's writer thread.
TEST_F(ModhostLogMgrTest, PushedLinesOfManyThreadsReachTheFileInEachThreadsOrder) {
  LogMgr mgr(Settings(20LL * 1048576, 20, 100));  // the shipped buffering: 100 lines, 1 s
  mgr.Init("Modhost");
  constexpr int kThreads = 6, kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&mgr, t] {
      for (int i = 0; i < kLines; ++i) mgr.Push(std::to_string(t) + " " + std::to_string(i) + "\n", false);
    });
  }
  for (auto& th : threads) th.join();
  mgr.Flush();
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (const std::string& l : SplitLines(ReadFile(mgr.GetFileName()))) {
    if (l.rfind("LogSelf--", 0) == 0) continue;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(l.c_str(), "%d %d", &t, &i), 2) << l;
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
    ++next[static_cast<size_t>(t)];
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST_F(ModhostLogMgrTest, APushedLineReachesTheFileByItselfWithinTenMilliseconds) {
  // Buffering of 100 lines or a second: a single line would have waited for the next second.
  LogMgr mgr(Settings(20LL * 1048576, 20, 100));
  mgr.Init("Modhost");
  // The bound must hold for one of five lines at least (a loaded machine may stall a thread);
  // each must arrive without a flush or a later line.
  int inTime = 0;
  for (int n = 1; n <= 5; ++n) {
    const std::string line = "alone " + std::to_string(n) + "\n";
    mgr.Push(line, false);
    const auto pushed = std::chrono::steady_clock::now();
    auto arrived = [&] { return ReadFile(mgr.GetFileName()).find(line) != std::string::npos; };
    bool fast = false;
    while (!(fast = arrived()) && std::chrono::steady_clock::now() - pushed < std::chrono::milliseconds(10)) {
      std::this_thread::yield();
    }
    inTime += fast ? 1 : 0;
    while (!arrived() && std::chrono::steady_clock::now() - pushed < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(arrived()) << line;
  }
  EXPECT_GE(inTime, 1);
}

TEST_F(ModhostLogMgrTest, AnUrgentLineIsInTheFileWhenPushReturnsAfterTheLinesBeforeIt) {
  LogMgr mgr(Settings(20LL * 1048576, 20, 100));
  mgr.Init("Modhost");
  for (int i = 0; i < 10; ++i) mgr.Push("info " + std::to_string(i) + "\n", false);
  mgr.Push("error\n", true);
  std::string want = OpenMarker();
  for (int i = 0; i < 10; ++i) want += "info " + std::to_string(i) + "\n";
  EXPECT_EQ(ReadFile(mgr.GetFileName()), want + "error\n");
}

TEST_F(ModhostLogMgrTest, PushedLinesRollAtTheLimitAndCloseWritesTheRest) {
  std::atomic<int64_t> now{1700000000};
  LogMgr mgr(Settings(4096, 20, 100), [&] { return now.load(); });
  mgr.Init("Modhost");
  // The start's maintenance run ends first, so the roll starts one of its own.
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(1, std::chrono::seconds(30)));
  const std::string first = mgr.GetFileName();
  const std::string line(1023, 'a');
  for (int i = 0; i < 3; ++i) mgr.Push(line + "\n", false);
  mgr.Flush();
  EXPECT_EQ(mgr.GetFileName(), first);
  ++now;
  mgr.Push(std::string(1023, 'L') + "\n", false);  // brings the count to 4096
  mgr.Push("next\n", false);
  mgr.Close();  // no flush before: Close writes what the writer thread still holds
  const std::string second = mgr.GetFileName();
  EXPECT_NE(second, first);
  ASSERT_TRUE(mgr.WaitMaintenanceRuns(2, std::chrono::seconds(30)));
  EXPECT_TRUE(RolledAway(first).ends_with(std::string(1023, 'L') + "\n" + CloseMarker()));
  // The roll's run writes its notice from its own thread while the writer thread writes "next":
  // either may come first, and a notice written after Close has no file to go to.
  int notices = 0;
  EXPECT_EQ(WithoutLine(ReadFile(second), GzipNotice(first), notices),
            OpenMarker() + "next\n" + CloseMarker());
  EXPECT_LE(notices, 1);
}

TEST_F(ModhostLogMgrTest, ListLogFilesTable) {
  WriteFile(dir / "Modhost_1.log", "");
  WriteFile(dir / "Modhost_2.log.gz", "");
  WriteFile(dir / "sub_Modhost_1.log", "");
  WriteFile(dir / "Other.log", "");
  mkdir((dir / "Modhost_d.log").c_str(), 0755);
  EXPECT_EQ(Files(".log"), std::vector<std::string>{dir / "Modhost_1.log"});
  EXPECT_EQ(Files(".gz"), std::vector<std::string>{dir / "Modhost_2.log.gz"});
  EXPECT_EQ(Files(".log", "sub_Modhost"), std::vector<std::string>{dir / "sub_Modhost_1.log"});
  EXPECT_TRUE(Files(".log", "").empty());
  EXPECT_TRUE(LogMgr::ListLogFiles(dir / "missing", ".log", "Modhost").empty());
}

}  // namespace
}  // namespace modhost
