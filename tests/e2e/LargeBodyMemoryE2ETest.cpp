// The gateway gives the memory of large request bodies back once their requests have ended: after
// a run of large POSTs through the whole road its resident size falls back to within a few MB of
// where it started.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/MainRoad.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using mainroad::test::MainRoad;

using testsupport::ResidentBytes;

TEST(LargeBodyMemoryE2E, GatewayGivesTheMemoryOfLargeBodiesBack) {
  MainRoad::Options o;
  o.modules = {{"big", "1.0", "/big"}};
  MainRoad road(std::move(o));
  ASSERT_EQ(road.Start(), "");
  const pid_t gw = road.Gateway().Pid();

  // Warm: the module is placed and the gateway's threads have served small requests.
  for (int i = 0; i < 20; ++i) {
    auto r = road.Call("POST", "/big/warm", "small body");
    ASSERT_EQ(r.status, 200) << r.error << road.Outputs();
  }
  const std::size_t start = ResidentBytes(gw);
  ASSERT_GT(start, 0u);

  // Thirteen bodies of 60 MiB, a few of them at once.
  const std::string body(60u << 20, 'b');
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<gwtest::HttpResponse>> calls;
    const int together = round == 0 ? 4 : 3;
    for (int i = 0; i < together; ++i)
      calls.push_back(
          std::async(std::launch::async, [&] { return road.Call("POST", "/big/large", body, 180s); }));
    for (auto& c : calls) {
      auto r = c.get();
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
      EXPECT_EQ(r.body.size(), 204800u);
    }
  }

  // Within a few MB of its start again (the bodies held 780 MiB in all).
  constexpr std::size_t kSlack = 8u << 20;
  std::size_t now = ResidentBytes(gw);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (now > start + kSlack && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = ResidentBytes(gw);
  }
  EXPECT_LE(now, start + kSlack) << "resident size at start " << start << ", now " << now;
}

}  // namespace
