#include "scheduler/timeoutCond/TimeoutCond.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <limits>
#include <vector>

#include "scheduler/commonutil/CommonUtil.h"

namespace scheduler::timeoutcond {

// Every operation on a timer runs on the timer executor's thread (a timer object is not safe
// for use from several threads at once); the completions themselves run where they are released.
namespace {
// Wait ids of every condition in the process: taken under the condition's lock, so they grow in
// arrival order within one condition, and no two waits share one.
std::atomic<TimeoutCond::WaitId> nextId{1};

void CancelOn(const boost::asio::any_io_executor& ex, std::shared_ptr<boost::asio::steady_timer> timer) {
  if (!timer) return;
  boost::asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
}
}  // namespace

TimeoutCond::~TimeoutCond() {
  std::lock_guard lk(L_);
  for (auto& [id, w] : waiters_) CancelOn(timers_, w.timer);
}

TimeoutCond::WaitId TimeoutCond::Wait(Completion done) {
  return Join(std::move(done), nullptr, "Wait: TimeoutCond is interrupted.");
}

TimeoutCond::WaitId TimeoutCond::WaitTimeout(std::chrono::milliseconds d, Completion done) {
  auto timer = std::make_shared<boost::asio::steady_timer>(timers_);
  timer->expires_after(d);
  return Join(std::move(done), std::move(timer), "WaitTimeout: TimeoutCond is interrupted.");
}

TimeoutCond::WaitId TimeoutCond::Join(Completion done, std::shared_ptr<boost::asio::steady_timer> timer,
                                      const char* interruptedText) {
  WaitId id;
  {
    std::lock_guard lk(L_);
    id = nextId.fetch_add(1, std::memory_order_relaxed);
    waiters_.emplace(id, Waiter{std::move(done), timer, interruptedText});
    if (!timer) return id;
    // Posted under the lock, so a Cancel's post always comes after it. The handler holds the
    // timer and looks the waiter up by id: a waiter that left meanwhile is simply not found.
    boost::asio::post(timers_, [self = weak_from_this(), id, timer] {
      timer->async_wait([self, id, timer](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto cond = self.lock()) cond->Expire(id);
      });
    });
  }
  return id;
}

void TimeoutCond::Expire(WaitId id) {
  Completion done;
  {
    std::lock_guard lk(L_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    done = std::move(it->second.done);
    waiters_.erase(it);
  }
  done(Reason::TimedOut);
}

bool TimeoutCond::Cancel(WaitId id) {
  std::lock_guard lk(L_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return false;
  CancelOn(timers_, std::move(it->second.timer));
  waiters_.erase(it);
  return true;
}

std::size_t TimeoutCond::Release(std::size_t max, Reason why) {
  std::vector<std::pair<Completion, const char*>> taken;
  {
    std::lock_guard lk(L_);
    while (!waiters_.empty() && taken.size() < max) {
      auto it = waiters_.begin();
      CancelOn(timers_, std::move(it->second.timer));
      taken.emplace_back(std::move(it->second.done), it->second.interruptedText);
      waiters_.erase(it);
    }
  }
  for (auto& [done, interruptedText] : taken) {
    if (why == Reason::Interrupted) commonutil::Logger()->Error(interruptedText);
    done(why);
  }
  return taken.size();
}

std::size_t TimeoutCond::Broadcast() {
  return Release(std::numeric_limits<std::size_t>::max(), Reason::Woken);
}
bool TimeoutCond::Signal() { return Release(1, Reason::Woken) == 1; }
std::size_t TimeoutCond::Interrupt() {
  return Release(std::numeric_limits<std::size_t>::max(), Reason::Interrupted);
}

std::size_t TimeoutCond::Waiting() const {
  std::lock_guard lk(L_);
  return waiters_.size();
}

}  // namespace scheduler::timeoutcond
