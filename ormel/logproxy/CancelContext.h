// A cancellation context: cancelled once (by its owner, or when its deadline passes),
// optionally carrying a deadline and key/value pairs. An empty context is never cancelled.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ormel::logproxy {

class CancelContext {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, no values, never cancelled.
  CancelContext() = default;

  // A new cancellable context below `parent` (values are looked up in the parent too;
  // cancelling the parent cancels the child).
  static CancelContext WithCancel(const CancelContext& parent = {});
  static CancelContext WithDeadline(Clock::time_point deadline, const CancelContext& parent = {});
  static CancelContext WithTimeout(Clock::duration d, const CancelContext& parent = {}) {
    return WithDeadline(Clock::now() + d, parent);
  }
  static CancelContext WithValue(std::string key, std::any value, const CancelContext& parent = {});

  // The deadline and whether there is one.
  std::pair<Clock::time_point, bool> Deadline() const;
  // Whether the context is cancelled (or its deadline has passed).
  bool Done() const;
  // Empty while not done; "context canceled" or "context deadline exceeded" once done.
  std::string Err() const;
  // The value stored under `key` here or in a parent; empty when none.
  std::any Value(const std::string& key) const;

  // Cancels the context (and its children); runs the callbacks once.
  void Cancel() const;
  // Calls `fn` once when the context is cancelled (at once, on this thread, when it is already).
  // Callbacks run on the cancelling thread. A deadline alone does not run them.
  void OnDone(std::function<void()> fn) const;
  // Blocks until the context is done or `until` passes; true when done.
  bool WaitDone(std::optional<Clock::time_point> until = std::nullopt) const;

  bool Empty() const noexcept { return !state_; }

  struct State;

 private:
  explicit CancelContext(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ormel::logproxy
