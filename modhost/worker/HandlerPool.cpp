#include "modhost/worker/HandlerPool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace modhost {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a waiter's flag is the futex word itself");

void HandlerPool::Waiter::Wait() {
  while (woken.load(std::memory_order_acquire) == 0) {
    // Returns at once when the flag is no longer 0; woken early or by a
    // signal, the flag is looked at again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&woken), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
  }
}

void HandlerPool::Waiter::Wake() {
  woken.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&woken), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

HandlerPool::HandlerPool(size_t threads) {
  const size_t n = threads == 0 ? 1 : threads;
  waiters_.reserve(n);
  threads_.reserve(n);
  waiting_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    waiters_.push_back(std::make_unique<Waiter>());
  }
  try {
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this, waiter = waiters_[i].get()] { Loop(*waiter); });
    }
  } catch (...) {
    Join();  // the threads already started end before the failure is passed on
    throw;
  }
}

HandlerPool::~HandlerPool() { Join(); }

void HandlerPool::Post(Task task) {
  Waiter* wake = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (joining_) {
      return;
    }
    tasks_.push_back(std::move(task));
    if (!waiting_.empty()) {
      wake = waiting_.back();
      waiting_.pop_back();
    }
  }
  // Outside the lock, so the woken thread does not wait for it. The waiter
  // outlives every thread; a thread that has moved on meanwhile (it found
  // the task itself) at worst looks at its flag once more.
  if (wake != nullptr) {
    wake->Wake();
  }
}

size_t HandlerPool::Waiting() {
  std::lock_guard<std::mutex> g(mutex_);
  return waiting_.size();
}

void HandlerPool::Loop(Waiter& self) {
  std::unique_lock<std::mutex> lk(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the next wait
      lk.lock();
      continue;
    }
    if (joining_) {
      return;
    }
    self.woken.store(0, std::memory_order_relaxed);
    waiting_.push_back(&self);
    lk.unlock();
    self.Wait();
    lk.lock();
  }
}

void HandlerPool::Join() {
  std::call_once(joined_, [this] {
    std::vector<Waiter*> wake;
    {
      std::lock_guard<std::mutex> g(mutex_);
      joining_ = true;
      wake.swap(waiting_);
    }
    for (Waiter* w : wake) {
      w->Wake();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  });
}

}  // namespace modhost
