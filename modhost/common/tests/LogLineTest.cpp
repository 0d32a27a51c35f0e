// The log line: head, error code, message cut, position, levels, ToStr,
// scope tracer and timing guard.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "modhost/common/Log.h"
#include "modhost/common/LogScopeTrace.h"
#include "modhost/common/TimeGuard.h"
#include "modhost/common/ToStr.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

// Builds the "[pid:thread]," piece that every head ends with, from the calling process and thread.
// It must therefore be called in the same process and thread as the line it is compared with.
std::string PidTid() {
  return "[" + std::to_string(getpid()) + ":" + std::to_string(static_cast<unsigned long>(pthread_self())) +
         "],";
}

// Turns a local calendar time into nanoseconds since the epoch through mktime. tm_isdst of -1 lets
// mktime settle daylight saving, so the hour given is the wall-clock hour the head prints. The
// extra 123456 ns below the millisecond checks that sub-millisecond digits are dropped: ms 7 gives
// a value ending in 007123456 ns, and the head shows ".7".
int64_t LocalNs(int year, int month, int day, int hour, int minute, int second, int ms) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t)) * 1000000000LL + static_cast<int64_t>(ms) * 1000000LL + 123456;
}

// One expected head: the calendar fields of a local time, the level tag, and the bracketed time
// text it must produce.
struct HeadCase {
  int month, day, hour, minute, second, ms;
  const char* tag;
  const char* time;
};

TEST(ModhostLogLine, HeadTable) {
  // The millisecond is printed without leading zeros: 0 gives ".0", 7 gives ".7", 70 gives ".70"
  // and 700 gives ".700".
  const HeadCase cases[] = {
      {1, 1, 0, 0, 0, 0, "Info ", "[01-01 00:00:00.0],"},
      {3, 7, 9, 5, 2, 7, "Info ", "[03-07 09:05:02.7],"},
      {3, 7, 9, 5, 2, 70, "Warn ", "[03-07 09:05:02.70],"},
      {12, 31, 23, 59, 59, 700, "Error", "[12-31 23:59:59.700],"},
      {6, 15, 12, 30, 45, 999, "Trace", "[06-15 12:30:45.999],"},
  };
  for (const HeadCase& c : cases) {
    // The year is fixed because the head shows only month, day and time.
    const int64_t ns = LocalNs(2026, c.month, c.day, c.hour, c.minute, c.second, c.ms);
    EXPECT_EQ(FormatLogHead(c.tag, ns), std::string(c.time) + c.tag + "," + PidTid()) << c.time;
  }
}

// The parent formats a head before forking, so the child starts with whatever this thread has
// kept. The child's head must still end in the child's own pid and thread.
TEST(ModhostLogLine, AChildForkedByAThreadThatLoggedNamesItsOwnProcess) {
  const std::string parent = FormatLogHead("Info ", 0);  // this thread's texts are now kept
  ASSERT_NE(parent.find(PidTid()), std::string::npos);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string child = FormatLogHead("Info ", 0);
    // The child reports only through its exit code: 0 when its head ends in its own PidTid, 1
    // otherwise. _exit skips the test framework's and the library's exit handlers in the child.
    _exit(child.size() >= PidTid().size() &&
                  child.compare(child.size() - PidTid().size(), std::string::npos, PidTid()) == 0
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's line named its parent";
}

// BuildLogLine lays out the head, the level tag, the pid and thread, an optional "ErrorCode:N,"
// when the code pointer is non-null, the message, then "[function|unit|line]" and a newline. A
// null file or function gives an empty field, a negative line prints signed, and an embedded
// newline is kept as is.
TEST(ModhostLogLine, WholeLineTable) {
  const int64_t ns = LocalNs(2026, 3, 7, 9, 5, 2, 7);
  const std::string head = "[03-07 09:05:02.7],";
  // A message of exactly kMaxLogMessage bytes is kept whole. One byte more ("y" below) is cut back
  // to the same kMaxLogMessage bytes.
  const std::string big(kMaxLogMessage, 'x');
  const uint32_t code2 = 2;
  // -1 cast to 32-bit unsigned is 4294967295, which is how the error code is printed.
  const uint32_t codeMinus1 = static_cast<uint32_t>(-1);
  struct Case {
    int32_t level;
    const uint32_t* code;
    std::string message;
    const char* file;
    const char* function;
    int32_t line;
    std::string expected;
  } cases[] = {
      {kLogInfo, nullptr, "JvmMgt::CreateJvm cost ms:1834", "TimeGuard", "~TimeGuard", 26,
       head + "Info ," + PidTid() + "JvmMgt::CreateJvm cost ms:1834[~TimeGuard|TimeGuard|26]\n"},
      {kLogError, &code2, "JvmMgt::CreateJvm cost ms:1834", "TimeGuard", "~TimeGuard", 26,
       head + "Error," + PidTid() + "ErrorCode:2,JvmMgt::CreateJvm cost ms:1834[~TimeGuard|TimeGuard|26]\n"},
      {kLogError, &codeMinus1, "m", "a.cpp", "f", -3,
       head + "Error," + PidTid() + "ErrorCode:4294967295,m[f|a.cpp|-3]\n"},
      {kLogWarn, nullptr, "", "/src/modhost/common/UDSClient.cpp", "Connect", 12,
       head + "Warn ," + PidTid() + "[Connect|UDSClient.cpp|12]\n"},
      {kLogDebug, nullptr, "two\nlines", "dir/sub/UDSClient", nullptr, 12,
       head + "Debug," + PidTid() + "two\nlines[|UDSClient|12]\n"},
      {kLogTrace, nullptr, "t", "dir/", "g", 1, head + "Trace," + PidTid() + "t[g||1]\n"},
      {kLogInfo, nullptr, "t", nullptr, nullptr, 0, head + "Info ," + PidTid() + "t[||0]\n"},
      {kLogInfo, nullptr, big, "f", "g", 1, head + "Info ," + PidTid() + big + "[g|f|1]\n"},
      {kLogInfo, nullptr, big + "y", "f", "g", 1, head + "Info ," + PidTid() + big + "[g|f|1]\n"},
  };
  for (const Case& c : cases) {
    const std::string line =
        BuildLogLine(c.level, c.code, c.message, LogPosition(c.file, c.function, c.line), ns);
    EXPECT_EQ(line, c.expected) << c.message.substr(0, 40);
  }
}

// A signed -1 passed to LogError prints as the same 4294967295 as the unsigned case, so the level
// function converts the code to 32-bit unsigned.
TEST(ModhostLogLine, ErrorCodeFromSignedMinusOneThroughTheLevelFunction) {
  test::LogSetup log;
  const int code = -1;
  LogError(code, "boom", MH_POS);
  EXPECT_TRUE(log.Contains("ErrorCode:4294967295,boom[TestBody|LogLineTest|"));
}

// A DevLogLevel and, for each of the five levels, whether its line should appear.
struct LevelCase {
  int devLevel;
  bool trace, debug, info, warn, error;
};

// The table shows that levels 1, 0 and -1 write everything, 3 writes Info and above, 5 writes only
// Error, and 6 writes nothing.
TEST(ModhostLogLine, LevelsWrittenPerConfiguredLevel) {
  const LevelCase cases[] = {
      {3, false, false, true, true, true},   {6, false, false, false, false, false},
      {0, true, true, true, true, true},     {-1, true, true, true, true, true},
      {5, false, false, false, false, true}, {1, true, true, true, true, true},
  };
  for (const LevelCase& c : cases) {
    // Each case gets its own LogSetup and file, so lines from an earlier level cannot satisfy a
    // later case's checks.
    test::LogSetup log(R"({"DevLogLevel":)" + std::to_string(c.devLevel) +
                       R"(,"LogBufferWriteRate":1,"LogBufferNum":0,"MaxFileSize":20,"MaxFileNum":20})");
    LogTrace("msg-trace", MH_POS);
    LogDebug("msg-debug", MH_POS);
    LogInfo("msg-info", MH_POS);
    LogWarn("msg-warn", MH_POS);
    LogError(1, "msg-error", MH_POS);
    { LogScopeTrace scope(LogPosition("Scope.cpp", "Block", 9)); }
    const std::string text = log.Text();
    SCOPED_TRACE("DevLogLevel " + std::to_string(c.devLevel));
    EXPECT_EQ(text.find(",Trace,") != std::string::npos && text.find("msg-trace") != std::string::npos,
              c.trace);
    EXPECT_EQ(text.find("msg-debug") != std::string::npos, c.debug);
    EXPECT_EQ(text.find(",Info ,") != std::string::npos && text.find("msg-info") != std::string::npos,
              c.info);
    EXPECT_EQ(text.find("msg-warn") != std::string::npos, c.warn);
    EXPECT_EQ(
        text.find(",Error,") != std::string::npos && text.find("ErrorCode:1,msg-error") != std::string::npos,
        c.error);
    // LogScopeTrace writes "==>" when built and "<==" with elapsed whole milliseconds when
    // destroyed. Both appear exactly when Trace lines do.
    EXPECT_EQ(text.find("],==> [Block|Scope.cpp|9]\n") != std::string::npos, c.trace);
    EXPECT_EQ(std::regex_search(text, std::regex(R"(\],<== \[\d+ms\] \[Block\|Scope\.cpp\|9\]\n)")), c.trace);
  }
}

// Every line the live logger writes, except the LogSelf-- file markers, must match this shape. The
// millisecond field is 0 or one to three digits with no leading zero, and the count of 2 rules out
// extra lines.
TEST(ModhostLogLine, EveryLineHasTheFullShape) {
  test::LogSetup log;
  LogInfo("hello", MH_POS);
  LogError(2, "bad", MH_POS);
  const std::regex shape(
      R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,2})\],(Info |Error),\[\d+:\d+\],(ErrorCode:2,)?(hello|bad)\[TestBody\|LogLineTest\|\d+\])");
  int matched = 0;
  for (const std::string& line : test::SplitLines(log.Text())) {
    if (line.rfind("LogSelf--", 0) == 0) {
      continue;
    }
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++matched;
  }
  EXPECT_EQ(matched, 2);
}

// ToStr prints char-sized integer types as numbers ('A' held in int8_t gives "65"), bools as
// words, a null const char* as an empty string, and extreme integers in full.
TEST(ModhostLogLine, ToStrTable) {
  const signed char minusOne = -1;
  const unsigned char u255 = 255;
  const int8_t letterA = 'A';
  const char* nullText = nullptr;
  char buf[] = "abc";
  EXPECT_EQ(ToStr(minusOne), "-1");
  EXPECT_EQ(ToStr(u255), "255");
  EXPECT_EQ(ToStr(letterA), "65");
  EXPECT_EQ(ToStr(true), "true");
  EXPECT_EQ(ToStr(false), "false");
  EXPECT_EQ(ToStr(nullText), "");
  EXPECT_EQ(ToStr(static_cast<const char*>("x y")), "x y");
  EXPECT_EQ(ToStr(buf), "abc");
  EXPECT_EQ(ToStr(INT32_MIN), "-2147483648");
  EXPECT_EQ(ToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(ToStr(UINT32_MAX), "4294967295");
  EXPECT_EQ(ToStr(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(ToStr(1.5), "1.5");
}

// UnitName keeps the text after the last '/' and cuts it at its last '.'. So "Json.tar.h" keeps
// "Json.tar", ".hidden" stays whole, and a trailing slash gives an empty name.
TEST(ModhostLogLine, CallSitesNameTheUnitWithoutItsExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/src/modhost/common/TimeGuard.cpp", "TimeGuard"},
      {"TimeGuard.cpp", "TimeGuard"},
      {"modhost/worker/Json.tar.h", "Json.tar"},
      {"Makefile", "Makefile"},
      {"/src/.hidden", ".hidden"},
      {"/src/dir/", ""},
      {"", ""},
  };
  for (const auto& [file, unit] : cases) {
    EXPECT_EQ(UnitName(file), unit) << file;
  }
  // UnitName can run at compile time.
  static_assert(UnitName("a/b/ProcessMgt.cpp") == "ProcessMgt");
  // MH_POS inside a TEST body names the function TestBody and the unit LogLineTest.
  EXPECT_EQ(FormatLogPosition(MH_POS).rfind("[TestBody|LogLineTest|", 0), 0u);
}

// When destroyed, TimeGuard logs at Info "<name> cost ms:<n>", with its position inside ~TimeGuard
// in the TimeGuard unit.
TEST(ModhostLogLine, TimeGuardLogsItsNameAndWholeMilliseconds) {
  test::LogSetup log;
  { TimeGuard guard("JvmMgt::CreateJvm"); }
  EXPECT_TRUE(std::regex_search(
      log.Text(),
      std::regex(R"(,Info ,\[\d+:\d+\],JvmMgt::CreateJvm cost ms:\d+\[~TimeGuard\|TimeGuard\|\d+\]\n)")))
      << log.Text();
}

}  // namespace
}  // namespace modhost
