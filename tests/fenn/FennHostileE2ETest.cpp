// fennservice under clients that hold its web server without finishing anything: bodies
// announced and not sent, next headers never finished, very long paths.
#include <chrono>

#include "tests/fenn/FennFixture.h"
#include "tests/support/HostileClients.h"

namespace fenntest {
namespace {

constexpr const char* kHealth = "GET /dapo/dataprovider/healthcheck HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kQuery = R"({"query":"{ dept { data { id } } }"})";

// 11 connections announce bodies that together take the whole bound on held bodies and send
// nothing: GraphQL requests are still answered 200 at once.
TEST_F(FennE2E, ConnectionsAnnouncingBodiesAndSendingNothingLockNoOneOut) {
  constexpr std::size_t kEach = 6u << 20;
  env_["webappcfg.web.server.maxbodybytesheld"] = std::to_string(11 * kEach);
  Start();
  const auto held = hostile::AnnounceBodies(port_, kHealth, "/dapo/" + app_ + "/graphql", 11, kEach);
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = PostRaw(app_, kQuery);
    EXPECT_EQ(r.status, 200) << r.body;
    // At once: well within the time-outs that would free the held bodies' room (10 s and more).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// The connection bound full of connections whose next header never ends: they make room and
// other requests are answered.
TEST_F(FennE2E, ConnectionsWithAnUnfinishedNextHeaderMakeRoom) {
  constexpr int kBound = 200;
  env_["webappcfg.web.server.maxconnections"] = std::to_string(kBound);
  Start();
  const auto held = hostile::UnfinishedNextHeaders(port_, kHealth, kBound);
  for (int i = 0; i < 5; ++i) {
    const auto r = PostRaw(app_, kQuery);
    EXPECT_EQ(r.status, 200) << i << " " << r.body;
  }
}

// A 60 KB path that no route takes adds a bounded access line to standard output.
TEST_F(FennE2E, LongPathsAddLittleToStandardOutput) {
  Start();
  const auto count = [&] {
    const std::string out = Output();
    std::size_t n = 0;
    for (auto p = out.find("[WEB]"); p != std::string::npos; p = out.find("[WEB]", p + 1)) ++n;
    return n;
  };
  const std::size_t before = Output().size(), linesBefore = count();
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(hostile::LongPath(port_, "/nowhere/", 60 * 1024).status, 404);
  // A short request after them: once its access line is out, every line of the long ones is (the
  // writer keeps their order).
  EXPECT_EQ(hostile::LongPath(port_, "/nowhere/", 1).status, 404);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count() >= linesBefore + kRequests + 1; }, 15s));
  EXPECT_LT(Output().size() - before, kRequests * 4096u);
}

}  // namespace
}  // namespace fenntest
