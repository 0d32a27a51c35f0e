/*
 * Tests InitWebServerCfg against a temporary APP_ROOT. Each test writes etc/sysconf/demo-1.0.json,
 * named from APP_NAME and APP_VERSION, then checks the error text, the IRIp and IRPort globals and
 * the webappcfg.web.server.* properties read through boot. Before each test the fixture sets the
 * four environment variables and clears the boot properties and both globals, so no test sees
 * another's state.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ormel/boot/Boot.h"
#include "viviriridi/api/SysConf.h"

using namespace viviriridi::api;
namespace boot = ormel::boot;

namespace {

class SysConfTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer, written through
    // data(), receives the unique directory name.
    std::string t = (std::filesystem::temp_directory_path() / "sysconf-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    std::filesystem::create_directories(root_ + "/etc/sysconf");
    ::setenv("APP_ROOT", root_.c_str(), 1);
    ::setenv("APP_NAME", "demo", 1);
    ::setenv("APP_VERSION", "1.0", 1);
    ::setenv("PROCESS_NAME", "demoproc", 1);
    // Drops properties left by earlier tests, so GetProperty reports only what this test's call
    // set.
    boot::ResetForTests();
    IRIp.clear();
    IRPort = 0;
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    for (const char* v : {"APP_ROOT", "APP_NAME", "APP_VERSION", "PROCESS_NAME"}) ::unsetenv(v);
    boot::ResetForTests();
  }
  // The temporary stream is flushed and closed at the end of the statement, before
  // InitWebServerCfg reads the file.
  void Write(const std::string& json) { std::ofstream(root_ + "/etc/sysconf/demo-1.0.json") << json; }
  static std::string Entry(const std::string& local,
                           const std::string& ir = R"({"ip":"10.1.1.1","port":9000})") {
    return R"({"processes":{"demoproc-x":{"local":)" + local + R"(,"IR":)" + ir + "}}}";
  }
  std::string root_;
};

}  // namespace

// For each variable, both an empty value and its absence give the same whole text. No file exists
// here, yet the error is not the "open" one.
TEST_F(SysConfTest, MissingEnvironmentFailsWithoutReadingAnyFile) {
  for (const char* var : {"APP_ROOT", "APP_NAME", "APP_VERSION", "PROCESS_NAME"}) {
    SCOPED_TRACE(var);
    const std::string expected = "env variables are invalid";  // the whole text
    // SetUp sets all four variables, so getenv does not return null here.
    std::string saved = std::getenv(var);
    ::setenv(var, "", 1);
    auto st = InitWebServerCfg();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), expected);
    ::unsetenv(var);
    EXPECT_EQ(InitWebServerCfg().error().Text(), expected);
    ::setenv(var, saved.c_str(), 1);
  }
  ::unsetenv("APP_VERSION");
  ::unsetenv("PROCESS_NAME");
  // Two variables missing at once still give the one text.
  EXPECT_EQ(InitWebServerCfg().error().Text(), "env variables are invalid");
}

TEST_F(SysConfTest, ErrorsOfTheFile) {
  struct Case {
    const char* name;
    std::string json;   // empty: no file
    std::string error;  // the whole text, or its beginning for the file's own read and decoding errors
  } cases[] = {
      {"no file", "", "open " + root_ + "/etc/sysconf/demo-1.0.json: No such file or directory"},
      {"not JSON",
       "{\"processes\": ", "parse " + root_ + "/etc/sysconf/demo-1.0.json: [json.exception.parse_error"},
      {"port as text", Entry(R"({"ip":"127.0.0.1","port":"8080","protocol":"http"})"),
       "var type not be matched"},
      {"processes not an object", R"({"processes":[1]})", "var type not be matched"},
      {"IR port as text", Entry(R"({"ip":"1.1.1.1","port":1,"protocol":"http"})", R"({"ip":"x","port":"1"})"),
       "var type not be matched"},
      {"no processes", R"({"other":{}})", "initiate webserver cfg error, invalid cfg"},
      {"top level not an object", R"([1,2])", "initiate webserver cfg error, invalid cfg"},
      {"other process only",
       R"({"processes":{"other":{"local":{"ip":"1.1.1.1","port":1,"protocol":"http"}}}})",
       "initiate webserver cfg error, invalid cfg"},
      {"no IR", R"({"processes":{"demoproc":{"local":{"ip":"1.1.1.1","port":1,"protocol":"http"}}}})",
       "initiate webserver cfg error, invalid cfg"},
      {"port 0", Entry(R"({"ip":"1.1.1.1","port":0,"protocol":"http"})"),
       "initiate webserver cfg error, invalid cfg"},
      // Any protocol but the two would run plain HTTP, trusting every local process.
      {"protocol in capitals", Entry(R"({"ip":"1.1.1.1","port":1,"protocol":"HTTPS"})"),
       "unknown protocol \"HTTPS\" at processes.demoproc-x.local.protocol in " + root_ +
           "/etc/sysconf/demo-1.0.json: use \"http\" or \"https\""},
      {"misspelt protocol", Entry(R"({"ip":"1.1.1.1","port":1,"protocol":"htps"})"),
       "unknown protocol \"htps\" at processes.demoproc-x.local.protocol in " + root_ +
           "/etc/sysconf/demo-1.0.json: use \"http\" or \"https\""},
      {"protocol with a blank", Entry(R"({"ip":"1.1.1.1","port":1,"protocol":"https "})"),
       "unknown protocol \"https \" at processes.demoproc-x.local.protocol in " + root_ +
           "/etc/sysconf/demo-1.0.json: use \"http\" or \"https\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ + "/etc/sysconf/demo-1.0.json");
    IRIp.clear();  // the routing address keeps what an earlier call read
    IRPort = 0;
    if (!c.json.empty()) Write(c.json);
    auto st = InitWebServerCfg();
    ASSERT_FALSE(st);
    // Open and parse errors end with text from the system or the JSON library, so only their start
    // is compared. The other errors are compared whole.
    const bool fileError = c.error.starts_with("open ") || c.error.starts_with("parse ");
    EXPECT_EQ(fileError ? st.error().Text().substr(0, c.error.size()) : st.error().Text(), c.error);
    // Checked for every case, for file errors and value errors alike.
    EXPECT_FALSE(boot::GetProperty("webappcfg.web.server.port"));  // nothing set on failure
    EXPECT_FALSE(boot::GetProperty("webappcfg.web.server.ssl.enable"));
  }
  // A separate check that the JSON library's own message is carried into the error text.
  Write("{broken");
  auto st = InitWebServerCfg();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("parse error"), std::string::npos);
}

TEST_F(SysConfTest, PlainProtocolSetsOneHttpListenerAndKeepsTheRoutingAddress) {
  {
    // A fractional port is accepted and cut to its integer part, so 8080.7 becomes the property
    // "8080".
    Write(Entry(R"({"ip":"127.0.0.1","port":8080.7,"protocol":"http"})"));
    ASSERT_TRUE(InitWebServerCfg());
    EXPECT_EQ(IRIp, "10.1.1.1");
    EXPECT_EQ(IRPort, 9000);
    EXPECT_EQ(boot::GetStringProperty("webappcfg.web.server.enable"), "true");
    EXPECT_EQ(boot::GetStringProperty("webappcfg.web.server.port"), "8080");
    EXPECT_EQ(boot::GetStringProperty("webappcfg.web.server.ssl.enable"), "false");
    // With plain HTTP the TLS port is "0" and the certificate is empty.
    EXPECT_EQ(boot::GetStringProperty("webappcfg.web.server.ssl.port"), "0");
    EXPECT_EQ(boot::GetStringProperty("webappcfg.web.server.ipaddr"), "127.0.0.1");
    EXPECT_EQ(boot::GetStringProperty("webappcfg.web.server.ssl.cert"), "");
  }
}

TEST_F(SysConfTest, HttpsWithoutUsableTlsFilesFailsAndSetsNothing) {
  ::setenv("SSL_ROOT", (root_ + "/nossl").c_str(), 1);
  Write(Entry(R"({"ip":"127.0.0.1","port":8443,"protocol":"https"})"));
  auto st = InitWebServerCfg();
  ::unsetenv("SSL_ROOT");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Text().empty());
  EXPECT_FALSE(boot::GetProperty("webappcfg.web.server.ssl.enable"));
  // The routing address is read from the file before the TLS files fail, and the failure leaves it
  // in place.
  EXPECT_EQ(IRIp, "10.1.1.1");  // kept from the read
}

TEST(GetExecutePath, IsTheDirectoryOfThisTestProgram) {
  auto dir = GetExecutePath();
  // The directory must hold the test program under the name viviriridi_SysConfTest.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "viviriridi_SysConfTest"));
}
