/*
 * Keeps each application's versioned records behind one readers-writer lock, with writers
 * serialised by a separate mutex. SetAppInfLock and CompareAppCfgLock hold writers_ while they
 * compare incoming records with the store through Find, without the readers-writer lock, and
 * collect Change entries. Apply then takes that lock exclusively, only to replace or append the
 * changes and Trim each changed application to the bound. Each appended record gets a store-wide
 * sequence number in `added`, which Trim uses to break ties and Snapshot uses to restore insertion
 * order. Readers take the lock shared, and all logging happens after the locks are released.
 */
#include "scheduler/scheduler/AppStore.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/scheduler/AppFile.h"

namespace scheduler {

using viviriridi::api::AppConfigData;

// One record to put in place: replacing a stored one, or appended.
struct AppStore::Change {
  std::string name, version;
  Record record;
};

// Takes no lock. Reading without mutex_ holds up because only writers change apps_, and they run
// one at a time under writers_. The search is linear over the application's versions.
const AppStore::Record* AppStore::Find(const std::string& name, const std::string& version) const {
  auto app = apps_.find(name);
  if (app == apps_.end()) return nullptr;
  for (const auto& r : app->second.records)
    if (r->Version == version) return &r;
  return nullptr;
}

// `changes` is taken by non-const reference because each record is moved out of it into the store.
std::vector<std::pair<std::string, std::string>> AppStore::Apply(std::vector<Change>& changes) {
  std::vector<std::pair<std::string, std::string>> dropped;
  std::unique_lock lk(mutex_);
  for (auto& c : changes) {
    // operator[] creates the entry the first time an application is seen.
    auto& versions = apps_[c.name];
    bool replaced = false;
    for (auto& r : versions.records) {
      if (r->Version == c.version) {
        // A replacement keeps the record's position and its `added` number, so Snapshot order does
        // not change.
        r = std::move(c.record);
        replaced = true;
        break;
      }
    }
    // Only an append takes a new sequence number and raises count_, which keeps count_ equal to
    // the number of stored records.
    if (!replaced) {
      versions.records.push_back(std::move(c.record));
      versions.added.push_back(nextAdded_++);
      ++count_;
    }
  }
  // A bound of 0 means no trimming. An application listed in several changes is trimmed more than
  // once, but after the first trim it is within the bound and Trim returns at once.
  if (maxVersions_ != 0) {
    for (const auto& c : changes) {
      auto app = apps_.find(c.name);
      if (app != apps_.end()) Trim(c.name, app->second, dropped);
    }
  }
  return dropped;
}

void AppStore::Trim(const std::string& name, Versions& v,
                    std::vector<std::pair<std::string, std::string>>& dropped) {
  if (v.records.size() <= maxVersions_) return;
  // The latest by number; with no numbered version, the last one added.
  std::string latest = commonutil::GetLatestVersion(name, v.records);
  // With no numbered version the latest is taken to be the one added last.
  if (latest.empty()) latest = v.records.back()->Version;
  auto pin = pinned_.find(name);
  // The candidates, lowest first: versions without a number, then by number; the oldest added
  // first among equals.
  using Key = std::tuple<bool, std::int64_t, std::uint64_t, std::size_t>;
  std::vector<Key> candidates;
  for (std::size_t i = 0; i < v.records.size(); ++i) {
    const std::string& version = v.records[i]->Version;
    // The latest version and the pinned one never become candidates, so they can never be dropped.
    if (version == latest || (pin != pinned_.end() && version == pin->second)) continue;
    auto n = commonutil::IntVer(version);
    // false sorts before true, so versions without a number come first, then lower numbers, then
    // the older addition. Example with bound 2: versions "1", "x" and "3", added 0, 1 and 2, with
    // the latest being "3"; if IntVer reads 1 and not x, the candidates sort x then 1, the excess
    // is 1, and "x" is dropped.
    candidates.emplace_back(n.has_value(), n ? static_cast<std::int64_t>(*n) : 0, v.added[i], i);
  }
  std::sort(candidates.begin(), candidates.end());
  const std::size_t excess = v.records.size() - maxVersions_;
  std::vector<bool> drop(v.records.size(), false);
  // With fewer candidates than the excess, the application stays above the bound. For example,
  // with bound 1 and only a latest and a pinned version, nothing is dropped.
  for (std::size_t k = 0; k < excess && k < candidates.size(); ++k) drop[std::get<3>(candidates[k])] = true;
  Versions kept;
  // Rebuilding keeps the survivors in their order, with records and added still parallel.
  for (std::size_t i = 0; i < v.records.size(); ++i) {
    if (drop[i]) {
      dropped.emplace_back(name, v.records[i]->Version);
      --count_;
      continue;
    }
    kept.records.push_back(std::move(v.records[i]));
    kept.added.push_back(v.added[i]);
  }
  v = std::move(kept);
}

void AppStore::SetMaxVersionsPerApp(std::size_t n) {
  // maxVersions_ and pinned_ are read only by Trim, which runs under writers_, so writers_ alone
  // guards them. A new bound or pin applies from the next write on.
  std::lock_guard w(writers_);
  maxVersions_ = n;
}

void AppStore::Pin(const std::string& name, const std::string& version) {
  std::lock_guard w(writers_);
  pinned_[name] = version;
}

namespace {
// Called after both locks are released, so logging never delays readers or writers.
void LogDropped(const std::vector<std::pair<std::string, std::string>>& dropped) {
  for (const auto& [name, version] : dropped)
    commonutil::Logger()->Info("version dropped from the store (scheduler.maxversionsperapp):", name,
                               version);
}
}  // namespace

ormel::Result<std::optional<AppConfigData>> AppStore::getAppCfgLock(std::string_view name,
                                                                    std::string_view version) const {
  auto log = commonutil::Logger();
  std::string want(version);
  // `found` shares ownership of the record, so a replacement made by Apply after the lock is
  // released cannot free the record before it is copied.
  Record found;
  {
    std::shared_lock lk(mutex_);
    // The lock is released before logging, and look-ups fail until SetInitialised has run.
    if (!AppInfInit_) {
      lk.unlock();
      log->Warn("appcfg init not ok");
      return ormel::Fail(commonutil::VandError("appcfg init not ok"));
    }
    auto app = apps_.find(std::string(name));
    if (app != apps_.end()) {
      // An empty version means the latest. When no latest can be found, `want` stays empty, no
      // record is searched for, and the miss is logged with "".
      if (want.empty()) want = commonutil::GetLatestVersion(name, app->second.records);
      if (!want.empty()) {
        for (const auto& r : app->second.records) {
          if (r->Version == want) {
            found = r;
            break;
          }
        }
      }
    }
  }
  if (found) return std::optional<AppConfigData>(*found);  // copied outside the lock
  log->Warn("get appcfg fail", std::string(name), want);
  return std::optional<AppConfigData>();
}

void AppStore::SetAppInfLock(const std::vector<AppConfigData>& list) {
  std::vector<AppConfigData> added;
  std::vector<std::pair<std::string, std::string>> dropped;
  {
    std::lock_guard w(writers_);
    std::vector<Change> changes;
    std::map<std::pair<std::string, std::string>, bool> seen;
    for (const auto& r : list) {
      // A record the store already holds is skipped, and so is a repeat within the list, where the
      // first occurrence wins.
      if (Find(r.Name, r.Version) || !seen.emplace(std::make_pair(r.Name, r.Version), true).second) continue;
      changes.push_back(Change{r.Name, r.Version, std::make_shared<const AppConfigData>(r)});
      added.push_back(r);
    }
    dropped = Apply(changes);
  }
  // Logs the records taken, outside the locks.
  commonutil::Logger()->Info("appcfg", ValueText(added));
  LogDropped(dropped);
}

void AppStore::SetInitialised() {
  // Taken exclusively because readers test the flag under the shared lock.
  std::unique_lock lk(mutex_);
  AppInfInit_ = true;
}

bool AppStore::Initialised() const {
  std::shared_lock lk(mutex_);
  return AppInfInit_;
}

std::vector<AppConfigData> AppStore::CompareAppCfgLock(const std::vector<AppConfigData>& list) {
  std::vector<AppConfigData> changed;
  std::vector<const AppConfigData*> added;
  std::vector<std::pair<std::string, std::string>> dropped;
  {
    std::lock_guard w(writers_);
    // What each (application, version) becomes, worked out against the store and the records
    // of this list met before (a version listed twice: the later one replaces the earlier).
    std::vector<Change> changes;
    std::map<std::pair<std::string, std::string>, std::size_t> pending;  // index into changes
    for (const auto& r : list) {
      auto key = std::make_pair(r.Name, r.Version);
      auto p = pending.find(key);
      // A record met earlier in this list is compared first, so a repeat is judged against the
      // earlier listed record rather than the store. For [A v1 x, A v1 x], the second record is
      // equal and skipped. For [A v1 x, A v1 y], y replaces x in the pending change, both appear
      // in `changed`, and only the first is logged as new.
      const AppConfigData* known = nullptr;
      if (p != pending.end()) {
        known = changes[p->second].record.get();
      } else if (const Record* stored = Find(r.Name, r.Version)) {
        known = stored->get();
      }
      if (known && commonutil::CompareAppCfgEqual(*known, r)) continue;
      if (!known) added.push_back(&r);
      auto rec = std::make_shared<const AppConfigData>(r);
      if (p != pending.end())
        changes[p->second].record = std::move(rec);
      else {
        pending.emplace(std::move(key), changes.size());
        changes.push_back(Change{r.Name, r.Version, std::move(rec)});
      }
      changed.push_back(r);
    }
    // When nothing changed, the exclusive lock is never taken.
    if (!changes.empty()) dropped = Apply(changes);
  }
  for (const auto* r : added)
    commonutil::Logger()->Info("found new App, name:", r->Name, " version:", r->Version);
  LogDropped(dropped);
  return changed;
}

std::string AppStore::LatestVersion(std::string_view name) const {
  std::shared_lock lk(mutex_);
  auto app = apps_.find(std::string(name));
  if (app == apps_.end()) return "";
  return commonutil::GetLatestVersion(name, app->second.records);
}

std::vector<AppConfigData> AppStore::Snapshot() const {
  std::shared_lock lk(mutex_);
  std::vector<std::pair<std::uint64_t, const AppConfigData*>> all;
  // Reserving count_ fits the loop exactly, because count_ tracks every stored record.
  all.reserve(count_);
  for (const auto& [name, v] : apps_)
    for (std::size_t i = 0; i < v.records.size(); ++i) all.emplace_back(v.added[i], v.records[i].get());
  // The `added` numbers are unique, so sorting by them alone gives one store-wide insertion order
  // regardless of the map's iteration order.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AppConfigData> out;
  out.reserve(all.size());
  for (const auto& [at, rec] : all) out.push_back(*rec);
  return out;
}

std::size_t AppStore::Size() const {
  std::shared_lock lk(mutex_);
  return count_;
}

}  // namespace scheduler
