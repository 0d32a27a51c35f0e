// Reading the gateway's "appcfg" and "pullmodloadrsp" replies, and one
// exchange with a scripted gateway.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "modhost/master/AppConfigLoader.h"
#include "tests/modhost/FakeGateway.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using test::InProcessLog;

std::vector<std::string> Describe(const std::list<ModulePojo>& modules) {
  std::vector<std::string> out;
  for (const ModulePojo& m : modules) {
    out.push_back(m.getName() + "|" + m.getVersion() + "|" + m.getLocation() + "|" + m.getType() + "|" +
                  m.getVmArgs() + "|" + std::to_string(m.getStatus()));
  }
  return out;
}

// n arrays nested in one another, with brackets in a string at the bottom.
std::string Nested(size_t n) { return std::string(n, '[') + R"("[[{{")" + std::string(n, ']'); }

// Each case gives a JSON text, the Describe rows it should yield and how many lines of each
// failure kind it logs. The capitalised "Modules" list is read first. Only when that read yields
// no module is the lower-case "modules" list tried, and that second read logs its own failure line
// when it too yields nothing.
TEST(AppConfigLoader, ConfigurationJsonCases) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> modules;
    size_t failLines;       // "parse config fail," lines
    size_t failAgainLines;  // "parse config fail again," lines
  };
  const std::string m1 =
      R"({"Name":"a","Version":"1.0","Location":"/opt/a","Type":"C_MODULE","VmArgs":"-Da=1"})";
  const std::string m2 = R"({"Name":"b","Version":"2","Location":"/opt/b","Type":"TOMCAT"})";
  // Depth at the bound: the outer object (1), the "Modules" array (2) and the module object (3),
  // plus Nested(61) arrays, make 64 levels and still parse. Nested(62) reaches 65, and then the
  // whole text gives no module. The brackets inside "[[{{" and "]]]]" are in strings and do not
  // count.
  const Case cases[] = {
      {"two modules, VmArgs optional",
       R"({"Name":"app","Modules":[)" + m1 + "," + m2 + "]}",
       {"a|1.0|/opt/a|C_MODULE|-Da=1|4", "b|2|/opt/b|TOMCAT||4"},
       0,
       0},
      {"number version and empty VmArgs",
       R"({"Modules":[{"Name":"n","Version":3.5,"Location":"/l","Type":"GO","VmArgs":""}]})",
       {"n|3.5|/l|GO||4"},
       0,
       0},
      {"literal and structured values",
       R"({"Modules":[{"Name":true,"Version":null,"Location":{"x":1},"Type":[1],"VmArgs":false}]})",
       {"true|null|||false|4"},
       0,
       0},
      {"empty module list", R"({"Modules":[]})", {}, 0, 1},
      {"second module incomplete: the first stays",
       R"({"Modules":[)" + m1 + R"(,{"Name":"b","Version":"1","Location":"/l"}]})",
       {"a|1.0|/opt/a|C_MODULE|-Da=1|4"},
       1,
       0},
      {"first module incomplete", R"({"Modules":[{"Name":"b","Version":"1","Location":"/l"}]})", {}, 1, 1},
      {"first incomplete, lower-case list read",
       R"({"Modules":[{"Name":"b"}],"modules":[{"name":"c","version":"1","location":"/c","type":"C_MODULE","vmArgs":"-x"}]})",
       {"c|1|/c|C_MODULE|-x|4"},
       1,
       0},
      {"lower-case keys only",
       R"({"modules":[{"name":"c","version":"1","location":"/c","type":"C_MODULE"}]})",
       {"c|1|/c|C_MODULE||4"},
       1,
       0},
      {"modules as an object", R"({"Modules":{"x":)" + m1 + "}}", {"a|1.0|/opt/a|C_MODULE|-Da=1|4"}, 0, 0},
      {"cut-off text", R"({"Modules":[{"Name":"a","Vers)", {}, 1, 1},
      {"no modules at all", R"({"Name":"app"})", {}, 1, 1},
      {"nested to the bound",
       R"({"Modules":[{"Name":"a","Version":"1","Location":)" + Nested(61) +
           R"(,"Type":"C_MODULE","Note":"]]]]"}]})",
       {"a|1||C_MODULE||4"},
       0,
       0},
      {"nested one beyond the bound",
       R"({"Modules":[{"Name":"a","Version":"1","Location":)" + Nested(62) + R"(,"Type":"C_MODULE"}]})",
       {},
       1,
       1},
      {"a hundred thousand open brackets", std::string(100000, '['), {}, 1, 1},
  };
  // Each case gets its own InProcessLog, so its line counts start from zero.
  for (const Case& c : cases) {
    InProcessLog log;
    EXPECT_EQ(Describe(AppConfigLoader::getModuleFromStr(c.json)), c.modules) << c.name;
    EXPECT_EQ(log.Count("parse config fail,"), c.failLines) << c.name;
    EXPECT_EQ(log.Count("parse config fail again,"), c.failAgainLines) << c.name;
  }
  // A hundred thousand '{' pass the bound, and the failure line names the bound, 64.
  InProcessLog log;
  AppConfigLoader::getModuleFromStr(std::string(100000, '{'));
  EXPECT_TRUE(log.Contains("parse config fail,nesting deeper than 64"));
}

// The failure line names the member that was missing: "Type" in the capitalised record, then the
// absent "modules" list on the second read.
TEST(AppConfigLoader, MissingMemberIsNamedInTheLog) {
  InProcessLog log;
  AppConfigLoader::getModuleFromStr(R"({"Modules":[{"Name":"b","Version":"1","Location":"/l"}]})");
  EXPECT_TRUE(log.Contains("parse config fail,No such node (Type)"));
  EXPECT_TRUE(log.Contains("parse config fail again,No such node (modules)"));
}

// parseAppCfgCmd wants two words, the reply kind "appcfg" and the JSON text. A lone word or
// another kind gives no modules. ParseModuleNeedLoad splits "name||version" out of a
// "pullmodloadrsp" reply and returns an empty ModuleKey for any other shape.
TEST(AppConfigLoader, ReplyShapes) {
  InProcessLog log;
  EXPECT_TRUE(AppConfigLoader::parseAppCfgCmd({"appcfg"}).empty());
  EXPECT_TRUE(log.Contains("input param error"));
  EXPECT_TRUE(AppConfigLoader::parseAppCfgCmd({"pullmodloadrsp", "a||1"}).empty());
  EXPECT_TRUE(log.Contains("[getModule] cmd error: pullmodloadrsp"));
  EXPECT_EQ(AppConfigLoader::parseAppCfgCmd(
                {"appcfg", R"({"Modules":[{"Name":"a","Version":"1","Location":"/a","Type":"C_MODULE"}]})"})
                .size(),
            1u);

  EXPECT_EQ(AppConfigLoader::ParseModuleNeedLoad({"pullmodloadrsp", "orders||1.0"}),
            ModuleKey("orders", "1.0"));
  EXPECT_EQ(AppConfigLoader::ParseModuleNeedLoad({"pullmodloadrsp"}), ModuleKey());
  EXPECT_EQ(AppConfigLoader::ParseModuleNeedLoad({"appcfg", "a||1"}), ModuleKey());
  EXPECT_TRUE(log.Contains("[getModule] cmd error: appcfg"));
}

// "gatewayRetryDelayMs" from the container settings: unset or negative gives 10000, a positive
// value is taken as is, and 0 gives 10.
TEST(AppConfigLoader, RetryDelaySetting) {
  InProcessLog log;
  EXPECT_EQ(AppConfigLoader::RetryDelayMs(), 10000);
  log.SetContainerJson(R"({"gatewayRetryDelayMs":250})");
  EXPECT_EQ(AppConfigLoader::RetryDelayMs(), 250);
  log.SetContainerJson(R"({"gatewayRetryDelayMs":0})");
  EXPECT_EQ(AppConfigLoader::RetryDelayMs(), 10);
  log.SetContainerJson(R"({"gatewayRetryDelayMs":-1})");
  EXPECT_EQ(AppConfigLoader::RetryDelayMs(), 10000);
}

// A FakeGateway listens at "/tmp/udsgateway-" followed by APP_NAME, so a unique app name keeps
// this run's socket apart from others.
TEST(AppConfigLoader, ExchangeWithTheGateway) {
  InProcessLog log;
  const std::string app = test::UniqueAppName("acl");
  setenv("APP_NAME", app.c_str(), 1);
  UDSClient client;
  // No gateway yet.
  EXPECT_NE(AppConfigLoader::connectGateway(client), 0);
  EXPECT_TRUE(log.Contains("uds client connect fails, /tmp/udsgateway-" + app));
  {
    test::FakeGateway gw("/tmp/udsgateway-" + app);
    ASSERT_TRUE(gw.Listening());
    gw.SetConfig(test::FakeGateway::ConfigJson({{"a", "1", "/opt/a", "C_MODULE", ""}}));
    // Once connected, connectGateway returns 0 again without logging, which the unchanged log size
    // checks.
    ASSERT_EQ(AppConfigLoader::connectGateway(client), 0);
    const size_t lines = log.Text().size();
    EXPECT_EQ(AppConfigLoader::connectGateway(client), 0);  // connected: nothing logged
    EXPECT_EQ(log.Text().size(), lines);
    WordList reply;
    ASSERT_EQ(AppConfigLoader::getAppConfig(client, "pullappcfg", reply), 0);
    EXPECT_EQ(Describe(AppConfigLoader::parseAppCfgCmd(reply)),
              std::vector<std::string>{"a|1|/opt/a|C_MODULE||4"});
    const auto requests = gw.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // "pullappcfg" goes out with "container" as its second word.
    EXPECT_EQ(requests[0].words, (std::vector<std::string>{"pullappcfg", "container"}));

    // The key pushed at the gateway comes back in the "pullmodloadreq" reply and parses to
    // ("orders", "1.0").
    gw.PushLoadKey("orders||1.0");
    reply.clear();
    ASSERT_EQ(AppConfigLoader::getAppConfig(client, "pullmodloadreq", reply), 0);
    EXPECT_EQ(AppConfigLoader::ParseModuleNeedLoad(reply), ModuleKey("orders", "1.0"));
    EXPECT_EQ(AppConfigLoader::ReconnectGW(client), 0);
    EXPECT_TRUE(log.Contains("reconnect /tmp/udsgateway-" + app));
  }
  // The gateway went away: the exchange fails.
  WordList reply;
  EXPECT_NE(AppConfigLoader::getAppConfig(client, "pullappcfg", reply), 0);
  AppConfigLoader::closeGateway(client);
  EXPECT_FALSE(client.IsConnected());
  // APP_NAME is unset so later tests do not inherit this run's gateway path.
  unsetenv("APP_NAME");
}

}  // namespace
}  // namespace modhost
