// The worker's side of Tomcat modules without a JVM: the receiver's status
// and its calls failing as "tomcat not ready", the health-check URL, and the
// Tomcat manager's load, unload and stop when Tomcat cannot start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "modhost/common/ModulePojo.h"
#include "modhost/worker/JvmMgt.h"
#include "modhost/worker/ReqReceiverMgt.h"
#include "modhost/worker/TomcatEnv.h"
#include "modhost/worker/TomcatRequestReceiver.h"
#include "modhost/worker/TomcatSvcMgt.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

namespace fs = std::filesystem;

TEST(TomcatReceiverTest, StatusOnlyGoesDownAndCallsFailWithoutAJvm) {
  test::InProcessLog log;
  auto r = TomcatRequestReceiver::create("/tmp/udsgateway-x", ModuleKey("m1", "1.0"), "/unused/");
  EXPECT_TRUE(log.Contains("create /tmp/udsgateway-x,m1,1.0"));
  EXPECT_EQ(r->Status(), 2u);
  EXPECT_FALSE(r->IsNotReceiving());

  EXPECT_EQ(r->start(), -1);
  EXPECT_TRUE(log.Contains("invoke InsertRequestReceiver fail"));
  EXPECT_FALSE(r->ModuleHealthCheck());
  EXPECT_TRUE(r->CheckStopOver());
  EXPECT_TRUE(log.Contains("tomcat not ready,so it's stopped"));

  r->SetNotReceive();
  EXPECT_EQ(r->Status(), 1u);
  EXPECT_TRUE(r->IsNotReceiving());
  r->SetNotReceive();  // calls the Java side again
  EXPECT_EQ(log.Count("begin invoke SetNotReceive Tomcat clearRequestReceiver..."), 2u);
  r->stop();
  EXPECT_EQ(r->Status(), 0u);
  EXPECT_TRUE(r->IsStopped());
  r->stop();
  r->SetNotReceive();
  EXPECT_EQ(r->Status(), 0u);
  EXPECT_EQ(log.Count("begin invoke stop Tomcat clearRequestReceiver..."), 1u);
  EXPECT_EQ(log.Count("begin invoke SetNotReceive Tomcat clearRequestReceiver..."), 2u);
  EXPECT_EQ(log.Count("invoke clearRequestReceiver fail"), 3u);
  r->reconect();  // still tried after stop
  EXPECT_TRUE(log.Contains("invoke reconect fail"));
}

TEST(TomcatReceiverTest, HealthCheckUrlTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "/rest/xapp/m1/healthcheck"},
      {R"({"healthCheckUrl":"/app/%s/check/%s"})", "/app/m1/check/m1"},
      {R"({"healthCheckUrl":"/fixed"})", "/fixed"},
  };
  test::InProcessLog log;
  TomcatRequestReceiver r("/p", ModuleKey("m1", "1.0"));
  for (const auto& [settings, url] : cases) {
    log.SetContainerJson(settings);
    EXPECT_EQ(r.HealthCheckUrl(), url) << settings;
  }
}

// A module whose web application is missing: Tomcat does not start, the
// receiver is still made and started (and fails without
// a JVM); stopping removes the base directory a failed start built, and
// only that one.
TEST(TomcatSvcMgtTest, FailedStartStillMakesTheReceiverAndStopCleansUp) {
  test::InProcessLog log(R"({"moduleHealthCheckInterval":0})");
  test::TempDir root;
  setenv("APP_ROOT", root.path().c_str(), 1);
  TomcatSvcMgt* mgt = TomcatSvcMgt::getInstance();
  EXPECT_EQ(mgt, TomcatSvcMgt::getInstance());
  EXPECT_TRUE(log.Contains("new thread for jvm"));

  // Stopped before anything: true, nothing to clean.
  EXPECT_TRUE(mgt->Stopped());
  EXPECT_TRUE(log.Contains("TomcatSvcMgt CheckStopOver  success"));
  EXPECT_TRUE(log.Contains("tomcat not started yet"));
  // Unloading a module never loaded.
  EXPECT_EQ(mgt->UnLoadModule(ModulePojo("ghost", "1", root.path(), "TOMCAT", "")), 0);
  EXPECT_TRUE(log.Contains("can't find module,ghost:1"));

  const ModulePojo m("web", "1.0", root.path(), "TOMCAT", "vmArgs->-Xmx64m;export->TCSVC=1");
  const size_t notReady = log.Count("tomcat not ready");
  EXPECT_EQ(mgt->LoadModule(m), -1);
  // The environment is prepared first, then the ROOT link fails (the message from LinkWarDir).
  const std::string base = root.path() + "/vand/" + std::to_string(getpid());
  EXPECT_TRUE(fs::is_directory(base + "/conf/Catalina/localhost"));
  EXPECT_EQ(GetEnvStr("TCSVC"), "1");
  bool fromLinkWarDir = false;
  std::string waits;
  for (const test::LogLine& line : log.Lines()) {
    if (line.message == "get war dir empty," + m.getRepositoryPath()) {
      fromLinkWarDir = line.function.find("LinkWarDir") != std::string::npos;
    }
    if (line.message.rfind("WaitForModuleLoad ", 0) == 0) {
      waits += line.message + ";";
    }
  }
  EXPECT_TRUE(fromLinkWarDir);
  EXPECT_TRUE(log.Contains("copy context cfg fail -1"));
  EXPECT_TRUE(log.Contains("StartTomcat4Module fail,web:1.0"));
  // No JVM: all 20 health checks are made all the same, with the lines at 11 and 1.
  EXPECT_EQ(waits, "WaitForModuleLoad 11;WaitForModuleLoad 1;");
  // 20 health checks and the start, each without a JVM.
  EXPECT_EQ(log.Count("tomcat not ready") - notReady, 21u);
  EXPECT_TRUE(log.Contains("module may not ready,web:1.0"));
  EXPECT_TRUE(log.Contains("requestreceiver start fail,web:1.0"));
  EXPECT_FALSE(mgt->TomcatStarted());
  // A thread without a JNI environment cannot start Tomcat.
  EXPECT_EQ(mgt->OperateTomcat(nullptr, "start"), kTomcatNoJvm);
  EXPECT_TRUE(log.Contains("jvm env is NULL"));
  EXPECT_NE(ReqReceiverMgt::Instance().GetReceiver(ModuleKey("web", "1.0")), nullptr);

  // With its web application the environment is built; the ROOT link
  // cannot be made (the start options point CATALINA_BASE at a directory
  // whose webapps/ROOT exists): no JVM is asked for.
  test::TempDir planted;
  fs::create_directories(planted.path() + "/webapps/ROOT");
  const ModulePojo m2("web2", "1.0", root.path(), "TOMCAT",
                      "vmArgs->-Xmx64m;export->CATALINA_BASE=" + planted.path());
  fs::create_directories(m2.getRepositoryPath() + "/web2");
  EXPECT_EQ(mgt->StartTomcat4Module(m2), kTomcatSetupFailed);
  EXPECT_TRUE(fs::is_directory(base + "/conf/Catalina/localhost"));
  EXPECT_FALSE(JvmMgt::Instance().IsJvmCreated());

  EXPECT_EQ(mgt->Stop(), 0);
  EXPECT_TRUE(ReqReceiverMgt::Instance().GetReceiver(ModuleKey("web", "1.0"))->IsStopped());
  // A stop after a failed start still removes the base directory the load built.
  EXPECT_TRUE(mgt->Stopped());
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(fs::is_directory(planted.path() + "/webapps/ROOT"));
  EXPECT_EQ(ReqReceiverMgt::Instance().Size(), 0u);
  unsetenv("APP_ROOT");
}

}  // namespace
}  // namespace modhost
