// FiniteRoutinePool: sizes, growth and purge, waiting submitters, closing, throwing tasks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <future>
#include <thread>

#include "gateway/routinepool/RoutinePool.h"

namespace gateway::routinepool {
namespace {

using namespace std::chrono_literals;

// Polls every millisecond until cond holds or the timeout passes, and returns whether cond held.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  // Counts each arrival and notifies, so Waiting reports the number of blocked tasks. All of them
  // stay blocked until Open.
  void Wait() {
    std::unique_lock lk(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lk(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Keeps each formatted message so tests can check exact log lines.
class RecordingLogger : public PoolLogger {
 public:
  void Printf(const char* format, ...) override {
    va_list ap;
    va_start(ap, format);
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::lock_guard lk(m_);
    lines_.emplace_back(buf);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Closes the pool at the end of a test and waits for its workers to end.
struct Closer {
  PoolPtr pool;
  // Closes the pool first so idle workers stop, then waits up to ten seconds for the busy ones. A
  // failed wait is ignored.
  ~Closer() {
    if (!pool) return;
    pool->Release();
    WaitFor([&] { return pool->GetAvailWorkerNumber() == 0; });
  }
};

// Covers rejected sizes and expiries, the startup message on stdout, the defaults NewPool fills
// in, and Tune only ever raising the core.
TEST(RoutinePoolTest, SizesAndDefaults) {
  auto bad = NewPool(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid size for pool");
  auto badExpiry = NewPool(1, {WithKeepAliveTime(-1ns)});
  ASSERT_FALSE(badExpiry.has_value());
  EXPECT_EQ(badExpiry.error().Text(), "invalid expiry for pool");

  testing::internal::CaptureStdout();
  auto made = NewPool(100);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made.has_value());
  Closer c{*made};
  EXPECT_NE(out.find("FiniteRoutinePool completes initialization!\n"), std::string::npos);
  auto& pool = *made;
  EXPECT_EQ(pool->Cap(), 100);
  EXPECT_EQ(pool->GetAvailWorkerNumber(), 100);
  EXPECT_EQ(pool->IdleWorkers(), 100u);
  EXPECT_EQ(pool->Free(), 0);
  EXPECT_EQ(pool->Options().KeepAliveTime, std::chrono::seconds(1));
  EXPECT_EQ(pool->Options().MaxPoolSize, 1000000);
  EXPECT_EQ(pool->Options().MaxBlockingTasks, 0);
  EXPECT_FALSE(pool->Options().SyncMode);

  // 50 is below the core of 100, so the core stays.
  pool->Tune(50);
  EXPECT_EQ(pool->Cap(), 100);
  pool->Tune(120);
  EXPECT_EQ(pool->Cap(), 120);

  auto small = NewPool(5, {WithMaxPoolSize(2)});
  ASSERT_TRUE(small.has_value());
  Closer c2{*small};
  // MaxPoolSize 2 is below the core of 5, so it is raised to 5.
  EXPECT_EQ((*small)->Options().MaxPoolSize, 5);
}

TEST(RoutinePoolTest, GrowsBeyondTheCoreAndPurgesBackToIt) {
  // The short keep-alive lets purge run well within WaitFor's timeout.
  auto made = NewPool(100, {WithKeepAliveTime(100ms)});
  ASSERT_TRUE(made.has_value());
  auto pool = *made;
  Closer c{pool};
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(pool->Execute([&] {
                      gate.Wait();
                      ++done;
                    })
                    .has_value());
  // All 150 run at once: 50 workers were started.
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 150; }));
  EXPECT_EQ(pool->GetAvailWorkerNumber(), 150);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return done.load() == 150; }));
  // Idle longer than the keep-alive time: the 50 beyond the core stop.
  ASSERT_TRUE(WaitFor([&] { return pool->GetAvailWorkerNumber() == 100; }));
  EXPECT_EQ(pool->IdleWorkers(), 100u);
}

// After Release every worker exits. After Reboot, Execute finds no idle worker and none running,
// so it starts a new one.
TEST(RoutinePoolTest, ClosedPoolRefusesAndReopens) {
  auto pool = NewPool(3).value();
  pool->Release();
  auto st = pool->Execute([] {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "this pool has been closed");
  ASSERT_TRUE(WaitFor([&] { return pool->GetAvailWorkerNumber() == 0; }));
  pool->Reboot();
  std::promise<void> ran;
  ASSERT_TRUE(pool->Execute([&] { ran.set_value(); }).has_value());
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  Closer c{pool};
}

// With no handler, the logger gets two lines: the exception text and the stack trace. Only the
// throwing worker ends, which leaves one of the two.
TEST(RoutinePoolTest, ThrowingTaskEndsItsWorkerOnly) {
  auto logger = std::make_shared<RecordingLogger>();
  auto pool = NewPool(2, {WithLogger(logger)}).value();
  Closer c{pool};
  ASSERT_TRUE(pool->Execute([] { throw std::runtime_error("task broke"); }).has_value());
  ASSERT_TRUE(WaitFor([&] { return logger->Lines().size() == 2; }));
  EXPECT_EQ(logger->Lines()[0], "worker exits from a panic: task broke\n");
  EXPECT_EQ(logger->Lines()[1].rfind("worker exits from panic: ", 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return pool->GetAvailWorkerNumber() == 1; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool->Execute([&] { ran.set_value(); }).has_value());
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);

  std::promise<std::string> seen;
  // With a handler set, the handler gets the exception instead of the logger.
  auto withHandler = NewPool(1, {WithPanicHandler([&](std::exception_ptr e) {
                               try {
                                 std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                 seen.set_value(ex.what());
                               }
                             })})
                         .value();
  Closer c2{withHandler};
  ASSERT_TRUE(withHandler->Execute([] { throw std::logic_error("handled"); }).has_value());
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "handled");
}

// One worker and one allowed waiter: the second submitter blocks and the third is refused at once.
TEST(RoutinePoolTest, BlockingLimitAndSyncMode) {
  auto pool = NewPool(1, {WithMaxPoolSize(1), WithMaxBlockingTasks(1)}).value();
  Closer c{pool};
  Gate gate;
  ASSERT_TRUE(pool->Execute([&] { gate.Wait(); }).has_value());
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
  std::promise<void> secondRan;
  // Runs on its own thread because this Execute blocks until the gate opens and a worker comes
  // back.
  std::thread submitter([&] { EXPECT_TRUE(pool->Execute([&] { secondRan.set_value(); }).has_value()); });
  ASSERT_TRUE(WaitFor([&] { return pool->BlockedSubmitters() == 1; }));
  auto third = pool->Execute([] {});
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text(), kErrPoolOverload);
  gate.Open();
  submitter.join();
  EXPECT_EQ(secondRan.get_future().wait_for(10s), std::future_status::ready);

  // Sync mode never waits, so a busy single worker means an immediate refusal and a message on
  // stdout.
  auto sync = NewPool(1, {WithMaxPoolSize(1), WithSyncMode(true)}).value();
  Closer c2{sync};
  Gate g2;
  ASSERT_TRUE(sync->Execute([&] { g2.Wait(); }).has_value());
  ASSERT_TRUE(WaitFor([&] { return g2.Waiting() == 1; }));
  testing::internal::CaptureStdout();
  auto refused = sync->Execute([] {});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), kErrPoolOverload);
  EXPECT_NE(out.find("sync pool is overflowed"), std::string::npos);
  g2.Open();
}

}  // namespace
}  // namespace gateway::routinepool
