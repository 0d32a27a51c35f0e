/*
 * Routes HTTP requests from the front to modules that containers pull them for, all under the one
 * mutex m_. SubmitRequest finds a module by URL and either queues the request or hands it straight
 * to a waiting pull, and it records a wake-up key. Containers take keys with GetConsumerReq, fetch
 * requests with PullRequest and answer through DeliverResponse by serial. Configuration changes
 * pass from NotifyAppConfigDataChange to GetAppConfigChangeData through changes_, with notifiers_
 * queued behind it. Methods that produce callbacks or log lines declare a Deferred before their
 * lock_guard, so these run only after the lock is released.
 */
#include "gateway/core/Gateway.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <future>
#include <limits>
#include <ostream>
#include <source_location>
#include <type_traits>
#include <utility>

#include "gateway/core/Log.h"

namespace gateway::core {

using ormel::ulog::Level;

namespace {
// The fixed text of a held line (a string literal) with the caller's position. The text's marks
// take the line's values: "{url}" and "{serial}" of its request, "{key}" (name "||" version),
// "{n0}" and "{n1}" (numbers). The texts of "{url}" and "{key}" come from outside: their control
// characters are written escaped.
struct LineText {
  // N - 1 drops the literal's terminating NUL. The default argument is evaluated at the call site,
  // so `where` is the caller's position. The constructor is not explicit, so a bare literal passed
  // to d.Info converts to a LineText.
  template <std::size_t N>
  LineText(const char (&text)[N], std::source_location where = std::source_location::current())  // NOLINT
      : text(text, N - 1), where(where) {}
  std::string_view text;
  std::source_location where;
};
// The values a held line names; those it does not name stay unset.
struct LineValues {
  // A null pointer means the line does not name that value. Line copies what each pointer points
  // to, so the pointee only has to live through the Line call.
  const std::shared_ptr<AppModuleReq>* req = nullptr;
  const ModuleKeyPair* key = nullptr;
  std::int64_t n0 = 0, n1 = 0;
};
}  // namespace

// Work collected under the lock and done after it is released, in the order it was added: log
// lines and callbacks. A line whose level is on is held as its fixed text and the few values it
// names, and written without building a message string or a callback for it.
class Gateway::Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  // Each method declares its Deferred before its lock_guard, so the Deferred is destroyed after
  // the lock. This Flush therefore runs callbacks and writes lines with m_ released.
  ~Deferred() { Flush(); }

  void Info(const LineText& text, const LineValues& values = LineValues()) {
    Line(Level::Info, text, values);
  }
  void Line(Level level, const LineText& text, const LineValues& values = LineValues()) {
    // A line of a disabled level takes no slot at all.
    if (!Logger()->Enabled(level)) return;
    Action& a = Next();
    a.held = true;
    a.level = level;
    a.text = text.text;
    a.where = text.where;
    // Copying the shared_ptr keeps the request alive until Write reads its ReqUrl and SerialNo,
    // after the lock is gone.
    if (values.req) a.req = *values.req;
    if (values.key) a.key = *values.key;
    a.n0 = values.n0;
    a.n1 = values.n1;
  }
  // A line whose message is built only when it will be written. The message is one line: its
  // control characters (from the request's values it names) are written escaped.
  template <class Build>
  requires std::is_invocable_r_v<std::string, Build>
  void Log(Level level, Build&& build, std::source_location where = std::source_location::current()) {
    // build() runs here, under the lock, and only its escaped result is kept. Callers' lambdas
    // capture by reference state that changes once the lock is left. For example, ApplyAppConfig's
    // lambda reads appCfgData_ and cfg before cfg is moved into appCfgData_.
    if (Logger()->Enabled(level))
      Run([level, message = ormel::ulog::Escaped(build()), where] { Logger()->Log(level, where, message); });
  }
  void Run(std::function<void()> f) { Next().fn = std::move(f); }

  // Actions run in the order they were added, because more_ is used only once all kInline slots of
  // inline_ are full. After a Flush, inlineUsed_ is zero, so the destructor's Flush after an
  // explicit one does nothing.
  void Flush() {
    // Actions may add further actions only through a new Deferred; run in order.
    for (std::size_t i = 0; i < inlineUsed_; ++i) RunOne(inline_[i]);
    for (auto& a : more_) RunOne(a);
    // Clearing fn and req destroys captured callbacks and request references now, outside the
    // lock. CancelWaits relies on this to destroy the callbacks it drops.
    for (std::size_t i = 0; i < inlineUsed_; ++i) {
      inline_[i].fn = nullptr;
      inline_[i].held = false;
      inline_[i].req.reset();
    }
    inlineUsed_ = 0;
    more_.clear();
  }

 private:
  struct Action {
    std::function<void()> fn;  // a callback, or
    bool held = false;         // a held line:
    Level level = Level::Info;
    std::string_view text;
    std::source_location where;
    std::shared_ptr<const AppModuleReq> req;
    ModuleKeyPair key;
    std::int64_t n0 = 0, n1 = 0;
  };

  // The first kInline actions use the fixed array, and later ones grow the vector. For example,
  // the ninth action of a step becomes more_[0].
  Action& Next() {
    if (inlineUsed_ < kInline) return inline_[inlineUsed_++];
    return more_.emplace_back();
  }

  template <class N>
  static void Append(std::string& out, N n) {
    // An int64 has at most 19 digits plus a sign, and a uint64 has at most 20 digits, so 24 bytes
    // always suffice.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
  }

  // The held line's message, its marks replaced by their values.
  static void Write(const Action& a) {
    // One buffer per thread is reused, so a held line's message keeps its capacity from line to
    // line.
    thread_local std::string message;
    message.clear();
    std::string_view rest = a.text;
    // Each "{mark}" is replaced by its value, and an unknown mark writes nothing. A '{' with no
    // later '}' ends the scan, and the rest is written as it stands. For example, "module {key}
    // left" with key ("a", "1") gives "module a||1 left". "{url}" and "{serial}" write nothing
    // when no request was named.
    for (std::size_t open; (open = rest.find('{')) != std::string_view::npos;) {
      const std::size_t close = rest.find('}', open);
      if (close == std::string_view::npos) break;
      message.append(rest.substr(0, open));
      const std::string_view mark = rest.substr(open + 1, close - open - 1);
      if (mark == "url") {
        if (a.req) AppendLogValue(message, a.req->ReqUrl);
      } else if (mark == "serial") {
        if (a.req) Append(message, a.req->SerialNo.Value());
      } else if (mark == "key") {
        AppendLogValue(message, a.key.ModuleID);
        message.append("||");
        AppendLogValue(message, a.key.ModuleVersion);
      } else if (mark == "n0") {
        Append(message, a.n0);
      } else if (mark == "n1") {
        Append(message, a.n1);
      }
      rest.remove_prefix(close + 1);
    }
    message.append(rest);
    Logger()->Log(a.level, a.where, message);
  }

  // Exceptions are caught, so a failing callback does not stop the actions after it or leave the
  // destructor.
  static void RunOne(Action& a) {
    try {
      if (a.held)
        Write(a);
      else if (a.fn)
        a.fn();
    } catch (const std::exception& e) {
      Logger()->Error("gateway callback failed:", e.what());
    } catch (...) {
      Logger()->Error("gateway callback failed");
    }
  }

  // A request's step rarely has more actions than this: the list of them takes no heap room.
  static constexpr std::size_t kInline = 8;
  std::array<Action, kInline> inline_;
  std::size_t inlineUsed_ = 0;
  std::vector<Action> more_;
};

namespace {
// Wall-clock nanoseconds since the epoch. This is the default source of serial numbers when the
// options give none.
std::int64_t SystemNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A pattern covers a path that equals it or continues it at a segment boundary ("/e" covers
// "/e" and "/e/x", not "/eb"); a pattern ending in "/" covers what continues it.
bool Covers(std::string_view pattern, std::string_view path) {
  // For pattern "/e": path "/eb" fails because path[2] is 'b', while "/e/x" passes because path[2]
  // is '/'. The size check comes first, so path[pattern.size()] is only read when the path is
  // longer than the pattern.
  if (!path.starts_with(pattern)) return false;
  if (path.size() == pattern.size() || pattern.ends_with('/')) return true;
  return path[pattern.size()] == '/';
}
}  // namespace

Gateway::Gateway(GatewayOptions options) : options_(std::move(options)) {
  // Missing options get defaults: the system clock, and at least one wait per owner, because
  // AddWaitLocked refuses whenever the count has reached maxWaitsPerOwner.
  if (!options_.clockNs) options_.clockNs = SystemNs;
  if (options_.maxWaitsPerOwner == 0) options_.maxWaitsPerOwner = 1;
}

Gateway::~Gateway() = default;

// ---- serial numbers ----------------------------------------------------------------------

SerialNo SerialNo::Parse(std::string_view text) {
  // A leading zero is rejected, so "0" and "007" fail and each value has a single text form.
  // Nineteen digits is the length of the largest int64. On any failure the result is the default
  // SerialNo, which callers test with Empty().
  if (text.empty() || text.size() > 19 || text.front() == '0') return {};
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() ||
      v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return {};
  return SerialNo(v);
}

std::string SerialNo::Text() const {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value_);
  return std::string(buf, end);
}

std::ostream& operator<<(std::ostream& os, SerialNo s) { return os << s.Text(); }

// A serial is the larger of the clock and the last serial plus one, so serials strictly increase
// even when the clock steps back or two calls read the same nanosecond. For example, with last =
// 100 and now = 90 the serial is 101. On a lost race, compare_exchange reloads `last` and the loop
// retries with the same `now`.
SerialNo Gateway::NewSerial() {
  const std::int64_t now = options_.clockNs();
  std::int64_t last = lastSerial_.load(std::memory_order_relaxed);
  std::int64_t next;
  do {
    next = std::max(now, last + 1);
  } while (!lastSerial_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return SerialNo(static_cast<std::uint64_t>(next));
}

// ---- configuration -------------------------------------------------------------------------

void Gateway::UpdateAppConfigData(AppConfigData cfg) {
  std::lock_guard lk(m_);
  appCfgData_ = std::move(cfg);
}

AppConfigData Gateway::GetAppConfigData() const {
  std::lock_guard lk(m_);
  return appCfgData_;
}

void Gateway::LoadAllModules(const AppConfigData& cfg) {
  Deferred d;
  std::lock_guard lk(m_);
  LoadAllModulesLocked(cfg, d);
}

namespace {

// The URL patterns of `before` that `after` no longer has, in `before`'s order.
std::vector<std::string> RemovedPatterns(const AppConfigData& before, const AppConfigData& after) {
  // Each pattern is listed once, even if several old modules had it. For example, before {"/a",
  // "/b"} and after {"/b"} give {"/a"}.
  std::vector<std::string> kept, removed;
  if (after.Modules)
    for (const auto& m : *after.Modules)
      if (m.UrlPatterns) kept.insert(kept.end(), m.UrlPatterns->begin(), m.UrlPatterns->end());
  if (before.Modules)
    for (const auto& m : *before.Modules)
      if (m.UrlPatterns)
        for (const auto& p : *m.UrlPatterns)
          if (std::find(kept.begin(), kept.end(), p) == kept.end() &&
              std::find(removed.begin(), removed.end(), p) == removed.end())
            removed.push_back(p);
  return removed;
}

}  // namespace

void Gateway::ApplyAppConfig(AppConfigData cfg) {
  Deferred d;
  std::lock_guard lk(m_);
  // This must run before appCfgData_ is replaced, because it compares the old configuration with
  // the new one. d.Log builds the message at once, while cfg is still intact.
  if (std::vector<std::string> removed = RemovedPatterns(appCfgData_, cfg); !removed.empty()) {
    d.Log(Level::Warn, [&] {
      std::string text = "application " + cfg.Name + " " + appCfgData_.Version + " -> " + cfg.Version +
                         ": the new configuration removes routes that were live:";
      for (const auto& p : removed) text += " " + p;
      return text;
    });
  }
  LoadAllModulesLocked(cfg, d);
  appCfgData_ = std::move(cfg);
}

void Gateway::LoadAllModulesLocked(const AppConfigData& cfg, Deferred& d) {
  // The old table is set aside while new entries are built, each with status 1. Queued requests
  // hold queuedIn_ pointers into old entries, so every one is pointed at a new entry or answered
  // before `old` is destroyed when this function returns.
  std::vector<std::unique_ptr<AppModuleData>> old = std::move(modules_);
  modules_.clear();
  if (cfg.Modules) {
    for (const auto& m : *cfg.Modules) {
      auto entry = std::make_unique<AppModuleData>();
      entry->ModuleID = m.Name;
      entry->ModuleVersion = m.Version;
      entry->ModuleStatus = 1;
      if (m.UrlPatterns) entry->Urls = *m.UrlPatterns;
      modules_.push_back(std::move(entry));
    }
  }
  // Each old queue moves once, in old-table order, keeping its order.
  std::vector<AppModuleData*> gotNewKey;
  for (auto& o : old) {
    if (o->ReqBuffer.empty()) continue;
    const ModuleKeyPair oldKey{o->ModuleID, o->ModuleVersion};
    // A target is chosen in order: same name and version, then the first module of the same name.
    // If neither exists, each request is routed by its own URL below.
    AppModuleData* target = FindByKeyLocked(oldKey);
    if (!target) {
      for (auto& n : modules_)
        if (n->ModuleID == o->ModuleID) {
          target = n.get();
          break;
        }
    }
    if (target) {
      // A target under a different key is noted once for a wake-up key, recorded after all moves.
      // splice moves the list nodes themselves, so each request's pos_ stays valid.
      if (target->ModuleVersion != o->ModuleVersion &&
          std::find(gotNewKey.begin(), gotNewKey.end(), target) == gotNewKey.end())
        gotNewKey.push_back(target);
      d.Log(Level::Info, [&] {
        return "move " + std::to_string(o->ReqBuffer.size()) + " queued requests of " + oldKey.Text() +
               " to " + ModuleKeyPair{target->ModuleID, target->ModuleVersion}.Text();
      });
      for (auto& r : o->ReqBuffer) {
        r->queuedIn_ = target;
        r->Module = ModuleKeyPair{target->ModuleID, target->ModuleVersion};
      }
      target->ReqBuffer.splice(target->ReqBuffer.end(), o->ReqBuffer);
      continue;
    }
    // The module's name is gone: each request goes where its path leads now, or is answered.
    while (!o->ReqBuffer.empty()) {
      std::shared_ptr<AppModuleReq> r = std::move(o->ReqBuffer.front());
      o->ReqBuffer.pop_front();
      AppModuleData* byUrl = FindByUrlLocked(r->ReqUrl);
      if (byUrl) {
        r->queuedIn_ = byUrl;
        r->Module = ModuleKeyPair{byUrl->ModuleID, byUrl->ModuleVersion};
        byUrl->ReqBuffer.push_back(r);
        r->pos_ = std::prev(byUrl->ReqBuffer.end());
        if (std::find(gotNewKey.begin(), gotNewKey.end(), byUrl) == gotNewKey.end())
          gotNewKey.push_back(byUrl);
      } else {
        // Erasing from requests_ means a later answer or release for this serial finds nothing.
        // The callback is moved out and runs after the lock is released.
        r->state_ = AppModuleReq::State::Done;
        r->queuedIn_ = nullptr;
        requests_.erase(r->SerialNo.Value());
        d.Info("module {key} left the configuration, answer request {serial} with 404",
               {.req = &r, .key = &oldKey});
        d.Run([cb = std::move(r->onResult_)] {
          if (cb) cb(RetRspResult{404, "invalid url request", {}});
        });
      }
    }
  }
  // Requests that moved may meet waiting pulls of their new module.
  for (auto& n : modules_) {
    const ModuleKeyPair key{n->ModuleID, n->ModuleVersion};
    auto it = pullWaiters_.find(key);
    // Requests that moved are handed to waiting pulls of their new module from the front of its
    // queue. This stops when the queue empties or no live waiter remains.
    while (it != pullWaiters_.end() && !n->ReqBuffer.empty()) {
      Waiter<RequestFn> w;
      if (!PopLiveWaiterLocked(it->second, w)) break;
      std::shared_ptr<AppModuleReq> r = std::move(n->ReqBuffer.front());
      n->ReqBuffer.pop_front();
      MarkSentLocked(*r, w.process);
      d.Info("come on, there are some requests.");
      d.Info("save moduleReq, url: {url}, serial: {serial}", {.req = &r});
      d.Run([fn = std::move(w.fn), r] { fn(r); });
    }
  }
  for (AppModuleData* n : gotNewKey) RecordKeyLocked(ModuleKeyPair{n->ModuleID, n->ModuleVersion}, d);
  d.Info("load all modules: {n0} modules", {.n0 = static_cast<std::int64_t>(modules_.size())});
}

// ---- look-ups ------------------------------------------------------------------------------

AppModuleData* Gateway::FindByUrlLocked(std::string_view path) const {
  // The longest covering pattern wins, and on equal length the earlier module in table order wins.
  // For example, "/e" and "/e/x" both cover "/e/x/y", and "/e/x" wins because 4 > 2.
  AppModuleData* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& m : modules_)
    for (const auto& u : m->Urls)
      if (Covers(u, path) && (!best || u.size() > bestLen)) {
        best = m.get();
        bestLen = u.size();
      }
  return best;
}

AppModuleData* Gateway::FindByKeyLocked(const ModuleKeyPair& key) const {
  for (const auto& m : modules_)
    if (m->ModuleID == key.ModuleID && m->ModuleVersion == key.ModuleVersion) return m.get();
  return nullptr;
}

// A returned request goes back to its own key if it still exists, then to any module of the same
// name, then to whatever its URL leads to now.
AppModuleData* Gateway::RerouteLocked(const AppModuleReq& req) const {
  if (auto* m = FindByKeyLocked(req.Module)) return m;
  for (const auto& m : modules_)
    if (m->ModuleID == req.Module.ModuleID) return m.get();
  return FindByUrlLocked(req.ReqUrl);
}

std::pair<std::string, std::string> Gateway::GetModuleIDAndVerByUrl(std::string_view path) const {
  std::lock_guard lk(m_);
  if (auto* m = FindByUrlLocked(path)) return {m->ModuleID, m->ModuleVersion};
  return {};
}

int Gateway::GetModuleStatusByIDAndVer(const std::string& name, const std::string& version) const {
  std::lock_guard lk(m_);
  auto* m = FindByKeyLocked(ModuleKeyPair{name, version});
  return m ? m->ModuleStatus : kModuleAbsent;
}

// ---- waiters -------------------------------------------------------------------------------

template <class F>
bool Gateway::PopLiveWaiterLocked(std::deque<Waiter<F>>& waiters, Waiter<F>& out) {
  // Every popped waiter gives back its owner's wait, dead ones included. A waiter with no alive
  // check counts as live. Returns false once the deque is empty.
  while (!waiters.empty()) {
    Waiter<F> w = std::move(waiters.front());
    waiters.pop_front();
    ReleaseWaitLocked(w.owner);
    if (w.alive && !w.alive()) continue;  // its connection has ended: skip it
    out = std::move(w);
    return true;
  }
  return false;
}

bool Gateway::AddWaitLocked(std::uint64_t owner) {
  // operator[] creates the owner's entry at zero on its first wait. For example, with
  // maxWaitsPerOwner 1 the first wait takes n from 0 to 1, and a second is refused as
  // TooManyWaits.
  std::size_t& n = waitCount_[owner];
  if (n >= options_.maxWaitsPerOwner) return false;
  ++n;
  return true;
}

void Gateway::ReleaseWaitLocked(std::uint64_t owner) {
  auto it = waitCount_.find(owner);
  if (it == waitCount_.end()) return;
  // The entry stays at zero while its connection lives (CancelWaits removes it): a connection
  // that waits again and again does not make and free an entry each time.
  if (it->second > 0) --it->second;
}

void Gateway::CancelWaits(std::uint64_t ownerId) {
  Deferred d;  // callbacks dropped here are destroyed after the lock is released
  std::lock_guard lk(m_);
  std::size_t dropped = 0;
  // Each dropped callback is moved into an action that does nothing, so it is destroyed in Flush
  // after the lock is released, never under it. A pull list left empty is erased with its key.
  auto dropFrom = [&](auto& waiters) {
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->owner == ownerId) {
        d.Run([fn = std::move(it->fn)] {});
        it = waiters.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  };
  for (auto it = pullWaiters_.begin(); it != pullWaiters_.end();) {
    dropFrom(it->second);
    it = it->second.empty() ? pullWaiters_.erase(it) : std::next(it);
  }
  dropFrom(keyWaiters_);
  dropFrom(changeWaiters_);
  waitCount_.erase(ownerId);
  if (dropped)
    d.Info("connection {n0} ended: dropped {n1} waiting commands",
           {.n0 = static_cast<std::int64_t>(ownerId), .n1 = static_cast<std::int64_t>(dropped)});
}

// ---- wake-up keys --------------------------------------------------------------------------

void Gateway::RecordKeyLocked(const ModuleKeyPair& key, Deferred& d) {
  d.Info("judgeAndWakeupRequestConsumer begin");
  d.Info("putConsumerReq begin");
  // keyIndex_ maps each key in keys_ to its list position, so a key is never queued twice. A key
  // already queued only has its count raised, and a new key goes first to a live key waiter with
  // count 0.
  if (auto it = keyIndex_.find(key); it != keyIndex_.end()) {
    ++it->second->second;
  } else {
    Waiter<KeyFn> w;
    if (PopLiveWaiterLocked(keyWaiters_, w)) {
      d.Info("wait and getConsumerReq {key}", {.key = &key});
      d.Run([fn = std::move(w.fn), key] { fn(key, 0); });
    } else {
      keys_.emplace_back(key, 0);
      keyIndex_[key] = std::prev(keys_.end());
    }
  }
  d.Info("putConsumerReq end");
  d.Info("judgeAndWakeupRequestConsumer end");
}

void Gateway::NotePullLocked() {
  // These flags feed WarnNoContainerLocked. pulledSinceSweep_ is reset at each sweep, and
  // pulledEver_ stays set.
  lastPullWall_ = std::chrono::system_clock::now();
  pulledEver_ = true;
  pulledSinceSweep_ = true;
}

WaitStatus Gateway::GetConsumerReq(const WaitOwner& owner, KeyFn fn) {
  Deferred d;
  std::lock_guard lk(m_);
  NotePullLocked();
  if (!keys_.empty()) {
    auto [key, count] = std::move(keys_.front());
    // The key is erased from keyIndex_ together with keys_, so the index keeps naming only queued
    // keys.
    keys_.pop_front();
    keyIndex_.erase(key);
    d.Info("getConsumerReq {key}", {.key = &key});
    d.Run([fn = std::move(fn), key = std::move(key), count = count] { fn(key, count); });
    return WaitStatus::Delivered;
  }
  if (!AddWaitLocked(owner.id)) return WaitStatus::TooManyWaits;
  keyWaiters_.push_back(Waiter<KeyFn>{owner.id, owner.alive, std::move(fn)});
  return WaitStatus::Waiting;
}

void Gateway::UpdateReqConsumerReqs(const ModuleKeyPair& key, std::int64_t n) {
  // A count of -1 changes nothing.
  if (n == -1) return;
  Deferred d;
  std::lock_guard lk(m_);
  if (auto it = keyIndex_.find(key); it != keyIndex_.end()) {
    it->second->second += n;
    // splice moves the node itself, so the iterator stored in keyIndex_ stays valid as the key
    // goes to the front.
    keys_.splice(keys_.begin(), keys_, it->second);  // back to the front
    return;
  }
  Waiter<KeyFn> w;
  if (PopLiveWaiterLocked(keyWaiters_, w)) {
    d.Info("wait and getConsumerReq {key}", {.key = &key});
    d.Run([fn = std::move(w.fn), key, n] { fn(key, n); });
    return;
  }
  keys_.emplace_front(key, n);
  keyIndex_[key] = keys_.begin();
}

// ---- configuration changes -----------------------------------------------------------------

void Gateway::NotifyAppConfigDataChange(AppConfigData cfg, std::function<void()> placed) {
  // A new change goes straight to a waiter only when changes_ is empty, so it cannot pass one
  // already waiting there. `placed` runs once the change is handed out or placed in changes_.
  auto change = std::make_shared<const AppConfigData>(std::move(cfg));
  Deferred d;
  std::lock_guard lk(m_);
  if (changes_.empty()) {
    Waiter<ChangeFn> w;
    if (PopLiveWaiterLocked(changeWaiters_, w)) {
      d.Log(Level::Info, [&] {
        return "hand configuration change " + change->Name + " " + change->Version +
               " to a waiting pullappcfgchg";
      });
      d.Run([fn = std::move(w.fn), change] { fn(change); });
      if (placed) d.Run(std::move(placed));
      return;
    }
  }
  notifiers_.emplace_back(std::move(change), std::move(placed));
  PlaceChangesLocked(d);
}

void Gateway::PlaceChangesLocked(Deferred& d) {
  // A notifier's change enters changes_ only while changes_ is empty. Other notifiers stay queued
  // in order until a pull takes the change waiting there.
  while (changes_.empty() && !notifiers_.empty()) {
    auto [change, placed] = std::move(notifiers_.front());
    notifiers_.pop_front();
    changes_.push_back(std::move(change));
    if (placed) d.Run(std::move(placed));
  }
}

void Gateway::NotifyAppConfigDataChangeAndWait(AppConfigData cfg) {
  // This blocks until `placed` runs, which needs a pull to free changes_ when a change already
  // waits there. Called on the only thread that pulls changes, or while holding m_, it would never
  // return.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  NotifyAppConfigDataChange(std::move(cfg), [done] { done->set_value(); });
  fut.wait();
}

WaitStatus Gateway::GetAppConfigChangeData(const WaitOwner& owner, ChangeFn fn) {
  Deferred d;
  std::lock_guard lk(m_);
  NotePullLocked();
  if (!changes_.empty()) {
    // Taking the change frees the slot, so the next queued notifier's change moves in and its
    // `placed` callback runs.
    auto change = std::move(changes_.front());
    changes_.pop_front();
    PlaceChangesLocked(d);
    d.Run([fn = std::move(fn), change = std::move(change)] { fn(change); });
    return WaitStatus::Delivered;
  }
  if (!AddWaitLocked(owner.id)) return WaitStatus::TooManyWaits;
  changeWaiters_.push_back(Waiter<ChangeFn>{owner.id, owner.alive, std::move(fn)});
  return WaitStatus::Waiting;
}

void Gateway::ReturnAppConfigChange(std::shared_ptr<const AppConfigData> cfg) {
  // A null change is ignored. A returned change goes to the front, so it is handed out before any
  // other.
  if (!cfg) return;
  Deferred d;
  std::lock_guard lk(m_);
  Waiter<ChangeFn> w;
  if (PopLiveWaiterLocked(changeWaiters_, w)) {
    d.Run([fn = std::move(w.fn), cfg = std::move(cfg)] { fn(cfg); });
    return;
  }
  changes_.push_front(std::move(cfg));
}

// ---- requests ------------------------------------------------------------------------------

void Gateway::EnqueueLocked(AppModuleData& module, const std::shared_ptr<AppModuleReq>& req, bool front,
                            Deferred& d) {
  const ModuleKeyPair key{module.ModuleID, module.ModuleVersion};
  // The request always takes the module's key, even when it is sent at once. A request handed to a
  // waiter here is never Queued and never gets a pos_.
  req->Module = key;
  if (auto it = pullWaiters_.find(key); it != pullWaiters_.end()) {
    Waiter<RequestFn> w;
    // An emptied list stays for the module's next pull (CancelWaits removes it with the
    // connection's waits).
    if (PopLiveWaiterLocked(it->second, w)) {
      MarkSentLocked(*req, w.process);
      d.Info("come on, there are some requests.");
      d.Info("save moduleReq, url: {url}, serial: {serial}", {.req = &req});
      d.Run([fn = std::move(w.fn), req] { fn(req); });
      return;
    }
  }
  req->state_ = AppModuleReq::State::Queued;
  req->queuedIn_ = &module;
  if (front) {
    module.ReqBuffer.push_front(req);
    req->pos_ = module.ReqBuffer.begin();
  } else {
    module.ReqBuffer.push_back(req);
    req->pos_ = std::prev(module.ReqBuffer.end());
  }
  d.Info("moduleData.reqBuffer {n0}", {.n0 = static_cast<std::int64_t>(module.ReqBuffer.size())});
}

WaitStatus Gateway::PullRequest(const WaitOwner& owner, const ModuleKeyPair& key, RequestFn fn) {
  Deferred d;
  std::lock_guard lk(m_);
  NotePullLocked();
  // A key that is not in the table is reported as ModuleDown. A queued request goes to this
  // owner's process at once.
  AppModuleData* m = FindByKeyLocked(key);
  if (!m) return WaitStatus::ModuleDown;
  if (!m->ReqBuffer.empty()) {
    std::shared_ptr<AppModuleReq> r = std::move(m->ReqBuffer.front());
    m->ReqBuffer.pop_front();
    MarkSentLocked(*r, owner.process);
    d.Info("save moduleReq, url: {url}, serial: {serial}", {.req = &r});
    d.Run([fn = std::move(fn), r] { fn(r); });
    return WaitStatus::Delivered;
  }
  if (!AddWaitLocked(owner.id)) return WaitStatus::TooManyWaits;
  d.Info("no request, waiting...");
  pullWaiters_[key].push_back(Waiter<RequestFn>{owner.id, owner.alive, std::move(fn), owner.process});
  return WaitStatus::Waiting;
}

void Gateway::MessageWritten(const std::shared_ptr<AppModuleReq>& req) {
  std::lock_guard lk(m_);
  // Swapping with an empty string frees the dump's memory, which clear() would keep. This happens
  // only while the request is Sent.
  if (req->state_ == AppModuleReq::State::Sent) std::string().swap(req->Dump);
}

void Gateway::ReturnRequest(const std::shared_ptr<AppModuleReq>& req, ReturnCause cause) {
  Deferred d;
  std::lock_guard lk(m_);
  auto it = requests_.find(req->SerialNo.Value());
  // Only a request that is still Sent, and is still this very object under its serial, can be
  // returned. A stale or duplicate return does nothing.
  if (it == requests_.end() || it->second != req || req->state_ != AppModuleReq::State::Sent) return;
  // Only refusals are counted: the first sets refused_ to 1 and requeues, and the second makes it
  // 2 and answers 502.
  if (cause == ReturnCause::Refused && ++req->refused_ > 1) {
    d.Line(Level::Error,
           "request refused by its worker twice, serialNo: {serial}, url: {url}: answered 502 and dropped",
           {.req = &req});
    AnswerSentLocked(req, RetRspResult{502, std::string(kRefusedTwiceText), {}}, d);
    return;
  }
  // The request leaves Sent either way. If EnqueueLocked hands it to a waiter at once,
  // MarkSentLocked counts it again. front=true puts it ahead of newer requests.
  --sentCount_;
  AppModuleData* m = RerouteLocked(*req);
  if (!m) {
    req->state_ = AppModuleReq::State::Done;
    requests_.erase(it);
    d.Run([cb = std::move(req->onResult_)] {
      if (cb) cb(RetRspResult{404, "invalid url request", {}});
    });
    return;
  }
  EnqueueLocked(*m, req, /*front=*/true, d);
  // Back in a queue: only a wake-up key makes the container send a pull for it (its worker
  // may be gone, and nothing else would name the module again).
  if (req->state_ == AppModuleReq::State::Queued)
    RecordKeyLocked(ModuleKeyPair{m->ModuleID, m->ModuleVersion}, d);
}

bool Gateway::DeliverResponse(std::string_view serialText, RetRspResult result, std::uint64_t fromProcess) {
  const SerialNo serial = SerialNo::Parse(serialText);
  if (serial.Empty()) {
    // No lock is taken on this path, so the line is written at once.
    Logger()->Error("find nil module request. " + LogValue(serialText));
    return false;
  }
  return DeliverResponse(serial, std::move(result), fromProcess);
}

bool Gateway::DeliverResponse(SerialNo serial, RetRspResult result,
                              std::optional<std::uint64_t> fromProcess) {
  Deferred d;
  std::lock_guard lk(m_);
  // An answer from a process other than the one the request was handed to is dropped and leaves
  // the request in place. With no process given, this check is skipped.
  auto it = requests_.find(serial.Value());
  if (it != requests_.end() && fromProcess &&
      (!it->second->handedOut_ || it->second->deliveredTo_ != *fromProcess)) {
    d.Line(Level::Error,
           "answer dropped, serialNo: {n0}: the request was not handed to the answering process",
           {.n0 = static_cast<std::int64_t>(serial.Value())});
    return false;
  }
  if (it == requests_.end()) {
    // answeredEarly_ tells a late answer to a request the gateway already answered apart from a
    // serial it never had.
    if (auto early = answeredEarly_.find(serial.Value()); early != answeredEarly_.end()) {
      d.Line(Level::Warn, "late answer dropped, serialNo: {n0}: the gateway answered it {n1} already",
             {.n0 = static_cast<std::int64_t>(serial.Value()), .n1 = early->second});
      return false;
    }
    d.Line(Level::Error, "find nil module request. {n0}", {.n0 = static_cast<std::int64_t>(serial.Value())});
    return false;
  }
  std::shared_ptr<AppModuleReq> req = TakeLocked(it);
  d.Info("find moduleReq, url: {url}, serialNo: {serial}", {.req = &req});
  d.Info("Return response data, url: {url}, serialNo: {serial}", {.req = &req});
  d.Run([cb = std::move(req->onResult_), result = std::move(result)]() mutable {
    if (cb) cb(std::move(result));
  });
  return true;
}

void Gateway::MarkSentLocked(AppModuleReq& req, std::uint64_t process) {
  // deliveredTo_ is checked by DeliverResponse and AnswerDeliveredTo, and sentAt_ by
  // ExpireDelivered.
  req.queuedIn_ = nullptr;
  req.state_ = AppModuleReq::State::Sent;
  req.handedOut_ = true;
  req.deliveredTo_ = process;
  req.sentAt_ = std::chrono::steady_clock::now();
  ++sentCount_;
}

void Gateway::AnswerSentLocked(const std::shared_ptr<AppModuleReq>& req, const RetRspResult& result,
                               Deferred& d) {
  // The caller must pass a request that is Sent and still in requests_, since sentCount_ drops by
  // one. The ring keeps the last kAnsweredEarlyKept serials and evicts the oldest first.
  requests_.erase(req->SerialNo.Value());
  --sentCount_;
  req->state_ = AppModuleReq::State::Done;
  if (answeredEarlyOrder_.size() >= kAnsweredEarlyKept) {
    answeredEarly_.erase(answeredEarlyOrder_.front());
    answeredEarlyOrder_.pop_front();
  }
  answeredEarlyOrder_.push_back(req->SerialNo.Value());
  answeredEarly_[req->SerialNo.Value()] = result.ErrCode;
  d.Run([cb = std::move(req->onResult_), result] {
    if (cb) cb(result);
  });
}

// ---- delivered requests whose worker may not answer ------------------------------------------

std::size_t Gateway::AnswerDeliveredTo(std::uint64_t process, const RetRspResult& result) {
  // Process 0 is never matched.
  if (process == 0) return 0;
  Deferred d;
  std::lock_guard lk(m_);
  // Requests are collected first and answered after, because AnswerSentLocked erases from
  // requests_, which would break the loop over it.
  std::vector<std::shared_ptr<AppModuleReq>> gone;
  for (const auto& [serial, req] : requests_)
    if (req->state_ == AppModuleReq::State::Sent && req->deliveredTo_ == process) gone.push_back(req);
  for (const auto& req : gone) {
    d.Log(Level::Warn, [&] {
      return "request " + req->SerialNo.Text() + ", url: " + LogValue(req->ReqUrl) +
             ": its worker process has ended, answered " + std::to_string(result.ErrCode);
    });
    AnswerSentLocked(req, result, d);
  }
  // The container forgets the modules of an ended worker; it places them again when named.
  for (const auto& m : modules_)
    if (!m->ReqBuffer.empty()) RecordKeyLocked(ModuleKeyPair{m->ModuleID, m->ModuleVersion}, d);
  return gone.size();
}

std::size_t Gateway::ExpireDelivered(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration maxWait,
                                     const RetRspResult& result) {
  Deferred d;
  std::lock_guard lk(m_);
  // With nothing sent there is nothing to expire, so the scan of requests_ is skipped.
  if (sentCount_ == 0) return 0;
  std::vector<std::shared_ptr<AppModuleReq>> expired;
  // A request expires only after strictly more than maxWait since it was sent.
  for (const auto& [serial, req] : requests_)
    if (req->state_ == AppModuleReq::State::Sent && now - req->sentAt_ > maxWait) expired.push_back(req);
  for (const auto& req : expired) {
    d.Log(Level::Warn, [&] {
      return "request " + req->SerialNo.Text() + ", url: " + LogValue(req->ReqUrl) +
             ": no answer from its worker within " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(maxWait).count()) +
             " ms, answered " + std::to_string(result.ErrCode);
    });
    AnswerSentLocked(req, result, d);
  }
  return expired.size();
}

std::size_t Gateway::WakeStalledQueues(std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::duration after) {
  Deferred d;
  std::lock_guard lk(m_);
  std::size_t woken = 0;
  // stalledSince_ is rebuilt each sweep from the modules still stalled, so a queue that drained or
  // got a waiter starts its timer afresh. For example, with after = 5 s, a stall seen at t = 0
  // records its key at t = 5 if none is queued, and the timer restarts at 5.
  std::map<ModuleKeyPair, std::chrono::steady_clock::time_point> still;
  for (const auto& m : modules_) {
    if (m->ReqBuffer.empty()) continue;
    const ModuleKeyPair key{m->ModuleID, m->ModuleVersion};
    if (auto w = pullWaiters_.find(key); w != pullWaiters_.end() && !w->second.empty()) continue;
    auto since = stalledSince_.find(key);
    const auto first = since == stalledSince_.end() ? now : since->second;
    // A key already queued is not recorded again.
    if (keyIndex_.count(key) == 0 && now - first >= after) {
      d.Info("module {key}: {n0} requests queued and no pull waiting: wake-up key recorded again",
             {.key = &key, .n0 = static_cast<std::int64_t>(m->ReqBuffer.size())});
      RecordKeyLocked(key, d);
      ++woken;
      still[key] = now;
    } else {
      still[key] = first;
    }
  }
  stalledSince_ = std::move(still);
  WarnNoContainerLocked(now, d);
  return woken;
}

namespace {

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r writes into a local tm rather than a shared static one.
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Requests that wait while no container waits for anything (no pull of any kind outstanding, none
// since the last sweep: a connected container always has one) are named at warn, at most once a
// minute, so that an operator who sees clients hang learns why.
void Gateway::WarnNoContainerLocked(std::chrono::steady_clock::time_point now, Deferred& d) {
  constexpr auto kEvery = std::chrono::minutes(1);
  // The flag is consumed at every sweep, so "no pull since the last sweep" covers exactly one
  // interval. Any outstanding waiter of any kind means a container is connected.
  const bool pulled = std::exchange(pulledSinceSweep_, false);
  if (pulled || !keyWaiters_.empty() || !changeWaiters_.empty()) return;
  for (const auto& [key, waiters] : pullWaiters_)
    if (!waiters.empty()) return;
  if (noContainerWarnedAt_ && now - *noContainerWarnedAt_ < kEvery) return;
  // The list is built here, under the lock, because it reads modules_. The Log lambda captures it
  // by reference and runs at once.
  std::string waiting;
  for (const auto& m : modules_) {
    if (m->ReqBuffer.empty()) continue;
    waiting += (waiting.empty() ? "" : ", ") + m->ModuleID + " " + m->ModuleVersion + " (" +
               std::to_string(m->ReqBuffer.size()) + " queued)";
  }
  if (waiting.empty()) return;
  noContainerWarnedAt_ = now;
  d.Log(Level::Warn, [&] {
    return "requests of module " + waiting + " wait and no container has pulled since " +
           LocalTimeText(lastPullWall_) + (pulledEver_ ? "" : " (the gateway's start)") +
           ": is modhost running with this APP_NAME?";
  });
}

// ---- the HTTP front ------------------------------------------------------------------------

SerialNo Gateway::SubmitRequest(const HttpRequest& request, ResultCallback onResult) {
  // The request is built and dumped before the lock is taken, and the serial comes from NewSerial
  // without the lock.
  auto req = std::make_shared<AppModuleReq>();
  req->SerialNo = NewSerial();
  req->ReqUrl = TargetPath(request.target);
  req->ReqQuery = TargetQuery(request.target);
  req->Method = request.method;
  auto dump = DumpRequest(request);

  Logger()->InfoF("new a module request: %d", req->SerialNo.Value());
  Deferred d;
  std::lock_guard lk(m_);
  AppModuleData* m = FindByUrlLocked(req->ReqUrl);
  if (!m) {
    d.Run([cb = std::move(onResult)] { cb(RetRspResult{404, "invalid url request", {}}); });
    // An empty serial tells the caller there is nothing to release. The 404, 500 and 413 answers
    // all take this path.
    return {};
  }
  if (!dump) {
    d.Log(Level::Error, [&] {
      return "DumpRequest error: " + dump.error().Text() + ", moduleReq SerialNo: " + req->SerialNo.Text();
    });
    d.Run([cb = std::move(onResult)] { cb(RetRspResult{500, "dump request fail", {}}); });
    return {};
  }
  // The check counts the whole frame: the HTTP text, the module's name and version, and
  // kMessageFrameOverhead.
  if (dump->size() + m->ModuleID.size() + m->ModuleVersion.size() + kMessageFrameOverhead >
      kMaxMessageFrameBytes) {
    d.Line(Level::Warn,
           "request too large for its module, serialNo: {serial}, url: {url}: {n0} bytes of HTTP text, "
           "answered 413",
           {.req = &req, .n0 = static_cast<std::int64_t>(dump->size())});
    d.Run([cb = std::move(onResult)] { cb(RetRspResult{413, std::string(kTooLargeText), {}}); });
    return {};
  }
  req->Dump = std::move(*dump);
  req->onResult_ = std::move(onResult);
  // The request enters requests_ before it is enqueued, so DeliverResponse finds it even when
  // EnqueueLocked hands it to a waiter at once. A wake-up key is recorded in both cases.
  requests_.emplace(req->SerialNo.Value(), req);
  EnqueueLocked(*m, req, /*front=*/false, d);
  RecordKeyLocked(ModuleKeyPair{m->ModuleID, m->ModuleVersion}, d);
  return req->SerialNo;
}

// A Sent request comes off the sent count, and a Queued one leaves its queue in constant time
// through pos_. Either way it ends Done.
std::shared_ptr<AppModuleReq> Gateway::TakeLocked(RequestTable::iterator it) {
  std::shared_ptr<AppModuleReq> req = std::move(it->second);
  requests_.erase(it);
  if (req->state_ == AppModuleReq::State::Sent) {
    --sentCount_;
  } else if (req->state_ == AppModuleReq::State::Queued && req->queuedIn_) {
    req->queuedIn_->ReqBuffer.erase(req->pos_);
    req->queuedIn_ = nullptr;
  }
  req->state_ = AppModuleReq::State::Done;
  return req;
}

bool Gateway::ReleaseRequest(SerialNo serial) {
  Deferred d;
  std::lock_guard lk(m_);
  auto it = requests_.find(serial.Value());
  if (it == requests_.end()) return false;
  std::shared_ptr<AppModuleReq> req = TakeLocked(it);
  d.Info("release request {serial}, url: {url}: its client went away", {.req = &req});
  // The callback is dropped without running and destroyed after the lock is released.
  d.Run([cb = std::move(req->onResult_)] {});
  return true;
}

std::size_t Gateway::PendingCount() const {
  std::lock_guard lk(m_);
  return requests_.size();
}

std::size_t Gateway::AnswerAllPending(const RetRspResult& result) {
  Deferred d;
  std::lock_guard lk(m_);
  const std::size_t n = requests_.size();
  // Every request ends Done and out of its queue, and every Sent one is answered too, so
  // sentCount_ returns to zero. Wake-up keys and waiters are left as they are.
  for (auto& [serial, req] : requests_) {
    if (req->state_ == AppModuleReq::State::Queued && req->queuedIn_)
      req->queuedIn_->ReqBuffer.erase(req->pos_);
    req->queuedIn_ = nullptr;
    req->state_ = AppModuleReq::State::Done;
    d.Run([cb = std::move(req->onResult_), result] {
      if (cb) cb(result);
    });
  }
  requests_.clear();
  sentCount_ = 0;
  if (n)
    d.Info("answered {n0} pending requests with {n1}",
           {.n0 = static_cast<std::int64_t>(n), .n1 = result.ErrCode});
  return n;
}

// ---- introspection -------------------------------------------------------------------------

Gateway::Stats Gateway::GetStats() const {
  std::lock_guard lk(m_);
  // All counts come from one lock, so they describe the same moment.
  Stats s;
  s.modules = modules_.size();
  for (const auto& m : modules_) s.queued += m->ReqBuffer.size();
  s.sent = sentCount_;
  for (const auto& [k, w] : pullWaiters_) s.pullWaiters += w.size();
  s.keyWaiters = keyWaiters_.size();
  s.changeWaiters = changeWaiters_.size();
  s.wakeupKeys = keys_.size();
  s.pendingChanges = changes_.size();
  s.blockedNotifiers = notifiers_.size();
  return s;
}

std::size_t Gateway::QueueLength(const ModuleKeyPair& key) const {
  std::lock_guard lk(m_);
  auto* m = FindByKeyLocked(key);
  return m ? m->ReqBuffer.size() : 0;
}

std::vector<SerialNo> Gateway::QueuedSerials(const ModuleKeyPair& key) const {
  std::lock_guard lk(m_);
  std::vector<SerialNo> out;
  if (auto* m = FindByKeyLocked(key))
    for (const auto& r : m->ReqBuffer) out.push_back(r->SerialNo);
  return out;
}

std::vector<std::pair<ModuleKeyPair, std::int64_t>> Gateway::WakeupKeys() const {
  std::lock_guard lk(m_);
  // Keys are copied in the order pulls would take them, each with its count.
  return {keys_.begin(), keys_.end()};
}

}  // namespace gateway::core
