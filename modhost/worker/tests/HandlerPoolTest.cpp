// The handler threads' pool: posting order, concurrency up to the thread
// count, one woken thread per task (the one that waited last), no task lost
// between a post and a thread going to wait, and Join running what was posted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "modhost/worker/HandlerPool.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until every thread of pool waits for work.
bool AllWaiting(HandlerPool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Waiting() != pool.Size()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void Arrive() {
    std::unique_lock<std::mutex> lk(m);
    ++arrived;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, 10s, [&] { return arrived >= n; });
  }
  int Arrived() {
    std::lock_guard<std::mutex> g(m);
    return arrived;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ModhostHandlerPool, OneThreadRunsTasksInPostingOrder) {
  HandlerPool pool(1);
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    pool.Post([&order, i] { order.push_back(i); });
  }
  pool.Join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order[i], i);
  }
}

TEST(ModhostHandlerPool, RunsAsManyTasksAtOnceAsItHasThreads) {
  struct Case {
    size_t threads;
    int tasks;
  };
  for (const Case c : {Case{1, 3}, Case{4, 4}, Case{4, 9}, Case{16, 20}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.tasks << " tasks");
    HandlerPool pool(c.threads);
    ASSERT_TRUE(AllWaiting(pool));
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < c.tasks; ++i) {
      pool.Post([&] {
        gate.Arrive();
        ++done;
      });
    }
    const int atOnce = std::min<int>(c.tasks, static_cast<int>(c.threads));
    ASSERT_TRUE(gate.WaitArrived(atOnce));
    // Every thread is held at the gate, so nothing beyond them has started.
    EXPECT_EQ(gate.Arrived(), atOnce);
    EXPECT_EQ(pool.Waiting(), c.threads - static_cast<size_t>(atOnce));
    gate.Open();
    pool.Join();
    EXPECT_EQ(done.load(), c.tasks);
  }
}

TEST(ModhostHandlerPool, WakesTheThreadThatWaitedLast) {
  HandlerPool pool(8);
  ASSERT_TRUE(AllWaiting(pool));
  std::set<std::thread::id> ran;
  for (int i = 0; i < 50; ++i) {
    std::promise<std::thread::id> where;
    auto got = where.get_future();
    pool.Post([&where] { where.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    ran.insert(got.get());
    ASSERT_TRUE(AllWaiting(pool));
  }
  // One task at a time: the same warm thread took every one.
  EXPECT_EQ(ran.size(), 1u);
}

TEST(ModhostHandlerPool, NoTaskWaitsForALaterPost) {
  // Each task must start on its own, without a later post or Join to push
  // it: a wake-up lost between a post and a thread going to wait hangs here.
  HandlerPool pool(4);
  for (int i = 0; i < 3000; ++i) {
    std::promise<void> ran;
    auto f = ran.get_future();
    pool.Post([&ran] { ran.set_value(); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "task " << i;
  }
}

TEST(ModhostHandlerPool, ManyPostersLoseNothing) {
  HandlerPool pool(16);
  std::atomic<int> count{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        pool.Post([&count] { count.fetch_add(1); });
      }
    });
  }
  for (std::thread& t : posters) {
    t.join();
  }
  pool.Join();
  EXPECT_EQ(count.load(), 20000);
}

TEST(ModhostHandlerPool, JoinRunsWhatWasPostedAndRefusesLaterPosts) {
  HandlerPool pool(2);
  Gate gate;
  std::atomic<int> count{0};
  for (int i = 0; i < 10; ++i) {
    pool.Post([&] {
      if (count.fetch_add(1) < 2) {
        gate.Arrive();
      }
    });
  }
  ASSERT_TRUE(gate.WaitArrived(2));
  auto joined = std::async(std::launch::async, [&] { pool.Join(); });
  // Join waits for the tasks held at the gate and the eight queued behind them.
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(count.load(), 10);
  pool.Post([&] { count.fetch_add(1); });
  pool.Join();
  EXPECT_EQ(count.load(), 10);
}

}  // namespace
}  // namespace modhost
