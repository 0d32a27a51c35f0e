// Container settings (container.json), log settings (containerlog.json),
// property files and socket paths.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "modhost/common/LogCfg.h"
#include "modhost/common/PropertyFileParser.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/UdsPath.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::WriteFile;

// Tests of the container settings read from container.json under MODHOST_HOME, the log settings
// LogCfg takes from containerlog.json, property-file lines, and the socket paths built from
// APP_NAME and udsSocketDir. The fixture's LogSetup member is built first and sends every log line
// straight to a file, so each test can check what the readers said as well as the values they
// returned. SetUp places container.json in the same home/conf directory where LogSetup wrote
// containerlog.json. Write always stamps an explicit modification time, because the settings are
// read again only when that time changes; tests that rewrite the file must therefore pass a new
// time each time.
class ModhostContainerSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Same directory LogSetup already created and pointed MODHOST_HOME at, so the mkdir below may
    // find conf already there.
    home = log.dir() / "home";
    mkdir((home + "/conf").c_str(), 0755);
    setenv("MODHOST_HOME", home.c_str(), 1);
    // Run before every test because settings read earlier stay in effect even after their key or
    // file is gone, as the reload test below shows.
    ClearContainerSettings();
  }
  // Writes container.json with the given modification time.
  void Write(const std::string& json, time_t mtime) {
    WriteFile(Path(), json);
    // Two writes in the same second would otherwise share a modification time and the second would
    // not be read.
    test::SetMTime(Path(), mtime);
  }
  std::string Path() const { return home + "/conf/container.json"; }

  test::LogSetup log;
  std::string home;
};

TEST_F(ModhostContainerSettings, DefaultsWithoutAFile) {
  struct {
    const char* key;
    int32_t value;
  } cases[] = {{"maxModulePerSubprocess", 10},      {"moduleIdleTime", -1},
               {"moduleLifeCheckDelay", 10},        {"moduleLastLifeDelay", 3},
               {"moduleHealthCheckInterval", 1000}, {"moduleRequestTimeout", 300},
               {"gatewayRetryDelayMs", 10000},      {"noSuchKey", -1}};
  // With no file, every known key yields its built-in default; an unknown key yields -1 for
  // numbers and "" for text, and is logged.
  for (const auto& c : cases) {
    EXPECT_EQ(getProperty(c.key), c.value) << c.key;
  }
  EXPECT_EQ(getStrProperty("healthCheckUrl"), "/rest/xapp/%s/healthcheck");
  EXPECT_EQ(getStrProperty("noSuchText"), "");
  EXPECT_TRUE(log.Contains("unknown property item:noSuchKey["));
  EXPECT_TRUE(log.Contains("unknown property item:noSuchText["));
  // Every setting the container reads has a built-in default.
  EXPECT_FALSE(log.Contains("unknown property item:gatewayRetryDelayMs"));
  // The missing file is reported at Error, together with the failed lookup of its modification
  // time.
  EXPECT_TRUE(log.Contains(",Error,"));
  EXPECT_TRUE(log.Contains("get last modify time fails"));
}

// The expectations fit the value's text being read as a leading whole number ("1e3" gives 1, " 12"
// gives 12, "5.9" gives 5), wrapped to 32 bits, with -1 falling back to the default: 4294967295
// wraps to -1 and so gives 10, and 4294967297 wraps to 1. Yet "-3" stays -3.
TEST_F(ModhostContainerSettings, NumberValuesTable) {
  struct {
    const char* json;
    int32_t value;
  } cases[] = {
      {R"("abc")", 0}, {"-1", 10},         {"7", 7},          {"5.9", 5}, {"true", 0},
      {"1e3", 1},      {R"({"a":1})", 0},  {R"(" 12")", 12},  {"-3", -3}, {"null", 0},
      {R"("")", 0},    {"4294967295", 10}, {"4294967297", 1},
  };
  // Pre-incremented for each case so every rewrite carries a new time and is read again.
  time_t mtime = 1600000000;
  for (const auto& c : cases) {
    Write(std::string(R"({"maxModulePerSubprocess":)") + c.json + "}", ++mtime);
    EXPECT_EQ(getProperty("maxModulePerSubprocess"), c.value) << c.json;
  }
  // A key without a default that the file holds is read without a message.
  Write(R"({"customLimit":"17"})", ++mtime);
  // A quoted number is read as a number, and a key with no default still gets its value from the
  // file.
  EXPECT_EQ(getProperty("customLimit"), 17);
  EXPECT_FALSE(log.Contains("unknown property item:customLimit"));
}

// A number setting that does not read wholly as a whole number is named with what it is read as.
TEST_F(ModhostContainerSettings, ANumberSettingThatIsNotAWholeNumberIsSaid) {
  struct {
    const char* json;
    const char* said;  // empty: nothing said
  } cases[] = {
      {R"("ten")", R"(config:maxModulePerSubprocess in )"
                   R"(PATH is "ten", not a whole number: read as 0 (its default is 10))"},
      {"5.9",
       R"(config:maxModulePerSubprocess in PATH is "5.9", not a whole number: read as 5 (its default is 10))"},
      {"true",
       R"(config:maxModulePerSubprocess in PATH is "true", not a whole number: read as 0 (its default is 10))"},
      {R"({"a":1})",
       R"(config:maxModulePerSubprocess in PATH is "", not a whole number: read as 0 (its default is 10))"},
      {"7", ""},
      {"-3", ""},
  };
  time_t mtime = 1600000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Counting before the write lets a case that should say nothing be told apart from messages
    // left by earlier cases.
    const size_t before = log.Count("not a whole number");
    Write(std::string(R"({"maxModulePerSubprocess":)") + c.json + "}", ++mtime);
    getProperty("maxModulePerSubprocess");
    std::string said = c.said;
    // The expected text carries PATH as a placeholder for the fixture's file path.
    if (const auto at = said.find("PATH"); at != std::string::npos) said.replace(at, 4, Path());
    if (said.empty()) {
      EXPECT_EQ(log.Count("not a whole number"), before);
    } else {
      EXPECT_TRUE(log.Contains(said)) << said;
    }
  }
}

// A key that no setting knows (a misspelt one keeps its setting at the default) is named at Warn,
// beside the info line every key gets; every key the container reads is known.
TEST_F(ModhostContainerSettings, AKeyThatNoSettingKnowsIsSaid) {
  // The file holds every key the container reads plus one misspelt key, so a single warning proves
  // that every correct key is known.
  Write(R"({"gatewayRetryDelay":200,"maxModulePerSubprocess":4,"moduleIdleTime":5,"moduleLifeCheckDelay":6,)"
        R"("moduleLastLifeDelay":7,"moduleHealthCheckInterval":8,"moduleRequestTimeout":9,)"
        R"("gatewayRetryDelayMs":10,"gatewaySendTimeoutMs":11,"workerWriteTimeoutMs":12,)"
        R"("maxWorkerHeldMB":13,"healthCheckUrl":"/h","udsAllowedPeerUids":"1","udsSocketDir":"/tmp"})",
        1600000000);
  // The misspelt key does not block the correctly spelt one beside it.
  EXPECT_EQ(getProperty("gatewayRetryDelayMs"), 10);
  // Every key, known or not, gets an info line in the form key,value[.
  EXPECT_TRUE(log.Contains("config:gatewayRetryDelay,200["));
  const std::string warn =
      "config:gatewayRetryDelay in " + Path() + " names no setting of the container: it has no effect";
  EXPECT_EQ(log.Count(warn), 1u);
  // Exactly one warning in the whole log, not one per key.
  EXPECT_EQ(log.Count("names no setting"), 1u) << log.Text();
  bool atWarn = false;
  for (const auto& line : log.Lines()) {
    // The level field is padded, hence the trailing space in "Warn ".
    atWarn = atWarn || (line.message.find(warn) != std::string::npos && line.level == "Warn ");
  }
  EXPECT_TRUE(atWarn);
}

TEST_F(ModhostContainerSettings, MissingKeyInAFileGivesTheDefault) {
  Write(R"({"moduleIdleTime":60})", 1600000000);
  EXPECT_EQ(getProperty("moduleIdleTime"), 60);
  EXPECT_EQ(getProperty("moduleRequestTimeout"), 300);
  EXPECT_TRUE(log.Contains("load config from :" + Path()));
  EXPECT_TRUE(log.Contains("config:moduleIdleTime,60["));
}

// A settings file nested too deep for the reader keeps what was read before and says why.
TEST_F(ModhostContainerSettings, ADeeplyNestedFileIsRefusedAndTheSettingsStay) {
  Write(R"({"moduleIdleTime":60})", 1600000000);
  EXPECT_EQ(getProperty("moduleIdleTime"), 60);
  // 200000 opening brackets go far beyond the 64-level limit; the whole file is refused, so its
  // valid moduleIdleTime of 7 is not applied either.
  Write(R"({"moduleIdleTime":7,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
        1600000001);
  EXPECT_EQ(getProperty("moduleIdleTime"), 60);
  EXPECT_TRUE(log.Contains("parse config fail" + Path() + ": nested deeper than 64 levels"));
}

TEST_F(ModhostContainerSettings, TextValues) {
  // An empty text value counts as absent and yields the default.
  Write(R"({"healthCheckUrl":""})", 1600000000);
  EXPECT_EQ(getStrProperty("healthCheckUrl"), "/rest/xapp/%s/healthcheck");
  EXPECT_EQ(getProperty("moduleIdleTime"), -1);  // the number table loads on its own
  Write(R"({"healthCheckUrl":"/health/%s","moduleIdleTime":5})", 1600000001);
  EXPECT_EQ(getProperty("moduleIdleTime"), 5);
  EXPECT_EQ(getStrProperty("healthCheckUrl"), "/health/%s");
}

TEST_F(ModhostContainerSettings, ReloadsWhenTheModificationTimeChanges) {
  Write(R"({"moduleIdleTime":60,"moduleLifeCheckDelay":4})", 1600000000);
  EXPECT_EQ(getProperty("moduleIdleTime"), 60);
  // Same modification time: the change is not seen.
  Write(R"({"moduleIdleTime":61})", 1600000000);
  EXPECT_EQ(getProperty("moduleIdleTime"), 60);
  // New modification time: seen; a removed key keeps its old value.
  Write(R"({"moduleIdleTime":62})", 1600000005);
  EXPECT_EQ(getProperty("moduleIdleTime"), 62);
  EXPECT_EQ(getProperty("moduleLifeCheckDelay"), 4);
  // A broken file keeps the last values and is read again once mended.
  Write(R"({"moduleIdleTime":)", 1600000006);
  EXPECT_EQ(getProperty("moduleIdleTime"), 62);
  EXPECT_TRUE(log.Contains("parse config fail"));
  Write(R"({"moduleIdleTime":63})", 1600000007);
  EXPECT_EQ(getProperty("moduleIdleTime"), 63);
  // A removed file keeps the last values.
  unlink(Path().c_str());
  // With the file removed, the last values read stay in effect.
  EXPECT_EQ(getProperty("moduleIdleTime"), 63);
}

TEST_F(ModhostContainerSettings, FileBelowTheCurrentDirectoryWins) {
  Write(R"({"moduleIdleTime":1})", 1600000000);
  // A container.json at etc/conf below the current directory is preferred to the one under
  // MODHOST_HOME.
  const std::string cwdDir = log.dir() / "cwd";
  mkdir(cwdDir.c_str(), 0755);
  mkdir((cwdDir + "/etc").c_str(), 0755);
  mkdir((cwdDir + "/etc/conf").c_str(), 0755);
  WriteFile(cwdDir + "/etc/conf/container.json", R"({"moduleIdleTime":2})");
  test::SetMTime(cwdDir + "/etc/conf/container.json", 1600000100);
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwdDir.c_str()), 0);
  // The path is returned relative, so it depends on the current directory at the time of the call.
  EXPECT_EQ(ContainerConfigPath(), "etc/conf/container.json");
  EXPECT_EQ(getProperty("moduleIdleTime"), 2);
  // Changing back to the old directory brings the home file back into use, and its value is read
  // again.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(ContainerConfigPath(), Path());
  EXPECT_EQ(getProperty("moduleIdleTime"), 1);
}

// Each case rebuilds LogCfg from the two environment variables and an optional file. The defaults
// are level 3, rate 1, 100 buffers, 20 MB and 20 files. MaxFileSize is given in MB, so 4 means 4 ×
// 1048576 bytes. When either variable is unset, the file is ignored. A level of 2.5 or true leaves
// every setting at its default, including the valid rate of 2.
TEST(ModhostLogSettings, Table) {
  struct Case {
    bool logDir;
    bool home;
    const char* json;  // nullptr: no file
    int32_t level, rate, num;
    int64_t size;
    int32_t files;
  } cases[] = {
      {true, true,
       R"({"DevLogLevel":1,"LogBufferWriteRate":2,"LogBufferNum":3,"MaxFileSize":4,"MaxFileNum":5})", 1, 2, 3,
       4LL * 1048576, 5},
      {true, true,
       R"({"DevLogLevel":"2","LogBufferWriteRate":"7","LogBufferNum":50,"MaxFileSize":4096,"MaxFileNum":5})",
       2, 7, 50, 4096LL * 1048576, 5},
      {true, true, R"({"DevLogLevel":1,"LogBufferWriteRate":2})", 1, 2, 100, 20LL * 1048576, 20},
      {true, true, R"({"DevLogLevel":2.5,"LogBufferWriteRate":2})", 3, 1, 100, 20LL * 1048576, 20},
      {true, true, R"({"DevLogLevel":true})", 3, 1, 100, 20LL * 1048576, 20},
      {true, true, "{broken", 3, 1, 100, 20LL * 1048576, 20},
      {true, true, nullptr, 3, 1, 100, 20LL * 1048576, 20},
      {true, false,
       R"({"DevLogLevel":1,"LogBufferWriteRate":2,"LogBufferNum":3,"MaxFileSize":4,"MaxFileNum":5})", 3, 1,
       100, 20LL * 1048576, 20},
      {false, true,
       R"({"DevLogLevel":1,"LogBufferWriteRate":2,"LogBufferNum":3,"MaxFileSize":4,"MaxFileNum":5})", 3, 1,
       100, 20LL * 1048576, 20},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    mkdir((dir / "conf").c_str(), 0755);
    if (c.json != nullptr) {
      WriteFile(dir / "conf/containerlog.json", c.json);
    }
    c.logDir ? setenv("_APP_LOG_DIR", dir.path().c_str(), 1) : unsetenv("_APP_LOG_DIR");
    c.home ? setenv("MODHOST_HOME", dir.path().c_str(), 1) : unsetenv("MODHOST_HOME");
    // The instance is cached, so it must be destroyed for the next Instance call to read the
    // changed environment.
    LogCfg::DestroyInstance();
    const LogCfg* cfg = LogCfg::Instance();
    SCOPED_TRACE(c.json != nullptr ? c.json : "(no file)");
    EXPECT_EQ(cfg->GetDevLogLevel(), c.level);
    EXPECT_EQ(cfg->GetLogBufferWriteRate(), c.rate);
    EXPECT_EQ(cfg->GetLogBufferNum(), c.num);
    EXPECT_EQ(cfg->GetMaxFileSize(), c.size);
    EXPECT_EQ(cfg->GetMaxFileNum(), c.files);
    EXPECT_EQ(cfg->GetLogDir(), c.logDir ? dir.path() : std::string());
    // A second call returns the same cached object.
    EXPECT_EQ(LogCfg::Instance(), cfg);
  }
  // Leaves no instance or variables behind for later tests.
  LogCfg::DestroyInstance();
  unsetenv("_APP_LOG_DIR");
  unsetenv("MODHOST_HOME");
}

// Spaces and tabs around the key and value are trimmed, and # starts a comment even in mid-line.
// The split is at the first =, so "k=v=w" keeps "v=w" as its value. An empty key is refused while
// an empty value is accepted, and a trailing \r is dropped.
TEST(ModhostPropertyFile, ParseLineTable) {
  struct {
    const char* line;
    bool ok;
    const char* key;
    const char* value;
  } cases[] = {
      {"a=b", true, "a", "b"},      {"  a \t=  b  # note", true, "a", "b"},
      {"# a=b", false, "", ""},     {"   # a=b", false, "", ""},
      {"no equals", false, "", ""}, {"=v", false, "", ""},
      {"", false, "", ""},          {"a=", true, "a", ""},
      {"k=v=w", true, "k", "v=w"},  {"k=v#w=x", true, "k", "v"},
      {"k=v\r", true, "k", "v"},
  };
  for (const auto& c : cases) {
    // Preset so that a value left untouched by a successful parse would show up as "unset".
    std::string key = "unset";
    std::string value = "unset";
    EXPECT_EQ(ParseLine(c.line, key, value), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

TEST(ModhostPropertyFile, ReadConfig) {
  test::LogSetup log;
  const std::string path = log.dir() / "p.properties";
  // The file mixes a \r\n ending, a comment, spaces around =, a repeated key, a blank line and a
  // line with no =.
  WriteFile(path, "a=1\r\n# c=3\nb = 2\na=4\n\nnot a setting\n");
  std::map<std::string, std::string> table{{"stale", "x"}};
  // Returns 1 when the file was read; the table is cleared first, so "stale" is gone, and the
  // later a=4 replaces a=1.
  EXPECT_EQ(ReadConfig(path, table), 1);
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"a", "4"}, {"b", "2"}}));
  // A missing file returns 0 and also empties the table.
  EXPECT_EQ(ReadConfig(log.dir() / "missing", table), 0);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(log.Contains("Open File failed, please check input file"));
}

TEST(ModhostSocketPaths, FromAppName) {
  setenv("APP_NAME", "MyApp", 1);
  // The app name is lowercased and prefixed with "-"; an empty name leaves just "-", and an unset
  // one adds nothing.
  EXPECT_EQ(UdsPathSuffix(), "-myapp");
  EXPECT_EQ(GatewayUdsPath(), "/tmp/udsgateway-myapp");
  EXPECT_EQ(InnerUdsPath(), "/tmp/uds-modhost-inner-myapp");
  setenv("APP_NAME", "", 1);
  EXPECT_EQ(UdsPathSuffix(), "-");
  EXPECT_EQ(InnerUdsPath(), "/tmp/uds-modhost-inner-");
  unsetenv("APP_NAME");
  EXPECT_EQ(UdsPathSuffix(), "");
  EXPECT_EQ(GatewayUdsPath(), "/tmp/udsgateway");
  EXPECT_EQ(InnerUdsPath(), "/tmp/uds-modhost-inner");
}

// "udsSocketDir" moves both sockets into one directory (the gateway's
// app.udsgateway.socketdir names the same); a trailing "/" is dropped.
TEST_F(ModhostContainerSettings, SocketDirectorySetting) {
  setenv("APP_NAME", "MyApp", 1);
  const struct {
    const char* json;
    const char* gateway;
    const char* inner;
  } cases[] = {
      {"{}", "/tmp/udsgateway-myapp", "/tmp/uds-modhost-inner-myapp"},
      {R"({"udsSocketDir":""})", "/tmp/udsgateway-myapp", "/tmp/uds-modhost-inner-myapp"},
      {R"({"udsSocketDir":"/run/shop"})", "/run/shop/udsgateway-myapp", "/run/shop/uds-modhost-inner-myapp"},
      {R"({"udsSocketDir":"/run/shop//"})", "/run/shop/udsgateway-myapp",
       "/run/shop/uds-modhost-inner-myapp"},
      {R"({"udsSocketDir":"/"})", "/udsgateway-myapp", "/uds-modhost-inner-myapp"},
  };
  // Raised by 10 for each case so every rewrite is read.
  time_t mtime = 1600000000;
  for (const auto& c : cases) {
    // Trailing slashes are dropped, "/" places the sockets at the root, and an empty or absent
    // directory keeps /tmp.
    Write(c.json, mtime += 10);
    EXPECT_EQ(GatewayUdsPath(), c.gateway) << c.json;
    EXPECT_EQ(InnerUdsPath(), c.inner) << c.json;
  }
  EXPECT_FALSE(log.Contains("unknown property item:udsSocketDir"));
  unsetenv("APP_NAME");
  // Clears the directory setting so it does not carry into later tests in this process.
  ClearContainerSettings();
}

}  // namespace
}  // namespace modhost
