// A condition that waiting parties join with a time-out, woken all at once (Broadcast), one at
// a time (Signal) or interrupted. A wait holds no thread: it is a stored completion that runs
// exactly once, with the reason, on the thread that wakes it or on the timer's executor when
// its time passes.
//
//   auto cond = std::make_shared<TimeoutCond>(timerExecutor);   // always owned by a shared_ptr
//   auto id = cond->WaitTimeout(60s, [](TimeoutCond::Reason r) { answer(r); });
//   cond->Broadcast();       // every waiting completion runs with Woken
//   cond->Cancel(id);        // leaves without running the completion (e.g. the client left)
//
// Completions run outside the condition's lock and may drop the last reference to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace scheduler::timeoutcond {

class TimeoutCond : public std::enable_shared_from_this<TimeoutCond> {
 public:
  enum class Reason { Woken, TimedOut, Interrupted };
  using Completion = std::function<void(Reason)>;
  using WaitId = std::uint64_t;

  explicit TimeoutCond(boost::asio::any_io_executor timers) : timers_(std::move(timers)) {}
  ~TimeoutCond();
  TimeoutCond(const TimeoutCond&) = delete;
  TimeoutCond& operator=(const TimeoutCond&) = delete;

  // Joins the waiters; the completion runs once: when woken, interrupted (logged at Error
  // "WaitTimeout: TimeoutCond is interrupted."), or after `d` with TimedOut.
  WaitId WaitTimeout(std::chrono::milliseconds d, Completion done);
  // Joins the waiters with no time limit; the completion runs once: when woken, or interrupted
  // (logged at Error "Wait: TimeoutCond is interrupted.").
  WaitId Wait(Completion done);
  // Removes the waiter without running its completion; false when it already left. Ids are
  // unique in the process, never reused by another wait of this or another condition, so a late
  // Cancel of a wait that ended never removes a newer one.
  bool Cancel(WaitId id);
  // Wakes every waiter; gives how many.
  std::size_t Broadcast();
  // Wakes the longest-waiting one; false when none waits.
  bool Signal();
  // Ends every wait with Interrupted; gives how many.
  std::size_t Interrupt();
  std::size_t Waiting() const;

 private:
  struct Waiter {
    Completion done;
    std::shared_ptr<boost::asio::steady_timer> timer;  // null: no time limit
    const char* interruptedText;                       // logged when interrupted
  };
  WaitId Join(Completion done, std::shared_ptr<boost::asio::steady_timer> timer, const char* interruptedText);
  // Takes waiters out under the lock, runs their completions outside it.
  std::size_t Release(std::size_t max, Reason why);
  void Expire(WaitId id);

  boost::asio::any_io_executor timers_;
  mutable std::mutex L_;
  std::map<WaitId, Waiter> waiters_;  // in arrival order (ids grow)
};

}  // namespace scheduler::timeoutcond
