// The bound on the bytes a worker's requests hold together: shares given
// back with their last copy, and the handlers' wait for room that never
// waits on itself.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "modhost/worker/HeldBytes.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;

class ModhostHeldBytes : public ::testing::Test {
 protected:
  void SetUp() override { ResetWorkerStateForTest(); }
  void TearDown() override { ResetWorkerStateForTest(); }
  test::InProcessLog log_;
};

TEST_F(ModhostHeldBytes, SharesCountUntilTheirLastCopyEnds) {
  HeldBytes held(100);
  EXPECT_TRUE(held.HasRoom(100));
  HeldBytes::Charge a = held.Take(60);
  HeldBytes::Charge copy = a;
  HeldBytes::Charge b = held.Take(60);  // past the bound: taken all the same
  EXPECT_EQ(held.Held(), 120u);
  EXPECT_FALSE(held.HasRoom(0));
  a.reset();
  EXPECT_EQ(held.Held(), 120u) << "a copy still holds the share";
  copy.reset();
  b.reset();
  EXPECT_EQ(held.Held(), 0u);
  EXPECT_TRUE(held.HasRoom(100));
  EXPECT_FALSE(held.HasRoom(101));
}

TEST_F(ModhostHeldBytes, WaitForRoomUntilAnotherShareIsGivenBack) {
  HeldBytes held(100);
  const HeldBytes::Charge queued = held.Take(50);  // a queued message: no wait ends it
  // Alone among the working shares, one that does not fit goes through (else nothing could run).
  HeldBytes::Charge first = held.TakeWhenRoom(80);
  EXPECT_EQ(held.Held(), 130u);
  auto second = std::async(std::launch::async, [&] { return held.TakeWhenRoom(40); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "it waits while the first is held";
  EXPECT_TRUE(log_.WaitFor("request waits for room: 40 bytes, 130 of 100 held"));
  first.reset();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  HeldBytes::Charge got = second.get();
  EXPECT_EQ(held.Held(), 90u);
  // A share that fits never waits.
  const HeldBytes::Charge small = held.TakeWhenRoom(10);
  EXPECT_EQ(held.Held(), 100u);
}

TEST_F(ModhostHeldBytes, AnExitingWorkerNeverWaits) {
  HeldBytes held(10);
  const HeldBytes::Charge first = held.TakeWhenRoom(10);
  auto second = std::async(std::launch::async, [&] { return held.TakeWhenRoom(10); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  vandWorkerExiting.store(1);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.Held(), 20u);
}

}  // namespace
}  // namespace modhost
