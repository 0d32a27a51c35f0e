// The real gateway in scheduler mode follows a publication end to end: it loads its
// configuration from the scheduler (through the internal routing forwarder), waits in the
// upgrade long-poll, and after a publication that adds a module and changes another, both answer
// through the real modhost.
#include <signal.h>
#include <sys/wait.h>

#include "tests/cmodule/CModuleE2E.h"
#include "tests/modhost/ModhostHarness.h"
#include "tests/scheduler/SchedulerFixture.h"

using namespace schedtest;
using cmodule::test::HttpCall;

namespace {
// Builds one entry of a version's mods list, indented to sit under "        mods:"; for example,
// Mod("echo", "1.0", dir) gives a C_MODULE named echo with urlpattern /echo, version "1.0" and
// location dir.
std::string Mod(const std::string& name, const std::string& version, const std::string& dir) {
  return "          " + name + ":\n            urlpatterns: [/" + name + "]\n            version: \"" +
         version + "\"\n            location: " + dir + "\n            type: C_MODULE\n";
}
}  // namespace

TEST_F(SchedulerE2E, GatewayInSchedulerModeFollowsAnUpgradeThroughModhost) {
  modhost::test::TempDir samples;
  const std::string gwApp = modhost::test::UniqueAppName("schgw");
  const std::string dir = cmodule::test::SampleModuleDir();
  const std::string head = "app:\n  " + gwApp + ":\n";
  WritePub("conf/application.yaml",
           head + "    v1:\n      - description: one\n        mods:\n" + Mod("echo", "1.0", dir));
  StartLoaded({{"conf/application.yaml", "1"}});

  // The gateway gets the forwarder's port rather than the scheduler's, so its configuration fetch
  // and its long-poll both pass through IrForwarder.
  gwtest::GatewayProcess gw(gwApp, forwarder_->Port());
  gw.Start();
  ASSERT_TRUE(gw.WaitReady()) << gw.Output();
  modhost::test::ModhostRun::Options o;
  o.appName = gwApp;
  o.containerJson = R"({"gatewayRetryDelayMs":200})";
  // The gateway is already running as gw, so modhost is not asked to start one of its own.
  o.startGateway = false;
  o.extraEnv = {{"CMOD_SAMPLE_DIR", samples.path()}};
  modhost::test::ModhostRun mh(o);
  ASSERT_TRUE(mh.Start());

  // The configuration from the scheduler is served.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  cmodule::test::HttpAnswer a;
  // The gateway and modhost need time to load, so calls are repeated until a 200 or the 30 s
  // deadline; each call may itself wait up to 20 s.
  while (std::chrono::steady_clock::now() < deadline) {
    a = HttpCall(static_cast<uint16_t>(gw.Port()), "GET", "/echo/x", "", std::chrono::seconds(20));
    if (a.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(a.status, 200) << a.error << gw.Output();
  // rfind with position 0 checks only that the body starts with the text, meaning echo was
  // initialised at version 1.0.
  EXPECT_EQ(a.body.rfind("init=echo@1.0\n", 0), 0u) << a.body;
  EXPECT_NE(HttpCall(static_cast<uint16_t>(gw.Port()), "GET", "/big/x").status, 200);

  // The gateway's long-poll waits at the scheduler; a publication adds v2.
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: " + gwApp)) << proc_->Output();
  // v1 stays as it was, and v2 adds big and moves echo to 2.0, so the gateway's switch shows on
  // both paths.
  WritePub("conf/application.yaml", head + "    v1:\n      - description: one\n        mods:\n" +
                                        Mod("echo", "1.0", dir) +
                                        "    v2:\n      - description: two\n        mods:\n" +
                                        Mod("echo", "2.0", dir) + Mod("big", "1.0", dir));
  auto r = Post(Record({{"conf/application.yaml", "1"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(proc_->WaitOutput("return an upgrading request. for: " + gwApp)) << proc_->Output();

  deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    a = HttpCall(static_cast<uint16_t>(gw.Port()), "GET", "/big/x", "", std::chrono::seconds(20));
    if (a.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a.status, 200) << a.error << gw.Output();
  deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    a = HttpCall(static_cast<uint16_t>(gw.Port()), "GET", "/echo/x", "", std::chrono::seconds(20));
    // echo already answered 200 at version 1.0, so the status alone cannot show the switch; the
    // loop also waits for the 2.0 body.
    if (a.status == 200 && a.body.rfind("init=echo@2.0\n", 0) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a.body.rfind("init=echo@2.0\n", 0), 0u) << a.body << gw.Output();

  // modhost is stopped before the gateway it is attached to.
  mh.Signal(SIGTERM);
  ASSERT_TRUE(mh.WaitExit(20s).has_value());
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.Wait().has_value());
}
