/*
 * Exercises ULoggerFactory and the logger handles it returns, end to end, through real files in a
 * temporary log home. The LoggerTest fixture builds an Environment whose arguments point the log
 * directory at `home`, whose variable lookup reads the test's own map, and whose print sink
 * records notices into a shared Printed. It also writes numbered JSON configs into `conf` for
 * Init. Each test runs Init, takes handles from GetLogger and captures standard output while
 * logging. It then matches the written lines against kLine's tab-separated layout and compares
 * them with what reached standard output, the notices and the file modes.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "ormel/ulog/Logger.h"
#include "ormel/ulog/tests/TestUtil.h"

namespace {

using namespace ulogtest;
using namespace ormel::ulog;

class LoggerTest : public ::testing::Test {
 protected:
  // With no arguments, argv is a program path plus "-log.dir=" naming `home`, so every relative
  // file_path resolves below `home`; passing arguments replaces both entries.
  Environment Env(std::vector<std::string> args = {}) {
    Environment env;
    env.args =
        args.empty() ? std::vector<std::string>{"/opt/x/bin/scheduler", "-log.dir=" + home.path()} : args;
    // The lambda copies `vars` when Env is called, so a test must fill `vars` before building the
    // Environment; an unknown key reads as an empty string.
    env.getenv = [m = vars](const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    // Captures the shared pointer, so notices printed by any copy of the Environment land in the
    // one `printed` record the test inspects.
    env.print = [p = printed](std::string_view line) { (*p)(line); };
    return env;
  }
  std::string Config(const std::string& json) {
    // Each call writes a fresh file (log1.json, log2.json, ...), so a second Init in one test
    // reads a different path; the counter is shared with tests that also use it to name log files.
    std::string path = conf / ("log" + std::to_string(++configs) + ".json");
    WriteFile(path, json);
    return path;
  }
  std::string Log(const std::string& rel) { return ReadFile(home / rel); }
  // A configuration of one logger "a" writing into `file` at `level`.
  std::string LevelConfig(const std::string& file, const char* level) {
    // The level text is pasted in verbatim, so an empty level yields "level": "" rather than a
    // missing key.
    return Config(std::string(R"({"loggers": [{"name": "a", "file_path": ")") + file + R"(", "level": ")" +
                  level + R"("}]})");
  }

  // `home` receives the logs and `conf` the configs, which keeps config files out of directory
  // listings of the log home.
  TempDir home, conf;
  int configs = 0;
  // The environment variables that Env exposes through getenv; empty unless a test sets them.
  std::map<std::string, std::string> vars;
  // Shared because Env and its lambdas may outlive or copy the fixture's handle, yet all notices
  // must reach one place.
  std::shared_ptr<Printed> printed = std::make_shared<Printed>();
};

// time TAB level TAB dir/file:line TAB message
const std::regex kLine(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\t([A-Z]+)\t([^\t]+)\t(.*))");

TEST_F(LoggerTest, WritesTheLineFormatIntoTheFileAndOntoStandardOutput) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "gateway", "file_path": "gw/gateway.log"}]})"));
  // The requested name "quillon/gateway" resolves to the configured entry "gateway", which is
  // shown by the checks on the file name below.
  auto log = f.GetLogger("quillon/gateway");
  ::testing::internal::CaptureStdout();
  // Captured one line ahead so it equals the line of the Info call, which the caller field must
  // report as "tests/LoggerTest.cpp:<line>".
  const int line = __LINE__ + 1;
  // The plain form joins its values with one space, so "listening on" and 8080 become "listening
  // on 8080".
  log->Info("listening on", 8080);
  log->InfoF("%s has %d modules", "app", 2);
  log->Flush();
  std::string out = ::testing::internal::GetCapturedStdout();

  std::string file = Log("gw/gateway.log");
  // The file and standard output must receive the same bytes, in the same order.
  EXPECT_EQ(file, out);
  std::smatch m;
  std::string first = file.substr(0, file.find('\n'));
  ASSERT_TRUE(std::regex_match(first, m, kLine)) << first;
  EXPECT_EQ(m[2], "INFO");
  EXPECT_EQ(m[3], "tests/LoggerTest.cpp:" + std::to_string(line));
  EXPECT_EQ(m[4], "listening on 8080");
  EXPECT_NE(file.find("\tapp has 2 modules\n"), std::string::npos);
  // Init prints one notice per configured file: for "gw/gateway.log" it reports the root directory
  // home/gw, the prefix "gateway" and the extension ".log", exactly once.
  EXPECT_EQ(printed->Count("Log Root Path\xEF\xBC\x9A " + home.path() + "/gw, prefix: gateway, ext: .log"),
            1);
  // Created directories get mode 0750 and log files get mode 0640.
  EXPECT_EQ(Mode(home / "gw"), 0750u);
  EXPECT_EQ(Mode(home / "gw/gateway.log"), 0640u);
}

TEST_F(LoggerTest, ErrorLinesAreWrittenBeforeTheCallReturnsTogetherWithTheLinesBeforeThem) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a.log"}]})"));
  auto log = f.GetLogger("a");
  ::testing::internal::CaptureStdout();
  // Both levels count as error-like here: the file is read without Flush, so the line and the Info
  // line before it must already be on disk.
  for (Level level : {Level::Error, Level::Panic}) {
    std::string name(LevelText(level));
    log->Info("before", name);
    // The explicit-level form at Level::Panic writes a PANIC line and returns, because nothing
    // here catches an exception, unlike the Panic method in later tests.
    log->Log(level, std::source_location::current(), "now " + name);
    // No flush: the file already ends with both lines.
    std::vector<std::string> lines;
    // The file grows across both iterations, so only its last two lines are checked each time.
    std::istringstream in(Log("a.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], m, kLine)) << lines[lines.size() - 2];
    EXPECT_EQ(m[4], "before " + name);
    ASSERT_TRUE(std::regex_match(lines.back(), m, kLine)) << lines.back();
    EXPECT_EQ(m[2], name);
    EXPECT_EQ(m[4], "now " + name);
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(LoggerTest, GetLoggerPrefersANamedEntryThenABlankOneElseDiscards) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [
      {"name": "gateway", "file_path": "gateway.log"},
      {"name": "", "file_path": "any.log"},
      {"name": "gw", "file_path": "gw.log"},
      {"name": "gw/api", "file_path": "gwapi.log"}]})"));
  // "svc/gateway" picks the entry named "gateway", and the handle reports that configured name,
  // not the requested one.
  auto gateway = f.GetLogger("svc/gateway");
  // Handles are cached per requested name: a second lookup returns the same object.
  EXPECT_EQ(gateway.get(), f.GetLogger("svc/gateway").get()) << "the same handle each time";
  EXPECT_EQ(gateway->Name(), "gateway");
  gateway->Info("to gateway");
  f.GetLogger("svc/scheduler")->Info("to blank");
  // "x/gw/api" goes to "gw/api" even though "gw" also occurs in the name, and the check on gw.log
  // below confirms that "gw" receives nothing.
  f.GetLogger("x/gw/api")->Info("to gw/api");
  for (const char* name : {"svc/gateway", "svc/scheduler", "x/gw/api"}) f.GetLogger(name)->Flush();
  EXPECT_NE(Log("gateway.log").find("to gateway"), std::string::npos);
  EXPECT_NE(Log("any.log").find("to blank"), std::string::npos);
  EXPECT_NE(Log("gwapi.log").find("to gw/api"), std::string::npos);
  // A configured logger that never writes creates no file, since files are only made on the first
  // written line.
  EXPECT_FALSE(fs::exists(home / "gw.log"));

  ULoggerFactory named(Env());
  named.Init(Config(R"({"loggers": [{"name": "gateway", "file_path": "g2.log"}]})"));
  // Without a blank entry, an unmatched name gets a discarding handle that is built anew on each
  // call and never cached.
  auto none = named.GetLogger("svc/scheduler");
  EXPECT_TRUE(none->Discards());
  EXPECT_NE(none.get(), named.GetLogger("svc/scheduler").get()) << "not stored";
  none->Error("nowhere");
  EXPECT_FALSE(fs::exists(home / "g2.log"));
  // A discarding handle is enabled at no level, not even Fatal.
  EXPECT_FALSE(none->Enabled(Level::Fatal));
}

TEST_F(LoggerTest, SecondInitChangesNothing) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a.log"}]})"));
  // After a successful Init, a later one is ignored completely: its changed path for "a" and its
  // new logger "c" take no effect.
  f.Init(
      Config(R"({"loggers": [{"name": "a", "file_path": "b.log"}, {"name": "c", "file_path": "c.log"}]})"));
  f.GetLogger("a")->Info("x");
  f.GetLogger("a")->Flush();
  EXPECT_TRUE(fs::exists(home / "a.log"));
  EXPECT_FALSE(fs::exists(home / "b.log"));
  EXPECT_TRUE(f.GetLogger("c")->Discards());
}

TEST_F(LoggerTest, UnreadableOrInvalidFileIsReportedAndALaterInitReadsAgain) {
  ULoggerFactory f(Env());
  // A missing config file is reported through the print sink with the system error text, and the
  // factory stays uninitialized.
  f.Init(conf / "missing.json");
  EXPECT_EQ(printed->Count("open " + (conf / "missing.json") + ": No such file or directory"), 1);
  EXPECT_TRUE(f.GetLogger("a")->Discards());

  // A wrong type in the second entry voids the first one too.
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a/a.log"},
                               {"name": "b", "file_path": "b/b.log", "compress": true}]})"));
  // Config parsing is all-or-nothing: the bad "compress" value in the second entry means "a" is
  // not registered and its directory is never made.
  EXPECT_TRUE(f.GetLogger("a")->Discards());
  EXPECT_FALSE(fs::exists(home / "a"));
  // Exactly two notices so far, one for the open failure and one for the invalid config.
  EXPECT_EQ(printed->lines().size(), 2u);

  f.Init(Config(R"({"loggers": []})"));  // valid, but registers nothing
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a/a.log"}]})"));
  // After the empty list, this Init still takes effect, so an Init that registers no loggers does
  // not lock the factory the way a successful one does.
  EXPECT_FALSE(f.GetLogger("a")->Discards());
}

TEST_F(LoggerTest, TheLaterOfTwoEntriesWithOneNameIsUsed) {
  ULoggerFactory f(Env());
  f.Init(Config(
      R"({"loggers": [{"name": "a", "file_path": "first.log"}, {"name": "a", "file_path": "second.log"}]})"));
  f.GetLogger("a")->Info("x");
  f.GetLogger("a")->Flush();
  // Among duplicate names the later entry wins, and the earlier file is never created.
  EXPECT_TRUE(fs::exists(home / "second.log"));
  EXPECT_FALSE(fs::exists(home / "first.log"));
}

TEST_F(LoggerTest, LevelSelectsTheLinesWritten) {
  struct Case {
    const char* level;
    const char* written;  // one letter per written operation of Debug, Info, Warn, Error
  };
  // Level texts are matched without regard to case ("WARN", "Error"), an empty level means info,
  // "warning" also behaves as info, and "panic" and "fatal" let none of Debug, Info, Warn or Error
  // through.
  for (Case c : {Case{"debug", "DIWE"}, Case{"", "IWE"}, Case{"WARN", "WE"}, Case{"warning", "IWE"},
                 Case{"Error", "E"}, Case{"panic", ""}, Case{"fatal", ""}}) {
    SCOPED_TRACE(c.level);
    std::string file = std::string("lv") + std::to_string(++configs) + ".log";
    ULoggerFactory f(Env());
    f.Init(LevelConfig(file, c.level));
    auto log = f.GetLogger("a");
    ::testing::internal::CaptureStdout();
    log->Debug("D");
    log->Info("I");
    log->Warn("W");
    log->Error("E");
    // DebugF writes a second "D" whenever debug is on, which is why `want` gains an extra "D"
    // below.
    log->DebugF("%s", "D");
    log->Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string got;
    std::istringstream in(Log(file));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      got += m[4].str();
    }
    std::string want = c.written;
    if (want.find('D') != std::string::npos) want += "D";
    EXPECT_EQ(got, want);
    // Standard output is filtered by the same level as the file.
    EXPECT_EQ(out, Log(file));
  }
}

// A value that counts how often it is turned into text.
struct Counted {
  // Points at the caller's counter, which the formatter below increments on every formatting.
  int* texts;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Counts each call and renders the value as "c", so a written line with two values reads "c c".
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.texts;
    return fmt::formatter<std::string_view>::format("c", ctx);
  }
};

namespace {

TEST_F(LoggerTest, ValuesOfALineNoLevelWritesAreNotTurnedIntoText) {
  struct Case {
    const char* level;
    int lines;  // written by the eight calls below, each with two values
  };
  // Eight calls log two values each. At info, six lines are written (Info, Warn, Error and their F
  // forms), giving 12 formattings, while the debug calls format nothing.
  for (Case c : {Case{"debug", 8}, Case{"info", 6}, Case{"warn", 4}, Case{"error", 2}, Case{"fatal", 0}}) {
    SCOPED_TRACE(c.level);
    std::string file = std::string("tx") + std::to_string(++configs) + ".log";
    ULoggerFactory f(Env());
    f.Init(LevelConfig(file, c.level));
    auto log = f.GetLogger("a");
    int texts = 0;
    const Counted v{&texts};
    ::testing::internal::CaptureStdout();
    // The first value and a later one of the plain forms, and the formatted forms.
    log->Debug(v, v);
    log->Info(v, v);
    log->Warn(v, v);
    log->Error(v, v);
    log->DebugF("%v %v", v, v);
    log->InfoF("%v %v", v, v);
    log->WarnF("%v %v", v, v);
    log->ErrorF("%v %v", v, v);
    log->Flush();
    ::testing::internal::GetCapturedStdout();
    // Each written line formats each of its two values exactly once, and filtered calls format
    // none.
    EXPECT_EQ(texts, 2 * c.lines);
    // The written lines are whole.
    std::istringstream in(c.lines ? Log(file) : std::string());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      EXPECT_EQ(m[4].str(), "c c");
      ++lines;
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(LoggerTest, MessagesOfThePlainListAndFormattedForms) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a.log", "level": "debug"}]})"));
  auto log = f.GetLogger("a");
  ::testing::internal::CaptureStdout();
  // Two plain values are joined with a single space: "a b".
  log->Error("a", "b");
  log->Error("a\n", "\nb");
  // An empty first value adds no leading space, so the message is just "x".
  log->Info("", "x");
  // With no values the message is empty, but the line is still written.
  log->Info();
  log->Warn("err:", ormel::Error("open failed"));
  // The %q verb quotes its string ("\"k\"") and %v prints the double as 1.5.
  log->WarnF("%q=%v", "k", 1.5);
  // Print, Println and Printf all log at DEBUG; the list forms wrap their values in brackets
  // ("[x]", "[1 a]"), while Printf does not.
  log->Print("x");
  log->Println(1, "a");
  log->Printf("%d-%s", 1, "a");
  log->Flush();
  ::testing::internal::GetCapturedStdout();

  std::vector<std::string> levels, callers, messages;
  std::string file = Log("a.log");
  // Messages with a newline span two lines: join them back.
  std::regex entry(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\t([A-Z]+)\t([^\t]+)\t)");
  auto begin = std::sregex_iterator(file.begin(), file.end(), entry);
  std::vector<std::smatch> ms(begin, std::sregex_iterator());
  for (std::size_t i = 0; i < ms.size(); ++i) {
    auto start = ms[i].position(0) + ms[i].length(0);
    // A message runs to the next entry's prefix, or to the end of the file for the last entry; the
    // trailing newline is dropped below.
    auto end = i + 1 < ms.size() ? ms[i + 1].position(0) : static_cast<long>(file.size());
    levels.push_back(ms[i][2]);
    callers.push_back(ms[i][3]);
    messages.push_back(file.substr(start, end - start - 1));  // without the ending newline
  }
  // A newline inside a value is written escaped: the message stays on its line. The values are
  // joined by their own texts: after "a\n" the piece "\nb" follows without a space or its newline.
  EXPECT_EQ(messages, (std::vector<std::string>{"a b", "a\\nb", "x", "", "err: open failed", "\"k\"=1.5",
                                                "[x]", "[1 a]", "1-a"}));
  EXPECT_EQ(levels, (std::vector<std::string>{"ERROR", "ERROR", "INFO", "INFO", "WARN", "WARN", "DEBUG",
                                              "DEBUG", "DEBUG"}));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(callers[i].starts_with("tests/LoggerTest.cpp:")) << callers[i];
  // The list forms go through another operation of the handle and name that inner call.
  for (int i = 6; i < 9; ++i) EXPECT_TRUE(callers[i].starts_with("ulog/Logger.h:")) << callers[i];
}

TEST_F(LoggerTest, ValuesFromOutsideCannotStartALineOfTheirOwn) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a.log", "level": "debug"}]})"));
  auto log = f.GetLogger("a");
  // Carries a carriage return, a newline, tabs and two control bytes, laid out so that the text
  // after the newline would look like a complete entry.
  const std::string forged = "/dapo/sh\r\n2026-01-01 00:00:00.000\tERROR\tx.go:1\tFAKE LINE\x1b[0m\x7f";
  // Each control byte appears as a backslash escape, so every forged message stays on one line and
  // kLine still matches it.
  const std::string escaped =
      "/dapo/sh\\r\\n2026-01-01 00:00:00.000\\tERROR\\tx.go:1\\tFAKE LINE\\x1b[0m\\x7f";
  ::testing::internal::CaptureStdout();
  log->Info("[Fenn]", forged);
  log->Info("param:" + forged);
  log->WarnF("too many polls for: %s", forged);
  log->Debug(ormel::Error(forged));
  log->Println(forged);
  // Panic writes its bracketed, escaped line before throwing PanicError.
  EXPECT_THROW(log->Panic(forged), PanicError);
  log->Flush();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string file = Log("a.log");
  // The escaping applies equally to standard output.
  EXPECT_EQ(file, out);
  std::vector<std::string> messages;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    messages.push_back(m[4]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"[Fenn] " + escaped, "param:" + escaped,
                                                "too many polls for: " + escaped, escaped,
                                                "[" + escaped + "]", "[" + escaped + "]"}));
}

TEST_F(LoggerTest, PrintWritesNothingAtInfo) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a.log"}]})"));
  auto log = f.GetLogger("a");
  // At the default info level these DEBUG lines are filtered, so no file is ever opened.
  log->Print("x");
  log->Printf("%s", "x");
  log->Println("x");
  EXPECT_FALSE(fs::exists(home / "a.log"));
}

TEST_F(LoggerTest, PanicFormsWriteThenThrowEvenWhenNothingIsWritten) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "a", "file_path": "a.log", "level": "fatal"},
                               {"name": "b", "file_path": "b.log"}]})"));
  auto b = f.GetLogger("b");
  ::testing::internal::CaptureStdout();
  // Returns what() of the PanicError, or "no exception" if the call returns normally.
  auto thrown = [](auto&& fn) {
    try {
      fn();
    } catch (const PanicError& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  // Panic brackets its values ("[1 a]"), PanicLn brackets the already bracketed text once more
  // ("[[1 a]]"), and PanicF uses the formatted text unchanged.
  EXPECT_EQ(thrown([&] { b->Panic(1, "a"); }), "[1 a]");
  EXPECT_EQ(thrown([&] { b->PanicLn(1, "a"); }), "[[1 a]]");
  EXPECT_EQ(thrown([&] { b->PanicF("bad %d", 7); }), "bad 7");
  // Logger "a" is at fatal, so nothing is written, yet the call still throws.
  EXPECT_EQ(thrown([&] { f.GetLogger("a")->Panic("quiet"); }), "[quiet]");
  // A name that matches nothing gets a discarding handle, which also throws.
  EXPECT_EQ(thrown([&] { f.GetLogger("zzz")->PanicF("%s", "nowhere"); }), "nowhere");
  ::testing::internal::GetCapturedStdout();
  std::string file = Log("b.log");
  EXPECT_NE(file.find("\tPANIC\t"), std::string::npos);
  EXPECT_NE(file.find("\t[[1 a]]\n"), std::string::npos);
  EXPECT_NE(file.find("\tbad 7\n"), std::string::npos);
  // Logger "a" wrote nothing at fatal, so its file never exists.
  EXPECT_FALSE(fs::exists(home / "a.log"));
}

TEST_F(LoggerTest, IgnoredSourceFragmentsKeepLinesOutOfTheFileOnly) {
  struct Case {
    const char* ignore;
    bool inFile;
  };
  // Each ignore_pkg list holds source-path fragments. "ulog/tests/" matches this file's location,
  // an empty fragment matches any path, and neither "vendor/" nor "x" matches.
  for (Case c :
       {Case{R"(["ulog/tests/"])", false}, Case{R"([""])", false}, Case{R"(["vendor/", "x"])", true}}) {
    SCOPED_TRACE(c.ignore);
    std::string file = "ig" + std::to_string(++configs) + ".log";
    ULoggerFactory f(Env());
    f.Init(Config(std::string(R"({"ignore_pkg": )") + c.ignore +
                  R"(, "loggers": [{"name": "a", "file_path": ")" + file + R"("}]})"));
    ::testing::internal::CaptureStdout();
    f.GetLogger("a")->Info("ignored?");
    f.GetLogger("a")->Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    // An ignored line still reaches standard output; only the file write is skipped.
    EXPECT_NE(out.find("\tignored?\n"), std::string::npos);
    EXPECT_EQ(Log(file).find("ignored?") != std::string::npos, c.inFile);
  }
}

TEST_F(LoggerTest, BlankFilePathUsesTheProgramNameBelowLogHome) {
  // The path pieces used when no log directory is given: the base from _APP_LOG_DIR, and a folder
  // named PROCESS_NAME-NODE_ID-PROCESS_SLOT, i.e. "sched-n1-2".
  vars = {
      {"_APP_LOG_DIR", home / "apps"}, {"PROCESS_NAME", "sched"}, {"NODE_ID", "n1"}, {"PROCESS_SLOT", "2"}};
  // An empty -log.dir value makes the factory fall back to the variables above instead of `home`.
  ULoggerFactory f(Env({"/opt/x/bin/scheduler", "-log.dir="}));
  f.Init(Config(R"({"loggers": [{"name": "s"}]})"));
  ::testing::internal::CaptureStdout();
  f.GetLogger("s")->Info("x");
  f.GetLogger("s")->Flush();
  ::testing::internal::GetCapturedStdout();
  // The blank file_path becomes the program's base name with "-temp.log", placed in a "log" folder
  // below the process folder.
  std::string dir = home / "apps/sched-n1-2/log";
  EXPECT_TRUE(fs::exists(dir + "/scheduler-temp.log"));
  EXPECT_EQ(printed->Count("Log Root Path\xEF\xBC\x9A " + dir + ", prefix: scheduler-temp, ext: .log"), 1);
  // Every directory created on the way gets mode 0750.
  EXPECT_EQ(Mode(home / "apps"), 0750u);
  EXPECT_EQ(Mode(home / "apps/sched-n1-2"), 0750u);
  EXPECT_EQ(Mode(dir), 0750u);
}

TEST_F(LoggerTest, AbsoluteFilePathIsPlacedBelowLogHome) {
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "s", "file_path": "/var/log/app/app.log"}]})"));
  ::testing::internal::CaptureStdout();
  f.GetLogger("s")->Info("x");
  f.GetLogger("s")->Flush();
  ::testing::internal::GetCapturedStdout();
  // The leading slash is dropped and the whole path is recreated below the log home.
  EXPECT_TRUE(fs::exists(home / "var/log/app/app.log"));
}

TEST_F(LoggerTest, DirectoryThatCannotBeMadeLeavesStandardOutput) {
  // A regular file occupies the spot where a directory must be created.
  WriteFile(home / "file", "not a directory");
  ULoggerFactory f(Env());
  f.Init(Config(R"({"loggers": [{"name": "s", "file_path": "file/sub/app.log"}]})"));
  // Init reports the failed directory as its only notice, naming the full directory it tried to
  // create.
  ASSERT_EQ(printed->lines().size(), 1u);
  EXPECT_TRUE(printed->lines()[0].starts_with("Failed to create log directory " + home.path() + "/file/sub"))
      << printed->lines()[0];
  ::testing::internal::CaptureStdout();
  // The logger keeps writing to standard output even though it has no file.
  f.GetLogger("s")->Warn("still here");
  f.GetLogger("s")->Flush();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("\tWARN\t"), std::string::npos);
}

TEST_F(LoggerTest, FailedFileWriteIsReportedOnStandardErrorAndTheLineStillReachesStandardOutput) {
  ULoggerFactory f(Env());
  // max_size is given in MiB: 1 means a 1048576-byte limit, which a 1 MiB message plus its line
  // prefix exceeds.
  f.Init(Config(R"({"loggers": [{"name": "s", "file_path": "s.log", "max_size": 1}]})"));
  std::string big(1048576, 'b');
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f.GetLogger("s")->Info(big);
  f.GetLogger("s")->Flush();
  // The refused file write is reported on standard error as a timestamped "write error:" line that
  // carries RotatingFile's error text.
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(
               R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} write error: Failed to write log, The size of )"
               R"(the data to be written is greater than the maximum size of the file\. data size: \d+, )"
               R"(log file max size: 1048576 \n$)")))
      << err;
  EXPECT_NE(out.find(big), std::string::npos);
  // The file is never created, because the only line was refused before any open.
  EXPECT_FALSE(fs::exists(home / "s.log"));
}

TEST_F(LoggerTest, RotationThroughTheLoggerZipsBackupsAndSyncWaitsForHousekeeping) {
  ULoggerFactory f(Env());
  // Each line is a little over 300000 bytes, so three fit within 1 MiB and the fourth rotates.
  // Twelve lines rotate three times, and max_backups 2 keeps two zips plus the current file.
  f.Init(Config(R"({"loggers": [{"name": "s", "file_path": "r/s.log", "max_size": 1, "max_backups": 2}]})"));
  auto log = f.GetLogger("s");
  std::string chunk(300000, 'r');
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 12; ++i) log->Info(i, chunk);
  ::testing::internal::GetCapturedStdout();
  // Sync waits for the housekeeping started by the rotations, so the listing is final.
  log->Sync();
  auto names = ListDir(home / "r");
  EXPECT_EQ(WithSuffix(names, ".zip").size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
}

}  // namespace
