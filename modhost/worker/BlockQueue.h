#pragma once
// An unbounded first-in first-out queue whose Take blocks while it is empty,
// with a one-way "woken" flag that ends every wait: once Wake was called, a
// Take on an empty queue returns false at once instead of blocking.
//
// Used as the worker's request queue (ReqHandlerMgt) and as the command
// queue of the JVM manager.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

namespace modhost {

template <typename T>
class BlockQueue {
 public:
  BlockQueue() = default;
  virtual ~BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Appends a copy at the tail and wakes every waiter.
  void Put(const T& item) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      items_.push_back(item);
    }
    cond_.notify_all();
  }
  // Appends the item itself (moved) at the tail and wakes every waiter.
  void Put(T&& item) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      items_.push_back(std::move(item));
    }
    cond_.notify_all();
  }

  // Waits while the queue is empty and not woken. False (out untouched)
  // when woken with nothing queued; otherwise moves the head into out.
  bool Take(T& out) {
    return Take(out, [] {});
  }

  // Take, running onTaken under the queue's lock once the head is taken
  // (so that whoever sees the queue empty afterwards also sees its effect).
  template <typename F>
  bool Take(T& out, F&& onTaken) {
    std::unique_lock<std::mutex> lk(mutex_);
    cond_.wait(lk, [this] { return !items_.empty() || woken_; });
    if (items_.empty()) {
      return false;
    }
    out = std::move(items_.front());
    items_.pop_front();
    onTaken();
    return true;
  }

  // Sets the woken flag (never cleared) and wakes every waiter.
  void Wake() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      woken_ = true;
    }
    cond_.notify_all();
  }

  // Drops every queued item (the woken flag stays as it is).
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    items_.clear();
  }

  bool IsWoken() const {
    std::lock_guard<std::mutex> g(mutex_);
    return woken_;
  }

  bool Empty() const {
    std::lock_guard<std::mutex> g(mutex_);
    return items_.empty();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> g(mutex_);
    return items_.size();
  }

  // Under one lock: whether the loop of a consumer that stops once the
  // queue is woken (or stop is true) and drained should go on.
  bool ShouldContinue(bool stop) const {
    std::lock_guard<std::mutex> g(mutex_);
    return (!stop && !woken_) || !items_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::list<T> items_;
  bool woken_ = false;
};

}  // namespace modhost
