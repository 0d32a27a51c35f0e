// The scheduler under clients that hold its web server without finishing anything: bodies
// announced and not sent, next headers never finished, very long paths.
#include <chrono>

#include "tests/scheduler/SchedulerFixture.h"
#include "tests/support/HostileClients.h"

namespace schedtest {
namespace {

constexpr const char* kHealth = "GET /rest/scheduler/v1/healthcheck HTTP/1.1\r\nHost: x\r\n\r\n";

// 11 connections announce bodies that together take the whole bound on held bodies and send
// nothing: the configuration and publications are still answered 200 at once.
TEST_F(SchedulerE2E, ConnectionsAnnouncingBodiesAndSendingNothingLockNoOneOut) {
  constexpr std::size_t kEach = 6u << 20;
  proc_->SetEnv("webappcfg.web.server.maxbodybytesheld", std::to_string(11 * kEach));
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  StartLoaded({{"conf/application.yaml", "1"}});
  const auto held = hostile::AnnounceBodies(proc_->Port(), kHealth, kPub, 11, kEach);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(std::string(kConfig) + "?appName=shop", 10s).status, 200);
  const auto r = Post(Record({{"conf/application.yaml", "1"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  // At once: well within the time-outs that would free the held bodies' room (10 s and more).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// The connection bound full of connections whose next header never ends: they make room, the
// longest waiting first, and other requests are answered.
TEST_F(SchedulerE2E, ConnectionsWithAnUnfinishedNextHeaderMakeRoom) {
  constexpr int kBound = 200;
  proc_->SetEnv("webappcfg.web.server.maxconnections", std::to_string(kBound));
  StartLoaded({});
  const auto held = hostile::UnfinishedNextHeaders(proc_->Port(), kHealth, kBound);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(std::string(kConfig) + "?appName=none", 10s).status, 200) << i;
}

// A 60 KB path adds a bounded access line to standard output, not the path.
TEST_F(SchedulerE2E, LongPathsAddLittleToStandardOutput) {
  StartLoaded({});
  const auto lines = [&] { return proc_->Count("[WEB]"); };
  // Lines are written in batches: each count is taken once the requests' lines are out.
  const std::size_t before = proc_->Output().size(), linesBefore = lines();
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i)
    EXPECT_EQ(hostile::LongPath(proc_->Port(), "/rest/scheduler/v1/", 60 * 1024).status, 404);
  // A short request after them: once its access line is out, every line of the long ones is (the
  // writer keeps their order).
  EXPECT_EQ(hostile::LongPath(proc_->Port(), "/rest/scheduler/v1/", 1).status, 404);
  ASSERT_TRUE(proc_->WaitOutput("[WEB]", linesBefore + kRequests + 1)) << proc_->Output().size();
  const std::size_t added = proc_->Output().size() - before;
  EXPECT_LT(added, kRequests * 4096u);
}

}  // namespace
}  // namespace schedtest
