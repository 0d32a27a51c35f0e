// One holder per key at a time, other keys beside it, and nothing left of a key once nobody holds
// or waits for it (publication names come from outside).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fenn/service/KeyedLocks.h"

namespace {

using fennservice::KeyedLocks;

TEST(KeyedLocks, OneHolderPerKeyOthersBesideIt) {
  KeyedLocks locks;
  auto held = locks.Lock("app/v1");
  // Another key is taken while the first is held.
  { auto other = locks.Lock("app/v2"); }
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    auto again = locks.Lock("app/v1");
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for the waiter to run ahead
  EXPECT_FALSE(second) << "two holders of one key";
  EXPECT_EQ(locks.Size(), 1u);  // the waiter shares the held key's entry
  held.reset();
  waiter.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyedLocks, KeysLeaveNothingBehind) {
  KeyedLocks locks;
  std::vector<std::thread> threads;
  std::atomic<int> inside{0}, most{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Distinct keys per thread, and one key all threads share.
        { auto own = locks.Lock("t" + std::to_string(t) + "/" + std::to_string(i)); }
        auto shared = locks.Lock("shared");
        const int n = ++inside;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
