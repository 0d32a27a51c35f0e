#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gateway/gateway/Controller.h"
#include "gateway/gateway/tests/LogCapture.h"
#include "ormel/webbeans/Container.h"
#include "tests/gateway/HttpClient.h"

namespace {

using gateway::app::Controller;
using gateway::core::AppModuleReq;
using gateway::core::Gateway;
using gateway::core::ModuleKeyPair;
using gateway::core::RetRspResult;
using gateway::core::WaitOwner;
using viviriridi::api::AppConfigData;
using viviriridi::api::AppModuleCfgData;
using Clock = std::chrono::steady_clock;

template <class F>
bool WaitFor(F cond) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

AppModuleCfgData Module(std::string name, std::vector<std::string> patterns) {
  AppModuleCfgData m;
  m.Name = std::move(name);
  m.Version = "1.0";
  m.UrlPatterns = std::move(patterns);
  return m;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APP_NAME", "CtlApp", 1);
    container_ = ormel::webbeans::NewContainer();
    ctl_ = std::make_shared<Controller>(
        *gw_, [this] { return ormel::Result<ormel::webapp::WebContainerPtr>(container_); });
    container_->SetIP("127.0.0.1");
    container_->SetPort({0});
    auto o = container_->GetOptions();
    o.accessLog = false;
    o.threads = 2;
    container_->SetOptions(o);
    ctl_->InitWebBean(*container_);
    ASSERT_TRUE(container_->Start());
    port_ = container_->BoundPorts().at(0);
  }
  void TearDown() override {
    container_->Stop(ormel::logproxy::CancelContext::WithTimeout(std::chrono::seconds(2)));
    ::unsetenv("APP_NAME");
  }
  void Configure(std::vector<AppModuleCfgData> modules) {
    AppConfigData cfg;
    cfg.Name = "ctlapp";
    cfg.Version = "1";
    cfg.Modules = std::move(modules);
    gw_->ApplyAppConfig(cfg);
    ctl_->RegisterModuleRoute(cfg);
  }
  // Takes the next request of the module as a worker would.
  std::shared_ptr<AppModuleReq> Pull(const std::string& module) {
    std::promise<std::shared_ptr<AppModuleReq>> p;
    auto f = p.get_future();
    gw_->PullRequest(WaitOwner{7, {}}, ModuleKeyPair{module, "1.0"},
                     [&p](std::shared_ptr<AppModuleReq> r) { p.set_value(r); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return nullptr;
    return f.get();
  }
  std::future<gwtest::HttpResponse> SendAsync(std::string raw) {
    return std::async(std::launch::async, [this, raw] { return gwtest::HttpSend(port_, raw); });
  }

  gwtest::LogCapture logs_;
  std::shared_ptr<Gateway> gw_ = std::make_shared<Gateway>();
  ormel::webapp::WebContainerPtr container_;
  std::shared_ptr<Controller> ctl_;
  int port_ = 0;
};

TEST_F(ControllerTest, RootAnswersItsText) {
  auto r = gwtest::HttpGet(port_, "/");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "App gateway is serving for you.");
}

TEST_F(ControllerTest, UntilAConfigurationIsLoadedEveryUnroutedRequestIsAnswered503) {
  struct Case {
    const char* raw;
    int before;  // status before any configuration is loaded
    int after;   // and once one is
    const char* afterBody;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, 200, gateway::app::kRootText},
      {"GET /nothing/here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 503, 404, "404 page not found"},
      {"PATCH /orders/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 503, 404,
       "404 page not found"},
      {"POST /pay/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 503, 404,
       "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = gwtest::HttpSend(port_, c.raw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.before);
    if (c.before == 503) EXPECT_EQ(r.body, gateway::app::kNotReadyText);
  }

  // A completed load that brought nothing (the scheduler holds no configuration) is a loaded
  // configuration too: unrouted requests get the web container's 404 again.
  ctl_->RegisterModuleRoute(AppConfigData{});
  EXPECT_TRUE(logs_->Has("application configuration loaded"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = gwtest::HttpSend(port_, c.raw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.after);
    EXPECT_EQ(r.body, c.afterBody);
  }
  EXPECT_EQ(gw_->GetStats().queued, 0u);

  // A module's route added later answers through the module, as before.
  Configure({Module("orders", {"/orders"})});
  auto client = SendAsync("GET /orders/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto req = Pull("orders");
  ASSERT_TRUE(req);
  RetRspResult answer;
  answer.ErrCode = 201;
  answer.RetData = "made";
  ASSERT_TRUE(gw_->DeliverResponse(req->SerialNo, answer));
  auto r = client.get();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "made");
}

TEST_F(ControllerTest, EachPatternIsRegisteredOnceForFourMethods) {
  Configure({Module("orders", {"/orders", "/o2"}), Module("shadow", {"/orders"}), Module("pay", {"/pay"})});
  auto table = container_->GetMapper();
  for (const char* m : {"GET", "POST", "PUT", "DELETE"})
    for (const char* p : {"/orders/*path", "/o2/*path", "/pay/*path"})
      EXPECT_TRUE(table.count(std::string(m) + ":" + p)) << m << p;
  EXPECT_FALSE(table.count("PATCH:/orders/*path"));
  EXPECT_EQ(logs_->Count("url has Registered: /orders/*path"), 1u);
  EXPECT_TRUE(logs_->Has("app: /pay/*path c.AppRequestHandler"));

  // Registering again adds nothing.
  logs_->Clear();
  ctl_->RegisterModuleRoute(gw_->GetAppConfigData());
  EXPECT_EQ(logs_->Count("url has Registered:"), 4u);

  auto patch = gwtest::HttpSend(
      port_, "PATCH /orders/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(patch.ok);
  EXPECT_EQ(patch.status, 404);
  EXPECT_EQ(gw_->GetStats().queued, 0u);
}

TEST_F(ControllerTest, ARequestIsQueuedAndAnsweredWithTheModulesReply) {
  Configure({Module("orders", {"/orders"}), Module("shadow", {"/orders"})});
  auto client = SendAsync(
      "POST /orders/1?x=1 HTTP/1.1\r\nHost: gw.example\r\nX-Trace: t1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto req = Pull("orders");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->ReqUrl, "/orders/1");
  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->ReqQuery, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(req->Dump.substr(0, req->Dump.find("\r\n")), "POST /orders/1?x=1 HTTP/1.1");
  EXPECT_NE(req->Dump.find("\r\nHost: gw.example\r\n"), std::string::npos);
  EXPECT_NE(req->Dump.find("\r\nX-Trace: t1\r\n"), std::string::npos);
  EXPECT_EQ(req->Dump.substr(req->Dump.size() - 9), "\r\n\r\nhello");
  // The handler records the waiting request once the gateway has queued it.
  EXPECT_TRUE(WaitFor([&] { return ctl_->Pending() == 1; }));

  ASSERT_TRUE(gw_->DeliverResponse(req->SerialNo,
                                   RetRspResult{201, "{}", {{"X-A", "1"}, {"Content-Type", "text/html"}}}));
  auto r = client.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.Header("x-a"), "1");
  EXPECT_EQ(r.Header("content-type"), "application/json charset=utf-8");
  EXPECT_TRUE(WaitFor([&] { return ctl_->Pending() == 0; }));
  EXPECT_TRUE(logs_->Has("req: POST /orders/1"));
}

TEST_F(ControllerTest, ModuleAnswersAreCheckedBeforeTheyAreSent) {
  Configure({Module("orders", {"/orders"})});
  struct Case {
    RetRspResult result;
    int status;
    std::string body;
    std::map<std::string, std::string> headers;  // expected present ("" = absent)
    std::vector<std::string> names = {};         // when given: every field's name sent, in order
  } cases[] = {
      {{700, "x", {}}, 502, "invalid module status", {}},
      {{-1, "x", {}}, 502, "invalid module status", {}},
      {{100, "x", {}}, 502, "invalid module status", {}},
      {{599, "late", {}}, 599, "late", {}},
      {{200, "ok", {{"X-Bad", "a\r\nInjected: 1"}, {"X-Nul", std::string_view("a\0b", 3)}, {"X-Good", "g"}}},
       200,
       "ok",
       {{"x-bad", ""}, {"injected", ""}, {"x-nul", ""}, {"x-good", "g"}}},
      {{200,
        "abc",
        {{"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}}},
       200,
       "abc",
       {{"content-length", "3"}, {"transfer-encoding", ""}}},
      // The framing names in any case are the server's; names that only begin like them are not.
      {{200,
        "f",
        {{"KEEP-ALIVE", "timeout=5"},
         {"upgrade", "h2c"},
         {"TrAiLeR", "x"},
         {"Content-Lengths", "9"},
         {"Upgraded", "u"},
         {"Connectio", "c"}}},
       200,
       "f",
       {{"keep-alive", ""},
        {"upgrade", ""},
        {"trailer", ""},
        {"content-length", "1"},
        {"content-lengths", "9"},
        {"upgraded", "u"},
        {"connectio", "c"}}},
      // A name that comes again (in any case) takes the later value; an empty value sends none.
      {{200, "r", {{"X-R", "1"}, {"X-Empty", ""}, {"x-r", "2"}, {"Bad Name", "b"}}},
       200,
       "r",
       {{"x-r", "2"}, {"x-empty", ""}, {"bad name", ""}}},
      // The module's Date is the one sent; its Content-Type gives way to ours; a value's blanks
      // at its ends go; a name that comes again goes out once, where it came last.
      {{200,
        "d",
        {{"X-A", "1"},
         {"Date", "Tue, 15 Nov 1994 08:12:31 GMT"},
         {"content-type", "text/html"},
         {"X-Blank", " \tv w\t "},
         {"x-a", "2"}}},
       200,
       "d",
       {{"date", "Tue, 15 Nov 1994 08:12:31 GMT"},
        {"content-type", "application/json charset=utf-8"},
        {"x-blank", "v w"},
        {"x-a", "2"}},
       {"date", "x-blank", "x-a", "content-type", "content-length", "connection"}},
      // A long list: the same rules.
      {{200, "l",
        [] {
          gateway::core::AnswerHeaders h;
          for (int i = 0; i < 40; ++i) h.Add("X-F" + std::to_string(i), std::to_string(i));
          h.Add("x-f0", "again");
          h.Add("X-F1", "");
          h.Add("Date", "Tue, 15 Nov 1994 08:12:31 GMT");
          return h;
        }()},
       200,
       "l",
       {{"x-f0", "again"}, {"x-f1", ""}, {"x-f39", "39"}, {"date", "Tue, 15 Nov 1994 08:12:31 GMT"}},
       [] {
         std::vector<std::string> n;
         for (int i = 2; i < 40; ++i) n.push_back("x-f" + std::to_string(i));
         for (const char* s : {"x-f0", "date", "content-type", "content-length", "connection"})
           n.push_back(s);
         return n;
       }()},
      // A large body reaches the client whole (it is moved into the answer, not copied).
      {{200, std::string(200 * 1024, 'b'), {{"X-Big", "1"}}},
       200,
       std::string(200 * 1024, 'b'),
       {{"x-big", "1"}, {"content-length", "204800"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.result.ErrCode);
    auto client = SendAsync("GET /orders/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto req = Pull("orders");
    ASSERT_TRUE(req);
    ASSERT_TRUE(gw_->DeliverResponse(req->SerialNo, c.result));
    auto r = client.get();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.Header(name), value) << name;
    if (!c.names.empty()) {
      std::vector<std::string> sent;
      for (const auto& f : r.fields) sent.push_back(f.first);
      EXPECT_EQ(sent, c.names);
    }
  }
}

// A module's answer written by the thread that delivers it, to each kind of client connection:
// the client gets exactly the module's status, headers and body, in request order, and a client
// that does not read holds neither the delivering thread nor the other clients' answers.
TEST_F(ControllerTest, AnswersReachEachKindOfConnectionWhole) {
  Configure({Module("orders", {"/orders"}), Module("stock", {"/stock"})});
  const std::string big(8 * 1024 * 1024, 'z');  // more than the sockets can hold unread
  auto answer = [](std::string body, std::string tag) {
    return RetRspResult{200, std::move(body), {{"X-Tag", tag}, {"Cache-Control", "no-store"}}};
  };
  auto expect = [](const gwtest::HttpResponse& r, const std::string& body, const std::string& tag) {
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("x-tag"), tag);
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body);
  };
  // Sends a request on `c` and takes it as the module's worker; null when it does not come.
  auto submit = [this](gwtest::HttpConnection& c,
                       const std::string& target) -> std::shared_ptr<AppModuleReq> {
    c.Write("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto req = Pull(target.substr(1, target.find('/', 1) - 1));
    if (!req || !WaitFor([&] { return ctl_->Pending() == 1; })) return nullptr;
    return req;
  };
  // A request of another client on a connection of its own, answered with `body`.
  auto another = [&](const std::string& module, const std::string& body) {
    auto client = SendAsync("GET /" + module + "/1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto req = Pull(module);
    ASSERT_TRUE(req);
    ASSERT_TRUE(gw_->DeliverResponse(req->SerialNo, answer(body, body)));
    expect(client.get(), body, body);
  };
  enum class Kind { Idle, PipelinedBehind, NotReading, Closed };
  for (const Kind kind : {Kind::Idle, Kind::PipelinedBehind, Kind::NotReading, Kind::Closed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    gwtest::HttpConnection c(port_);
    switch (kind) {
      case Kind::Idle: {
        // Keep-alive: the connection goes on with its next request after the answer.
        for (const char* tag : {"first", "second"}) {
          auto req = submit(c, "/orders/1");
          ASSERT_TRUE(req);
          ASSERT_TRUE(gw_->DeliverResponse(req->SerialNo, answer(tag, tag)));
          expect(c.Read(), tag, tag);
        }
        break;
      }
      case Kind::PipelinedBehind: {
        // Two requests in one write; the second's answer comes first and waits for the first.
        c.Write("GET /orders/a HTTP/1.1\r\nHost: h\r\n\r\nGET /stock/b HTTP/1.1\r\nHost: h\r\n\r\n");
        auto first = Pull("orders");
        ASSERT_TRUE(first);
        // The second is read only once the first is answered: deliver the first, then the second.
        ASSERT_TRUE(gw_->DeliverResponse(first->SerialNo, answer("a", "a")));
        auto second = Pull("stock");
        ASSERT_TRUE(second);
        ASSERT_TRUE(gw_->DeliverResponse(second->SerialNo, answer("b", "b")));
        expect(c.Read(), "a", "a");
        expect(c.Read(), "b", "b");
        break;
      }
      case Kind::NotReading: {
        auto req = submit(c, "/orders/big");
        ASSERT_TRUE(req);
        // Returns although the client reads nothing yet.
        ASSERT_TRUE(gw_->DeliverResponse(req->SerialNo, answer(big, "big")));
        // Another module's answer to another client arrives meanwhile.
        another("stock", "small");
        expect(c.Read(std::chrono::seconds(30)), big, "big");
        break;
      }
      case Kind::Closed: {
        auto req = submit(c, "/orders/gone");
        ASSERT_TRUE(req);
        c.Close();
        // Released when the gateway sees the client go, else written to a closed socket: either
        // way nothing is left waiting and the next client is answered.
        gw_->DeliverResponse(req->SerialNo, answer(big, "gone"));
        EXPECT_TRUE(WaitFor([&] { return ctl_->Pending() == 0; }));
        another("orders", "next");
        break;
      }
    }
    EXPECT_TRUE(WaitFor([&] { return ctl_->Pending() == 0; }));
  }
}

TEST_F(ControllerTest, TheHealthPathIsAnsweredWhenAPatternCoversIt) {
  EXPECT_EQ(ctl_->HealthCheck(), "/rest/xapp/ctlapp/v1/healthcheck");
  auto before = gwtest::HttpGet(port_, "/rest/xapp/ctlapp/v1/healthcheck");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.status, 503);  // no configuration yet, so no route covers it
  EXPECT_EQ(before.body, gateway::app::kNotReadyText);

  Configure({Module("rest", {"/rest"})});
  auto r = gwtest::HttpGet(port_, "/rest/xapp/ctlapp/v1/healthcheck");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(gw_->GetStats().queued, 0u);
}

TEST_F(ControllerTest, APathNoModuleTakesIsAnswered404) {
  Configure({Module("orders", {"/orders"})});
  AppConfigData other;
  other.Modules = std::vector<AppModuleCfgData>{Module("pay", {"/pay"})};
  gw_->ApplyAppConfig(other);  // the /orders route stays registered
  auto r = gwtest::HttpGet(port_, "/orders/1");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "invalid url request");
  EXPECT_EQ(ctl_->Pending(), 0u);
}

TEST_F(ControllerTest, AClientThatLeavesReleasesItsRequest) {
  Configure({Module("orders", {"/orders"})});
  {
    gwtest::HttpConnection c(port_);
    c.Write("GET /orders/gone HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return gw_->GetStats().queued == 1 && ctl_->Pending() == 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return gw_->GetStats().queued == 0 && ctl_->Pending() == 0; }));

  // Released after a worker took it: the late answer finds nobody.
  gateway::core::SerialNo serial;
  {
    gwtest::HttpConnection c(port_);
    c.Write("GET /orders/gone2 HTTP/1.1\r\nHost: h\r\n\r\n");
    auto req = Pull("orders");
    ASSERT_TRUE(req);
    serial = req->SerialNo;
    EXPECT_EQ(gw_->GetStats().sent, 1u);
  }
  ASSERT_TRUE(WaitFor([&] { return gw_->GetStats().sent == 0 && ctl_->Pending() == 0; }));
  EXPECT_FALSE(gw_->DeliverResponse(serial, RetRspResult{200, "late", {}}));
}

TEST_F(ControllerTest, DrainingAnswersNewRequestsAndTheRest503) {
  Configure({Module("orders", {"/orders"})});
  auto answered = SendAsync("GET /orders/a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto left = SendAsync("GET /orders/b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return ctl_->Pending() == 2; }));
  ctl_->StartDraining();
  auto late = gwtest::HttpGet(port_, "/orders/c");
  ASSERT_TRUE(late.ok);
  EXPECT_EQ(late.status, 503);

  auto first = Pull("orders");
  ASSERT_TRUE(first);
  ASSERT_TRUE(gw_->DeliverResponse(first->SerialNo, RetRspResult{200, "done", {}}));
  EXPECT_FALSE(ctl_->WaitIdle(Clock::now() + std::chrono::milliseconds(100)));
  EXPECT_EQ(ctl_->AnswerPending(503, "gateway is stopping"), 1u);
  EXPECT_TRUE(ctl_->WaitIdle(Clock::now()));

  auto a = answered.get();
  auto b = left.get();
  ASSERT_TRUE(a.ok && b.ok);
  std::multiset<int> statuses{a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 503}));
  EXPECT_EQ(gw_->GetStats().queued + gw_->GetStats().sent, 0u);
}

}  // namespace

namespace {

TEST(HealthCheckUrl, UsesTheLowerCaseAppNameOrTheDefault) {
  ::unsetenv("APP_NAME");
  EXPECT_EQ(gateway::app::HealthCheckUrl(), "/rest/xapp/zazizurevidede/v1/healthcheck");
  ::setenv("APP_NAME", "", 1);
  EXPECT_EQ(gateway::app::HealthCheckUrl(), "/rest/xapp/zazizurevidede/v1/healthcheck");
  ::setenv("APP_NAME", "MyApp", 1);
  EXPECT_EQ(gateway::app::HealthCheckUrl(), "/rest/xapp/myapp/v1/healthcheck");
  ::unsetenv("APP_NAME");
}

}  // namespace
