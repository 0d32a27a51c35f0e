// The gateway program end to end: real `gateway` processes, a fake scheduler, fake container
// peers on the gateway socket and raw HTTP clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "tests/gateway/FakeScheduler.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/gwharness/FakePeer.h"
#include "tests/support/LogLines.h"
#include "viviriridi/api/AppConfig.h"

namespace {

using gwharness::FakePeer;
using gwtest::FakeScheduler;
using gwtest::GatewayProcess;
using gwtest::HttpResponse;
using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;
using viviriridi::api::AppModuleCfgData;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Starts `gw` and expects it to end on its own with a failure status and `text` in its output.
void ExpectStartFails(GatewayProcess& gw, const std::string& text) {
  gw.Start();
  auto st = gw.Wait();
  ASSERT_TRUE(st) << gw.Output();
  EXPECT_TRUE(WIFEXITED(*st)) << gw.Output();
  EXPECT_NE(WEXITSTATUS(*st), 0);
  EXPECT_NE(gw.Output().find(text), std::string::npos) << gw.Output();
}

AppModuleCfgData Module(const std::string& name, const std::string& pattern) {
  AppModuleCfgData m;
  m.Name = name;
  m.Version = "1.0";
  m.Location = "/opt/mods/" + name;
  m.Type = "C_MODULE";
  m.UrlPatterns = std::vector<std::string>{pattern};
  return m;
}

AppConfigData Config(const std::string& app, const std::string& version,
                     std::vector<AppModuleCfgData> modules) {
  AppConfigData c;
  c.Name = app;
  c.Version = version;
  c.Description = "e2e";
  c.Modules = std::move(modules);
  return c;
}

std::string All(std::vector<AppConfigData> list) {
  return viviriridi::api::ToJSON(AllAppConfig{std::move(list)});
}

std::vector<std::string> ModuleNames(const std::string& json) {
  auto c = viviriridi::api::ParseAppConfigData(json);
  std::vector<std::string> out;
  if (c && c->Modules)
    for (const auto& m : *c->Modules) out.push_back(m.Name);
  return out;
}

class GatewayE2E : public ::testing::Test {
 protected:
  // Starts a gateway whose scheduler answers `answers` (in order, the last repeats).
  GatewayProcess& Launch(const std::string& stem, std::vector<gwtest::SchedulerAnswer> answers) {
    sched_.SetConfigAnswers(std::move(answers));
    gw_ = std::make_unique<GatewayProcess>(gwtest::UniqueAppName(stem), sched_.Port());
    return *gw_;
  }
  void StartReady() {
    gw_->Start();
    ASSERT_TRUE(gw_->WaitReady()) << gw_->Output();
  }
  std::future<HttpResponse> SendAsync(std::string raw) {
    const int port = gw_->Port();
    // Sent again while the module routes are not registered yet: the route's answer is the proof.
    return std::async(std::launch::async, [port, raw] { return gwtest::HttpSendRouted(port, raw, 30s); });
  }
  std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  }
  // Waits until the gateway routes requests under `pattern` (its routes are registered once a
  // configuration is loaded): a probe is no longer answered as unrouted (503 before the first
  // configuration, 404 "404 page not found" after it). No module answers the probe here: it
  // gives up after a moment, and its leaving takes it out of its module's queue.
  bool WaitRouted(const std::string& pattern) {
    const HttpResponse r = gwtest::HttpSendRouted(gw_->Port(), Get(pattern + "/probe"), 300ms);
    return !(r.ok && gwtest::Unrouted(r.status, r.body));
  }
  // Waits until the gateway's module table holds `module`: "pullappcfg" answers the
  // configuration, which is published only after the table is rebuilt from it. A "pullreq"
  // sent before that finds no module and gets no reply.
  bool WaitModuleLoaded(const std::string& module) {
    FakePeer peer(gw_->SocketPath());
    return WaitFor(
        [&] {
          peer.Send({"pullappcfg", "container"});
          auto r = peer.Read(5s);
          if (!r || r->size() != 2) return false;
          const auto names = ModuleNames((*r)[1]);
          return std::find(names.begin(), names.end(), module) != names.end();
        },
        15s);
  }
  // Pulls the next request of a module as a worker; {serial, HTTP text}.
  std::pair<std::string, std::string> PullRequest(FakePeer& worker, const std::string& key) {
    worker.Send({"pullreq", key});
    auto m = worker.Read(15s);
    if (!m || m->size() != 4 || (*m)[0] != "message") {
      ADD_FAILURE() << "no message for " << key << ": " << worker.LastError();
      return {};
    }
    EXPECT_EQ((*m)[1], key.substr(0, key.rfind("||")));
    return {(*m)[2], (*m)[3]};
  }

  FakeScheduler sched_;
  std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(GatewayE2E, StartsFromTheLocalPublicationFile) {
  auto& gw = Launch("gwlocal", {{500, "never asked"}});
  gw.SetEnv("APP_RUNNING_MODE", "local");
  gw.WriteApplicationYaml(R"(
app:
  MyApp:
    "2.0":
      - description: local shop
        mods:
          orders:
            urlpatterns: [/orders]
            version: "1.0"
            location: /opt/mods/orders
            type: C_MODULE
            VMARGS: ignored
)");
  StartReady();
  ASSERT_TRUE(WaitRouted("/orders")) << gw.Output();
  EXPECT_TRUE(gw.WaitOutput("app gw starting..."));

  FakePeer master(gw.SocketPath());
  master.Send({"pullappcfg", "container"});
  auto cfg = master.Read();
  ASSERT_TRUE(cfg) << master.LastError();
  ASSERT_EQ(cfg->size(), 2u);
  EXPECT_EQ((*cfg)[0], "appcfg");
  EXPECT_EQ(
      (*cfg)[1],
      R"({"Name":"myapp","Version":"2.0","Description":"local shop","Modules":[{"Name":"orders","Version":"1.0",)"
      R"("Location":"/opt/mods/orders","Type":"C_MODULE","VmArgs":"","UrlPatterns":["/orders"],"Dependencies":null}]})");

  gw.Signal(SIGTERM);
  auto st = gw.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << gw.Output();
  EXPECT_TRUE(sched_.ConfigRequests().empty());
  EXPECT_TRUE(sched_.PollRequests().empty());  // no long-poll in local mode
}

TEST_F(GatewayE2E, StartsFromTheSchedulerRetryingAFailingOneAtTheInterval) {
  auto& gw = Launch("gwsched", {{500, "appcfg init not ok"},
                                {500, "appcfg init not ok"},
                                {200, All({Config("shop", "3", {Module("orders", "/orders")}),
                                           Config("other", "1", {Module("x", "/x")})})}});
  StartReady();
  ASSERT_TRUE(WaitRouted("/orders")) << gw.Output();
  auto reqs = sched_.ConfigRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/rest/scheduler/v1/current-app-config?appName=" + gw.AppName());
  EXPECT_GE(reqs[1].at - reqs[0].at, 200ms);
  EXPECT_GE(reqs[2].at - reqs[1].at, 200ms);
  EXPECT_EQ(gw.Count("getAppConfiguration fail"), 2u);

  // The socket is private to the gateway's user.
  struct stat st {};
  ASSERT_EQ(::stat(gw.SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FakePeer master(gw.SocketPath());
  master.Send({"pullappcfg", "container"});
  auto cfg = master.Read();
  ASSERT_TRUE(cfg);
  auto parsed = viviriridi::api::ParseAppConfigData((*cfg)[1]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, "shop");  // the first of the list

  // The upgrade long-poll runs against the scheduler.
  ASSERT_TRUE(sched_.WaitWaitingPolls(1));
  EXPECT_EQ(sched_.PollRequests()[0].target, "/rest/scheduler/v1/queryappupgrade?appName=" + gw.AppName());
}

TEST_F(GatewayE2E, UntilItsFirstConfigurationEveryUnroutedRequestIsAnswered503) {
  auto& gw = Launch("gwnotready", {{500, "appcfg init not ok"}});
  StartReady();
  ASSERT_TRUE(sched_.WaitConfigRequests(1));
  struct Case {
    std::string target;
    int before;
    const char* beforeBody;
    int after;
    const char* afterBody;
  } cases[] = {
      {"/", 200, "App gateway is serving for you.", 200, "App gateway is serving for you."},
      {"/orders/1", 503, gwtest::kNotReadyText, 0, nullptr},  // the module's route, once there
      {"/nothing/here", 503, gwtest::kNotReadyText, 404, "404 page not found"},
      // the health path (answered only where a module's pattern covers it)
      {"/rest/xapp/" + gw.LowerAppName() + "/v1/healthcheck", 503, gwtest::kNotReadyText, 404,
       "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = gwtest::HttpGet(gw.Port(), c.target);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.before);
    EXPECT_EQ(r.body, c.beforeBody);
  }
  EXPECT_EQ(gw.Count("req: "), 0u);  // none of them reached a module's queue

  sched_.SetConfigAnswers({{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  ASSERT_TRUE(gw.WaitOutput("application configuration loaded")) << gw.Output();
  ASSERT_TRUE(WaitRouted("/orders")) << gw.Output();
  for (const auto& c : cases) {
    if (!c.afterBody) continue;
    SCOPED_TRACE(c.target);
    auto r = gwtest::HttpGet(gw.Port(), c.target);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.after);
    EXPECT_EQ(r.body, c.afterBody);
  }
}

// The modules' start options reach the container whole, but no log line (file or standard
// output) shows their values: the configuration load, its scheduler answer and upgrades.
TEST_F(GatewayE2E, StartOptionsAreLoggedByNameOnly) {
  AppModuleCfgData secret = Module("orders", "/orders");
  secret.VmArgs = "-Dpassword=s3cret -Xmx64m";
  auto& gw = Launch("gwsecret", {{200, All({Config("shop", "1", {secret})})}});
  StartReady();
  ASSERT_TRUE(gw.WaitOutput("app config loaded:")) << gw.Output();
  ASSERT_TRUE(sched_.WaitWaitingPolls(1));
  secret.VmArgs = "-Dtoken=t0psecret";
  sched_.StoreUpgrade(All({Config("shop", "2", {secret})}));
  ASSERT_TRUE(gw.WaitOutput("upgradeAppCfgData:")) << gw.Output();
  FakePeer master(gw.SocketPath());
  master.Send({"pullappcfg", "container"});
  auto cfg = master.Read();
  ASSERT_TRUE(cfg);
  auto parsed = viviriridi::api::ParseAppConfigData((*cfg)[1]);
  ASSERT_TRUE(parsed && parsed->Modules && parsed->Modules->size() == 1u) << (*cfg)[1];
  EXPECT_EQ(parsed->Modules->front().VmArgs, "-Dtoken=t0psecret");

  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.Wait());
  std::ifstream file(gw.Root() / "tmp/gateway/gateway.log");
  std::stringstream logged;
  logged << file.rdbuf();
  ASSERT_NE(logged.str().find("\"VmArgs\":\"-Dpassword -Xmx64m\""), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find("\"VmArgs\":\"-Dtoken\""), std::string::npos) << logged.str();
  for (const std::string& text : {logged.str(), gw.Output()}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0psecret"), std::string::npos) << text;
  }
}

TEST_F(GatewayE2E, AnEmptyConfigurationListLoadsNothingAndIsNotRetried) {
  auto& gw = Launch("gwempty", {{200, R"({"AppConfig":[]})"}});
  StartReady();
  ASSERT_TRUE(gw.WaitOutput("nothing loaded")) << gw.Output();
  ASSERT_TRUE(gw.WaitOutput("application configuration loaded")) << gw.Output();  // nothing, but loaded
  ASSERT_TRUE(sched_.WaitWaitingPolls(1));
  // Several retry intervals pass without a second request.
  EXPECT_FALSE(sched_.WaitConfigRequests(2, 1500ms));
  EXPECT_EQ(gw.Count("getAppConfiguration fail"), 0u);

  FakePeer master(gw.SocketPath());
  master.Send({"pullappcfg", "container"});
  auto cfg = master.Read();
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)[1], R"({"Name":"","Version":"","Description":"","Modules":null})");
  auto r = gwtest::HttpGet(gw.Port(), "/orders/1");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

TEST_F(GatewayE2E, ARequestReachesItsModuleAndTheModulesAnswerReachesTheClient) {
  auto& gw = Launch("gwroad", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  StartReady();

  FakePeer master(gw.SocketPath());
  master.Send({"pullmodloadreq", "container"});
  const std::string host = "127.0.0.1:" + std::to_string(gw.Port());
  auto client =
      SendAsync("GET /orders/1?x=1 HTTP/1.1\r\nHost: " + host +
                "\r\nX-Trace: abc\r\nAccept: */*\r\nContent-Length: 4\r\nConnection: close\r\n\r\nping");
  auto load = master.Read(15s);
  ASSERT_TRUE(load) << master.LastError();
  EXPECT_EQ(*load, (gwharness::Reply{"pullmodloadrsp", "orders||1.0"}));

  FakePeer worker(gw.SocketPath());
  auto [serial, text] = PullRequest(worker, "orders||1.0||4242");
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(text,
            "GET /orders/1?x=1 HTTP/1.1\r\nHost: " + host +
                "\r\nConnection: close\r\nAccept: */*\r\nContent-Length: 4\r\nX-Trace: abc\r\n\r\nping");

  FakePeer reply(gw.SocketPath());
  reply.Send({"responsereq", "orders||1.0||4242", serial, "201", "{}", "X-A%1"});
  auto r = client.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.Header("x-a"), "1");
  EXPECT_EQ(r.Header("content-type"), "application/json charset=utf-8");
}

TEST_F(GatewayE2E, UpgradesReachTheContainerAndTheirRoutesServe) {
  auto& gw = Launch("gwupg", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  StartReady();
  ASSERT_TRUE(WaitRouted("/orders")) << gw.Output();
  ASSERT_TRUE(sched_.WaitWaitingPolls(1));

  FakePeer master(gw.SocketPath());
  master.Send({"pullappcfgchg", "container"});
  sched_.StoreUpgrade(All({Config("shop", "2", {Module("orders", "/orders"), Module("pay", "/pay")})}));
  auto chg = master.Read(15s);
  ASSERT_TRUE(chg) << master.LastError();
  EXPECT_EQ((*chg)[0], "appcfg");
  EXPECT_EQ(ModuleNames((*chg)[1]), (std::vector<std::string>{"orders", "pay"}));

  auto client = SendAsync(Get("/pay/7"));
  FakePeer worker(gw.SocketPath());
  auto [serial, text] = PullRequest(worker, "pay||1.0||99");
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "GET /pay/7 HTTP/1.1");
  worker.Send({"responsereq", "pay||1.0||99", serial, "200", "paid"});
  auto r = client.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "paid");

  // With nobody pulling, the next upgrade stays in the gateway's one slot; the one after it
  // waits until that is taken, and the long-poll waits with it.
  ASSERT_TRUE(sched_.WaitWaitingPolls(1));
  sched_.StoreUpgrade(All({Config("shop", "3", {Module("ship", "/ship")})}));
  ASSERT_TRUE(sched_.WaitUpgradesTaken(2));
  ASSERT_TRUE(WaitRouted("/ship")) << gw.Output();
  ASSERT_TRUE(sched_.WaitWaitingPolls(1));
  sched_.StoreUpgrade(All({Config("shop", "4", {Module("dock", "/dock")})}));
  ASSERT_TRUE(sched_.WaitUpgradesTaken(3));
  ASSERT_TRUE(gw.WaitOutput("get an app upgrade request.", 3));
  const std::size_t polls = sched_.PollRequests().size();
  const HttpResponse unrouted = gwtest::HttpSend(gw.Port(), Get("/dock/x"));  // not registered yet
  EXPECT_TRUE(unrouted.ok && unrouted.status == 404 && unrouted.body == "404 page not found")
      << unrouted.status << " " << unrouted.body << unrouted.error;

  master.Send({"pullappcfgchg", "container"});
  auto third = master.Read(15s);
  ASSERT_TRUE(third);
  EXPECT_EQ(ModuleNames((*third)[1]), (std::vector<std::string>{"ship"}));
  ASSERT_TRUE(WaitRouted("/dock")) << gw.Output();
  ASSERT_TRUE(sched_.WaitPollRequests(polls + 1));
  master.Send({"pullappcfgchg", "container"});
  auto fourth = master.Read(15s);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(ModuleNames((*fourth)[1]), (std::vector<std::string>{"dock"}));
}

TEST_F(GatewayE2E, RootHealthAndUnroutedRequests) {
  sched_.SetConfigAnswers(
      {{200, All({Config("shop", "1", {Module("rest", "/rest"), Module("orders", "/orders")})})}});
  gw_ = std::make_unique<GatewayProcess>("GwHealth-" + std::to_string(::getpid()), sched_.Port());
  auto& gw = *gw_;
  StartReady();

  auto root = gwtest::HttpGet(gw.Port(), "/");
  ASSERT_TRUE(root.ok);
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "App gateway is serving for you.");

  auto health = gwtest::HttpSendRouted(
      gw.Port(), "GET /rest/xapp/" + gw.LowerAppName() +
                     "/v1/healthcheck HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health.ok);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");

  // The health path answers once its own route is registered; the unrouted answer turns 404 only
  // after every route of the configuration is.
  ASSERT_TRUE(gw.WaitOutput("unrouted requests are answered 404 from now on")) << gw.Output();
  auto patch = gwtest::HttpSend(
      gw.Port(), "PATCH /orders/1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(patch.ok);
  EXPECT_EQ(patch.status, 404);
  auto unknown = gwtest::HttpGet(gw.Port(), "/nothing/here");
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found");
  EXPECT_EQ(gw.Count("req: "), 0u);  // none of them reached the module handler's queue
}

TEST_F(GatewayE2E, AGatewayThatCannotReadItsSystemConfigurationEndsWithAFailure) {
  struct Case {
    const char* name;
    std::function<void(GatewayProcess&)> spoil;
    const char* text;
  } cases[] = {
      {"APP_NAME unset", [](GatewayProcess& g) { g.UnsetEnv("APP_NAME"); }, "env variables are invalid"},
      {"no system configuration file",
       [](GatewayProcess& g) { std::filesystem::remove_all(g.Root() / "etc/sysconf"); }, "gateway: "},
      {"port missing",
       [](GatewayProcess& g) {
         std::ofstream(g.Root() / "etc/sysconf" / (g.AppName() + "-1.0.json"))
             << R"({"processes":{"gateway":{"local":{"ip":"127.0.0.1","protocol":"http"},"IR":{"ip":"127.0.0.1","port":1}}}})";
       },
       "initiate webserver cfg error, invalid cfg"},
      {"bad socket peer setting",
       [](GatewayProcess& g) { g.SetEnv("app.udsgateway.alloweduids", "1000,abc"); },
       "app.udsgateway.alloweduids: not a user id: abc"},
      {"scheduler calls without a bound", [](GatewayProcess& g) { g.SetEnv("app.scheduler.timeoutms", "0"); },
       "app.scheduler.timeoutms must be positive"},
      {"negative long-poll wait", [](GatewayProcess& g) { g.SetEnv("app.scheduler.longpollwaitms", "-1"); },
       "app.scheduler.longpollwaitms not negative"},
      // Either pause would make every failed load retry at once, flooding output and log.
      {"no retry pause", [](GatewayProcess& g) { g.SetEnv("app.scheduler.retryintervalms", "0"); },
       "app.scheduler.retryintervalms must be positive, not 0"},
      {"negative retry pause", [](GatewayProcess& g) { g.SetEnv("app.scheduler.retryintervalms", "-5"); },
       "app.scheduler.retryintervalms must be positive, not -5"},
      // A reading thread would poll without sleeping for seconds after each value.
      {"reader spin too long", [](GatewayProcess& g) { g.SetEnv("app.udsgateway.readerspinus", "5000000"); },
       "app.udsgateway.readerspinus must be from 0 to 1000, not 5000000"},
      {"negative reader spin", [](GatewayProcess& g) { g.SetEnv("app.udsgateway.readerspinus", "-1"); },
       "app.udsgateway.readerspinus must be from 0 to 1000, not -1"},
      {"answers' reader spin too long",
       [](GatewayProcess& g) { g.SetEnv("app.udsgateway.answerreaderspinus", "5000"); },
       "app.udsgateway.answerreaderspinus must be from 0 to 1000 (or -1: as app.udsgateway.readerspinus), "
       "not 5000"},
      {"answers' reader spin below -1",
       [](GatewayProcess& g) { g.SetEnv("app.udsgateway.answerreaderspinus", "-2"); },
       "app.udsgateway.answerreaderspinus must be from 0 to 1000 (or -1: as app.udsgateway.readerspinus), "
       "not -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(gwtest::UniqueAppName("gwbad"), sched_.Port());
    c.spoil(gw);
    ExpectStartFails(gw, c.text);
  }
}

// Without "app.udsgatewayaddress" (a gateway copied away from its configs/) the socket is made
// in the working directory, where no container looks: the gateway still starts, and says where
// its socket is and which path the container connects to.
TEST_F(GatewayE2E, AGatewayWithoutItsSocketSettingSaysWhereTheContainerLooks) {
  GatewayProcess gw(gwtest::UniqueAppName("gwnosock"), sched_.Port());
  gw.SetEnv("APP_RUNNING_MODE", "LOCAL");
  gw.WriteApplicationYaml("app:\n  " + gw.AppName() +
                          ":\n    \"1\":\n      - mods:\n          m: {urlpatterns: [/m], version: \"1\"}\n");
  gw.SetEnv("app.udsgatewayaddress", "");
  gw.Start();
  const std::string local = "-" + gw.LowerAppName();
  ASSERT_TRUE(gw.WaitOutput("app.udsgatewayaddress is not set: the gateway socket is \"" + local +
                            "\" in the working directory, but the container connects to " + gw.SocketPath() +
                            "; set app.udsgatewayaddress=/tmp/udsgateway"))
      << gw.Output();
  ASSERT_TRUE(gw.WaitOutput("gateway socket listening on")) << gw.Output();
  EXPECT_TRUE(std::filesystem::exists(gw.Root() / "bin" / local));
  EXPECT_FALSE(std::filesystem::exists(gw.SocketPath()));
}

// The port a test picked is taken by another program before the gateway binds it: the gateway
// fails its listen and the launcher starts it again on another free port.
TEST_F(GatewayE2E, ATakenPortStartsTheGatewayAgainOnAnotherOne) {
  auto& gw = Launch("gwport", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  const int taken = gw.Port();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(taken));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  StartReady();
  ::close(fd);
  EXPECT_NE(gw.Port(), taken);
  auto root = gwtest::HttpGet(gw.Port(), "/");
  EXPECT_EQ(root.status, 200);
}

// A socket path longer than a Unix socket address holds (a long APP_NAME) ends the start with a
// clear message and a failure status, never an uncaught exception.
TEST_F(GatewayE2E, ASocketPathTooLongEndsTheStartClearly) {
  GatewayProcess gw(gwtest::UniqueAppName("gwlong" + std::string(100, 'x')), sched_.Port());
  ExpectStartFails(gw, "gateway socket server: listen unix " + gw.SocketPath() + ": the socket path has " +
                           std::to_string(gw.SocketPath().size()) +
                           " bytes, a Unix socket address holds at most 107");
  EXPECT_EQ(gw.Output().find("terminate called"), std::string::npos) << gw.Output();
}

// A second gateway of the same application (another port) leaves the socket of the one that
// runs alone and ends with a failure; a socket file nobody listens on is replaced.
TEST_F(GatewayE2E, ASecondGatewayOfAnApplicationLeavesTheRunningOnesSocket) {
  auto& first = Launch("gwtwice", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  StartReady();
  GatewayProcess second(first.AppName(), sched_.Port());
  ExpectStartFails(second, "gateway socket " + first.SocketPath() +
                               " is in use: another gateway of this application is running");
  // The first one still serves its container on its socket.
  ASSERT_TRUE(WaitModuleLoaded("orders")) << first.Output();

  // A socket file left behind by a gateway that ended without removing it.
  first.Kill();
  ASSERT_TRUE(std::filesystem::exists(first.SocketPath()));
  GatewayProcess third(first.AppName(), sched_.Port());
  third.Start();
  ASSERT_TRUE(third.WaitReady()) << third.Output();
  FakePeer peer(third.SocketPath());
  peer.Send({"pullappcfg", "container"});
  auto r = peer.Read(10s);
  ASSERT_TRUE(r) << peer.LastError();
  EXPECT_EQ((*r)[0], "appcfg");
}

// A worker process that pulls one request over the gateway socket and then waits to be
// killed; it tells the test through a pipe once the request has arrived. Only system calls
// run after the fork.
class PullingProcess {
 public:
  PullingProcess(const std::string& socketPath, const std::string& workerKey) {
    const std::string frame = gwharness::Frame({"pullreq", workerKey});
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(3);
      char b[4096];
      if (::read(fd, b, sizeof b) <= 0) ::_exit(4);
      (void)!::write(fds[1], "m", 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pipe_ = fds[0];
  }
  ~PullingProcess() {
    Kill();
    ::close(pipe_);
  }
  // True once the request has arrived in the process.
  bool WaitMessage(std::chrono::milliseconds timeout = 15s) {
    pollfd p{pipe_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(pipe_, &c, 1) == 1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// A request held by a worker process that ends is answered 502 at once; one whose worker stays
// silent is answered 504 after the delivered-request time-out, and its late answer is dropped
// with a log line.
TEST_F(GatewayE2E, RequestsOfEndedOrSilentWorkersAreAnswered) {
  auto& gw = Launch("gwdead", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  gw.SetEnv("app.gateway.deliveredtimeoutms", "1500");
  StartReady();

  auto killed = SendAsync(Get("/orders/killed"));
  ASSERT_TRUE(WaitModuleLoaded("orders")) << gw.Output();
  {
    PullingProcess worker(gw.SocketPath(), "orders||1.0||1");
    ASSERT_TRUE(worker.WaitMessage()) << gw.Output();
    worker.Kill();
  }
  const auto killedAt = Clock::now();
  auto a = killed.get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "module process ended");
  EXPECT_LT(Clock::now() - killedAt, 1400ms);  // well before the time-out: the end was noticed

  auto silent = SendAsync(Get("/orders/silent"));
  FakePeer worker(gw.SocketPath());
  auto [serial, text] = PullRequest(worker, "orders||1.0||2");
  ASSERT_FALSE(serial.empty());
  auto b = silent.get();
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.status, 504);
  EXPECT_EQ(b.body, "module answer timed out");
  worker.Send({"responsereq", "orders||1.0||2", serial, "200", "too late"});
  EXPECT_TRUE(
      gw.WaitOutput("late answer dropped, serialNo: " + serial + ": the gateway answered it 504 already"))
      << gw.Output();
}

// A worker process that pulls one request, answers it and ends at once: its answer is still in
// the socket when the gateway sees the process end. Only system calls and plain byte work run
// after the fork.
class AnsweringProcess {
 public:
  AnsweringProcess(const std::string& socketPath, const std::string& workerKey, const std::string& body)
      : pull_(gwharness::Frame({"pullreq", workerKey})),
        head_("*5\r\n$11\r\nresponsereq\r\n$" + std::to_string(workerKey.size()) + "\r\n" + workerKey +
              "\r\n"),
        tail_("$3\r\n200\r\n$" + std::to_string(body.size()) + "\r\n" + body + "\r\n") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    pid_ = ::fork();
    if (pid_ == 0) Run(addr);
  }
  ~AnsweringProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // The child's exit status (0: it answered), once it has ended.
  int Wait() {
    int st = -1;
    if (pid_ > 0 && ::waitpid(pid_, &st, 0) == pid_) pid_ = -1;
    return st;
  }

 private:
  static bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  [[noreturn]] void Run(const sockaddr_un& addr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (!WriteAll(fd, pull_.data(), pull_.size())) ::_exit(3);
    // The message: "*4", then "$<len>" and the bytes of each element; the serial is the third.
    static char buf[1 << 16];
    std::size_t have = 0;
    const char* serial = nullptr;
    std::size_t serialLen = 0;
    while (serial == nullptr) {
      const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
      if (n <= 0) ::_exit(4);
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      auto line = [&](std::size_t& value) {  // "<c><digits>\r\n" at `at`
        std::size_t i = at + 1;
        value = 0;
        while (i < have && buf[i] >= '0' && buf[i] <= '9')
          value = value * 10 + static_cast<std::size_t>(buf[i++] - '0');
        if (i + 1 >= have) return false;
        at = i + 2;
        return true;
      };
      std::size_t count = 0, len = 0;
      if (!line(count)) continue;
      for (int e = 0; e < 3; ++e) {
        if (!line(len) || at + len + 2 > have) break;
        if (e == 2) {
          serial = buf + at;
          serialLen = len;
        }
        at += len + 2;
      }
    }
    char number[24];
    std::size_t digits = 0;
    for (std::size_t v = serialLen; v > 0 || digits == 0; v /= 10)
      number[digits++] = static_cast<char>('0' + v % 10);
    char lenLine[32];
    std::size_t l = 0;
    lenLine[l++] = '$';
    while (digits > 0) lenLine[l++] = number[--digits];
    lenLine[l++] = '\r';
    lenLine[l++] = '\n';
    if (!WriteAll(fd, head_.data(), head_.size()) || !WriteAll(fd, lenLine, l) ||
        !WriteAll(fd, serial, serialLen) || !WriteAll(fd, "\r\n", 2) ||
        !WriteAll(fd, tail_.data(), tail_.size()))
      ::_exit(5);
    ::_exit(0);  // at once: the answer may still wait in the socket
  }

  std::string pull_, head_, tail_;
  pid_t pid_ = -1;
};

// A worker that writes its answer and ends at once: the gateway reads what the ended process's
// socket still holds before it answers that process's requests 502, so the client gets the
// answer every time, a small one and one larger than the socket's buffer alike.
TEST_F(GatewayE2E, AnAnswerWrittenJustBeforeItsWorkerEndsReachesTheClient) {
  auto& gw = Launch("gwlast", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  StartReady();
  ASSERT_TRUE(WaitModuleLoaded("orders")) << gw.Output();
  for (const std::size_t size : {std::size_t{5}, std::size_t{768} << 10}) {
    const std::string body(size, 'b');
    for (int run = 0; run < 25; ++run) {
      SCOPED_TRACE("answer of " + std::to_string(size) + " bytes, run " + std::to_string(run));
      auto client = SendAsync(Get("/orders/last" + std::to_string(run)));
      AnsweringProcess worker(gw.SocketPath(), "orders||1.0||" + std::to_string(run + 100), body);
      const int st = worker.Wait();
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      auto r = client.get();
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 100);
      EXPECT_EQ(r.body.size(), size);
    }
  }
  EXPECT_EQ(gw.Count("answered 502"), 0u) << gw.Output();
}

// The gateway socket's directory is a setting: the socket is made there (and not in /tmp), the
// container's peers reach the gateway on it, and a stop removes it.
TEST_F(GatewayE2E, TheSocketDirectorySettingPlacesTheSocket) {
  auto& gw = Launch("gwdir", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  gwharness::TempDir dir;
  ::chmod(dir.Path().c_str(), 0700);
  gw.SetSocketDir(dir.Path() + "/");
  StartReady();
  const std::string path = dir.Path() + "/udsgateway-" + gw.LowerAppName();
  ASSERT_TRUE(gw.WaitOutput("gateway socket listening on")) << gw.Output();
  ASSERT_TRUE(WaitModuleLoaded("orders")) << gw.Output();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists("/tmp/udsgateway-" + gw.LowerAppName()));
  EXPECT_EQ(gw.Count("app.udsgatewayaddress is not set"), 0u) << gw.Output();
  auto client = SendAsync(Get("/orders/dir"));
  FakePeer worker(path);
  auto [serial, text] = PullRequest(worker, "orders||1.0||7");
  ASSERT_FALSE(serial.empty());
  worker.Send({"responsereq", "orders||1.0||7", serial, "200", "from the socket directory"});
  auto r = client.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "from the socket directory");
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.Wait());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A socket path another process listens on is left alone and the gateway does not start; its
// text names the listener's user and process (from the socket's credentials): of this user, as
// another gateway of the application; of another user, with the setting that avoids it.
TEST_F(GatewayE2E, ASocketPathHeldByAnotherListenerIsRefusedNamingItsOwner) {
  auto listenOn = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
      return -1;
    return fd;
  };
  {
    GatewayProcess gw(gwtest::UniqueAppName("gwheld"), sched_.Port());
    const int fd = listenOn(gw.SocketPath());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ExpectStartFails(gw, "gateway socket " + gw.SocketPath() +
                             " is in use: another gateway of this application is running (uid " +
                             std::to_string(::geteuid()) + ", pid " + std::to_string(::getpid()) + ")");
    EXPECT_TRUE(std::filesystem::exists(gw.SocketPath()));
    ::close(fd);
  }
  if (::geteuid() != 0) return;  // only root can make a listener of another user
  GatewayProcess gw(gwtest::UniqueAppName("gwforeign"), sched_.Port());
  const std::string path = gw.SocketPath();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (listenOn(path) < 0) ::_exit(4);
    (void)!::write(ready[1], "l", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ExpectStartFails(gw, "gateway socket " + path + " is in use by a process of another user (uid 65534, pid " +
                           std::to_string(child) +
                           "): set app.udsgateway.socketdir to a directory only this user can write");
  EXPECT_TRUE(std::filesystem::exists(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(path.c_str());
}

// Request values in the gateway's log lines are cut to 512 bytes: a request with a 60 KB path (and
// a long query) adds less than 4 KB to the gateway's log (whose lines go to standard output too)
// beyond what a request with a short path writes, however many lines name it on its way; a cut
// value says how long it was.
TEST_F(GatewayE2E, LongRequestPathsAddBoundedLogLines) {
  auto& gw = Launch("gwlongurl", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  StartReady();
  ASSERT_TRUE(WaitModuleLoaded("orders")) << gw.Output();
  const std::filesystem::path logFile = gw.Root() / "tmp/gateway/gateway.log";
  auto logText = [&] {
    std::ifstream in(logFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto count = [](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  // The gateway's own lines on standard output (the web server's access lines aside).
  auto gatewayOutput = [&] {
    std::size_t bytes = 0;
    std::istringstream out(gw.Output());
    for (std::string line; std::getline(out, line);)
      if (line.rfind("[WEB]", 0) != 0) bytes += line.size() + 1;
    return bytes;
  };
  FakePeer worker(gw.SocketPath());
  constexpr int kRequests = 4;
  // What kRequests requests for `path` add to the log and to standard output.
  auto written = [&](const std::string& path,
                     const std::string& query) -> std::pair<std::size_t, std::size_t> {
    const std::size_t logBefore = logText().size(), outBefore = gatewayOutput();
    const std::size_t answered = count(logText(), "Return response data");
    for (int i = 0; i < kRequests; ++i) {
      auto client = SendAsync(Get(path + "?q=" + query));
      auto [serial, text] = PullRequest(worker, "orders||1.0||9");
      worker.Send({"responsereq", "orders||1.0||9", serial, "200", "ok"});
      const HttpResponse r = client.get();
      EXPECT_EQ(r.status, 200) << r.error;
    }
    EXPECT_TRUE(WaitFor([&] { return count(logText(), "Return response data") == answered + kRequests; }));
    EXPECT_TRUE(WaitFor([&] { return gw.Count("Return response data") == answered + kRequests; }));
    return {logText().size() - logBefore, gatewayOutput() - outBefore};
  };
  const auto [shortLog, shortOut] = written("/orders/short", "v");
  const std::string path = "/orders/" + std::string(60000, 'p');
  const auto [longLog, longOut] = written(path, std::string(4000, 'v'));
  const std::string log = logText();
  const std::string cut = path.substr(0, 512) + "... (" + std::to_string(path.size()) + " bytes)";
  EXPECT_EQ(count(log, "\treq: GET " + cut + "\n"), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(count(log, "Return response data, url: " + cut + ", serialNo: "),
            static_cast<std::size_t>(kRequests));
  EXPECT_EQ(count(log, "\tparam:q->" + std::string(512, 'v') + "... (4000 bytes)\n"),
            static_cast<std::size_t>(kRequests));
  EXPECT_LT(longLog - shortLog, kRequests * 4000u) << longLog << " bytes against " << shortLog;
  EXPECT_LT(longOut - shortOut, kRequests * 4000u) << longOut << " bytes against " << shortOut;
}

TEST_F(GatewayE2E, AClientThatLeavesWhileWaitingLeavesNoTrace) {
  auto& gw = Launch("gwgone", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  StartReady();
  ASSERT_TRUE(WaitModuleLoaded("orders")) << gw.Output();
  FakePeer master(gw.SocketPath());
  master.Send({"pullmodloadreq", "container"});
  {
    // The wake-up key proves the request was queued; a "404 page not found" means the route
    // was not registered yet: send it again.
    std::optional<gwtest::HttpConnection> leaving;
    std::optional<gwharness::Reply> load;
    for (int i = 0; i < 100 && !load; ++i) {
      leaving.emplace(gw.Port());
      leaving->Write("GET /orders/gone HTTP/1.1\r\nHost: h\r\n\r\n");
      while (!load) {
        load = master.Read(100ms);
        if (!load && leaving->Read(100ms).status == 404) break;
      }
    }
    ASSERT_TRUE(load);
    EXPECT_EQ((*load)[1], "orders||1.0");
  }
  ASSERT_TRUE(gw.WaitOutput("client gone, request released")) << gw.Output();

  auto client = SendAsync(Get("/orders/kept"));
  FakePeer worker(gw.SocketPath());
  auto [serial, text] = PullRequest(worker, "orders||1.0||5");
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "GET /orders/kept HTTP/1.1");
  worker.Send({"responsereq", "orders||1.0||5", serial, "200", "kept"});
  auto r = client.get();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "kept");
  EXPECT_TRUE(worker.Silent(200ms));
}

TEST_F(GatewayE2E, SigtermAnswersWhatArrivesInTimeAndTheRest503) {
  auto& gw = Launch("gwterm", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  gw.SetEnv("app.gateway.draintimeoutms", "1500");
  StartReady();

  auto first = SendAsync(Get("/orders/first"));
  ASSERT_TRUE(WaitModuleLoaded("orders")) << gw.Output();
  FakePeer worker(gw.SocketPath());
  auto [serial, text] = PullRequest(worker, "orders||1.0||8");
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "GET /orders/first HTTP/1.1");
  auto second = SendAsync(Get("/orders/second"));
  ASSERT_TRUE(gw.WaitOutput("req: GET /orders/second"));

  const auto termAt = Clock::now();
  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitOutput("stopping: waiting for 2 module answers")) << gw.Output();
  // New connections are refused while the gateway drains.
  EXPECT_TRUE(WaitFor([&] { return !gwtest::HttpGet(gw.Port(), "/").ok; }));
  // The socket file is gone, but the worker's connection still delivers its answer.
  struct stat st {};
  EXPECT_NE(::stat(gw.SocketPath().c_str(), &st), 0);
  worker.Send({"responsereq", "orders||1.0||8", serial, "200", "in time"});
  auto a = first.get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "in time");

  auto b = second.get();
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.status, 503);
  EXPECT_GE(Clock::now() - termAt, 1500ms);
  auto status = gw.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << gw.Output();
  EXPECT_TRUE(gw.Output().find("queryAppUpgradeRequest break.") != std::string::npos);
}

// The log is written by writer threads: a stop by SIGTERM still leaves every line in the file and
// on standard output, the same lines in the same order.
// Percent-encoded control characters of request paths, as the gateway decodes them: its log
// lines show them escaped, so no request can write a line of its own into the log.
TEST_F(GatewayE2E, ControlCharactersOfRequestPathsAreLoggedEscaped) {
  auto& gw = Launch("gwlogforge", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  gw.SetEnv("app.gateway.draintimeoutms", "100");
  StartReady();
  std::vector<std::future<HttpResponse>> waiting;
  for (const auto& c : testsupport::ControlTexts()) waiting.push_back(SendAsync(Get("/orders/" + c.encoded)));
  for (const auto& c : testsupport::ControlTexts()) {
    ASSERT_TRUE(gw.WaitOutput("\treq: GET /orders/" + c.logged + "\n")) << gw.Output();
  }
  gw.Signal(SIGTERM);
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 503);
  ASSERT_TRUE(gw.Wait());

  const std::string text = testsupport::ReadFileBelow(gw.Root(), "gateway.log");
  EXPECT_GT(testsupport::ExpectOnlyLogLines(text), testsupport::ControlTexts().size());
  for (const auto& c : testsupport::ControlTexts()) {
    EXPECT_NE(text.find("\treq: GET /orders/" + c.logged + "\n"), std::string::npos) << c.logged;
  }
}

TEST_F(GatewayE2E, SigtermLeavesEveryLogLineInTheFileAndOnStandardOutput) {
  auto& gw = Launch("gwlogstop", {{200, All({Config("shop", "1", {Module("orders", "/orders")})})}});
  gw.SetEnv("app.gateway.draintimeoutms", "100");
  StartReady();
  constexpr int kRequests = 40;
  std::vector<std::future<HttpResponse>> waiting;
  for (int i = 0; i < kRequests; ++i) waiting.push_back(SendAsync(Get("/orders/" + std::to_string(i))));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(gw.WaitOutput("\treq: GET /orders/" + std::to_string(i) + "\n")) << gw.Output();
  }
  gw.Signal(SIGTERM);
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 503);
  auto status = gw.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << gw.Output();

  // Log lines begin with their time and a tab; standard output also holds other notices, each
  // on a line of its own except the one of a connecting peer, which has no line end: what is
  // written next follows it on its line.
  const std::string connected =
      "A client connected : " + gw.SocketPath() + ", local server :" + gw.SocketPath();
  auto logLines = [&connected](const std::string& text) {
    static const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t[A-Z]+\t)");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      while (line.starts_with(connected)) line.erase(0, connected.size());
      if (std::regex_search(line, kStamp)) lines.push_back(line);
    }
    return lines;
  };
  std::ifstream file(gw.Root() / "tmp/gateway/gateway.log");
  std::stringstream text;
  text << file.rdbuf();
  const auto inFile = logLines(text.str());
  const auto onStdout = logLines(gw.Output());
  ASSERT_FALSE(inFile.empty());
  std::size_t same = 0;
  while (same < inFile.size() && same < onStdout.size() && inFile[same] == onStdout[same]) ++same;
  EXPECT_EQ(same, inFile.size()) << "first difference at line " << same << " of " << inFile.size() << ": "
                                 << (same < inFile.size() ? inFile[same] : "") << " | "
                                 << (same < onStdout.size() ? onStdout[same] : "");
  EXPECT_EQ(inFile.size(), onStdout.size());
  for (int i = 0; i < kRequests; ++i) {
    const std::string req = "\treq: GET /orders/" + std::to_string(i);
    EXPECT_EQ(
        std::count_if(inFile.begin(), inFile.end(), [&](const std::string& l) { return l.ends_with(req); }),
        1)
        << req;
  }
  // The lines of the stop itself are there too.
  EXPECT_TRUE(std::any_of(inFile.begin(), inFile.end(), [](const std::string& l) {
    return l.find("stopping: waiting for") != std::string::npos;
  })) << text.str();
}

}  // namespace
