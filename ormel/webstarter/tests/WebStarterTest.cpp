/*
 * Tests the web starter end to end through the boot framework. Each test resets boot state and
 * registers the starter's components again. The shared properties choose a free loopback port, two
 * threads and no access log. RunWhile runs the application on another thread, runs the test body
 * while it is up, then shuts it down and checks that it ended successfully. The tests cover the
 * routes and filter names of a controller, failures to listen or set up TLS, and how the
 * configuration binds properties and turns them into server options.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "../../webbeans/tests/TestClient.h"
#include "ormel/webstarter/WebStarter.h"

using namespace ormel;
using namespace ormel::webapp;

namespace {

// Counts the containers it is given and registers three routes: one open route, one guarded by the
// "auth" filter, and one whose filter name matches no component.
struct Controller : webstarter::WebBeanInitialization {
  std::atomic<int> containers{0};
  void InitWebBean(WebContainer& c) override {
    ++containers;
    c.GET("/hello", [](WebContext& ctx) { ctx.String(200, "hello"); });
    // Through the wrapper, "auth" resolves to the AuthFilter registered under that name in the
    // first test.
    auto fs = c.GetFilters({"auth"});
    c.GET(
        "/guarded", [](WebContext& ctx) { ctx.String(200, "inside"); }, fs);
    c.GET(
        "/misnamed", [](WebContext& ctx) { ctx.String(200, "must not run"); },
        c.GetFilters({"nosuchfilter"}));
  }
};

struct AuthFilter : Filter {
  void Invoke(WebContext& ctx, FilterChain& chain) override {
    // Returning before chain.Next keeps the handler from running and leaves the 401 as the answer.
    if (ctx.GetHeader("X-Token") != "secret") return ctx.String(401, "denied");
    chain.Next(ctx);
  }
};

class WebStarterTest : public testing::Test {
 protected:
  void SetUp() override {
    boot::ResetForTests();
    webstarter::RegisterComponents();
    // Port 0 lets the system choose a free port, and the tests read it back through BoundPorts.
    boot::SetProperty("webappcfg.web.server.port", 0);
    boot::SetProperty("webappcfg.web.server.ipaddr", "127.0.0.1");
    boot::SetProperty("webappcfg.web.server.threads", 2);
    boot::SetProperty("webappcfg.web.server.accesslog", false);
    boot::SetProperty(boot::kStrictProperty, false);
  }
  void TearDown() override { boot::ResetForTests(); }

  // Runs the application until `body` returns.
  void RunWhile(const std::function<void()>& body) {
    // RunApplication blocks until Shutdown, so it runs on its own thread and its result arrives
    // through the future.
    auto done = std::async(std::launch::async, [] { return boot::RunApplication({}); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait spins until the application runs, RunApplication returns early because it failed,
    // or 20 s pass.
    while (!boot::Running() && done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(boot::Running());
    body();
    boot::Shutdown();
    // The shutdown gets 30 s, and the run must then report success.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
};

}  // namespace

TEST_F(WebStarterTest, StartsConfiguredContainerRunsControllersAndResolvesFilterNames) {
  auto ctl = std::make_shared<Controller>();
  boot::RegisterBean(ctl).Export<webstarter::WebBeanInitialization>();
  boot::RegisterBean(std::make_shared<AuthFilter>()).Export<Filter>().Name("auth");
  RunWhile([&] {
    EXPECT_TRUE(webstarter::webAppStarted.load());
    std::shared_ptr<webstarter::WebServerStarter> starter;
    ASSERT_TRUE(boot::GetBean(starter));
    // HTTPS is off by default, so only the HTTP container exists.
    ASSERT_EQ(starter->Server->Containers.size(), 1u);
    auto& c = starter->Server->Containers[0];
    EXPECT_FALSE(c->EnableSSL());
    int port = c->BoundPorts().at(0);
    EXPECT_EQ(testclient::Request(port, "GET", "/hello").body, "hello");
    // Without X-Token the guarded route gives 401; with "secret" its handler answers.
    EXPECT_EQ(testclient::Request(port, "GET", "/guarded").status, 401);
    EXPECT_EQ(testclient::Request(port, "GET", "/guarded", "", {{"X-Token", "secret"}}).body, "inside");
    // The empty filter entry for "nosuchfilter" makes the chain answer 500 and keeps the handler
    // from running.
    EXPECT_EQ(testclient::Request(port, "GET", "/misnamed").status, 500);
    // Routes added at run time (the gateway's module routes) reach the first container.
    c->AddRoute("/orders/*path", [](WebContext& ctx) { ctx.String(200, "{}", ctx.PathParam("path")); });
    // The AddRoute route also answers POST, and its body is the path parameter: "/7" for
    // "/orders/7".
    EXPECT_EQ(testclient::Request(port, "POST", "/orders/7").body, "/7");
    EXPECT_TRUE(c->HasMapper("GET:/orders/*path"));
  });
  // With one container, InitWebBean ran exactly once.
  EXPECT_EQ(ctl->containers.load(), 1);
}

TEST_F(WebStarterTest, ListenAndTlsFailuresEndTheStartWithAClearError) {
  // A port in use.
  boost::asio::io_context io;
  // The acceptor holds an ephemeral port, so the server's listen on that port fails with "in use".
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boot::SetProperty("webappcfg.web.server.port", static_cast<int>(busy.local_endpoint().port()));
  auto st = boot::RunApplication({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("listen tcp 127.0.0.1:"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("in use"), std::string::npos) << st.error().Text();

  // HTTPS asked for, but the program's TLS settings were never set up.
  boot::SetProperty("webappcfg.web.server.enable", "false");
  // Turning HTTP off leaves only the HTTPS container. No TLS settings were set up, so the start
  // fails with that text.
  boot::SetProperty("webappcfg.web.server.ssl.enable", "true");
  boot::SetProperty("webappcfg.web.server.ssl.port", 0);
  st = boot::RunApplication({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Server Tls Config is nil.");
}

TEST_F(WebStarterTest, ConfigBindsPropertiesWithDefaults) {
  // The port is given as text and binds as the int 8081. IPAddr and threads come from SetUp.
  boot::SetProperty("webappcfg.web.server.port", "8081");
  boot::SetProperty("webappcfg.web.server.ssl.enable", "true");
  webstarter::WebServerConfig cfg;
  boot::ApplicationContext ctx;
  boot::Binder b(ctx);
  cfg.Wire(b);
  EXPECT_TRUE(b.Errors().empty());
  EXPECT_TRUE(cfg.EnableHTTP);
  EXPECT_EQ(cfg.Port, 8081);
  EXPECT_TRUE(cfg.EnableHTTPS);
  EXPECT_EQ(cfg.SSLPort, 8443);
  EXPECT_EQ(cfg.IPAddr, "127.0.0.1");
  EXPECT_EQ(cfg.Options().threads, 2u);
  // 100 << 20 is the 104857600-byte default of MaxBodyBytes.
  EXPECT_EQ(cfg.Options().maxBodyBytes, 100ull << 20);
  EXPECT_EQ(cfg.Options().firstRequestTimeout, std::chrono::seconds(10));
  // The first-request bound: a value, 0 (off), or a negative value (the default).
  const std::pair<const char*, std::chrono::milliseconds> firstRequest[] = {
      {"2500", std::chrono::milliseconds(2500)},
      {"0", std::chrono::milliseconds(0)},
      {"-1", std::chrono::seconds(10)}};
  // Each case binds a fresh config from the current property. For this setting 0 means off and a
  // negative value keeps 10 s.
  for (const auto& [text, want] : firstRequest) {
    boot::SetProperty("webappcfg.web.server.firstrequesttimeoutms", text);
    webstarter::WebServerConfig c;
    boot::Binder bb(ctx);
    c.Wire(bb);
    EXPECT_EQ(c.Options().firstRequestTimeout, want) << text;
  }
  // The body-idle bound: a value, or 0 / a negative value (the default, 60 s).
  EXPECT_EQ(cfg.Options().bodyIdleTimeout, std::chrono::seconds(60));
  const std::pair<const char*, std::chrono::milliseconds> bodyIdle[] = {
      {"1500", std::chrono::milliseconds(1500)},
      {"0", std::chrono::seconds(60)},
      {"-1", std::chrono::seconds(60)}};
  // Unlike the first-request bound, 0 keeps the 60 s default here.
  for (const auto& [text, want] : bodyIdle) {
    boot::SetProperty("webappcfg.web.server.bodyidletimeoutms", text);
    webstarter::WebServerConfig c;
    boot::Binder bb(ctx);
    c.Wire(bb);
    EXPECT_EQ(c.Options().bodyIdleTimeout, want) << text;
  }
}
