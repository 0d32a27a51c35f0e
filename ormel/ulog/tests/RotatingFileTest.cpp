/*
 * Tests RotatingFile, an appender with a size limit that renames the current file to a backup
 * named with a timestamp when a write would pass the limit, and leaves zipping and pruning of
 * backups to a background housekeeping pass. The fixture builds RotatingFileOptions over a
 * temporary directory with prefix "app" and extension ".log", a FakeClock moved by hand and shared
 * through the clock lambda, and a Printed sink for notices. Tests write through Write, wait with
 * WaitHousekeeping or call Housekeep directly, then check listings, modes and archive contents
 * with the unzip tool. CreateTimeFromFileName and CompressFile are also tested on their own.
 */
#include <gtest/gtest.h>
#include <utime.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "ormel/ulog/RotatingFile.h"
#include "ormel/ulog/tests/TestUtil.h"

namespace {

using namespace ulogtest;
using ormel::ulog::BackupStamp;
using ormel::ulog::CreateTimeFromFileName;
using ormel::ulog::RotatingFile;
using ormel::ulog::RotatingFileOptions;
using Clock = std::chrono::system_clock;

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(Clock::time_point t) : t_(t) {}
  // Locked because the housekeeping thread reads the clock while the test thread may call Set.
  Clock::time_point now() {
    std::lock_guard lk(m_);
    return t_;
  }
  void Set(Clock::time_point t) {
    std::lock_guard lk(m_);
    t_ = t;
  }

 private:
  std::mutex m_;
  Clock::time_point t_;
};

class RotatingFileTest : public ::testing::Test {
 protected:
  // limitBytes is a byte count. maxBackups and maxAge (in days, as the tests below show) default
  // to 10 and 7.
  RotatingFileOptions Options(std::int64_t limitBytes, std::int64_t maxBackups = 10,
                              std::int64_t maxAge = 7) {
    RotatingFileOptions o;
    o.outputDir = dir.path();
    o.limitBytes = limitBytes;
    o.maxBackups = maxBackups;
    o.maxAge = maxAge;
    o.prefix = "app";
    o.ext = ".log";
    // Captures the shared FakeClock, so a later Set is seen by the file and by its housekeeping.
    o.clock = [c = clock] { return c->now(); };
    o.print = [p = printed](std::string_view line) { (*p)(line); };
    return o;
  }
  // The name a backup receives when it is rotated at time `t`, with ".log" before zipping and
  // ".zip" after.
  std::string Name(Clock::time_point t, const std::string& ext) { return "app-" + BackupStamp(t) + ext; }
  // Creates a file with the given content and modification time.
  void Make(const std::string& name, const std::string& content, Clock::time_point mtime) {
    WriteFile(dir / name, content);
    struct utimbuf tb;
    // to_time_t drops the milliseconds, so modification times here are whole seconds.
    tb.actime = tb.modtime = Clock::to_time_t(mtime);
    ASSERT_EQ(::utime((dir / name).c_str(), &tb), 0);
  }
  // The single entry of an archive must carry the backup's name, size and mode, compressed with Deflate.
  void ExpectArchive(const std::string& zipName, const std::string& entryName, const std::string& content) {
    std::string path = dir / zipName;
    // Archives are made read-only, with mode 0440.
    EXPECT_EQ(Mode(path), 0440u) << zipName;
    // unzip -t checks the archive's integrity, and any failure shows up as a nonzero status.
    auto test = Shell("unzip -tq '" + path + "' 2>&1");
    EXPECT_EQ(test.status, 0) << test.out;
    auto entries = ZipEntries(path);
    ASSERT_EQ(entries.size(), 1u) << zipName;
    EXPECT_EQ(entries[0].name, entryName);
    EXPECT_EQ(entries[0].size, static_cast<long long>(content.size()));
    // The entry keeps the backup's 0640 permissions and Unix origin.
    EXPECT_EQ(entries[0].mode, "-rw-r-----");
    EXPECT_EQ(entries[0].system, "unx");
    EXPECT_EQ(entries[0].method.substr(0, 3), "def") << entries[0].method;
    EXPECT_EQ(Shell("unzip -p '" + path + "'").out, content);
  }

  TempDir dir;
  std::shared_ptr<Printed> printed = std::make_shared<Printed>();
  // The start time has 250 ms, so backup stamps carry a nonzero millisecond part.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(LocalTime(2021, 6, 10, 12, 0, 0, 250));
};

TEST_F(RotatingFileTest, LineReachingLimitIsWrittenNextLineRotatesIntoZippedBackup) {
  RotatingFile f(Options(100));
  std::string a(60, 'a'), b(39, 'b');
  ASSERT_EQ(f.Write(a).value(), 60u);
  // 60 + 40 = 100 bytes equals the limit, which is allowed: a file may reach the limit but not
  // pass it.
  ASSERT_EQ(f.Write(b + "\n").value(), 40u);  // exactly 100 bytes: no rotation
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"app.log"});
  EXPECT_EQ(Mode(dir / "app.log"), 0640u);

  // 100 + 1 = 101 would pass the limit, so the full file is rotated first and "c" starts the new
  // file.
  ASSERT_TRUE(f.Write("c"));  // would make 101: rotates first
  f.WaitHousekeeping();
  // The backup takes its stamp from the clock at rotation, which has not moved.
  std::string zip = Name(clock->now(), ".zip");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{zip, "app.log"}));
  EXPECT_EQ(ReadFile(dir / "app.log"), "c");
  ExpectArchive(zip, Name(clock->now(), ".log"), a + b + "\n");
}

// With no count and no age limit nothing is deleted, but every backup is still zipped.
TEST_F(RotatingFileTest, NoLimitsKeepEveryBackupZipped) {
  // Each 10-byte write fills the 10-byte limit, so the writes at i = 1 and i = 2 rotate. Their
  // backups are stamped start+1s and start+2s and keep the contents 'a' and 'b'.
  RotatingFile f(Options(10, 0, 0));
  const auto start = clock->now();
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    clock->Set(start + std::chrono::seconds(i));
    ASSERT_TRUE(f.Write(std::string(10, static_cast<char>('a' + i))));
    if (i > 0) expected.push_back(Name(clock->now(), ".zip"));
  }
  f.WaitHousekeeping();
  expected.push_back("app.log");
  EXPECT_EQ(ListDir(dir.path()), expected);
  ExpectArchive(expected[0], Name(start + std::chrono::seconds(1), ".log"), std::string(10, 'a'));
  ExpectArchive(expected[1], Name(start + std::chrono::seconds(2), ".log"), std::string(10, 'b'));
}

TEST_F(RotatingFileTest, OneMiBLimitCountsExactBytes) {
  auto o = Options(0);
  // maxSize is in MiB and takes precedence over limitBytes 0, giving 1048576 bytes.
  o.maxSize = 1;
  RotatingFile f(o);
  EXPECT_EQ(f.LimitBytes(), 1048576);
  std::string big(1048576 - 10, 'x');
  ASSERT_TRUE(f.Write(big));
  // Brings the file to exactly 1048576 bytes without rotating.
  ASSERT_TRUE(f.Write("123456789\n"));
  EXPECT_EQ(fs::file_size(dir / "app.log"), 1048576u);
  EXPECT_EQ(ListDir(dir.path()).size(), 1u);
  // One more byte passes the limit, so the file rotates.
  ASSERT_TRUE(f.Write("z"));
  f.WaitHousekeeping();
  EXPECT_EQ(WithSuffix(ListDir(dir.path()), ".zip").size(), 1u);
  EXPECT_EQ(ReadFile(dir / "app.log"), "z");
}

TEST_F(RotatingFileTest, FirstWriteRotatesExistingFileWhoseSizeWithLineReachesLimit) {
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  // For a file that already exists, the first write rotates when the existing size plus the line
  // reaches the limit: 90 + 10 = 100 and 95 + 10 = 105 rotate, while 89 + 10 = 99 appends.
  for (Case c : {Case{90, true}, Case{89, false}, Case{95, true}}) {
    SCOPED_TRACE(c.existing);
    for (const auto& n : ListDir(dir.path())) fs::remove(dir / n);
    WriteFile(dir / "app.log", std::string(c.existing, 'o'));
    RotatingFile f(Options(100));
    ASSERT_TRUE(f.Write(std::string(10, 'n')));
    f.WaitHousekeeping();
    auto zips = WithSuffix(ListDir(dir.path()), ".zip");
    if (c.rotates) {
      ASSERT_EQ(zips.size(), 1u);
      EXPECT_EQ(ReadFile(dir / "app.log"), std::string(10, 'n'));
      // The zipped backup holds exactly the preexisting content.
      EXPECT_EQ(Shell("unzip -p '" + (dir / zips[0]) + "'").out, std::string(c.existing, 'o'));
    } else {
      EXPECT_TRUE(zips.empty());
      EXPECT_EQ(ReadFile(dir / "app.log"), std::string(c.existing, 'o') + std::string(10, 'n'));
      // The size of the opened file is counted: one byte reaches the limit, two pass it.
      ASSERT_TRUE(f.Write("!"));
      EXPECT_TRUE(WithSuffix(ListDir(dir.path()), ".zip").empty());
      ASSERT_TRUE(f.Write("!"));
      f.WaitHousekeeping();
      EXPECT_EQ(WithSuffix(ListDir(dir.path()), ".zip").size(), 1u);
    }
  }
}

TEST_F(RotatingFileTest, OversizeLineIsRefusedAndFileStaysAsItWas) {
  RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write("first\n"));
  // A single line larger than the limit cannot fit even in a new file, so it is refused with an
  // error.
  auto r = f.Write(std::string(101, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Failed to write log, The size of the data to be written is greater than the maximum size of the "
            "file. data size: 101, log file max size: 100 ");
  // The refusal neither writes nor rotates.
  EXPECT_EQ(ReadFile(dir / "app.log"), "first\n");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"app.log"});
}

TEST_F(RotatingFileTest, NegativeMaxSizeRefusesEveryLine) {
  auto o = Options(0);
  // A negative maxSize gives a negative limit (-1 × 1048576), so every line is refused and no file
  // is created.
  o.maxSize = -1;
  RotatingFile f(o);
  auto r = f.Write("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Failed to write log, The size of the data to be written is greater than the maximum size of the "
            "file. data size: 5, log file max size: -1048576 ");
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(RotatingFileTest, FirstWriteIntoEmptyDirectoryReportsMissingFileAndCreatesIt) {
  RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write("x\n"));
  // A missing file is reported once through print before it is created.
  EXPECT_EQ(printed->Count("Failed to get log file info"), 1);
  EXPECT_EQ(ReadFile(dir / "app.log"), "x\n");
  EXPECT_EQ(Mode(dir / "app.log"), 0640u);
}

TEST_F(RotatingFileTest, CloseThenWriteAppendsToTheSameFile) {
  RotatingFile f(Options(100));
  ASSERT_TRUE(f.Write("a\n"));
  // Close releases the file, and the next Write reopens it in append mode.
  ASSERT_TRUE(f.Close());
  ASSERT_TRUE(f.Write("b\n"));
  EXPECT_EQ(ReadFile(dir / "app.log"), "a\nb\n");
}

TEST_F(RotatingFileTest, FailedOpenFailsTheWriteAndTheNextWriteTriesAgain) {
  auto o = Options(100);
  o.outputDir = dir / "later";
  RotatingFile f(o);
  // The output directory does not exist, so the open fails and Write returns the error.
  auto r = f.Write("x\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Failed to open new log file ")) << r.error().Text();
  fs::create_directory(dir / "later");
  // Once the directory exists, the same object opens the file on its next Write.
  ASSERT_TRUE(f.Write("y\n"));
  EXPECT_EQ(ReadFile(dir / "later/app.log"), "y\n");
}

TEST_F(RotatingFileTest, RotationLeavingSixArchivesKeepsTheThreeNewest) {
  auto now = clock->now();
  std::vector<std::string> older;
  for (int h = 1; h <= 5; ++h) {
    older.push_back(Name(now - std::chrono::hours(h), ".zip"));
    // Modification times are all set to now, so pruning cannot depend on them.
    Make(older.back(), "old", now);
  }
  // maxBackups 3 with six archives after rotation keeps the three newest by stamp: now, now-1h and
  // now-2h.
  RotatingFile f(Options(10, 3, 7));
  ASSERT_TRUE(f.Write(std::string(10, 'a')));  // creates app.log
  ASSERT_TRUE(f.Write("b"));                   // rotates: sixth archive
  f.WaitHousekeeping();
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{older[1], older[0], Name(now, ".zip"), "app.log"}));
}

TEST_F(RotatingFileTest, AgeIsJudgedByTheStampInTheNameNotTheModificationTime) {
  auto now = clock->now();
  auto day = std::chrono::hours(24);
  // Age comes from each name's stamp. With maxAge 7 days, a 9-day stamp is deleted despite a fresh
  // file, and a 1-day stamp is kept despite a 300-day-old file.
  std::string oldStampFreshFile = Name(now - 9 * day, ".zip");
  std::string youngStampOldFile = Name(now - day, ".zip");
  // Exactly seven days old is kept, and one millisecond more is deleted.
  std::string exactlySevenDays = Name(now - 7 * day, ".zip");
  std::string justOverSevenDays = Name(now - 7 * day - std::chrono::milliseconds(1), ".zip");
  // A leftover unzipped backup older than maxAge is deleted rather than zipped.
  std::string oldUnzipped = Name(now - 30 * day, ".log");
  Make(oldStampFreshFile, "x", now);
  Make(youngStampOldFile, "x", now - 300 * day);
  Make(exactlySevenDays, "x", now);
  Make(justOverSevenDays, "x", now);
  Make(oldUnzipped, "x", now);
  // maxBackups -1 disables the count limit, so only age decides here.
  RotatingFile f(Options(100, -1, 7));
  ASSERT_TRUE(f.Housekeep());
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{exactlySevenDays, youngStampOldFile}));
}

TEST_F(RotatingFileTest, NegativeLimitsKeepEveryBackup) {
  auto now = clock->now();
  for (int d = 1; d <= 20; ++d) Make(Name(now - std::chrono::hours(24 * 100 * d), ".zip"), "x", now);
  // Both limits negative: all twenty archives, up to 2000 days old, are kept.
  RotatingFile f(Options(100, -1, -1));
  ASSERT_TRUE(f.Housekeep());
  EXPECT_EQ(ListDir(dir.path()).size(), 20u);
}

// Both limits 0: nothing is deleted however old or many, but backups are still zipped.
TEST_F(RotatingFileTest, BothLimitsZeroDeleteNothingButZipBackups) {
  auto now = clock->now();
  const std::string oldZip = Name(now - std::chrono::hours(24 * 400), ".zip");
  const std::string leftover = Name(now - std::chrono::hours(1), ".log");
  Make(oldZip, "x", now);
  Make(leftover, "leftover", now);
  RotatingFile f(Options(100, 0, 0));
  ASSERT_TRUE(f.Housekeep());
  // The leftover .log backup is zipped under its own stamp, and the old archive stays unchanged.
  const std::string zipped = Name(now - std::chrono::hours(1), ".zip");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{oldZip, zipped}));
  EXPECT_EQ(ReadFile(dir / oldZip), "x");
  EXPECT_EQ(Shell("unzip -p '" + (dir / zipped) + "'").out, "leftover");
}

// Rotation itself only renames the current file to a backup and opens a new one: the backup is
// there, unzipped, as soon as the rotating write returns, while the housekeeping is held (it
// waits in the clock); the zipping follows once the housekeeping runs.
TEST_F(RotatingFileTest, RotationRenamesAtOnceAndLeavesZippingToTheHousekeeping) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool waited = false;
  };
  auto gate = std::make_shared<Gate>();
  const auto writer = std::this_thread::get_id();
  auto o = Options(10);
  // A read of the clock from any thread other than the writer marks the housekeeping as started,
  // then blocks it until the gate opens.
  o.clock = [c = clock, gate, writer] {
    if (std::this_thread::get_id() != writer) {  // the housekeeping
      std::unique_lock lk(gate->m);
      gate->waited = true;
      gate->cv.notify_all();
      gate->cv.wait(lk, [&] { return gate->open; });
    }
    return c->now();
  };
  RotatingFile f(o);
  ASSERT_TRUE(f.Write(std::string(10, 'a')));
  ASSERT_TRUE(f.Write("b"));  // rotates
  const std::string backup = Name(clock->now(), ".log");
  // Right after the rotating write, the backup is present as a plain .log, and no zip exists yet.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{backup, "app.log"}));
  EXPECT_EQ(ReadFile(dir / backup), std::string(10, 'a'));
  EXPECT_EQ(ReadFile(dir / "app.log"), "b");
  {
    std::unique_lock lk(gate->m);
    // Waits up to 20 seconds for the housekeeping to reach the clock, which shows the rotation
    // launched it.
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate->waited; }))
        << "the rotation started no housekeeping";
    gate->open = true;
    gate->cv.notify_all();
  }
  // Once released, the housekeeping zips the backup and removes the .log.
  f.WaitHousekeeping();
  const std::string zip = Name(clock->now(), ".zip");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{zip, "app.log"}));
  ExpectArchive(zip, backup, std::string(10, 'a'));
}

TEST_F(RotatingFileTest, FilesOfOthersAreNeverDeletedOrZipped) {
  auto now = clock->now();
  auto old = now - std::chrono::hours(24 * 100);
  std::string stamp = BackupStamp(old);
  std::vector<std::string> foreign = {
      "app.log",                          // the current file
      "other.log",                        // another logger's current file
      "other-" + stamp + ".log",          // another logger's backup
      "other-" + stamp + ".zip",          // another logger's archive
      "appx-" + stamp + ".zip",           // prefix without the "-"
      "app-" + stamp + ".txt",            // wrong suffix
      "app-access.log",                   // no stamp
      "app-2021-13-01_10#00#00.000.zip",  // not a date
      "app-2021-06-01 10:00:00.000.zip",  // wrong layout
  };
  for (const auto& n : foreign) Make(n, "keep " + n, old);
  // A directory named exactly like one of this prefix's backups must survive too.
  fs::create_directory(dir / ("app-" + stamp + ".log"));  // a directory with a backup's name
  std::string ours = Name(old, ".zip");
  Make(ours, "x", now);

  // Limits of one backup and one day make the 100-day-old archive of this prefix eligible for
  // deletion.
  RotatingFile f(Options(100, 1, 1));
  ASSERT_TRUE(f.Housekeep());
  for (const auto& n : foreign) EXPECT_EQ(ReadFile(dir / n), "keep " + n) << n;
  EXPECT_TRUE(fs::is_directory(dir / ("app-" + stamp + ".log")));
  EXPECT_FALSE(fs::exists(dir / ours));
  // One notice per foreign name, nine in all, is expected for names whose stamp cannot be read.
  EXPECT_EQ(printed->Count("Failed to get log file create timestamp"), static_cast<int>(foreign.size()));
}

TEST_F(RotatingFileTest, LeftoverBackupIsZippedByTheNextHousekeeping) {
  auto now = clock->now();
  std::string leftover = Name(now - std::chrono::hours(2), ".log");
  Make(leftover, "left over\n", now - std::chrono::hours(2));
  // Sets 0640 so that the archive entry's mode check in ExpectArchive holds.
  ASSERT_EQ(::chmod((dir / leftover).c_str(), 0640), 0);
  RotatingFile f(Options(10));
  ASSERT_TRUE(f.Write(std::string(10, 'a')));
  // Rotation starts a housekeeping pass that zips both the new backup and the older leftover.
  ASSERT_TRUE(f.Write("b"));  // rotation starts the housekeeping
  f.WaitHousekeeping();
  std::string zip = Name(now - std::chrono::hours(2), ".zip");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{zip, Name(now, ".zip"), "app.log"}));
  ExpectArchive(zip, leftover, "left over\n");
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  // The frozen clock gives every rotation the same time, so each later backup is stamped one
  // millisecond past the previous one: now, now+1ms, now+2ms, now+3ms.
  RotatingFile f(Options(10, -1, -1));  // the fake clock stands still
  for (char c = 'a'; c <= 'e'; ++c) ASSERT_TRUE(f.Write(std::string(10, c)));
  f.WaitHousekeeping();
  auto now = clock->now();
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) want.push_back(Name(now + std::chrono::milliseconds(i), ".zip"));
  want.push_back("app.log");
  ASSERT_EQ(ListDir(dir.path()), want);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Shell("unzip -p '" + (dir / want[i]) + "'").out, std::string(10, static_cast<char>('a' + i)));
  }
}

TEST_F(RotatingFileTest, EightThreadsLoseNoLineAndKeepTheirOrder) {
  constexpr int kThreads = 8, kLines = 300;
  auto o = Options(1024, -1, -1);
  // Clearing the clock option makes RotatingFile use the real clock, per the comment.
  o.clock = {};  // the real clock: stamps move on
  {
    RotatingFile f(o);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line =
              "t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(i % 37, '.') + "\n";
          // Each thread's lines carry its number and a counter, plus 0 to 36 dots of padding, so
          // line lengths vary and rotations fall between lines at irregular points.
          ASSERT_TRUE(f.Write(line));
        }
      });
    }
    for (auto& th : threads) th.join();
    f.WaitHousekeeping();
  }
  auto names = ListDir(dir.path());
  auto zips = WithSuffix(names, ".zip");
  ASSERT_GT(zips.size(), 20u);
  // maxBackups and maxAge are -1, so every backup survives as a zip, and no unzipped backup
  // remains.
  EXPECT_EQ(names.size(), zips.size() + 1) << "only archives and the current file remain";
  auto check = Shell("unzip -tq '" + dir.path() + "/*.zip' 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;

  std::string all;
  // Listing order follows the stamps, so the concatenation of archives plus the current file
  // restores the write order.
  for (const auto& z : zips) all += Shell("unzip -p '" + (dir / z) + "'").out;  // names sort by stamp
  all += ReadFile(dir / "app.log");
  std::map<int, int> next;
  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    // Each thread's counter must appear in order with no gap, which shows no line was lost or
    // reordered within a thread.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(CreateTimeFromFileNameTest, ReadsTheStampOrSaysWhatDoesNotMatch) {
  auto t = LocalTime(2021, 6, 1, 10, 20, 30, 123);
  // The stamp layout is date, underscore, then time with '#' separators and milliseconds.
  EXPECT_EQ(BackupStamp(t), "2021-06-01_10#20#30.123");
  EXPECT_EQ(CreateTimeFromFileName("gateway-2021-06-01_10#20#30.123.log", "gateway", ".log").value(), t);
  // A ".zip" suffix is accepted in place of the given extension.
  EXPECT_EQ(CreateTimeFromFileName("gateway-2021-06-01_10#20#30.123.zip", "gateway", ".log").value(), t);
  EXPECT_EQ(CreateTimeFromFileName("gw-2021-06-01_10#20#30.123.txt", "gw", ".txt").value(), t);

  struct Bad {
    const char* name;
    const char* text;
  };
  // A prefix not followed by "-" and a foreign suffix each give their own error text.
  for (Bad b : {Bad{"gateway.log", "The file prefix does not match "},
                Bad{"gatewayx-2021-06-01_10#20#30.123.log", "The file prefix does not match "},
                Bad{"gateway-2021-06-01_10#20#30.123.gz", "The file suffix does not match "}}) {
    auto r = CreateTimeFromFileName(b.name, "gateway", ".log");
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().Text(), b.text) << b.name;
  }
  // Stamps with the wrong separators, impossible dates or hours, two-digit milliseconds, or no
  // stamp at all are rejected.
  for (const char* name : {"gateway-2021-06-01_10:20:30.123.log", "gateway-2021-02-30_10#20#30.123.log",
                           "gateway-2021-06-01_24#20#30.123.log", "gateway-2021-06-01_10#20#30.12.log",
                           "gateway-.log", "gateway-x.zip"}) {
    EXPECT_FALSE(CreateTimeFromFileName(name, "gateway", ".log")) << name;
  }
}

TEST(CompressFileTest, MissingSourceFailsAndLeavesNoArchive) {
  TempDir dir;
  auto r = ormel::ulog::CompressFile(dir / "nope.log", dir / "nope.zip");
  ASSERT_FALSE(r);
  // The failed compression leaves no partial archive behind.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

}  // namespace
