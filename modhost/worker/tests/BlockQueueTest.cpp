// The blocking first-in first-out queue with its one-way woken flag.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "modhost/worker/BlockQueue.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;

// Three puts, then three takes: items come out in the order they went in, and Size counts every
// put that has not been taken yet.
TEST(ModhostBlockQueue, TakesInArrivalOrder) {
  BlockQueue<std::string> q;
  for (const char* s : {"a", "b", "c"}) {
    q.Put(s);
  }
  EXPECT_EQ(q.Size(), 3u);
  std::vector<std::string> got;
  std::string item;
  // Empty is checked before each Take because a Take on an empty queue that was never woken
  // blocks; the loop ends after the third item.
  while (!q.Empty() && q.Take(item)) {
    got.push_back(item);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(q.Empty());
}

TEST(ModhostBlockQueue, TakeWaitsForPut) {
  BlockQueue<int> q;
  std::atomic<bool> taken{false};
  // The taker runs on its own thread so the main thread can watch it stay blocked. The flag
  // records whether Take has returned, and -1 would mark a Take that returned false.
  auto taker = std::async(std::launch::async, [&] {
    int v = 0;
    const bool ok = q.Take(v);
    taken = true;
    return ok ? v : -1;
  });
  // Still blocked while nothing was put (checked, not slept on: the
  // result is only read after the Put).
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(taken.load());
  q.Put(42);
  EXPECT_EQ(taker.get(), 42);
}

// Wake releases a Take that is already blocked: it returns false and leaves its out value alone.
// The woken state then lasts for the rest of the queue's life.
TEST(ModhostBlockQueue, WakeEndsWaitingAndLaterTakes) {
  BlockQueue<int> q;
  auto taker = std::async(std::launch::async, [&] {
    int v = 7;
    const bool ok = q.Take(v);
    return std::make_pair(ok, v);
  });
  EXPECT_EQ(taker.wait_for(20ms), std::future_status::timeout);
  q.Wake();
  const auto [ok, v] = taker.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 7) << "the out value stays untouched";
  EXPECT_TRUE(q.IsWoken());

  // Woken for good: an empty queue no longer blocks, items are still taken.
  int out = 0;
  EXPECT_FALSE(q.Take(out));
  q.Put(5);
  EXPECT_TRUE(q.Take(out));
  EXPECT_EQ(out, 5);
  EXPECT_FALSE(q.Take(out));
}

// Each row gives stop, wake, whether an item is queued, and the expected result. With neither stop
// nor wake the consumer goes on. After either one it goes on only while an item is still queued,
// so it drains what is left before it quits.
TEST(ModhostBlockQueue, ShouldContinueDrainsAfterStopOrWake) {
  struct Case {
    bool stop;
    bool wake;
    bool item;
    bool expected;
  };
  const Case cases[] = {
      {false, false, false, true}, {false, false, true, true},  {true, false, false, false},
      {true, false, true, true},   {false, true, false, false}, {false, true, true, true},
      {true, true, false, false},
  };
  for (const Case& c : cases) {
    BlockQueue<int> q;
    if (c.item) {
      q.Put(1);
    }
    if (c.wake) {
      q.Wake();
    }
    EXPECT_EQ(q.ShouldContinue(c.stop), c.expected)
        << "stop " << c.stop << " wake " << c.wake << " item " << c.item;
  }
}

// Four producers each put 2000 values, p*2000+i, so v/2000 names the producer. For example, 4005
// is item 5 of producer 2. The consumer takes exactly 8000 items, and seen must end with every
// value counted once.
TEST(ModhostBlockQueue, ManyProducersOneConsumerLoseNothing) {
  BlockQueue<int> q;
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        q.Put(p * kPerProducer + i);
      }
    });
  }
  std::vector<int> seen(4 * kPerProducer, 0);
  std::vector<int> lastOf(4, -1);
  for (int n = 0; n < 4 * kPerProducer; ++n) {
    int v = 0;
    // ASSERT rather than EXPECT: a false Take means the queue was woken or broken, and the loop
    // would read a stale v.
    ASSERT_TRUE(q.Take(v));
    ++seen[static_cast<size_t>(v)];
    // Each producer's items come out in its own order.
    EXPECT_GT(v, lastOf[static_cast<size_t>(v / kPerProducer)]);
    lastOf[static_cast<size_t>(v / kPerProducer)] = v;
  }
  for (auto& t : producers) {
    t.join();
  }
  for (int count : seen) {
    EXPECT_EQ(count, 1);
  }
}

}  // namespace
}  // namespace modhost
