// The Tomcat manager with a real JVM, each case in a forked child (as in a
// worker): every way the Tomcat start fails and its code, the health checks of
// a module that never answers, and a Java side whose finished-requests check
// throws.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "modhost/common/ModuleKey.h"
#include "modhost/worker/JvmMgt.h"
#include "modhost/worker/TomcatRequestReceiver.h"
#include "modhost/worker/TomcatSvcMgt.h"
#include "modhost/worker/tests/ForkedChild.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using Report = test::ChildReport;

// A loopback port nobody listens on (bound, then closed).
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class TomcatStartTest : public ::testing::Test {
 protected:
  test::InProcessLog log_{R"({"moduleHealthCheckInterval":0})"};
  test::LogReader childLog_{log_.home().logDir(), "sub_Modhost"};
};

// Each failure of the start gives its code and its line; Tomcat is not marked started.
TEST_F(TomcatStartTest, EachStartFailureGivesItsCode) {
  struct Case {
    const char* name;
    std::string vmArgs;
    int code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"JVM options refused", "-Xmx64m -XXnoSuchOptionHere", kTomcatNoJvm, {"CreateJvm fail,/loc/a"}},
      {"no DaemonLoader on the class path",
       "-Xmx64m",
       kTomcatSetupFailed,
       {"Cannot find class org/apache/commons/daemon/support/DaemonLoader", "Start Tomcat fail,/loc/a"}},
      {"a daemon loader without \"start\"",
       std::string("-Xmx64m -Djava.class.path=") + STARTLESS_LOADER_JAR,
       kTomcatNoEntryPoint,
       {"Cannot find Daemon Loader \"start\" entry point"}},
      {"the daemon's start gives false (no Tomcat to load)",
       "-Xmx64m -Djava.class.path=/usr/share/java/commons-daemon.jar",
       kTomcatStartFalse,
       {"Cannot start daemon", "Start Tomcat fail,/loc/a"}},
  };
  for (const Case& c : cases) {
    const size_t before = childLog_.Lines().size();
    int status = -1;
    Report r = test::RunInForkedChild(
        [&] {
          Report out;
          TomcatSvcMgt* mgt = TomcatSvcMgt::getInstance();
          out["code"] = std::to_string(mgt->StartTomcat("/loc/a", {{"vmArgs", c.vmArgs}}));
          out["started"] = mgt->TomcatStarted() ? "yes" : "no";
          return out;
        },
        status);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << " " << status;
    EXPECT_EQ(r["code"], std::to_string(c.code)) << c.name;
    EXPECT_EQ(r["started"], "no") << c.name;
    const auto lines = childLog_.Lines();
    for (const std::string& want : c.lines) {
      bool found = false;
      for (size_t i = before; i < lines.size(); ++i) {
        found = found || lines[i].message == want;
      }
      EXPECT_TRUE(found) << c.name << ": " << want;
    }
  }
}

// A first start that fails once the ROOT link is made (the JVM's options refused) leaves the
// link: the next load of the module cannot make it again and fails with 11.
TEST_F(TomcatStartTest, AStartFailedAfterTheRootLinkMakesTheNextLoadFailWith11) {
  test::TempDir root;
  int status = -1;
  Report r = test::RunInForkedChild(
      [&] {
        Report out;
        setenv("APP_ROOT", root.path().c_str(), 1);
        const ModulePojo m("web", "1.0", root.path(), "TOMCAT", "vmArgs->-Xmx64m -XXnoSuchOptionHere");
        std::filesystem::create_directories(m.getRepositoryPath() + "/web");
        TomcatSvcMgt* mgt = TomcatSvcMgt::getInstance();
        out["first"] = std::to_string(mgt->StartTomcat4Module(m));
        out["link"] =
            std::filesystem::is_symlink(root.path() + "/vand/" + std::to_string(getpid()) + "/webapps/ROOT")
                ? "yes"
                : "no";
        out["second"] = std::to_string(mgt->StartTomcat4Module(m));
        mgt->Stop();
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["first"], std::to_string(kTomcatNoJvm));
  EXPECT_EQ(r["link"], "yes");
  EXPECT_EQ(r["second"], std::to_string(kTomcatSetupFailed));
  EXPECT_EQ(childLog_.Matching("copy context cfg fail -1").size(), 1u);
}

// A JVM running without the Java side on its class path: every call of the receiver fails at
// "find class fail" with the class named, and the call's own line follows.
TEST_F(TomcatStartTest, WithoutTheJavaSideEveryCallFailsToFindItsClass) {
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        TomcatSvcMgt::getInstance();
        JvmMgt& jvm = JvmMgt::Instance();
        jvm.PushCmd({"createJvm", "-Xmx64m -Djava.class.path=/usr/share/java/commons-daemon.jar"});
        out["jvm"] = std::to_string(jvm.WaitForJvmStart());
        TomcatRequestReceiver receiver("/tmp/udsgateway-tnoside", ModuleKey("m1", "1.0"));
        out["start"] = std::to_string(receiver.start());
        out["health"] = receiver.ModuleHealthCheck() ? "up" : "down";
        out["stopOver"] = receiver.CheckStopOver() ? "yes" : "no";
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["jvm"], "0");
  EXPECT_NE(r["start"], "0");
  EXPECT_EQ(r["health"], "down");
  EXPECT_EQ(r["stopOver"], "no");
  EXPECT_FALSE(
      childLog_.Matching("find class fail com/veltro/qrv/tomcatuds/business/ReqReceiverMgt").empty());
  EXPECT_FALSE(childLog_.Matching("find class fail com/veltro/qrv/tomcatuds/business/HealthChecker").empty());
  EXPECT_FALSE(childLog_.Matching("get insertRequestReceiver method fail").empty());
  EXPECT_FALSE(childLog_.Matching("get checkWhetherStopOver method fail").empty());
}

// With a JVM but no module answering: 20 health checks, each logged with load:0, the lines at
// 11 and 1, a non-zero result. A Java side whose finished-requests check throws: the receiver
// reports not finished, logged with the module's key and the worker's pid.
TEST_F(TomcatStartTest, HealthChecksThatNeverSucceedAndAThrowingStopCheck) {
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        TomcatSvcMgt* mgt = TomcatSvcMgt::getInstance();
        JvmMgt& jvm = JvmMgt::Instance();
        jvm.PushCmd({"createJvm", std::string("-Xmx64m -Djava.class.path=") + THROWING_SIDE_JAR +
                                      " -Dtomcatuds.home=" + TOMCATUDS_HOME +
                                      " -Dtomcatuds.port=" + std::to_string(ClosedPort())});
        out["jvm"] = std::to_string(jvm.WaitForJvmStart());
        TomcatRequestReceiver receiver("/tmp/udsgateway-tstart", ModuleKey("m1", "1.0"));
        out["wait"] = mgt->WaitForModuleLoad(&receiver) != 0 ? "failed" : "up";
        out["stopOver"] = receiver.CheckStopOver() ? "yes" : "no";
        out["pid"] = std::to_string(getpid());
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["jvm"], "0");
  EXPECT_EQ(r["wait"], "failed");
  EXPECT_EQ(r["stopOver"], "no");
  size_t loads = 0;
  std::string waits;
  for (const auto& l : childLog_.Lines()) {
    loads += l.message == "queryModuleLoad,m1||1.0, load:0,/rest/xapp/m1/healthcheck";
    if (l.message.rfind("WaitForModuleLoad ", 0) == 0) {
      waits += l.message + ";";
    }
  }
  EXPECT_EQ(loads, 20u);
  EXPECT_EQ(waits, "WaitForModuleLoad 11;WaitForModuleLoad 1;");
  EXPECT_EQ(
      childLog_.Matching("call checkWhetherStopOver method fail, moduleKey:m1||1.0||" + r["pid"]).size(), 1u);
}

}  // namespace
}  // namespace modhost
