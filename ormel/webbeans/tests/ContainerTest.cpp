// The container serving real HTTP on loopback: routing, filters, recovery, request context,
// suspended answers, routes added while serving, limits and graceful stop.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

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
  ormel::Status Validate() const {
    return count > 0 ? ormel::Ok() : ormel::Status(ormel::Fail("count must be positive"));
  }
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

TEST_F(ContainerTest, ANoRouteHandlerAnswersWhatNoRouteTakesUntilItIsCleared) {
  c->SetPort({0, 0});
  c->GET("/x", [](WebContext& ctx) { ctx.String(200, "x"); });
  c->GET("/files/*path", [](WebContext& ctx) { ctx.String(200, "files"); });
  std::atomic<int> calls{0};
  c->SetNoRoute([&calls](WebContext& ctx) {
    ++calls;
    ctx.String(503, "none for {} {}", std::string(ctx.Request().method_string()), ctx.URLPath());
  });
  ASSERT_TRUE(c->Start());
  const auto ports = c->BoundPorts();
  ASSERT_EQ(ports.size(), 2u);

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/x", 200, "x"},     // a route
      {"GET", "/files", 301, ""},  // a trailing-slash redirect
      {"GET", "/nothing?q=1", 503, "none for GET /nothing"},
      {"POST", "/x", 503, "none for POST /x"},          // a route of another method
      {"PATCH", "/a%20b", 503, "none for PATCH /a b"},  // the decoded path
      {"GET", "/bad%zz", 400, "400 Bad Request"},       // not a path at all
  };
  for (int port : ports)
    for (const auto& cs : cases) {
      SCOPED_TRACE(std::string(cs.method) + " " + cs.target + " on " + std::to_string(port));
      auto r = Request(port, cs.method, cs.target);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, cs.status);
      EXPECT_EQ(r.body, cs.body);
    }
  EXPECT_EQ(calls.load(), 6);

  // Cleared while serving: the plain 404 again, on every port.
  c->SetNoRoute(nullptr);
  for (int port : ports) {
    auto r = Request(port, "GET", "/nothing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  EXPECT_EQ(calls.load(), 6);
}

TEST_F(ContainerTest, FiltersRunInOrderAndWorkAfterNextFollowsTheHandler) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto f = [order](std::string name, bool next) {
    return MakeFilter([order, name, next](WebContext& ctx, FilterChain& ch) {
      order->push_back(name + ">");
      if (next)
        ch.Next(ctx);
      else
        ctx.String(403, "stopped by {}", name);
      order->push_back(name + "<");
    });
  };
  c->GET("/ok",
         [order](WebContext& ctx) {
           order->push_back("h");
           ctx.String(200, "ok");
         },
         {f("a", true), f("b", true)});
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
    ctx.SetCookie(NamedCookie("sid", "abc", "/"));
    ctx.SetCookie(NamedCookie("bad name", "x"));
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
                   {{"X-Forwarded-Ssl", "on"},
                    {"X-Forwarded-For", " 10.0.0.9 , 1.1.1.1"},
                    {"Cookie", "a=1; sid=\"xyz\""},
                    {"Content-Type", "text/html; charset=x"},
                    {"Connection", "keep-alive, Upgrade"},
                    {"Upgrade", "websocket"}});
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

namespace {
// Many clients at once on one thread: each sends one request and reads its answer.
struct LoadClient {
  boost::asio::io_context io;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::string> bodies;
  std::mutex mu;

  void Run(int port, int n, std::function<std::string(int)> target) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [this, port, i, t = target(i)]() -> asio::awaitable<void> {
            auto use = asio::as_tuple(asio::use_awaitable);
            tcp::socket s(io);
            auto [ec] = co_await s.async_connect(
                {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, use);
            if (ec) {
              ++failed;
              co_return;
            }
            std::string req = "GET " + t + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), use);
            std::string resp;
            char buf[4096];
            for (;;) {
              auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), use);
              if (rec) break;
              resp.append(buf, n);
            }
            if (wec || resp.rfind("HTTP/1.1 200", 0) != 0) {
              ++failed;
              co_return;
            }
            std::lock_guard lk(mu);
            bodies.push_back(resp.substr(resp.find("\r\n\r\n") + 4));
            ++answered;
          },
          asio::detached);
    }
    io.run();
  }
};

void RaiseFdLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}
}  // namespace

TEST_F(ContainerTest, TwoThousandSuspendedAnswersCompletedFromAnotherThreadWithBoundedThreads) {
  RaiseFdLimit();
  constexpr int kN = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::shared_ptr<PendingAnswer>>> pending;
  c->GET("/wait/:id", [&](WebContext& ctx) {
    auto a = ctx.Suspend();
    std::lock_guard lk(mu);
    pending.emplace_back(ctx.PathParam("id"), a);
    cv.notify_all();
  });
  int port = Start();
  const int before = ThreadCount();
  LoadClient client;
  std::thread clients([&] { client.Run(port, kN, [](int i) { return "/wait/" + std::to_string(i); }); });
  int peak = 0;
  std::thread completer([&] {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return pending.size() == kN; }));
    peak = ThreadCount();
    for (auto& [id, a] : pending) EXPECT_TRUE(a->Complete(200, "answer " + id));
    // A second completion of the same answer is refused.
    EXPECT_FALSE(pending.front().second->Complete(200, "again"));
  });
  completer.join();
  clients.join();
  EXPECT_EQ(client.answered.load(), kN);
  EXPECT_EQ(client.failed.load(), 0);
  std::set<std::string> bodies(client.bodies.begin(), client.bodies.end());
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kN));
  EXPECT_TRUE(bodies.count("answer 1999"));
  // Waiting requests hold no thread: two I/O threads, the two test threads, a few more at most.
  EXPECT_LE(peak, before + 6) << "threads before " << before << ", while 2000 waited " << peak;
}

TEST_F(ContainerTest, ClientLeavingBeforeItsAnswerIsReportedAndCompletionIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PendingAnswer> answer;
  bool goneCalled = false;
  logproxy::CancelContext reqCtx;
  c->GET("/leave", [&](WebContext& ctx) {
    auto a = ctx.Suspend();
    a->OnClientGone([&] {
      std::lock_guard lk(mu);
      goneCalled = true;
      cv.notify_all();
    });
    std::lock_guard lk(mu);
    answer = a;
    reqCtx = ctx.CancelContext();
    cv.notify_all();
  });
  c->GET("/ok", [](WebContext& ctx) { ctx.String(200, "ok"); });
  int port = Start();
  {
    testclient::Connection conn(port);
    conn.Write("GET /leave HTTP/1.1\r\nHost: x\r\n\r\n");
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return answer != nullptr; }));
    EXPECT_FALSE(reqCtx.Done());
  }  // the client goes away
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return goneCalled; }));
  }
  EXPECT_TRUE(answer->ClientGone());
  EXPECT_TRUE(reqCtx.Done());
  EXPECT_EQ(reqCtx.Err(), "context canceled");
  EXPECT_FALSE(answer->Complete(200, "too late"));
  // A callback registered after the fact runs at once.
  bool late = false;
  answer->OnClientGone([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_EQ(Request(port, "GET", "/ok").body, "ok");
}

TEST_F(ContainerTest, SuspendedAnswerCompletedInsideHandlerAndTimedOutLongPoll) {
  c->GET("/now", [](WebContext& ctx) {
    auto a = ctx.Suspend();
    a->Complete([](WebContext& c2) {
      c2.Header("X-From", "completion");
      c2.String(201, "done");
    });
  });
  c->GET("/poll", [](WebContext& ctx) {
    auto a = ctx.Suspend();
    a->ExpiresAfter(std::chrono::milliseconds(50), [](WebContext& c2) { c2.String(200, "timed out"); });
  });
  int port = Start();
  auto r = Request(port, "GET", "/now");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers["x-from"], "completion");
  r = Request(port, "GET", "/poll");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "timed out");
}

TEST_F(ContainerTest, AddRouteBeforeStartDoesNothingAfterStartServesFirstPortUnderLoad) {
  c->SetPort({0, 0});
  c->AddRoute("/early", [](WebContext& ctx) { ctx.String(200, "early"); });
  EXPECT_TRUE(c->GetMapper().empty());
  c->GET("/base", [](WebContext& ctx) { ctx.String(200, "base"); });
  ASSERT_TRUE(c->Start());
  auto ports = c->BoundPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(Request(ports[0], "GET", "/early").status, 404);

  // Requests keep flowing on both ports while routes are added.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, wrong{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t)
    load.emplace_back([&, t] {
      while (!stop) {
        auto r = Request(ports[t % 2], "GET", "/base");
        if (r.body == "base")
          ++served;
        else
          ++wrong;
      }
    });
  for (int i = 0; i < 50; ++i)
    c->AddRoute("/mod" + std::to_string(i),
                [i](WebContext& ctx) { ctx.String(200, "mod {} {}", i, ctx.PathParam("path")); });
  c->AddRoute("/orders/*path", [](WebContext& ctx) { ctx.String(200, "orders {}", ctx.PathParam("path")); });
  ASSERT_TRUE(WaitFor([&] { return served.load() > 200; }));
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(wrong.load(), 0);

  EXPECT_EQ(Request(ports[0], "POST", "/mod49").body, "mod 49 ");
  EXPECT_EQ(Request(ports[0], "DELETE", "/orders/1/2").body, "orders /1/2");
  EXPECT_EQ(Request(ports[0], "PATCH", "/orders/1").status, 404);
  EXPECT_EQ(Request(ports[1], "GET", "/mod1").status, 404);  // the first port only
  EXPECT_EQ(Request(ports[1], "GET", "/base").body, "base");
  EXPECT_TRUE(c->HasMapper("GET:/orders/*path"));
  EXPECT_TRUE(c->HasMapper("PUT:/mod0"));
  EXPECT_FALSE(c->HasMapper("PATCH:/mod0"));
}

TEST_F(ContainerTest, FiftyMiBMultipartUploadIsReadAndOverLimitBodyGets413) {
  auto dir = std::filesystem::temp_directory_path() / ("web-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerOptions o = c->GetOptions();
  o.maxBodyBytes = 60ull << 20;
  c->SetOptions(o);
  c->POST("/upload", [&](WebContext& ctx) {
    auto f = ctx.FormFile("file");
    if (!f) return ctx.String(400, "{}", f.error().Text());
    auto dst = (dir / "got.bin").string();
    if (auto st = ctx.SaveUploadedFile(*f, dst); !st) return ctx.String(500, "{}", st.error().Text());
    ctx.String(200, "{} {} {} {}", f->Filename, f->Size, f->InMemory() ? "memory" : "spilled",
               ctx.FormValue("note"));
  });
  int port = Start();
  std::string content(50 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  multipart::Writer w;
  w.WriteField("note", "hello");
  w.WriteFile("file", "big.bin", content);
  w.Close();
  auto r = Request(port, "POST", "/upload", w.Body(), {{"Content-Type", w.FormDataContentType()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "big.bin 52428800 spilled hello");
  EXPECT_EQ(std::filesystem::file_size(dir / "got.bin"), content.size());

  // Announced too large: 413 before the body is read.
  testclient::Connection conn(port);
  auto big = conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  // Chunked past the limit: 413 too.
  std::string chunk(1 << 20, 'a');
  testclient::Connection conn2(port);
  conn2.Write("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string hex = "100000\r\n";
  int sent = 0;
  try {
    for (; sent < 70; ++sent) conn2.Write(hex + chunk + "\r\n");
  } catch (...) {
  }
  EXPECT_EQ(conn2.Read().status, 413);
  std::filesystem::remove_all(dir);
}

// A body is framed by Content-Length or by "chunked" as the last transfer coding. A request
// naming other codings is refused before any handler runs and its connection closed, so the
// bytes behind its header are never read as a request of their own.
TEST_F(ContainerTest, TransferCodingsOtherThanChunkedLastAreRefused) {
  std::atomic<int> posts{0}, smuggled{0};
  c->POST("/in", [&](WebContext& ctx) {
    ++posts;
    ctx.String(200, "got {}", ctx.Request().body().size());
  });
  c->GET("/smuggled", [&](WebContext& ctx) {
    ++smuggled;
    ctx.String(200, "smuggled");
  });
  int port = Start();
  const std::string behind = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* codings;
    int status;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: ,\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.codings);
    testclient::Connection conn(port);
    auto r =
        conn.Send(std::string("POST /in HTTP/1.1\r\nHost: x\r\n") + k.codings + "\r\n0\r\n\r\n" + behind);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_EQ(posts.load(), 0);
  EXPECT_EQ(smuggled.load(), 0);

  // "chunked" last, in any case and with spaces, and a body by length are read as before.
  testclient::Connection conn(port);
  EXPECT_EQ(
      conn.Send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n")
          .body,
      "got 3");
  EXPECT_EQ(conn.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab").body, "got 2");
  EXPECT_EQ(conn.Send(behind).body, "smuggled");
}

TEST_F(ContainerTest, IdleAndHeaderTimeoutsCloseConnections) {
  ServerOptions o = c->GetOptions();
  o.idleTimeout = std::chrono::milliseconds(300);
  o.headerTimeout = std::chrono::milliseconds(300);
  c->SetOptions(o);
  c->GET("/x", [](WebContext& ctx) { ctx.String(200, "x"); });
  int port = Start();
  auto t0 = std::chrono::steady_clock::now();
  testclient::Connection idle(port);
  EXPECT_TRUE(idle.ClosedByPeer());
  testclient::Connection slow(port);
  slow.Write("GET /x HTTP/1.1\r\nHost:");  // never finishes its header
  EXPECT_TRUE(slow.ClosedByPeer());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  testclient::Connection kept(port);
  EXPECT_EQ(kept.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").body, "x");
  EXPECT_TRUE(kept.ClosedByPeer());  // closed after the idle time-out
}

// A new connection must send the whole header of its first request within the first-request
// time-out, however it trickles; later requests of a kept-alive connection do not count against it.
TEST_F(ContainerTest, FirstRequestMustBeWholeWithinItsTimeout) {
  ServerOptions o = c->GetOptions();
  o.idleTimeout = std::chrono::minutes(5);
  o.headerTimeout = std::chrono::minutes(5);
  o.firstRequestTimeout = std::chrono::milliseconds(400);
  c->SetOptions(o);
  c->GET("/x", [](WebContext& ctx) { ctx.String(200, "x"); });
  int port = Start();
  struct Case {
    const char* what;
    std::vector<std::string> parts;  // written 100 ms apart
  };
  const Case cases[] = {
      {"sends nothing", {}},
      {"part of a header", {"GET /x HTTP/1.1\r\n"}},
      {"a header trickled a line at a time",
       {"GET /x HTTP/1.1\r\n", "Host: x\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "D: 4\r\n", "E: 5\r\n",
        "F: 6\r\n"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto t0 = std::chrono::steady_clock::now();
    testclient::Connection conn(port);
    try {
      for (const auto& p : k.parts) {
        conn.Write(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } catch (const std::exception&) {
      // closed while trickling
    }
    EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_EQ(conn.ReadToEnd(std::chrono::milliseconds(0)), "");  // closed, not answered
  }
  // A first request in time, then one after the first-request time-out has long passed (and
  // after the idle connection has given its read buffer back).
  testclient::Connection kept(port);
  EXPECT_EQ(kept.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").body, "x");
  EXPECT_FALSE(kept.ClosedWithin(std::chrono::milliseconds(1600)));
  EXPECT_EQ(kept.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").body, "x");
}

TEST_F(ContainerTest, StopWaitsForRunningRequestsAndReleasesSuspendedOnesAtTheDeadline) {
  std::atomic<bool> inHandler{false};
  std::atomic<bool> release{false};
  std::atomic<bool> gone{false};
  c->GET("/slow", [&](WebContext& ctx) {
    inHandler = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.String(200, "slow done");
  });
  std::atomic<bool> waiting{false};
  c->GET("/forever", [&](WebContext& ctx) {
    ctx.Suspend()->OnClientGone([&] { gone = true; });
    waiting = true;
  });
  int port = Start();
  testclient::Response slowAnswer;
  std::thread slow([&] { slowAnswer = Request(port, "GET", "/slow"); });
  ASSERT_TRUE(WaitFor([&] { return inHandler.load(); }));
  testclient::Connection forever(port);
  forever.Write("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
  testclient::Connection idle(port);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  c->Stop(logproxy::CancelContext::WithTimeout(std::chrono::milliseconds(800)));
  auto took = std::chrono::steady_clock::now() - t0;
  releaser.join();
  slow.join();
  EXPECT_EQ(slowAnswer.body, "slow done");
  EXPECT_EQ(slowAnswer.headers["connection"], "close");
  EXPECT_TRUE(gone.load());
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ContainerTest, BlockingHandlersRunOffTheIoThreadsAndFailuresAnswer500) {
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  c->GET("/block", webbeans::Blocking([&](WebContext& ctx) {
           ++running;
           while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
           ctx.String(200, "blocked {}", ctx.PathParam("x"));
         }));
  c->GET("/blockthrow", webbeans::Blocking([](WebContext&) { throw std::runtime_error("db failed"); }));
  c->GET("/fast", [](WebContext& ctx) { ctx.String(200, "fast"); });
  int port = Start();
  // More blocked requests than I/O threads: the fast route still answers.
  std::vector<std::thread> ts;
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { bodies[i] = Request(port, "GET", "/block").body; });
  ASSERT_TRUE(WaitFor([&] { return running.load() == 4; }));
  EXPECT_EQ(Request(port, "GET", "/fast").body, "fast");
  release = true;
  for (auto& t : ts) t.join();
  for (auto& b : bodies) EXPECT_EQ(b, "blocked ");
  auto r = Request(port, "GET", "/blockthrow");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// While workers of their own are free, a blocking handler runs on the thread that read its
// request (no hand-off); past them, it is handed to the pool. Either way a slow handler holds up
// no other connection, and a keep-alive connection keeps its worker.
TEST_F(ContainerTest, BlockingHandlersRunWhereTheRequestWasReadUntilOwnWorkersRunOut) {
  const int solos = static_cast<int>(webbeans::BlockingThreads());
  const int blocked = solos + 3;
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  c->GET("/block", webbeans::Blocking([&](WebContext& ctx) {
           ++running;
           while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
           ctx.String(200, ThreadName());
         }));
  c->GET("/where", webbeans::Blocking([](WebContext& ctx) { ctx.String(200, ThreadName()); }));
  c->GET("/throw", webbeans::Blocking([](WebContext&) { throw std::runtime_error("db failed"); }));
  c->GET("/fast", [](WebContext& ctx) { ctx.String(200, "fast"); });
  int port = Start();

  {
    testclient::Connection kept(port);
    const std::string first = kept.Send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n").body;
    EXPECT_EQ(first.rfind("web-solo-", 0), 0u) << first;
    EXPECT_EQ(kept.Send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n").body, first);
  }

  std::vector<std::thread> ts;
  std::vector<std::string> names(static_cast<std::size_t>(blocked));
  for (int i = 0; i < blocked; ++i)
    ts.emplace_back([&, i] { names[static_cast<std::size_t>(i)] = Request(port, "GET", "/block").body; });
  ASSERT_TRUE(WaitFor([&] { return running.load() == blocked; }));
  // Every own worker is taken: new connections are still served, blocking or not.
  EXPECT_EQ(Request(port, "GET", "/fast").body, "fast");
  const std::string handedOff = Request(port, "GET", "/where").body;
  EXPECT_EQ(handedOff.rfind("web-blocking-", 0), 0u) << handedOff;
  const auto failed = Request(port, "GET", "/throw");  // handed off too
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  release = true;
  for (auto& t : ts) t.join();

  std::set<std::string> own;
  int elsewhere = 0;
  for (const auto& n : names) {
    ASSERT_FALSE(n.empty());
    if (n.rfind("web-solo-", 0) == 0)
      own.insert(n);
    else if (n.rfind("web-blocking-", 0) == 0)
      ++elsewhere;
    else
      ADD_FAILURE() << "a blocking handler ran on " << n;
  }
  EXPECT_EQ(own.size(), static_cast<std::size_t>(solos));  // one connection per own worker
  EXPECT_EQ(elsewhere, blocked - solos);
  // Workers are given back when their connections end.
  EXPECT_TRUE(WaitFor([&] { return Request(port, "GET", "/where").body.rfind("web-solo-", 0) == 0; }));
}

// A blocking handler on a connection's own worker that does not return (a database that does
// not answer) does not hold a stop past its deadline; the handler may still end afterwards.
TEST_F(ContainerTest, StopDoesNotWaitPastItsDeadlineForABlockingHandler) {
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  c->GET("/stuck", webbeans::Blocking([&](WebContext& ctx) {
           running = true;
           while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
           ctx.String(200, ThreadName());
           returned = true;
         }));
  int port = Start();
  testclient::Connection stuck(port);
  stuck.Write("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));
  testclient::Connection idle(port);
  auto t0 = std::chrono::steady_clock::now();
  c->Stop(logproxy::CancelContext::WithTimeout(std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(returned.load());  // the stop ended while the handler still ran
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(idle.ClosedByPeer());
  release = true;
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  stuck.ReadToEnd(std::chrono::milliseconds(2000));  // answered or closed: either ends it
}

TEST_F(ContainerTest, ClientPushingFarMoreThanTheBuffersHoldIsAnsweredAndClosedWithoutHarm) {
  std::mutex mu;
  std::shared_ptr<PendingAnswer> answer;
  ServerOptions o = c->GetOptions();
  o.maxBodyBytes = 256 << 10;
  c->SetOptions(o);
  c->GET("/hold", [&](WebContext& ctx) {
    std::lock_guard lk(mu);
    answer = ctx.Suspend();
  });
  c->POST("/sink", [](WebContext& ctx) { ctx.String(200, "sunk"); });
  c->GET("/ok", [](WebContext& ctx) { ctx.String(200, "ok"); });
  int port = Start();
  // Pipelined bytes far beyond the read-ahead while an answer is suspended.
  {
    testclient::Connection conn(port);
    conn.Write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lk(mu);
      return answer != nullptr;
    }));
    std::thread pusher([&] {
      try {
        std::string junk(64 << 10, 'j');
        for (int i = 0; i < 8; ++i) conn.Write(junk);
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lk(mu);
      EXPECT_TRUE(answer->Complete(200, "held"));
    }
    auto r = conn.Read();
    EXPECT_EQ(r.body, "held");
    pusher.join();
  }
  // A chunked body pushed past the limit in one go: 413, then the connection closes.
  {
    testclient::Connection conn(port);
    std::string req = "POST /sink HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    for (int i = 0; i < 8; ++i) req += chunk;
    std::thread pusher([&] {
      try {
        conn.Write(req);
      } catch (...) {
      }
    });
    EXPECT_EQ(conn.Read().status, 413);
    pusher.join();
  }
  EXPECT_EQ(Request(port, "GET", "/ok").body, "ok");
}

// Bodies of all waiting requests together are bounded: a request whose body would pass the
// bound is answered 503 and closed, and the room comes back when the holding request ends.
TEST_F(ContainerTest, BodiesHeldByAllRequestsTogetherAreBoundedWith503) {
  ServerOptions o = c->GetOptions();
  o.maxBodyBytesHeld = 1 << 20;
  c->SetOptions(o);
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PendingAnswer> held;
  c->POST("/hold", [&](WebContext& ctx) {
    auto a = ctx.Suspend();
    std::lock_guard lk(mu);
    held = a;
    cv.notify_all();
  });
  c->POST("/take", [](WebContext& ctx) { ctx.String(200, "took {}", ctx.GetRawData().value().size()); });
  std::vector<std::shared_ptr<PendingAnswer>> parked;
  c->GET("/park", [&](WebContext& ctx) {
    auto a = ctx.Suspend();
    std::lock_guard lk(mu);
    parked.push_back(a);
    cv.notify_all();
  });
  int port = Start();
  const std::string body(700 << 10, 'b');
  const std::string post =
      "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  testclient::Connection holder(port);
  holder.Write(post + body);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return held != nullptr; }));
  }
  // 700 KiB held: another 700 KiB would pass 1 MiB, announced or chunked.
  auto busy = Request(port, "POST", "/take", body);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "503 Service Unavailable");
  testclient::Connection chunked(port);
  chunked.Write("POST /take HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string hex = "10000\r\n";
  try {
    for (int i = 0; i < 12; ++i) chunked.Write(hex + std::string(1 << 16, 'c') + "\r\n");
  } catch (...) {
  }
  EXPECT_EQ(chunked.Read().status, 503);
  // A small body still fits.
  EXPECT_EQ(Request(port, "POST", "/take", std::string(100 << 10, 's')).body, "took 102400");
  // Requests without a body take no room, however many wait (324 KiB are left: as many
  // requests counted as a growing body would not fit).
  {
    constexpr int kWaiting = 12;
    std::vector<std::unique_ptr<testclient::Connection>> conns;
    for (int i = 0; i < kWaiting; ++i) {
      conns.push_back(std::make_unique<testclient::Connection>(port));
      conns.back()->Write("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return parked.size() == kWaiting; }));
      for (auto& a : parked) EXPECT_TRUE(a->Complete(200, "parked"));
    }
    for (auto& conn : conns) {
      auto r = conn->Read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "parked");
    }
  }
  // Once the holding request is answered its room is free again.
  ASSERT_TRUE(held->Complete(200, "released"));
  EXPECT_EQ(holder.Read().body, "released");
  holder.Close();
  EXPECT_EQ(Request(port, "POST", "/take", body).body, "took 716800");
}

// Bodies count by the bytes received, not by the length announced: clients that announce bodies
// which together pass the bound and send nothing lock no one out. When the bound is reached,
// room is made from the stalled uploads whose last bytes came longest ago.
TEST_F(ContainerTest, BodiesHeldCountBytesReceivedAndStalledUploadsMakeRoomLongestWaitingFirst) {
  ServerOptions o = c->GetOptions();
  o.maxBodyBytesHeld = 4 << 20;
  o.bodyIdleTimeout = std::chrono::minutes(5);
  c->SetOptions(o);
  c->POST("/take", [](WebContext& ctx) { ctx.String(200, "took {}", ctx.GetRawData().value().size()); });
  int port = Start();
  const auto post = [](std::size_t announced) {
    return "POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
  };
  // 11 connections, each first answered, then announcing 1 MiB: 11 MiB announced, nothing sent.
  std::vector<std::unique_ptr<testclient::Connection>> announcing;
  for (int i = 0; i < 11; ++i) {
    announcing.push_back(std::make_unique<testclient::Connection>(port));
    EXPECT_EQ(announcing.back()->Send(post(1) + "a").body, "took 1");
    announcing.back()->Write(post(1 << 20));
  }
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Request(port, "POST", "/take", std::string(size, 'b'));
    EXPECT_EQ(r.status, 200) << size;
    EXPECT_EQ(r.body, "took " + std::to_string(size));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  for (auto& a : announcing) EXPECT_FALSE(a->ClosedWithin(std::chrono::milliseconds(0)));
  announcing.clear();

  // Three uploads stall after 900 KiB of 1 MiB each (about 3 MiB held), in this order.
  std::vector<std::unique_ptr<testclient::Connection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<testclient::Connection>(port));
    stalled.back()->Write(post(1 << 20) + std::string(900 << 10, 's'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // all three count as stalled now
  // 1.5 MiB more do not fit beside them: the upload stalled longest makes room.
  auto r = Request(port, "POST", "/take", std::string(3 << 19, 'n'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "took 1572864");
  EXPECT_TRUE(stalled[0]->ClosedWithin(std::chrono::seconds(20)));
  EXPECT_FALSE(stalled[2]->ClosedWithin(std::chrono::milliseconds(0)));
  // The newest stalled upload finishes and is answered.
  stalled[2]->Write(std::string((1 << 20) - (900 << 10), 's'));
  EXPECT_EQ(stalled[2]->Read().body, "took 1048576");
}

// Answers count in the same bound: one that finds it full of stalled uploads is answered 503 and
// has the longest stalled of them cut, so that the answers after it fit.
TEST_F(ContainerTest, AnAnswerPastTheBoundHasStalledUploadsMakeRoomForTheNext) {
  ServerOptions o = c->GetOptions();
  o.maxBodyBytesHeld = 2 << 20;
  o.bodyIdleTimeout = std::chrono::minutes(5);
  c->SetOptions(o);
  c->POST("/take", [](WebContext& ctx) { ctx.String(200, "took {}", ctx.GetRawData().value().size()); });
  c->GET("/big", [](WebContext& ctx) { ctx.String(200, std::string(512 << 10, 'g')); });
  int port = Start();
  std::vector<std::unique_ptr<testclient::Connection>> stalled;
  for (int i = 0; i < 2; ++i) {  // the bound full: 1 MiB held by each
    stalled.push_back(std::make_unique<testclient::Connection>(port));
    stalled.back()->Write("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                          std::string(900 << 10, 's'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Once the uploads' bytes are in, the answer does not fit; once one has stalled a second, it is
  // cut for a later answer.
  ASSERT_TRUE(WaitFor([&] { return Request(port, "GET", "/big").status == 503; }));
  testclient::Response r;
  ASSERT_TRUE(WaitFor([&] {
    r = Request(port, "GET", "/big");
    return r.status == 200;
  }));
  EXPECT_EQ(r.body.size(), 512u << 10);
  EXPECT_TRUE(stalled[0]->ClosedWithin(std::chrono::seconds(20)));
  EXPECT_FALSE(stalled[1]->ClosedWithin(std::chrono::milliseconds(0)));
}

// A body that brings no byte for the body-idle time-out is cut; one that keeps coming, however
// slowly, is read to its end.
TEST_F(ContainerTest, BodyWithoutBytesForItsIdleTimeoutIsCut) {
  ServerOptions o = c->GetOptions();
  o.bodyIdleTimeout = std::chrono::milliseconds(600);
  c->SetOptions(o);
  c->POST("/take", [](WebContext& ctx) { ctx.String(200, "took {}", ctx.GetRawData().value().size()); });
  int port = Start();
  const std::string header = "POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  testclient::Connection silent(port), stops(port), trickles(port);
  const auto t0 = std::chrono::steady_clock::now();
  silent.Write(header);
  stops.Write(header + "abc");
  trickles.Write(header);
  for (int i = 0; i < 10; ++i) {  // a byte every 200 ms: 2 s in all, past the idle time-out
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Well before the idle time-out the two are still open (looked at only while that is so).
    if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(450)) {
      EXPECT_FALSE(silent.ClosedWithin(std::chrono::milliseconds(0))) << "cut before its idle time-out";
      EXPECT_FALSE(stops.ClosedWithin(std::chrono::milliseconds(0))) << "cut before its idle time-out";
    }
    trickles.Write("t");
  }
  EXPECT_EQ(trickles.Read().body, "took 10");
  for (auto* conn : {&silent, &stops}) {
    EXPECT_TRUE(conn->ClosedWithin(std::chrono::seconds(20)));
    EXPECT_EQ(conn->ReadToEnd(std::chrono::milliseconds(0)), "");  // closed, not answered
  }
}

// Every request's header must be whole within the first-request time-out of its first byte, not
// only a connection's first one; and a kept-alive connection whose next header is not whole yet
// waits without a request in progress, so it makes room at the bound on connections.
TEST_F(ContainerTest, LaterHeadersMustBeWholeInTimeAndTheirConnectionsMakeRoom) {
  ServerOptions o = c->GetOptions();
  o.idleTimeout = std::chrono::minutes(5);
  o.headerTimeout = std::chrono::minutes(5);
  o.firstRequestTimeout = std::chrono::milliseconds(500);
  c->SetOptions(o);
  c->GET("/x", [](WebContext& ctx) { ctx.String(200, "x"); });
  int port = Start();
  {
    testclient::Connection kept(port);
    EXPECT_EQ(kept.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").body, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // idle past the time-out: allowed
    const auto t0 = std::chrono::steady_clock::now();
    kept.Write("GET /x HTTP/1.1\r\nHost:");  // never finishes
    EXPECT_TRUE(kept.ClosedWithin(std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(kept.ReadToEnd(std::chrono::milliseconds(0)), "");
  }
  c->Stop(logproxy::CancelContext::WithTimeout(std::chrono::seconds(5)));

  // The bound full of connections between two requests, each with part of its next header.
  c = std::make_shared<webbeans::Container>();
  c->SetPort({0});
  c->SetIP("127.0.0.1");
  o.firstRequestTimeout = std::chrono::minutes(5);
  o.maxConnections = 200;
  c->SetOptions(o);
  c->GET("/x", [](WebContext& ctx) { ctx.String(200, "x"); });
  port = Start();
  std::vector<std::unique_ptr<testclient::Connection>> partial;
  for (std::size_t i = 0; i < o.maxConnections; ++i) {
    partial.push_back(std::make_unique<testclient::Connection>(port));
    ASSERT_EQ(partial.back()->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").body, "x") << i;
    partial.back()->Write("GET /x HTTP/1.1\r\nHost:");
  }
  for (int i = 0; i < 20; ++i) {
    auto r = Request(port, "GET", "/x");
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "x");
  }
  EXPECT_TRUE(partial.front()->ClosedWithin(std::chrono::seconds(20)));
}

// Connections past the server's bound are answered 503 and closed when every connection has a
// request in progress; one ending makes room.
TEST_F(ContainerTest, ConnectionsPastTheBoundAreAnswered503WhenNoneWaitsIdle) {
  ServerOptions o = c->GetOptions();
  o.maxConnections = 2;
  c->SetOptions(o);
  std::mutex mu;
  std::vector<std::shared_ptr<PendingAnswer>> held;
  c->GET("/ok", [](WebContext& ctx) { ctx.String(200, "ok"); });
  c->GET("/hold", [&](WebContext& ctx) {
    auto a = ctx.Suspend();
    std::lock_guard lk(mu);
    held.push_back(a);
  });
  int port = Start();
  auto a = std::make_unique<testclient::Connection>(port);
  testclient::Connection b(port);
  a->Write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return held.size() == 2;
  }));
  testclient::Connection third(port);
  // Without a bound no answer comes: the wait ends after 20 s with nothing read.
  const std::string refused = third.ReadToEnd(std::chrono::seconds(20));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n503 Service Unavailable")) << refused;
  a.reset();  // one ends
  EXPECT_TRUE(WaitFor([&] { return Request(port, "GET", "/ok").body == "ok"; }));
  for (auto& h : held) h->Complete(200, "held");
  EXPECT_EQ(b.Read().body, "held");
  EXPECT_EQ(b.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
}

// At the bound, connections that wait without a request in progress (kept alive between
// requests, or not yet sent a request) are closed to make room, the longest waiting first; a
// connection with a request in progress is never among them.
TEST_F(ContainerTest, AtTheBoundWaitingConnectionsMakeRoomLongestWaitingFirst) {
  ServerOptions o = c->GetOptions();
  o.maxConnections = 5;
  o.idleTimeout = std::chrono::minutes(5);
  o.firstRequestTimeout = std::chrono::minutes(5);
  c->SetOptions(o);
  std::mutex mu;
  std::shared_ptr<PendingAnswer> held;
  c->GET("/ok", [](WebContext& ctx) { ctx.String(200, "ok"); });
  c->GET("/hold", [&](WebContext& ctx) {
    auto a = ctx.Suspend();
    std::lock_guard lk(mu);
    held = a;
  });
  int port = Start();
  // The bound filled: a request in progress, two kept-alive connections (k1 waiting longer than
  // k2), then two that have sent nothing (accepted in the order they connected).
  testclient::Connection busy(port);
  busy.Write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return held != nullptr;
  }));
  // A connection's wait begins on the server just after the client has its answer: a pause
  // between the connections orders their waits whatever the threads' timing.
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  testclient::Connection k1(port), k2(port);
  EXPECT_EQ(k1.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  pause();
  EXPECT_EQ(k2.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  pause();
  testclient::Connection n1(port);
  pause();
  testclient::Connection n2(port);
  n2.Write("GET /ok HTTP/1.1\r\n");  // part of a header only
  pause();

  struct Step {
    const char* what;
    testclient::Connection* closed;     // the connection that makes room
    testclient::Connection* stillOpen;  // waits longer than the newcomer but less than `closed`
  };
  const Step steps[] = {
      {"the kept-alive connection waiting longest", &k1, &k2},
      {"then the next kept-alive one", &k2, &n1},
      {"then the one that never sent a byte", &n1, &n2},
      {"then the one with part of a header", &n2, nullptr},
  };
  std::vector<std::unique_ptr<testclient::Connection>> newcomers;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto t0 = std::chrono::steady_clock::now();
    newcomers.push_back(std::make_unique<testclient::Connection>(port));
    auto r = newcomers.back()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    // Nothing ends on its own here for minutes: the answer is not a time-out's doing.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(step.closed->ClosedWithin(std::chrono::seconds(20)));
    if (step.stillOpen) {
      EXPECT_FALSE(step.stillOpen->ClosedWithin(std::chrono::milliseconds(0)));
    }
    pause();
  }
  // The newcomers wait kept alive now, newest last: the oldest of them makes room next, never
  // the request in progress.
  testclient::Connection last(port);
  EXPECT_EQ(last.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  EXPECT_TRUE(newcomers.front()->ClosedWithin(std::chrono::seconds(20)));
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(held->Complete(200, "held"));
  }
  EXPECT_EQ(busy.Read().body, "held");
}

// A request holds its route entry: replacing the route while the request waits for its answer
// leaves the entry (its handler, pattern and parameter names) valid until the request ends.
TEST_F(ContainerTest, ARouteReplacedWhileItsRequestWaitsStaysValidForIt) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PendingAnswer> answer;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> alive = token;
  c->GET("/other", [](WebContext& ctx) { ctx.String(200, "other"); });
  int port = Start();
  c->AddRoute("/r/:id", [&, token](WebContext& ctx) {
    (void)token;
    auto a = ctx.Suspend();
    std::lock_guard lk(mu);
    answer = a;
    cv.notify_all();
  });
  token.reset();  // the route's handler holds the only copy
  testclient::Connection conn(port);
  conn.Write("GET /r/7 HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return answer != nullptr; }));
  }
  c->AddRoute("/r/:id", [](WebContext& ctx) { ctx.String(200, "replaced {}", ctx.PathParam("id")); });
  // Requests on new connections reach every I/O thread, each picking up the new routes.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Request(port, "GET", "/other").body, "other");
  EXPECT_EQ(Request(port, "GET", "/r/8").body, "replaced 8");
  EXPECT_FALSE(alive.expired()) << "the waiting request's route entry was freed";
  ASSERT_TRUE(answer->Complete(
      [](WebContext& ctx) { ctx.String(200, "first {} {}", ctx.PathParam("id"), ctx.Path()); }));
  EXPECT_EQ(conn.Read().body, "first 7 /r/:id");
}

// Invalid UTF-8 in a text is written as U+FFFD by JSON, JSONP and JSONPretty alike, with the
// status the handler gave.
TEST_F(ContainerTest, JsonAnswersWriteInvalidUtf8AsReplacementCharacter) {
  const nlohmann::json value = {{"t", std::string("a\xff\xc3(b")}};
  c->GET("/json", [&](WebContext& ctx) { ctx.JSON(201, value); });
  c->GET("/jsonp", [&](WebContext& ctx) { ctx.JSONP(201, "cb", value); });
  c->GET("/pretty", [&](WebContext& ctx) { ctx.JSONPretty(201, value, "  "); });
  int port = Start();
  const std::string replaced = "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\"";
  for (const char* path : {"/json", "/jsonp", "/pretty"}) {
    SCOPED_TRACE(path);
    auto r = Request(port, "GET", path);
    EXPECT_EQ(r.status, 201);
    EXPECT_NE(r.body.find(replaced), std::string::npos) << r.body;
  }
}

// Byte ranges of a served file: satisfiable ones give 206 with the bytes, others 416.
TEST_F(ContainerTest, FileRanges) {
  auto dir = std::filesystem::temp_directory_path() / ("web-range-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "f.txt").string();
  std::ofstream(file) << "0123456789";
  c->GET("/f", [&](WebContext& ctx) { ctx.File(file); });
  int port = Start();
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},    {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},     {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-50", 206, "56789", "bytes 5-9/10"}, {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=10-", 416, "", "bytes */10"},         {"bytes=4-2", 416, "", "bytes */10"},
      {"bytes=x-1", 416, "", "bytes */10"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    auto r = Request(port, "GET", "/f", "", {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.headers["content-range"], k.contentRange);
  }
  EXPECT_EQ(Request(port, "GET", "/f").body, "0123456789");
  std::filesystem::remove_all(dir);
}

// The answer the handler of "/hold" suspended, kept for the test to complete from its own thread.
class HeldAnswer {
 public:
  Handler Hold() {
    return [this](WebContext& ctx) {
      auto a = ctx.Suspend();
      std::lock_guard lk(mu_);
      held_ = a;
    };
  }
  // Writes `request` on `conn` and waits until its handler has suspended it.
  bool Send(testclient::Connection& conn, const std::string& request) {
    {
      std::lock_guard lk(mu_);
      held_.reset();
    }
    conn.Write(request);
    return WaitFor([&] { return Get() != nullptr; });
  }
  std::shared_ptr<PendingAnswer> Get() {
    std::lock_guard lk(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<PendingAnswer> held_;
};

// One kept-alive connection carries requests of every shape in turn: the connection gives its
// read buffer back whenever nothing is buffered and makes its parser only when bytes arrive,
// so no request may lose bytes that came with an earlier one, and requests larger than the
// first read must still be read whole.
TEST_F(ContainerTest, RequestsOfEveryShapeFollowEachOtherOnOneConnection) {
  HeldAnswer hold;
  auto describe = [](WebContext& ctx) {
    return std::string(ctx.Request().method_string()) + " " + ctx.URLPath() + " header " +
           std::to_string(ctx.GetHeader("X-Big").size()) + " body " +
           std::to_string(ctx.Request().body().size());
  };
  for (const char* path : {"/echo", "/echo/*rest"}) {
    c->GET(path, [&](WebContext& ctx) { ctx.String(200, describe(ctx)); });
    c->POST(path, [&](WebContext& ctx) { ctx.String(200, describe(ctx)); });
  }
  c->GET("/hold", hold.Hold());
  int port = Start();

  const std::string big(20 << 10, 'h');
  const std::string body(200 << 10, 'b');
  std::string chunked;
  for (int i = 0; i < 5; ++i) chunked += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;   // written in turn
    std::vector<std::string> answers;  // expected bodies, in order
  };
  const std::vector<Case> cases = {
      {"small request", {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"}, {"GET /echo header 0 body 0"}},
      {"header far larger than the first read",
       {"GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
       {"GET /echo header 20480 body 0"}},
      {"body with a length",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body},
       {"POST /echo header 0 body 204800"}},
      {"chunked body",
       {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
       {"POST /echo header 0 body 20480"}},
      {"request written in pieces",
       {"GE", "T /echo/a HTTP/1.1\r\nHo", "st: x\r\n", "\r\n"},
       {"GET /echo/a header 0 body 0"}},
      {"three requests in one write",
       {"GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo/2 HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "3\r\n\r\nabc"
        "GET /echo/3 HTTP/1.1\r\nHost: x\r\n\r\n"},
       {"GET /echo/1 header 0 body 0", "POST /echo/2 header 0 body 3", "GET /echo/3 header 0 body 0"}},
  };
  testclient::Connection conn(port);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& w : k.writes) conn.Write(w);
    for (const auto& want : k.answers) {
      auto r = conn.Read();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, want);
    }
  }

  // A request pipelined behind one that waits for its answer is answered after it, once the
  // waiting one completes; then the connection goes on.
  ASSERT_TRUE(
      hold.Send(conn, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(hold.Get()->Complete(200, "held"));
  EXPECT_EQ(conn.Read().body, "held");
  EXPECT_EQ(conn.Read().body, "GET /echo/after header 0 body 0");
  // The same when the request behind arrives while the first one waits with nothing buffered
  // (its connection then waits without reading): the bytes are read, nothing is answered early.
  ASSERT_TRUE(hold.Send(conn, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  conn.Write("GET /echo/late HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(hold.Get()->ClientGone());
  EXPECT_TRUE(hold.Get()->Complete(200, "held again"));
  EXPECT_EQ(conn.Read().body, "held again");
  EXPECT_EQ(conn.Read().body, "GET /echo/late header 0 body 0");
  // A request that waits with nothing behind it still sees its client leave.
  ASSERT_TRUE(hold.Send(conn, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::atomic<bool> gone{false};
  hold.Get()->OnClientGone([&] { gone = true; });
  conn.Close();
  EXPECT_TRUE(WaitFor([&] { return gone.load(); }));
  EXPECT_FALSE(hold.Get()->Complete(200, "late"));
}

// CompleteHere writes the answer on the completing thread when the connection waits idle for
// it. With one I/O thread, a request answered on a second connection shows that the first
// connection's handler has returned and its connection waits (the thread serves one at a time).
TEST_F(ContainerTest, AnswersCompletedHereFollowTheConnectionsRules) {
  ServerOptions o = c->GetOptions();
  o.threads = 1;
  c->SetOptions(o);
  HeldAnswer hold;
  c->GET("/hold", hold.Hold());
  c->HEAD("/hold", hold.Hold());
  c->GET("/ping", [](WebContext& ctx) { ctx.String(200, "pong"); });
  const int port = Start();
  testclient::Connection other(port);
  // Sends `request` on `conn`, waits until its connection waits for the answer, then completes
  // it here with `body`; returns whether `write` ran on this thread.
  auto completeHere = [&](testclient::Connection& conn, const std::string& request, const std::string& body) {
    EXPECT_TRUE(hold.Send(conn, request));
    EXPECT_EQ(other.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "pong");
    std::shared_ptr<PendingAnswer> a = hold.Get();
    // Shared with the answer: when the connection's own thread writes it, that may happen after
    // this returns.
    auto ranOn = std::make_shared<std::atomic<std::thread::id>>();
    EXPECT_TRUE(a->CompleteHere([ranOn, body](WebContext& ctx) {
      ranOn->store(std::this_thread::get_id());
      ctx.Header("X-Here", "1");
      ctx.Blob(201, "application/octet-stream", body);
    }));
    EXPECT_FALSE(a->CompleteHere([](WebContext& ctx) { ctx.String(200, "twice"); }));
    EXPECT_FALSE(a->Complete(200, "twice"));
    return ranOn->load() == std::this_thread::get_id();
  };
  const std::string kGet = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    bool here;        // written on the completing thread
    bool bodyOnWire;  // HEAD: the length only
    bool keptOpen;
  };
  const std::vector<Case> cases = {
      {"small answer", kGet, "answered here", true, true, true},
      {"empty body", kGet, "", true, true, true},
      {"HEAD", "HEAD /hold HTTP/1.1\r\nHost: x\r\n\r\n", "not sent", true, false, true},
      // Far more than the socket takes at once: the connection's thread writes the rest.
      {"answer larger than the socket buffers", kGet, std::string(24 << 20, 'z'), true, true, true},
      // A connection that ends after its answer is answered by its own thread.
      {"connection: close", "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "bye", false, true,
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testclient::Connection conn(port);
    // Twice on one connection: the first answer written here leaves it waiting for the next.
    for (int round = 0; round < (k.keptOpen ? 2 : 1); ++round) {
      EXPECT_EQ(completeHere(conn, k.request, k.body), k.here);
      if (!k.bodyOnWire) {
        const std::string head = conn.ReadUntil("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(k.body.size()) + "\r\n"), std::string::npos);
        EXPECT_NE(head.find("X-Here: 1\r\n"), std::string::npos);
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "nothing follows the header";
        continue;
      }
      auto r = conn.Read();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 201);
      EXPECT_EQ(r.headers["x-here"], "1");
      EXPECT_EQ(r.headers["content-length"], std::to_string(k.body.size()));
      EXPECT_TRUE(r.body == k.body) << r.body.size() << " bytes";
      EXPECT_EQ(r.headers.count("connection") ? r.headers["connection"] : "", k.keptOpen ? "" : "close");
    }
    if (k.keptOpen) {
      // The next request's answer is its own: nothing of the answer written here stays.
      auto next = conn.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "pong");
      EXPECT_EQ(next.headers.count("x-here"), 0u);
      EXPECT_NE(next.headers["content-type"], "application/octet-stream");
    } else {
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }

  // A request that arrives behind one waiting to be completed here is answered after it.
  testclient::Connection conn(port);
  ASSERT_TRUE(hold.Send(conn, kGet));
  conn.Write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(hold.Get()->CompleteHere([](WebContext& ctx) { ctx.String(200, "first"); }));
  EXPECT_EQ(conn.Read().body, "first");
  EXPECT_EQ(conn.Read().body, "pong");

  // A connection left waiting for its next request after an answer written here is closed
  // by a graceful stop at once.
  ASSERT_TRUE(completeHere(conn, kGet, "last"));
  EXPECT_EQ(conn.Read().body, "last");
  const auto t0 = std::chrono::steady_clock::now();
  c->Stop(logproxy::CancelContext::WithTimeout(std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(conn.ClosedByPeer());
}

// Many connections answered at once by several completing threads, with Complete and
// CompleteHere mixed, while some clients leave with their answer on its way: every answer that
// is read is the one its request asked for, in order, and the server goes on.
TEST_F(ContainerTest, AnswersCompletedHereByManyThreadsWhileClientsLeave) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::shared_ptr<PendingAnswer>>> queue;
  bool done = false;
  c->GET("/hold/:id", [&](WebContext& ctx) {
    auto a = ctx.Suspend();
    std::lock_guard lk(mu);
    queue.emplace_back(ctx.PathParam("id"), a);
    cv.notify_one();
  });
  c->GET("/ping", [](WebContext& ctx) { ctx.String(200, "pong"); });
  const int port = Start();
  std::vector<std::thread> completers;
  for (int t = 0; t < 3; ++t) {
    completers.emplace_back([&, t] {
      for (int n = 0;; ++n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        auto [id, a] = std::move(queue.front());
        queue.pop_front();
        lk.unlock();
        const std::string body = "answer " + id;
        if ((n + t) % 4 == 0)
          a->Complete(200, body);
        else
          a->CompleteHere([body](WebContext& ctx) { ctx.String(200, body); });
      }
    });
  }
  constexpr int kClients = 24;
  constexpr int kRounds = 100;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto conn = std::make_unique<testclient::Connection>(port);
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = std::to_string(i) + "-" + std::to_string(r);
        const std::string request = "GET /hold/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (i % 6 == 0 && r % 5 == 4) {
          // Leaves with its request waiting (its answer may be on its way), then comes back.
          conn->Write(request);
          conn->Close();
          conn = std::make_unique<testclient::Connection>(port);
          continue;
        }
        auto resp = conn->Send(request);
        if (!resp.ok || resp.status != 200 || resp.body != "answer " + id)
          ++wrong;
        else
          ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : completers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRounds - (kClients / 6) * (kRounds / 5));
  EXPECT_EQ(Request(port, "GET", "/ping").body, "pong");
}
