/*
 * Checks how the log configuration is read and what the loggers derive from it: JSON parsing and
 * loading, level names, default limits, file prefix, extension and directory, path cleaning, and
 * the choice of log home. Most tests run a table of cases through one function. For GetLogHome, an
 * Environment is built by hand, so only the given arguments and a lookup over a map are seen. The
 * last test reads the real process instead.
 */
#include <gtest/gtest.h>

#include <map>

#include "ormel/ulog/Logger.h"
#include "ormel/ulog/tests/TestUtil.h"

namespace {

using namespace ormel::ulog;

// The unknown keys "color" and "other" are skipped. A null logger becomes a default LoggerConfig,
// and a null in ignore_pkg becomes an empty text. "compress" must be a string: the boolean true is
// refused below.
TEST(ParseLogConfigTest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  auto cfg = ParseLogConfig(R"({
    "loggers": [
      {"file_path": "gw/gateway.log", "name": "gateway", "level": "debug", "max_size": 5,
       "max_backups": -1, "max_age": 30, "compress": "true", "color": 1},
      {"name": "rest"},
      null
    ],
    "ignore_pkg": ["vendor/", "", null],
    "other": {"x": [1, 2]}
  })");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->Loggers.size(), 3u);
  EXPECT_EQ(cfg->Loggers[0], (LoggerConfig{"gw/gateway.log", "gateway", "debug", 5, -1, 30, "true"}));
  // Fields left out of a logger come back as empty texts and zero limits.
  EXPECT_EQ(cfg->Loggers[1], (LoggerConfig{"", "rest", "", 0, 0, 0, ""}));
  EXPECT_EQ(cfg->Loggers[2], LoggerConfig{});
  EXPECT_EQ(cfg->IgnorePackages, (std::vector<std::string>{"vendor/", "", ""}));
}

TEST(ParseLogConfigTest, EmptyObjectAndNullGiveNoLoggers) {
  // The text "null" and null members count as absent, not as errors.
  for (const char* text : {"{}", "null", R"({"loggers": null, "ignore_pkg": null})"}) {
    auto cfg = ParseLogConfig(text);
    ASSERT_TRUE(cfg) << text;
    EXPECT_TRUE(cfg->Loggers.empty());
    EXPECT_TRUE(cfg->IgnorePackages.empty());
  }
}

// Each bad logger follows a good one, so one wrong value refuses the whole file, not only its own
// logger. 10.0 is refused although it is whole, and 9223372036854775808 is one past the largest
// int64.
TEST(ParseLogConfigTest, AWrongTypeAnywhereVoidsTheWholeFile) {
  const char* good = R"({"name": "ok", "file_path": "a.log"})";
  for (std::string bad : {
           R"({"compress": true})",
           R"({"max_size": "10"})",
           R"({"max_backups": 1.5})",
           R"({"max_age": 10.0})",
           R"({"max_age": 9223372036854775808})",
           R"({"name": 3})",
           R"({"level": ["debug"]})",
           R"({"file_path": {}})",
           R"("just a text")",
       }) {
    // Gives, for example, {"loggers": [{"name": "ok", "file_path": "a.log"},{"compress": true}]}.
    std::string text = std::string(R"({"loggers": [)") + good + "," + bad + "]}";
    auto cfg = ParseLogConfig(text);
    EXPECT_FALSE(cfg) << text;
  }
  // Wrong top-level shapes and broken JSON are refused too, always with a reason.
  for (const char* text : {R"({"loggers": {}})", R"({"ignore_pkg": "x"})", R"({"ignore_pkg": [1]})", "[]",
                           "3", "{", R"({"loggers": [}])"}) {
    auto cfg = ParseLogConfig(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_FALSE(cfg.error().Text().empty());
  }
}

TEST(LoadLogConfigFileTest, UnreadableFileGivesTheSystemReason) {
  auto cfg = LoadLogConfigFile("/nonexistent/ulog/log.json");
  ASSERT_FALSE(cfg);
  // The reason is "open", the path, then the system's text for the missing file.
  EXPECT_EQ(cfg.error().Text(), "open /nonexistent/ulog/log.json: No such file or directory");
}

TEST(LevelTest, NamesAndConfigurationTexts) {
  struct Case {
    const char* text;
    Level level;
  };
  // Names match without regard to case but otherwise exactly. "warning", "trace", the empty text
  // and " debug" with a leading space all fall back to Info.
  for (Case c : {Case{"debug", Level::Debug}, Case{"DEBUG", Level::Debug}, Case{"info", Level::Info},
                 Case{"WARN", Level::Warn}, Case{"Warn", Level::Warn}, Case{"error", Level::Error},
                 Case{"panic", Level::Panic}, Case{"FATAL", Level::Fatal}, Case{"warning", Level::Info},
                 Case{"trace", Level::Info}, Case{"", Level::Info}, Case{" debug", Level::Info}}) {
    EXPECT_EQ(GetLogLevel(c.text), c.level) << c.text;
  }
  EXPECT_EQ(LevelText(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelText(Level::Info), "INFO");
  EXPECT_EQ(LevelText(Level::Warn), "WARN");
  EXPECT_EQ(LevelText(Level::Error), "ERROR");
  EXPECT_EQ(LevelText(Level::Panic), "PANIC");
  EXPECT_EQ(LevelText(Level::Fatal), "FATAL");
}

// Only a zero takes its default of 10, 10 or 7; negative values pass through unchanged.
TEST(AdjustLogConfigTest, OnlyZeroLimitsTakeTheDefaults) {
  auto a = AdjustLogConfig(LoggerConfig{});
  EXPECT_EQ(a.MaxSize, 10);
  EXPECT_EQ(a.MaxBackups, 10);
  EXPECT_EQ(a.MaxAge, 7);
  LoggerConfig given;
  given.MaxSize = -1;
  given.MaxBackups = 3;
  given.MaxAge = -5;
  auto b = AdjustLogConfig(given);
  EXPECT_EQ(b.MaxSize, -1);
  EXPECT_EQ(b.MaxBackups, 3);
  EXPECT_EQ(b.MaxAge, -5);
}

TEST(FileNameTest, PrefixExtensionAndDirectory) {
  struct Case {
    const char* filePath;
    const char* program;
    const char* prefix;
    const char* ext;
    const char* dir;  // below the log home /home
  };
  for (Case c : {
           // A blank path takes the program's base name without its extension (gateway.bin gives
           // gateway), adds "-temp", and uses the "log" directory under the home. Other paths are
           // trimmed and cleaned. An absolute path is still placed under the home. A name with no
           // dot gets ".log", and only the last dot splits off the extension.
           Case{"", "/opt/x/bin/scheduler", "scheduler-temp", ".log", "/home/log"},
           Case{"  ", "./gateway.bin", "gateway-temp", ".log", "/home/log"},
           Case{"/var/log/app/app.log", "p", "app", ".log", "/home/var/log/app"},
           Case{"gateway.log", "p", "gateway", ".log", "/home"},
           Case{" logs//gw/gateway.txt ", "p", "gateway", ".txt", "/home/logs/gw"},
           Case{"gw/gateway", "p", "gateway", ".log", "/home/gw"},
           Case{"gw/a.b.c", "p", "a.b", ".c", "/home/gw"},
           Case{"gw/../x/a.log", "p", "a", ".log", "/home/x"},
       }) {
    SCOPED_TRACE(c.filePath);
    FileName fn = PrefixAndExt(c.filePath, c.program);
    EXPECT_EQ(fn.prefix, c.prefix);
    EXPECT_EQ(fn.ext, c.ext);
    EXPECT_EQ(LogDirectory("/home", c.filePath), c.dir);
  }
}

TEST(CleanPathTest, DropsDuplicateSeparatorsDotsAndTrailingSlash) {
  // ".." at the root stays at the root. A relative path keeps a leading "..". The empty path
  // becomes ".".
  std::map<std::string, std::string> cases = {{"/tmp//a/", "/tmp/a"},
                                              {"/tmp/./a/../b", "/tmp/b"},
                                              {"/..", "/"},
                                              {"a/../..", ".."},
                                              {"", "."},
                                              {"//", "/"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(GetLogHomeTest, CommandLineThenAppLogDirThenTmpdirThenTmp) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string home;
  };
  // With all five variables set, the home is _APP_LOG_DIR/PROCESS_NAME-NODE_ID-PROCESS_SLOT, here
  // /logs/gw-n1-3. Without _APP_LOG_DIR, NODE_ID or PROCESS_SLOT it falls back to TMPDIR.
  std::map<std::string, std::string> full = {{"_APP_LOG_DIR", "/logs"},
                                             {"PROCESS_NAME", "gw"},
                                             {"NODE_ID", "n1"},
                                             {"PROCESS_SLOT", "3"},
                                             {"TMPDIR", "/t"}};
  auto without = [&](const std::string& key) {
    auto m = full;
    m.erase(key);
    return m;
  };
  // The first non-empty "-log.dir=" argument wins: an empty one is skipped and a later one
  // ignored. "--log.dir=" and a bare "log.dir=" do not count. An empty TMPDIR gives /tmp.
  std::vector<Case> cases = {
      {{"/bin/p", "-log.dir=/flag", "-log.dir=/second"}, full, "/flag"},
      {{"-log.dir=/self"}, {}, "/self"},  // the program path is looked at too
      {{"/bin/p", "-log.dir=", "-log.dir=/x"}, full, "/logs/gw-n1-3"},
      {{"/bin/p", "--log.dir=/no", "log.dir=/no"}, full, "/logs/gw-n1-3"},
      {{"/bin/p"}, without("PROCESS_SLOT"), "/t"},
      {{"/bin/p"}, without("NODE_ID"), "/t"},
      {{"/bin/p"}, without("_APP_LOG_DIR"), "/t"},
      {{"/bin/p"}, {{"TMPDIR", "/t2"}}, "/t2"},
      {{"/bin/p"}, {{"TMPDIR", ""}}, "/tmp"},
      {{}, {}, "/tmp"},
  };
  for (const auto& c : cases) {
    Environment env;
    env.args = c.args;
    // The lookup returns the empty text for an unset key, as the tests expect the process lookup
    // to do.
    env.getenv = [m = c.env](const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    EXPECT_EQ(GetLogHome(env), c.home) << ::testing::PrintToString(c.args);
  }
}

TEST(EnvironmentTest, FromProcessReadsTheCommandLine) {
  auto env = Environment::FromProcess();
  ASSERT_FALSE(env.args.empty());
  EXPECT_NE(env.args[0].find("ConfigTest"), std::string::npos) << env.args[0];
  ::setenv("ULOG_TEST_VALUE", "v1", 1);
  EXPECT_EQ(env.getenv("ULOG_TEST_VALUE"), "v1");
  EXPECT_EQ(env.getenv("ULOG_TEST_UNSET_VALUE"), "");
}

}  // namespace
