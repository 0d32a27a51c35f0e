// C modules behind the real gateway program (local mode: its publication
// file lists the sample modules) and the real modhost program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "tests/cmodule/CModuleE2E.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/modhost/ModhostHarness.h"

namespace {

using namespace std::chrono_literals;
using cmodule::test::HttpAnswer;
using cmodule::test::HttpCall;

TEST(CModuleRealGateway, GatewayProgramAndModhostServeCModules)
{
    modhost::test::TempDir samples;
    const std::string app = modhost::test::UniqueAppName("cmgw");
    gwtest::GatewayProcess gw(app, gwtest::FreePort());
    gw.SetEnv("APP_RUNNING_MODE", "local");
    const std::string dir = cmodule::test::SampleModuleDir();
    gw.WriteApplicationYaml("app:\n"
                            "  " + app + ":\n"
                            "    \"1.0\":\n"
                            "      - description: C modules\n"
                            "        mods:\n"
                            "          echo:\n"
                            "            urlpatterns: [/echo]\n"
                            "            version: \"1.0\"\n"
                            "            location: " + dir + "\n"
                            "            type: C_MODULE\n"
                            "          initfail:\n"
                            "            urlpatterns: [/initfail]\n"
                            "            version: \"1\"\n"
                            "            location: " + dir + "\n"
                            "            type: C_MODULE\n");
    gw.Start();
    ASSERT_TRUE(gw.WaitReady()) << gw.Output();

    modhost::test::ModhostRun::Options o;
    o.appName = app;
    o.containerJson = R"({"gatewayRetryDelayMs":200})";
    o.startGateway = false;
    o.extraEnv = {{"CMOD_SAMPLE_DIR", samples.path()}};
    modhost::test::ModhostRun mh(o);
    ASSERT_TRUE(mh.Start());

    const std::string body = "*2\r\n$4\r\nbody\r\n$-1\r\n";
    HttpAnswer a = HttpCall(static_cast<uint16_t>(gw.Port()), "POST", "/echo/x?k=v", body);
    ASSERT_EQ(a.status, 200) << a.error << gw.Output();
    EXPECT_EQ(a.body.rfind("init=echo@1.0\nurl=/echo/x\nmethod=POST\n", 0), 0u) << a.body;
    EXPECT_NE(a.body.find(R"("reqQuery":{"k":"v"})"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.substr(a.body.find("\nbody=") + 6), body);

    a = HttpCall(static_cast<uint16_t>(gw.Port()), "GET", "/initfail/x");
    EXPECT_EQ(a.status, 503) << a.error;
    EXPECT_EQ(a.body, "module not available");

    mh.Signal(SIGTERM);
    ASSERT_TRUE(mh.WaitExit(20s).has_value());
    gw.Signal(SIGTERM);
    const auto st = gw.Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << gw.Output();
}

}  // namespace
