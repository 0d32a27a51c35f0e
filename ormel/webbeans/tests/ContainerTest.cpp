// The container serving real HTTP on loopback: routing, filters, recovery, request context,
// suspended answers, routes added while serving, limits and graceful stop.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/ptree.hpp>

#include "TestClient.h"
#include "ormel/multipart/Multipart.h"
#include "ormel/webbeans/Container.h"

using namespace ormel;
using namespace ormel::webapp;
using testclient::Request;

namespace {

struct BindItem {
  std::string name;
  int count = 0;
  ormel::Status Validate() const { return count > 0 ? ormel::Ok() : ormel::Status(ormel::Fail("count must be positive")); }
};
void from_json(const nlohmann::json& j, BindItem& i) {
  j.at("name").get_to(i.name);
  i.count = j.value("count", 0);
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Waits for `pred` with a generous upper bound.
template <class P>
bool WaitFor(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class ContainerTest : public testing::Test {
 protected:
  void SetUp() override {
    c = std::make_shared<webbeans::Container>();
    c->SetPort({0});
    c->SetIP("127.0.0.1");
    ServerOptions o;
    o.threads = 2;
    o.accessLog = false;
    c->SetOptions(o);
  }
  void TearDown() override { c->Stop(logproxy::CancelContext::WithTimeout(std::chrono::seconds(5))); }
  int Start() {
    auto st = c->Start();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return c->BoundPorts().at(0);
  }
  std::shared_ptr<webbeans::Container> c;
};

}  // namespace

TEST_F(ContainerTest, RoutingTableOverHttp) {
  auto text = [](std::string s) { return [s](WebContext& ctx) { ctx.String(200, s); }; };
  c->GET("/", text("root"));
  c->GET("/s/new", text("static"));
  c->GET("/s/:id", [](WebContext& ctx) { ctx.String(200, "param {} {}", ctx.PathParam("id"), ctx.Path()); });
  c->GET("/files/*path", [](WebContext& ctx) { ctx.String(200, "catch {}", ctx.PathParam("path")); });
  c->GET("/x", text("x"));
  c->POST("/y/", text("y"));
  c->AddNormalMethod("/n", text("normal"));
  int port = Start();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"GET", "/", 200, "root", nullptr},
      {"GET", "/s/new", 200, "static", nullptr},
      {"GET", "/s/7", 200, "param 7 /s/:id", nullptr},
      {"GET", "/s/a%20b", 200, "param a b /s/:id", nullptr},
      {"GET", "/files/a/b.txt", 200, "catch /a/b.txt", nullptr},
      {"GET", "/files/", 200, "catch /", nullptr},
      {"GET", "/files", 301, "", "/files/"},
      {"GET", "/x/?q=1", 301, "", "/x?q=1"},
      {"POST", "/y", 307, "", "/y/"},
      {"GET", "/nothing", 404, "404 page not found", nullptr},
      {"POST", "/x", 404, "404 page not found", nullptr},  // no 405
      {"PATCH", "/n", 404, "404 page not found", nullptr},
      {"PUT", "/n", 200, "normal", nullptr},
      {"DELETE", "/n", 200, "normal", nullptr},
      {"TRACE", "/", 404, "404 page not found", nullptr},
      {"GET", "/bad%zz", 400, "400 Bad Request", nullptr},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.method) + " " + cs.target);
    auto r = Request(port, cs.method, cs.target);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(r.body, cs.body);
    if (cs.location) EXPECT_EQ(r.headers["location"], cs.location);
    if (cs.status == 404) EXPECT_EQ(r.headers["content-type"], "text/plain");
  }
}

TEST_F(ContainerTest, FiltersRunInOrderAndWorkAfterNextFollowsTheHandler) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto f = [order](std::string name, bool next) {
    return MakeFilter([order, name, next](WebContext& ctx, FilterChain& ch) {
      order->push_back(name + ">");
      if (next) ch.Next(ctx);
      else ctx.String(403, "stopped by {}", name);
      order->push_back(name + "<");
    });
  };
  c->GET("/ok", [order](WebContext& ctx) { order->push_back("h"); ctx.String(200, "ok"); }, {f("a", true), f("b", true)});
  c->GET("/stop", [order](WebContext&) { order->push_back("h"); }, {f("a", true), f("b", false)});
  int port = Start();
  auto r = Request(port, "GET", "/ok");
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(*order, (std::vector<std::string>{"a>", "b>", "h", "b<", "a<"}));
  order->clear();
  r = Request(port, "GET", "/stop");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "stopped by b");
  EXPECT_EQ(*order, (std::vector<std::string>{"a>", "b>", "b<", "a<"}));
}

TEST_F(ContainerTest, ThrowingHandlerGets500EmptyBodyAndServingGoesOn) {
  c->GET("/boom", [](WebContext& ctx) {
    ctx.Header("X-Partial", "1");
    throw std::runtime_error("handler failed");
  });
  c->GET("/badredirect", [](WebContext& ctx) { ctx.Redirect(200, "/x"); });
  c->GET("/badstatus", [](WebContext& ctx) { ctx.String(1000, "nope"); });
  c->GET("/negative", [](WebContext& ctx) { ctx.String(-1, "invalid url request"); });
  c->GET("/fine", [](WebContext& ctx) { ctx.String(200, "fine"); });
  int port = Start();
  testclient::Connection conn(port);
  for (const char* path : {"/boom", "/badredirect", "/badstatus", "/negative"}) {
    SCOPED_TRACE(path);
    auto r = conn.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.count("x-partial"), 0u);
    // The same connection goes on serving.
    auto next = conn.Send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "fine");
  }
}

TEST_F(ContainerTest, RequestContextOperations) {
  c->GET("/info/:id", [](WebContext& ctx) {
    nlohmann::json j;
    j["path"] = ctx.Path();
    j["url"] = ctx.URLPath();
    j["id"] = ctx.PathParam("id");
    j["missing"] = ctx.PathParam("nope");
    j["names"] = ctx.PathParamNames();
    j["values"] = ctx.PathParamValues();
    j["scheme"] = ctx.Scheme();
    j["ip"] = ctx.ClientIP();
    j["q"] = ctx.QueryParam("q");
    j["qs"] = ctx.QueryString();
    j["all"] = ctx.QueryParams()["q"];
    j["ct"] = ctx.ContentType();
    j["ws"] = ctx.IsWebSocket();
    j["tls"] = ctx.IsTLS();
    auto ck = ctx.GetCookie("sid");
    j["cookie"] = ck ? ck->Value : "none";
    j["html"] = "<a&b>";
    ctx.Error(ormel::Error("noted, not sent"));
    ctx.JSON(200, j);
  });
  c->GET("/jsonp", [](WebContext& ctx) { ctx.JSONP(200, "cb", nlohmann::json{{"a", 1}}); });
  c->GET("/xml", [](WebContext& ctx) { ctx.XMLBlob(200, "<a>1</a>"); });
  c->GET("/xmlv", [](WebContext& ctx) {
    boost::property_tree::ptree t;
    t.put("root.item", "v");
    ctx.XML(201, t);
  });
  c->GET("/cookie", [](WebContext& ctx) {
    ctx.SetCookie(Cookie{"sid", "abc", "/"});
    ctx.SetCookie(Cookie{"bad name", "x"});
    ctx.Header("X-Injected", "a\r\nSet-Cookie: evil=1");
    ctx.NoContent(204);
  });
  c->POST("/form", [](WebContext& ctx) {
    auto all = ctx.FormParams();
    ctx.String(200, "{}|{}|{}", ctx.FormValue("a"), all ? all->at("a").size() : 0, ctx.FormValue("q"));
  });
  c->POST("/bind", [](WebContext& ctx) {
    BindItem in;
    if (!ctx.Bind(in)) return;
    ctx.String(200, "name={} count={}", in.name, in.count);
  });
  int port = Start();

  auto r = Request(port, "GET", "/info/7?q=1&q=2", "",
                   {{"X-Forwarded-Ssl", "on"}, {"X-Forwarded-For", " 10.0.0.9 , 1.1.1.1"}, {"Cookie", "a=1; sid=\"xyz\""},
                    {"Content-Type", "text/html; charset=x"}, {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["path"], "/info/:id");
  EXPECT_EQ(j["url"], "/info/7");
  EXPECT_EQ(j["id"], "7");
  EXPECT_EQ(j["missing"], "");
  EXPECT_EQ(j["names"], nlohmann::json({"id"}));
  EXPECT_EQ(j["values"], nlohmann::json({"7"}));
  EXPECT_EQ(j["scheme"], "https");
  EXPECT_EQ(j["ip"], "10.0.0.9");
  EXPECT_EQ(j["q"], "1");
  EXPECT_EQ(j["qs"], "q=1&q=2");
  EXPECT_EQ(j["all"], nlohmann::json({"1", "2"}));
  EXPECT_EQ(j["ct"], "text/html");
  EXPECT_EQ(j["ws"], true);
  EXPECT_EQ(j["tls"], false);
  EXPECT_EQ(j["cookie"], "xyz");
  EXPECT_NE(r.body.find("\\u003ca\\u0026b\\u003e"), std::string::npos);

  r = Request(port, "GET", "/info/8");
  j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["scheme"], "http");
  EXPECT_EQ(j["ip"], "127.0.0.1");

  r = Request(port, "GET", "/jsonp?pretty");
  EXPECT_EQ(r.headers["content-type"], "application/javascript; charset=UTF-8");
  EXPECT_EQ(r.body, "cb({\n  \"a\": 1\n}\n);");
  r = Request(port, "GET", "/xml");
  EXPECT_EQ(r.headers["content-type"], "application/xml; charset=utf-8");
  EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>1</a>");
  r = Request(port, "GET", "/xmlv");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "<root><item>v</item></root>");
  r = Request(port, "GET", "/cookie");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers["set-cookie"], "sid=abc; Path=/");
  EXPECT_EQ(r.headers.count("content-length"), 0u);
  EXPECT_EQ(r.headers["x-injected"], "aSet-Cookie: evil=1");

  r = Request(port, "POST", "/form?q=fromquery&a=3", "a=1&a=2&b=%20",
              {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.body, "1|3|fromquery");
  r = Request(port, "POST", "/bind", "{\"name\":\"n1\",\"count\":2}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.body, "name=n1 count=2");
  for (std::string bad : {"{broken", "{\"name\":\"n\",\"count\":0}", "{\"name\":5,\"count\":1}"}) {
    SCOPED_TRACE(bad);
    r = Request(port, "POST", "/bind", bad, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ContainerTest, HeadAnswersCarryNoBody) {
  c->HEAD("/h", [](WebContext& ctx) { ctx.String(200, "hidden body"); });
  int port = Start();
  testclient::Connection conn(port);
  conn.Write("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw = conn.ReadUntil("404 page not found");
  auto headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  std::string head = raw.substr(0, headEnd);
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 11"), std::string::npos);
  // The next answer follows the HEAD answer's header directly.
  EXPECT_EQ(raw.substr(headEnd + 4, 12), "HTTP/1.1 404");
}
