/*
 * Keeps the upgrade waiting for each application and the long-polls that wait for one, and decides
 * which published records become upgrades. Publisher::Publish runs as one locked step: the store
 * merges the records, ChooseUpgrades filters the changed ones, the store pins each chosen version,
 * and UpgradeBook stores them and wakes that name's waiters. A poll calls Wait, which stores a
 * completion in the name's TimeoutCond; when the wait ends, that completion calls Left and then
 * the caller's callback. Leave instead cancels a wait whose client is gone. Both update the
 * waiting count and drop a name's entry once nobody waits on it.
 */
#include "scheduler/scheduler/Upgrades.h"

#include <boost/asio/post.hpp>
#include <future>

#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/scheduler/AppStore.h"

namespace scheduler {

using timeoutcond::TimeoutCond;
using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;

UpgradeBook::UpgradeBook(std::chrono::milliseconds wait, std::size_t maxWaiting)
    : wait_(wait), maxWaiting_(maxWaiting), work_(timerIo_.get_executor()) {
  timerThread_ = std::thread([this] { timerIo_.run(); });
}

// Releases the guard, stops the context and joins the thread before the conditions are cleared, so
// no timer handler runs while the maps are torn down.
UpgradeBook::~UpgradeBook() {
  work_.reset();
  timerIo_.stop();
  timerThread_.join();
  std::lock_guard lk(cfgLocker_);
  appUpgradeCond_.clear();
}

void UpgradeBook::putUpgradeCfg(const std::string& name, AllAppConfig cfg) {
  std::shared_ptr<TimeoutCond> cond;
  {
    std::lock_guard lk(cfgLocker_);
    appUpgradeCfg_[name] = std::move(cfg);
    auto it = appUpgradeCond_.find(name);
    if (it != appUpgradeCond_.end()) cond = it->second;
  }
  // Woken outside the lock: each woken poll then takes the upgrade or finds it taken.
  if (cond) cond->Broadcast();
}

std::optional<AllAppConfig> UpgradeBook::getAndRemoveUpgradeCfg(const std::string& name) {
  std::lock_guard lk(cfgLocker_);
  auto it = appUpgradeCfg_.find(name);
  if (it == appUpgradeCfg_.end()) return std::nullopt;
  // Moving the value out and erasing it under one lock means only one caller ever receives a
  // stored upgrade.
  AllAppConfig cfg = std::move(it->second);
  appUpgradeCfg_.erase(it);
  return cfg;
}

void UpgradeBook::putUpgradeCfgArr(const std::vector<AppConfigData>& list) {
  for (const auto& rec : list) {
    std::shared_ptr<TimeoutCond> cond;
    {
      std::lock_guard lk(cfgLocker_);
      auto stored = appUpgradeCfg_.find(rec.Name);
      // A version comparison is made only when the stored upgrade has at least one record; its
      // first record's version is the one compared.
      if (stored != appUpgradeCfg_.end() && stored->second.AppConfig && !stored->second.AppConfig->empty()) {
        auto have = commonutil::IntVer(stored->second.AppConfig->front().Version);
        auto want = commonutil::IntVer(rec.Version);
        // The record is skipped only when both versions parse and the stored one is higher. Stored
        // v3 and incoming v2 keeps v3; an unparsable stored or incoming version lets the incoming
        // record replace it.
        if (have && want && *have > *want) continue;  // a newer upgrade is already stored
      }
      // Each record is stored alone, as an AllAppConfig holding only that record, replacing
      // whatever was stored for the name.
      appUpgradeCfg_[rec.Name] = AllAppConfig{std::vector<AppConfigData>{rec}};
      auto it = appUpgradeCond_.find(rec.Name);
      if (it != appUpgradeCond_.end()) cond = it->second;
    }
    if (cond) cond->Broadcast();
  }
}

std::vector<AppConfigData> Publisher::Publish(const std::vector<AppConfigData>& records) {
  // step_ is held for the whole publication, so a second Publish cannot slip its store and book
  // updates between this one's.
  std::lock_guard step(step_);
  auto changed = store_.CompareAppCfgLock(records);
  if (changed.empty()) return {};
  auto upgrades = ChooseUpgrades(changed, [this](const std::string& n) { return store_.LatestVersion(n); });
  for (const auto& up : upgrades) store_.Pin(up.Name, up.Version);
  book_.putUpgradeCfgArr(upgrades);
  return upgrades;
}

std::optional<UpgradeBook::Ticket> UpgradeBook::Wait(const std::string& name,
                                                     std::function<void(Reason)> done) {
  std::lock_guard lk(cfgLocker_);
  // Past the bound the poll is refused without creating a wait entry or touching the count.
  if (waiting_ >= maxWaiting_) return std::nullopt;
  // operator[] inserts an empty pointer for a new name; the condition is then created with its
  // timers on the book's timer context.
  auto& cond = appUpgradeCond_[name];
  if (!cond) cond = std::make_shared<TimeoutCond>(timerIo_.get_executor());
  ++waiting_;
  Ticket t{name, 0};
  // The completion calls Left before done, so the waiting count and the entry are already updated
  // when the caller learns the outcome.
  t.id = cond->WaitTimeout(wait_, [this, name, done = std::move(done)](Reason r) {
    Left(name);
    done(r);
  });
  return t;
}

void UpgradeBook::Left(const std::string& name) {
  std::lock_guard lk(cfgLocker_);
  --waiting_;
  auto it = appUpgradeCond_.find(name);
  // The entry goes once no waits remain, so WaitEntries counts only names that polls are waiting
  // on.
  if (it != appUpgradeCond_.end() && it->second->Waiting() == 0) appUpgradeCond_.erase(it);
}

bool UpgradeBook::Leave(const Ticket& t) {
  std::lock_guard lk(cfgLocker_);
  auto it = appUpgradeCond_.find(t.name);
  // Cancel returning false means the wait already ended; its completion's Left then does the
  // decrement, so the count is never lowered twice.
  if (it == appUpgradeCond_.end() || !it->second->Cancel(t.id)) return false;
  --waiting_;
  if (it->second->Waiting() == 0) appUpgradeCond_.erase(it);
  return true;
}

void UpgradeBook::InterruptAll() {
  // The conditions are copied under the lock and interrupted after it is released. Completions
  // call Left, which takes cfgLocker_, and the shared pointers keep each condition alive even if
  // Left erases its entry.
  std::vector<std::shared_ptr<TimeoutCond>> conds;
  {
    std::lock_guard lk(cfgLocker_);
    for (auto& [name, cond] : appUpgradeCond_) conds.push_back(cond);
  }
  for (auto& c : conds) c->Interrupt();
}

void UpgradeBook::SyncTimers() {
  // Twice: a cancellation run by the first round queues the cancelled wait's handler behind it.
  for (int round = 0; round < 2; ++round) {
    // The promise is fulfilled on the timer thread, so waiting on its future returns only after
    // every handler queued before it has run.
    std::promise<void> done;
    boost::asio::post(timerIo_, [&done] { done.set_value(); });
    done.get_future().wait();
  }
}

std::size_t UpgradeBook::WaitingPolls() const {
  std::lock_guard lk(cfgLocker_);
  return waiting_;
}

std::size_t UpgradeBook::WaitEntries() const {
  std::lock_guard lk(cfgLocker_);
  return appUpgradeCond_.size();
}

std::vector<AppConfigData> ChooseUpgrades(
    const std::vector<AppConfigData>& changed,
    const std::function<std::string(const std::string&)>& latestInStore) {
  struct Pick {
    // Points into `changed` and is valid only while `changed` lives; the chosen record is copied
    // out when the result is built.
    const AppConfigData* rec;
    std::optional<std::int64_t> number;
  };
  // Keeps the names in the order they first appear, so the output follows the input order rather
  // than the map's sort order.
  std::vector<std::string> order;
  std::map<std::string, Pick> picks;
  for (const auto& rec : changed) {
    auto n = commonutil::IntVer(rec.Version);
    std::optional<std::int64_t> number = n ? std::optional<std::int64_t>(*n) : std::nullopt;
    auto it = picks.find(rec.Name);
    if (it == picks.end()) {
      order.push_back(rec.Name);
      picks.emplace(rec.Name, Pick{&rec, number});
      continue;
    }
    const Pick& cur = it->second;
    // An unnumbered current pick is replaced by any record; a numbered one is replaced only by a
    // numbered record that is not lower. For the sequence v1, v2, "beta", v2 is kept; for "beta",
    // v1, the pick is v1.
    const bool better = !cur.number ? true : number && *number >= *cur.number;
    if (better) it->second = Pick{&rec, number};
  }
  std::vector<AppConfigData> out;
  for (const auto& name : order) {
    const Pick& p = picks.at(name);
    // A pick without a version number skips the store check and is always kept.
    if (p.number) {
      auto latest = commonutil::IntVer(latestInStore(name));
      // With v5 latest in the store, a v3 pick is dropped; if the store's latest does not parse,
      // the pick is kept.
      if (latest && *latest > *p.number) {
        commonutil::Logger()->Info("no upgrade stored for", name, ": version", p.rec->Version,
                                   "is older than the latest known version");
        continue;
      }
    }
    out.push_back(*p.rec);
  }
  return out;
}

}  // namespace scheduler
