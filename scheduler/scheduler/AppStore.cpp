#include "scheduler/scheduler/AppStore.h"

#include <map>

#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/scheduler/AppFile.h"

namespace scheduler {

using viviriridi::api::AppConfigData;

// One record to put in place: replacing a stored one, or appended.
struct AppStore::Change {
  std::string name, version;
  Record record;
};

const AppStore::Record* AppStore::Find(const std::string& name, const std::string& version) const {
  auto app = apps_.find(name);
  if (app == apps_.end()) return nullptr;
  for (const auto& r : app->second)
    if (r->Version == version) return &r;
  return nullptr;
}

void AppStore::Apply(std::vector<Change>& changes) {
  std::unique_lock lk(mutex_);
  for (auto& c : changes) {
    auto& versions = apps_[c.name];
    bool replaced = false;
    for (auto& r : versions) {
      if (r->Version == c.version) {
        r = std::move(c.record);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      order_.emplace_back(c.name, versions.size());
      versions.push_back(std::move(c.record));
    }
  }
}

ormel::Result<std::optional<AppConfigData>> AppStore::getAppCfgLock(std::string_view name,
                                                                    std::string_view version) const {
  auto log = commonutil::Logger();
  std::string want(version);
  Record found;
  {
    std::shared_lock lk(mutex_);
    if (!AppInfInit_) {
      lk.unlock();
      log->Warn("appcfg init not ok");
      return ormel::Fail(commonutil::VandError("appcfg init not ok"));
    }
    auto app = apps_.find(std::string(name));
    if (app != apps_.end()) {
      if (want.empty()) want = commonutil::GetLatestVersion(name, app->second);
      if (!want.empty()) {
        for (const auto& r : app->second) {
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
  {
    std::lock_guard w(writers_);
    std::vector<Change> changes;
    std::map<std::pair<std::string, std::string>, bool> seen;
    for (const auto& r : list) {
      if (Find(r.Name, r.Version) || !seen.emplace(std::make_pair(r.Name, r.Version), true).second) continue;
      changes.push_back(Change{r.Name, r.Version, std::make_shared<const AppConfigData>(r)});
      added.push_back(r);
    }
    Apply(changes);
  }
  commonutil::Logger()->Info("appcfg", ValueText(added));
}

void AppStore::SetInitialised() {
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
  {
    std::lock_guard w(writers_);
    // What each (application, version) becomes, worked out against the store and the records
    // of this list met before (a version listed twice: the later one replaces the earlier).
    std::vector<Change> changes;
    std::map<std::pair<std::string, std::string>, std::size_t> pending;  // index into changes
    for (const auto& r : list) {
      auto key = std::make_pair(r.Name, r.Version);
      auto p = pending.find(key);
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
    if (!changes.empty()) Apply(changes);
  }
  for (const auto* r : added)
    commonutil::Logger()->Info("found new App, name:", r->Name, " version:", r->Version);
  return changed;
}

std::string AppStore::LatestVersion(std::string_view name) const {
  std::shared_lock lk(mutex_);
  auto app = apps_.find(std::string(name));
  if (app == apps_.end()) return "";
  return commonutil::GetLatestVersion(name, app->second);
}

std::vector<AppConfigData> AppStore::Snapshot() const {
  std::shared_lock lk(mutex_);
  std::vector<AppConfigData> out;
  out.reserve(order_.size());
  for (const auto& [name, at] : order_) out.push_back(*apps_.at(name)[at]);
  return out;
}

std::size_t AppStore::Size() const {
  std::shared_lock lk(mutex_);
  return order_.size();
}

}  // namespace scheduler
