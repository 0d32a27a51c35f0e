#pragma once
// The worker's pool of handler threads: tasks run in posting order as the
// threads become free.
//
// A posted task goes to a thread that waits for work, when there is one,
// and only that thread is woken (the one that went to wait last, whose
// stack and caches are still warm); a thread that finishes a task takes
// the next one without waiting when one is queued. So a task costs one
// wake-up at most, and none while the threads are busy. A thread waits on
// a flag of its own (a futex), outside the pool's lock, so that neither
// the wake nor the waking thread's return touches a contended lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace modhost {

class HandlerPool {
 public:
  using Task = std::function<void()>;

  // Starts threads threads (at least one), with the caller's signal mask.
  explicit HandlerPool(size_t threads);
  // Join().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues task; a task posted after Join() began is not run.
  void Post(Task task);
  // Runs every task posted before it, then ends the threads and waits for
  // them. Repeated calls do nothing.
  void Join();
  size_t Size() const { return threads_.size(); }
  // Threads waiting for work now.
  size_t Waiting();

 private:
  // A thread's own wait: woken (1) names it as the one a poster chose.
  struct Waiter {
    std::atomic<uint32_t> woken{0};
    void Wait();
    void Wake();
  };

  void Loop(Waiter& self);

  std::mutex mutex_;
  std::deque<Task> tasks_;                        // under mutex_
  std::vector<Waiter*> waiting_;                  // under mutex_: the last is woken first
  bool joining_ = false;                          // under mutex_
  std::vector<std::unique_ptr<Waiter>> waiters_;  // one per thread, for the pool's life
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace modhost
