// The condition's waits: woken, timed out, cancelled and interrupted, each completion once.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "scheduler/testutil/LogCapture.h"
#include "scheduler/timeoutCond/TimeoutCond.h"

using scheduler::timeoutcond::TimeoutCond;
using namespace std::chrono_literals;

namespace {
class TimeoutCondTest : public testing::Test {
 protected:
  void SetUp() override {
    // The timers of every condition made by Make run their completions on this one thread, so
    // TimedOut completions arrive concurrently with the test body.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the work guard lets run() return once its queued work is done, so the join can
    // finish.
    work_.reset();
    thread_.join();
  }
  std::shared_ptr<TimeoutCond> Make() { return std::make_shared<TimeoutCond>(io_.get_executor()); }

  boost::asio::io_context io_;
  // Declared after io_, so it is built from a constructed context; it keeps run() from returning
  // while no timer is queued yet.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};
}  // namespace

TEST_F(TimeoutCondTest, BroadcastWakesEveryWaiterOnce) {
  auto cond = Make();
  std::atomic<int> woken{0}, other{0};
  for (int i = 0; i < 100; ++i)
    cond->WaitTimeout(60s,
                      [&](TimeoutCond::Reason r) { (r == TimeoutCond::Reason::Woken ? woken : other)++; });
  EXPECT_EQ(cond->Waiting(), 100u);
  // Broadcast runs the completions on the calling thread before it returns, so the count is
  // already 100 on the next line.
  EXPECT_EQ(cond->Broadcast(), 100u);
  EXPECT_EQ(woken, 100);
  EXPECT_EQ(cond->Waiting(), 0u);
  EXPECT_EQ(cond->Broadcast(), 0u);
  EXPECT_EQ(other, 0);
}

TEST_F(TimeoutCondTest, SignalWakesTheOldestAndTheRestTimeOut) {
  auto cond = Make();
  std::promise<void> timedOut;
  std::vector<int> order;
  std::mutex mu;
  cond->WaitTimeout(60s, [&](TimeoutCond::Reason r) {
    std::lock_guard lk(mu);
    order.push_back(r == TimeoutCond::Reason::Woken ? 1 : -1);
  });
  cond->WaitTimeout(20ms, [&](TimeoutCond::Reason r) {
    EXPECT_EQ(r, TimeoutCond::Reason::TimedOut);
    timedOut.set_value();
  });
  // The 60 s wait joined first and has the smaller id, so Signal wakes it; the 20 ms wait stays
  // and times out on the timer thread.
  EXPECT_TRUE(cond->Signal());
  ASSERT_EQ(timedOut.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(cond->Signal());
}

TEST_F(TimeoutCondTest, CancelledWaitNeverCompletesAndInterruptReportsItself) {
  schedtest::LogCapture logs;
  auto cond = Make();
  std::atomic<int> ran{0};
  auto id = cond->WaitTimeout(10ms, [&](TimeoutCond::Reason) { ran++; });
  // The first Cancel removes the wait; the second finds it gone and gives false.
  EXPECT_TRUE(cond->Cancel(id));
  EXPECT_FALSE(cond->Cancel(id));
  std::promise<TimeoutCond::Reason> got;
  cond->WaitTimeout(60s, [&](TimeoutCond::Reason r) { got.set_value(r); });
  EXPECT_EQ(cond->Interrupt(), 1u);
  EXPECT_EQ(got.get_future().get(), TimeoutCond::Reason::Interrupted);
  // Only the WaitTimeout text is logged, once, for the one interrupted wait.
  EXPECT_EQ(logs->Count("WaitTimeout: TimeoutCond is interrupted."), 1u);
  // The cancelled timer's time passes without its completion.
  std::promise<void> later;
  // Waiting 50 ms outlasts the cancelled 10 ms timer, so its completion would have run by now if
  // cancelling had left it queued.
  cond->WaitTimeout(50ms, [&](TimeoutCond::Reason) { later.set_value(); });
  later.get_future().wait();
  EXPECT_EQ(ran, 0);
}

// A wait without a time limit: woken like the others, interrupted with its own report.
TEST_F(TimeoutCondTest, WaitWithoutTimeLimitIsWokenOrInterrupted) {
  schedtest::LogCapture logs;
  auto cond = Make();
  std::promise<TimeoutCond::Reason> woken, interrupted;
  cond->Wait([&](TimeoutCond::Reason r) { woken.set_value(r); });
  EXPECT_EQ(cond->Broadcast(), 1u);
  EXPECT_EQ(woken.get_future().get(), TimeoutCond::Reason::Woken);
  auto id = cond->Wait([&](TimeoutCond::Reason r) { interrupted.set_value(r); });
  EXPECT_EQ(cond->Waiting(), 1u);
  EXPECT_EQ(cond->Interrupt(), 1u);
  EXPECT_EQ(interrupted.get_future().get(), TimeoutCond::Reason::Interrupted);
  // Interrupt already ended this wait, so its id no longer names a waiter.
  EXPECT_FALSE(cond->Cancel(id));
  EXPECT_EQ(logs->Count("Wait: TimeoutCond is interrupted."), 1u);
  EXPECT_EQ(logs->Count("WaitTimeout: TimeoutCond is interrupted."), 0u);
  // A wait with no time limit can be cancelled too; the FAIL completion must never run, and the
  // Broadcast after it finds nobody.
  EXPECT_TRUE(cond->Cancel(cond->Wait([](TimeoutCond::Reason) { FAIL() << "a cancelled wait completed"; })));
  EXPECT_EQ(cond->Broadcast(), 0u);
}

TEST_F(TimeoutCondTest, ACompletionMayDropTheLastReference) {
  auto cond = Make();
  std::promise<void> done;
  // Once cond is reset, holder is the only owner, so the completion running on the timer thread
  // destroys the condition from inside that completion.
  std::shared_ptr<TimeoutCond> holder = cond;
  cond->WaitTimeout(5ms, [&](TimeoutCond::Reason) {
    holder.reset();
    done.set_value();
  });
  cond.reset();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Wait ids are never shared, within one condition or across conditions: a Cancel with the id of
// a wait that ended, or of another condition's wait, removes nothing.
TEST_F(TimeoutCondTest, WaitIdsAreUniqueAcrossConditions) {
  auto a = Make(), b = Make();
  std::atomic<int> ran{0};
  auto ended = a->WaitTimeout(60s, [&](TimeoutCond::Reason) { ran++; });
  EXPECT_EQ(a->Broadcast(), 1u);
  auto inA = a->WaitTimeout(60s, [&](TimeoutCond::Reason) { ran++; });
  auto inB = b->WaitTimeout(60s, [&](TimeoutCond::Reason) { ran++; });
  EXPECT_NE(ended, inA);
  EXPECT_NE(inA, inB);
  // An id from a wait that ended, or from the other condition, matches no waiter here, so each
  // Cancel gives false and both waits stay.
  EXPECT_FALSE(a->Cancel(ended));
  EXPECT_FALSE(a->Cancel(inB));
  EXPECT_FALSE(b->Cancel(inA));
  EXPECT_EQ(a->Waiting(), 1u);
  EXPECT_EQ(b->Waiting(), 1u);
  EXPECT_EQ(a->Broadcast() + b->Broadcast(), 2u);
  // Three completions ran: the ended wait, plus one wait from each condition.
  EXPECT_EQ(ran, 3);
}
