// The platform's roads with all four programs: one application's C, loader-library and Tomcat
// modules answering through one gateway configured by the scheduler and following an upgrade
// without a restart; and the data service behind the internal-routing forwarder with its library
// published through the scheduler.
#include "tests/e2e/MainRoad.h"  // ProcessAlive
#include "tests/e2e/Platform.h"

namespace platform::test {
namespace {

using namespace std::chrono_literals;

TEST_F(PlatformE2E, ThreeModuleTypesAnswerThroughOneGatewayAndFollowAnUpgradeWithoutARestart) {
  const std::string app = gwtest::UniqueAppName("plroad");
  const AppVersion v1{"v1",
                      {{"echo", "1.0", Kind::C}, {"gm", "1.0", Kind::Go}, {"web", "1.0", Kind::Tomcat}}};
  Publish(app, {v1});
  StartScheduler();
  AppRun& run = Launch(app);

  auto c = Call(run, "GET", "/echo/x?q=1");
  ASSERT_EQ(c.status, 200) << c.error;
  EXPECT_EQ(c.body.rfind("init=echo@1.0\n", 0), 0u) << c.body;
  EXPECT_NE(c.body.find("\nmethod=GET\n"), std::string::npos) << c.body;
  auto g = Call(run, "GET", "/gm/hello");
  EXPECT_EQ(g.status, 200) << g.error;
  EXPECT_EQ(g.body, "gm@1.0 GET /gm/hello HTTP/1.1");
  auto t = Call(run, "GET", "/web/hello.txt");
  EXPECT_EQ(t.status, 200) << t.error;
  EXPECT_EQ(t.body, "hello from web\n");
  auto e = Call(run, "POST", "/web/echo/x", "line one\r\nline two");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "line one\r\nline two");
  EXPECT_EQ(e.Header("x-module"), "web");
  EXPECT_EQ(gwtest::HttpGet(run.gateway->Port(), "/gn/x").status, 404) << "not published yet";

  // Three workers: C modules, loader-library modules and the Tomcat module each have their own.
  const pid_t cWorker = WorkerLogging(run, "exec cmd:addModule, Module: echo");
  const pid_t goWorker = WorkerLogging(run, "exec cmd:addModule, Module: gm");
  const pid_t tcWorker = WorkerLogging(run, "InsertRequestReceiver,web||1.0");
  ASSERT_GT(cWorker, 0);
  ASSERT_GT(goWorker, 0);
  ASSERT_GT(tcWorker, 0);
  EXPECT_NE(cWorker, goWorker);
  EXPECT_NE(goWorker, tcWorker);
  EXPECT_NE(cWorker, tcWorker);

  // The upgrade changes the versions of echo and gm and adds gn; the gateway takes it from its
  // long-poll.
  ASSERT_TRUE(sched_->WaitOutput("waiting upgrade. for: " + app)) << sched_->Output();
  const AppVersion v2{"v2",
                      {{"echo", "2.0", Kind::C},
                       {"gm", "2.0", Kind::Go},
                       {"web", "1.0", Kind::Tomcat},
                       {"gn", "1.0", Kind::Go}}};
  Publish(app, {v1, v2});
  auto c2 = GetUntil(run, "/echo/x", "init=echo@2.0\n");
  EXPECT_EQ(c2.body.rfind("init=echo@2.0\n", 0), 0u) << c2.status << c2.body;
  auto g2 = GetUntil(run, "/gm/y", "gm@2.0 ");
  EXPECT_EQ(g2.body, "gm@2.0 GET /gm/y HTTP/1.1");
  auto n = GetUntil(run, "/gn/z", "gn@1.0 ");
  EXPECT_EQ(n.body, "gn@1.0 GET /gn/z HTTP/1.1");
  auto t2 = Call(run, "GET", "/web/hello.txt");
  EXPECT_EQ(t2.status, 200);
  EXPECT_EQ(t2.body, "hello from web\n");

  // Nothing was restarted: the same gateway, master and Tomcat worker serve.
  EXPECT_FALSE(run.gateway->Exited());
  EXPECT_TRUE(run.modhost->Running());
  EXPECT_TRUE(mainroad::test::ProcessAlive(tcWorker));
  EXPECT_EQ(WorkerLogging(run, "InsertRequestReceiver,web||1.0"), tcWorker);
  EXPECT_TRUE(run.modhost->WorkerLog().Matching("InsertRequestReceiver,web||1.0").size() == 1u);
}

TEST_F(PlatformE2E, DataServiceBehindTheForwarderServesALibraryPublishedThroughTheScheduler) {
  StartDataService();
  ASSERT_FALSE(HasFatalFailure());

  auto m = GqlThroughForwarder(R"(mutation { dept { create(id: 5, name: "platform") { id name } } })");
  ASSERT_EQ(m.status, 200) << m.body << Output();
  auto mj = fenntest::json::parse(m.body, nullptr, false);
  ASSERT_FALSE(mj.contains("errors")) << m.body;
  EXPECT_EQ(mj["data"]["dept"]["create"]["name"], "platform") << m.body;
  auto q = GqlThroughForwarder(R"({ dept(id: 5) { data { id name } } })");
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(fenntest::json::parse(q.body)["data"]["dept"]["data"],
            fenntest::json::parse(R"([{"id":5,"name":"platform"}])"))
      << q.body;
  EXPECT_EQ(Sql("select id, name from dept"), fenntest::json::parse(R"([["5","platform"]])"));

  // The committed mutation is notified with its transaction, then the query.
  std::vector<fenntest::json> got;
  testsupport::WaitUntil(
      [&] {
        auto msg = notifications_->Next(200ms);
        if (msg && *msg) got.push_back(fenntest::json::parse((*msg)->Value));
        return got.size() >= 2;
      },
      30s);
  ASSERT_EQ(got.size(), 2u) << Output();
  EXPECT_FALSE(got[0]["TransID"].get<std::string>().empty());
  EXPECT_EQ(got[0]["Data"], fenntest::json::parse(R"({"dept":{"create":{"id":5,"name":"platform"}}})"));
  EXPECT_EQ(got[1]["Data"], fenntest::json::parse(R"({"dept":{"data":[{"id":5,"name":"platform"}]}})"));
}

}  // namespace
}  // namespace platform::test
