// Refusal of modules that cannot be hosted, against the gateway's real state
// and socket server: every request of a refused module is answered 503 on a
// reply connection of the refusal's own; a released module's requests wait
// for a host; a new version of the same name replaces the old one.

#include <gtest/gtest.h>

#include "modhost/worker/ModuleRefusal.h"
#include "modhost/worker/tests/InProcessGateway.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;

class ModuleRefusalTest : public ::testing::Test {
 protected:
  test::InProcessLog log_{R"({"gatewayRetryDelayMs":20})"};
  test::InProcessGateway gw_{log_.home().dir() / "gw.sock",
                             {{"orders", "1.0", "/orders"}, {"cart", "2", "/cart"}}};
};

TEST_F(ModuleRefusalTest, RequestsOfARefusedModuleAreAnswered503UntilItIsReleased) {
  ModuleRefusal refusal(gw_.Path());
  refusal.Refuse(ModuleKey("orders", "1.0"));
  refusal.Refuse(ModuleKey("orders", "1.0"));  // refused already: one receiver
  EXPECT_TRUE(refusal.IsRefused("orders"));
  EXPECT_FALSE(refusal.IsRefused("cart"));
  // Queued before and after the receiver's pull arrives.
  const std::string first = gw_.Submit("GET", "/orders/1");
  ASSERT_TRUE(test::WaitUntil([&] { return gw_.PullWaiters() == 1; }));
  const std::string second = gw_.Submit("POST", "/orders/2", "body");
  for (const std::string& id : {first, second}) {
    const auto answer = gw_.Answer(id);
    ASSERT_TRUE(answer.has_value()) << id;
    EXPECT_EQ(answer->ErrCode, 503) << id;
    EXPECT_EQ(answer->RetData, "module not available") << id;
  }
  EXPECT_TRUE(log_.Contains("requests of orders:1.0 are answered 503"));

  // Released: its pull leaves the gateway and the next request waits in its queue.
  refusal.Release("orders");
  EXPECT_FALSE(refusal.IsRefused("orders"));
  ASSERT_TRUE(test::WaitUntil([&] { return gw_.PullWaiters() == 0; }));
  const std::string third = gw_.Submit("GET", "/orders/3");
  EXPECT_EQ(gw_.State().QueueLength({"orders", "1.0"}), 1u);
  EXPECT_EQ(gw_.AnswerCount(), 2u);
  // Another module is not touched by the refusal of this one.
  refusal.Refuse(ModuleKey("cart", "2"));
  const auto cart = gw_.Answer(gw_.Submit("GET", "/cart/x"));
  ASSERT_TRUE(cart.has_value());
  EXPECT_EQ(cart->ErrCode, 503);
  EXPECT_EQ(gw_.State().QueueLength({"orders", "1.0"}), 1u);
  // Refused again: the waiting request is answered too.
  refusal.Refuse(ModuleKey("orders", "1.0"));
  const auto late = gw_.Answer(third);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->ErrCode, 503);
}

TEST_F(ModuleRefusalTest, ANewVersionReplacesTheRefusalOfTheOldOne) {
  ModuleRefusal refusal(gw_.Path());
  refusal.Refuse(ModuleKey("orders", "0.9"));  // a version the gateway does not route to
  const std::string waiting = gw_.Submit("GET", "/orders/1");
  EXPECT_EQ(gw_.State().QueueLength({"orders", "1.0"}), 1u);
  refusal.Refuse(ModuleKey("orders", "1.0"));
  const auto answer = gw_.Answer(waiting);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ErrCode, 503);
  // One receiver for the name: the new version's pull waits for the next request.
  EXPECT_TRUE(test::WaitUntil([&] { return gw_.PullWaiters() == 1; }));
  EXPECT_TRUE(refusal.IsRefused("orders"));
  const auto next = gw_.Answer(gw_.Submit("GET", "/orders/2"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ErrCode, 503);
}

}  // namespace
}  // namespace modhost
