// The client against a real container on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "ormel/httpclient/HttpClient.h"
#include "ormel/webbeans/Container.h"

using namespace ormel;
using namespace ormel::webapp;

namespace {
class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    c = std::make_shared<webbeans::Container>();
    // Port 0 lets the system pick a free port; BoundPorts reads the real one back for base.
    c->SetPort({0});
    c->SetIP("127.0.0.1");
    ServerOptions o;
    o.threads = 2;
    o.accessLog = false;
    c->SetOptions(o);
    c->GET("/hello", [](WebContext& ctx) {
      // Echoes the caller's X-Mine as X-Seen, which shows that request headers are sent and answer
      // headers are read.
      ctx.Header("X-Seen", ctx.GetHeader("X-Mine"));
      ctx.String(200, "hello {}", ctx.QueryParam("who"));
    });
    // Answers 201 with the request's method, a colon and its body, under the request's
    // Content-Type. It serves any normal method, so POST and DELETE can both be checked.
    c->AddNormalMethod("/echo", [](WebContext& ctx) {
      ctx.Blob(201, ctx.GetHeader("Content-Type"),
               std::string(ctx.Request().method_string()) + ":" + ctx.Request().body());
    });
    c->POST("/upload", [](WebContext& ctx) {
      auto f = ctx.FormFile("file");
      if (!f) return ctx.String(400, "{}", f.error().Text());
      ctx.String(200, "{} {} {}", f->Filename, f->Size, ctx.FormValue("app"));
    });
    // Answers only after 300 ms, the way a long-poll ends when there is nothing new.
    c->GET("/poll", [](WebContext& ctx) {
      auto a = ctx.Suspend();
      a->ExpiresAfter(std::chrono::milliseconds(300), [](WebContext& c2) { c2.String(200, "nothing new"); });
    });
    // Never answers, so only a timeout or a cancel can end a call to it.
    c->GET("/never", [](WebContext& ctx) { ctx.Suspend(); });
    // 2 << 20 is 2097152 bytes, above both the 1048576-byte and the 4096-byte bounds used later.
    c->GET("/big", [](WebContext& ctx) { ctx.String(200, std::string(2 << 20, 'b')); });
    ASSERT_TRUE(c->Start());
    base = "http://127.0.0.1:" + std::to_string(c->BoundPorts()[0]);
  }
  void TearDown() override { c->Stop(logproxy::CancelContext::WithTimeout(std::chrono::seconds(2))); }
  std::shared_ptr<webbeans::Container> c;
  std::string base;
};
}  // namespace

TEST_F(HttpClientTest, GetPostAndMultipart) {
  httpclient::Client cl;
  auto r = cl.Get(base + "/hello?who=you", {{"X-Mine", "m1"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello you");
  EXPECT_EQ(r->Header("x-seen"), "m1");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");

  r = cl.Post(base + "/echo", "{\"a\":1}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST:{\"a\":1}");
  EXPECT_EQ(r->Header("content-type"), "application/json");
  r = cl.Do("DELETE", base + "/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "DELETE:");

  multipart::Writer w;
  w.WriteField("app", "shop");
  // 3 << 20 is 3145728, the size the upload route reports back.
  w.WriteFile("file", "lib.zip", std::string(3 << 20, 'z'), "application/zip");
  w.Close();
  r = cl.PostMultipart(base + "/upload", w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "lib.zip 3145728 shop");
  r = cl.Get(base + "/missing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // A body sent in pieces: the same form, its file part read 1000 bytes at a time.
  multipart::Writer head;
  head.WriteField("app", "crm");
  // The file part is empty, so the closed body is the form head followed directly by the closing
  // boundary.
  head.WriteFile("file", "big.zip", "", "application/zip");
  head.Close();
  const std::string closed = head.Body();
  const std::string tail = "\r\n--" + head.Boundary() + "--\r\n";
  // Removing the closing boundary leaves the prefix that the file bytes must follow.
  const std::string prefix = closed.substr(0, closed.size() - tail.size());
  const std::size_t fileSize = 3 << 20;
  std::size_t sent = 0, calls = 0;
  std::string pending = prefix;
  bool fileDone = false;
  // Hands out the prefix first, then 1000-byte runs of 'q' up to fileSize, with the tail appended
  // after the last run. Each call copies at most n bytes and keeps the rest pending. 3145728 /
  // 1000 needs 3146 refills, hence more than 3000 calls.
  auto source = [&](char* buf, std::size_t n) -> std::ptrdiff_t {
    ++calls;
    if (pending.empty() && !fileDone) {
      const std::size_t take = std::min<std::size_t>(1000, fileSize - sent);
      pending.assign(take, 'q');
      sent += take;
      if (sent == fileSize) fileDone = true;
      if (fileDone) pending += tail;
    }
    const std::size_t k = std::min(n, pending.size());
    std::memcpy(buf, pending.data(), k);
    pending.erase(0, k);
    return static_cast<std::ptrdiff_t>(k);
  };
  // The declared size must equal prefix, file and tail together, the total the source yields.
  r = cl.PostStream(base + "/upload", head.FormDataContentType(), prefix.size() + fileSize + tail.size(),
                    source);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "big.zip 3145728 crm");
  EXPECT_GT(calls, 3000u);
  // A source that fails ends the call with an error.
  r = cl.PostStream(base + "/echo", "text/plain", 10,
                    [](char*, std::size_t) -> std::ptrdiff_t { return -1; });
  // The source gives -1 on its first call, so the call fails with the source's message rather than
  // curl's.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("the body could not be read"), std::string::npos) << r.error().Text();
}

TEST_F(HttpClientTest, LongPollTimeOutsCancelLimitsAndRefusals) {
  httpclient::Client cl;
  // The 10 s timeout is far above the route's 300 ms, so the route's own answer arrives.
  auto r = cl.LongPollGet(base + "/poll", std::chrono::seconds(10));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "nothing new");

  // Against the 300 ms total timeout, curl's timeout text follows the method and URL.
  r = cl.LongPollGet(base + "/never", std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET " + base + "/never: Timeout was reached");

  auto cancel = logproxy::CancelContext::WithCancel();
  // Cancels from another thread after 100 ms, while the call would otherwise wait up to 30 s.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  r = cl.LongPollGet(base + "/never", std::chrono::seconds(30), cancel);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET " + base + "/never: context canceled");

  httpclient::Options small;
  // 1 << 20 is 1048576, the number the error text shows.
  small.maxBodyBytes = 1 << 20;
  r = httpclient::Client(small).Get(base + "/big");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("answer larger than 1048576 bytes"), std::string::npos);
  // Kept cut instead: the status and the first bytes; an answer within the bound is whole.
  small.cutLargerBody = true;
  small.maxBodyBytes = 4096;
  // With cutting on, the 2 MiB answer keeps its first 4096 bytes and its status 200.
  r = httpclient::Client(small).Get(base + "/big");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->body, std::string(4096, 'b'));
  // "hello me" is below 4096 bytes, so it arrives whole and cut stays false.
  r = httpclient::Client(small).Get(base + "/hello?who=me");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->cut);
  EXPECT_EQ(r->body, "hello me");

  // No client TLS settings in this program: an https call is refused rather than made unchecked.
  EXPECT_EQ(httpclient::Scheme(), "http");
  // Port 1 is never reached: with no TLS settings and systemTrust off, the call fails before
  // connecting.
  r = cl.Get("https://127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET https://127.0.0.1:1/x: the program has no client TLS settings");
  // The file scheme is outside the allowed http and https protocols.
  r = cl.Get("file:///etc/passwd");
  EXPECT_FALSE(r);
  // The CR LF inside the value is refused before anything is sent.
  r = cl.Get(base + "/hello", {{"X-Bad", "a\r\nX-Evil: 1"}});
  EXPECT_FALSE(r);
}
