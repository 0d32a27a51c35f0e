// The largest requests through the whole platform: for each module type (C, loader library,
// Tomcat) a body of the web front's largest size reaches its module once and is answered, and
// one byte more is refused by the gateway's front with 413; no request goes back and forth
// between the gateway and a worker.
#include <sys/socket.h>

#include "tests/e2e/Platform.h"

namespace platform::test {
namespace {

using namespace std::chrono_literals;

// The web front's default bound on a request body.
constexpr std::size_t kLargestBody = 100u << 20;

std::string PostHead(const std::string& target, std::size_t length) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Sends the whole request and reads the answer.
gwtest::HttpResponse PostWhole(int port, const std::string& target, const std::string& body) {
  try {
    gwtest::HttpConnection c(port);
    c.Write(PostHead(target, body.size()));
    c.Write(body);
    return c.Read(180s);
  } catch (const std::exception& e) {
    gwtest::HttpResponse r;
    r.error = e.what();
    return r;
  }
}

// Sends only the header announcing `length` bytes and reads the answer: a front that refuses the
// announced length answers before any body byte.
gwtest::HttpResponse PostAnnounced(int port, const std::string& target, std::size_t length) {
  try {
    gwtest::HttpConnection c(port);
    c.Write(PostHead(target, length));
    return c.Read(60s);
  } catch (const std::exception& e) {
    gwtest::HttpResponse r;
    r.error = e.what();
    return r;
  }
}

TEST_F(PlatformE2E, TheLargestRequestReachesEachModuleTypeOnceAndOneByteMoreIsRefused413) {
  const std::string app = gwtest::UniqueAppName("plbig");
  // The Tomcat module's JVM gets the heap a body of this size needs (its receiver, Tomcat and the
  // echo servlet each hold it).
  Publish(
      app,
      {{"v1", {{"big", "1.0", Kind::C}, {"gm", "1.0", Kind::Go}, {"web", "1.0", Kind::Tomcat, "-Xmx1g"}}}});
  StartScheduler();
  AppRun& run = Launch(app);
  const int port = run.gateway->Port();

  const std::string body = [] {
    std::string b(kLargestBody, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  struct Case {
    const char* type;
    std::string target;
    std::function<void(const gwtest::HttpResponse&)> check;  // the module's answer to the largest body
  };
  const std::vector<Case> cases = {
      {"C", "/big/x", [](const gwtest::HttpResponse& r) { EXPECT_EQ(r.body.size(), 204800u); }},
      {"loader library", "/gm/x",
       [](const gwtest::HttpResponse& r) { EXPECT_EQ(r.body, "gm@1.0 POST /gm/x HTTP/1.1"); }},
      {"Tomcat", "/web/echo/x",
       [&body](const gwtest::HttpResponse& r) {
         EXPECT_EQ(r.body.size(), body.size());
         EXPECT_TRUE(r.body == body) << "the echoed body differs";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The module is placed and answers (a small request first).
    auto small = Call(run, "POST", c.target, "small");
    ASSERT_EQ(small.status, 200) << small.error << small.body << Outputs(run);

    auto r = PostWhole(port, c.target, body);
    ASSERT_TRUE(r.ok) << r.error << Outputs(run).substr(0, 20000);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    c.check(r);

    auto over = PostAnnounced(port, c.target, kLargestBody + 1);
    ASSERT_TRUE(over.ok) << over.error;
    EXPECT_EQ(over.status, 413) << over.body;
  }
  // Every request was taken by its worker the first time.
  const std::string out = run.gateway->Output();
  EXPECT_EQ(out.find("closed its connection without reading"), std::string::npos);
  EXPECT_EQ(out.find("returnPullRequest fail"), std::string::npos);
  EXPECT_EQ(out.find("refused by its worker"), std::string::npos);
}

}  // namespace
}  // namespace platform::test
