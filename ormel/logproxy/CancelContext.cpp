/*
 * Implements cancellation contexts as a chain of shared State nodes, each pointing to its parent.
 * Value nodes are links that hold no cancellation state of their own. Cancel, OnDone and WaitDone
 * act on the nearest cancellable node found by walking up from the context. Attach registers each
 * new cancellable node as a weak child of its nearest cancellable ancestor, which lets DoCancel
 * push cancellation down. Done and Err walk the whole chain, checking each node's cancelled flag
 * under that node's mutex and each deadline against the clock.
 */
#include "ormel/logproxy/CancelContext.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ormel::logproxy {

// One node of a context chain. Parent links keep ancestors alive, while children are held weakly
// so a parent never keeps a dropped child alive.
struct CancelContext::State {
  std::shared_ptr<State> parent;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  // Separates a stored value, even an empty std::any, from a node that stores no value.
  bool hasValue = false;

  // Guards cancelled, callbacks and children. The other fields are set before the node is shared
  // and never changed afterwards.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  // A passed deadline never sets cancelled; it is found only by this walk up the chain.
  bool DeadlinePassed() const {
    for (const State* s = this; s; s = s->parent.get())
      if (s->deadline && Clock::now() >= *s->deadline) return true;
    return false;
  }
  bool CancelledUp() const {
    for (const State* s = this; s; s = s->parent.get()) {
      std::lock_guard lk(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }
};

namespace {
// The flag check under the lock makes repeat calls return early, so each callback runs at most
// once.
void DoCancel(const std::shared_ptr<CancelContext::State>& s) {
  std::vector<std::function<void()>> cbs;
  std::vector<std::weak_ptr<CancelContext::State>> kids;
  {
    std::lock_guard lk(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // Callbacks and children are taken out under the lock and used after it is released, so a
    // callback may call back into this context without deadlocking.
    cbs.swap(s->callbacks);
    kids.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& fn : cbs) fn();
  // Children whose contexts are already gone fail to lock and are skipped; the rest are cancelled
  // recursively, depth first.
  for (auto& w : kids)
    if (auto k = w.lock()) DoCancel(k);
}

std::shared_ptr<CancelContext::State> Child(const std::shared_ptr<CancelContext::State>& parent) {
  auto s = std::make_shared<CancelContext::State>();
  s->parent = parent;
  return s;
}

// If the nearest cancellable ancestor is already cancelled, the new node is cancelled at once,
// outside that ancestor's lock, so it is done from birth.
void Attach(const std::shared_ptr<CancelContext::State>& s) {
  // Link to the nearest cancellable ancestor so that its cancel reaches us.
  for (auto p = s->parent; p; p = p->parent) {
    if (!p->cancellable) continue;
    bool already = false;
    {
      std::lock_guard lk(p->mu);
      if (p->cancelled)
        already = true;
      else
        p->children.push_back(s);
    }
    if (already) DoCancel(s);
    return;
  }
}
}  // namespace

CancelContext CancelContext::WithCancel(const CancelContext& parent) {
  auto s = Child(parent.state_);
  s->cancellable = true;
  Attach(s);
  return CancelContext(std::move(s));
}

CancelContext CancelContext::WithDeadline(Clock::time_point deadline, const CancelContext& parent) {
  auto s = Child(parent.state_);
  s->cancellable = true;
  s->deadline = deadline;
  Attach(s);
  return CancelContext(std::move(s));
}

// Not cancellable, so Cancel and OnDone called on this context act on its nearest cancellable
// ancestor.
CancelContext CancelContext::WithValue(std::string key, std::any value, const CancelContext& parent) {
  auto s = Child(parent.state_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->hasValue = true;
  return CancelContext(std::move(s));
}

// The earliest deadline on the chain wins. For example, a parent at now+5s and a child at now+10s
// give now+5s. With no deadline it returns a zero time_point and false.
std::pair<CancelContext::Clock::time_point, bool> CancelContext::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  return {best.value_or(Clock::time_point{}), best.has_value()};
}

bool CancelContext::Done() const { return state_ && (state_->CancelledUp() || state_->DeadlinePassed()); }

std::string CancelContext::Err() const {
  if (!state_) return {};
  if (state_->CancelledUp()) return "context canceled";
  if (state_->DeadlinePassed()) return "context deadline exceeded";
  return {};
}

std::any CancelContext::Value(const std::string& key) const {
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->hasValue && s->key == key) return s->value;
  return {};
}

// On a chain with no cancellable node, such as the background context, this does nothing.
void CancelContext::Cancel() const {
  for (auto s = state_; s; s = s->parent) {
    if (s->cancellable) {
      DoCancel(s);
      return;
    }
  }
}

// With no cancellable node on the chain, fn is dropped and never called.
void CancelContext::OnDone(std::function<void()> fn) const {
  for (auto s = state_; s; s = s->parent) {
    if (!s->cancellable) continue;
    {
      std::lock_guard lk(s->mu);
      if (!s->cancelled) {
        s->callbacks.push_back(std::move(fn));
        return;
      }
    }
    // Already cancelled: fn runs at once on this thread, after the lock is released.
    fn();
    return;
  }
}

// The limit is the earlier of `until` and the chain's deadline. With no cancellable node it sleeps
// until that limit, or returns false at once when there is no limit.
bool CancelContext::WaitDone(std::optional<Clock::time_point> until) const {
  State* c = nullptr;
  for (auto s = state_.get(); s; s = s->parent.get())
    if (s->cancellable) {
      c = s;
      break;
    }
  auto [dl, has] = Deadline();
  std::optional<Clock::time_point> limit = until;
  if (has && (!limit || dl < *limit)) limit = dl;
  if (!c) {
    if (!limit) return false;  // never done
    std::this_thread::sleep_until(*limit);
    return Done();
  }
  std::unique_lock lk(c->mu);
  if (limit)
    c->cv.wait_until(lk, *limit, [&] { return c->cancelled; });
  else
    c->cv.wait(lk, [&] { return c->cancelled; });
  lk.unlock();
  // Done is checked again, so a wait that timed out at the deadline still returns true.
  return Done();
}

}  // namespace ormel::logproxy
