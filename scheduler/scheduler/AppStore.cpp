#include "scheduler/scheduler/AppStore.h"

#include <mutex>

#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/scheduler/AppFile.h"

namespace scheduler {

using viviriridi::api::AppConfigData;

namespace {
AppConfigData* Find(std::vector<AppConfigData>& list, const std::string& name, const std::string& version) {
  for (auto& r : list)
    if (r.Name == name && r.Version == version) return &r;
  return nullptr;
}
}  // namespace

ormel::Result<std::optional<AppConfigData>> AppStore::getAppCfgLock(std::string_view name,
                                                                    std::string_view version) const {
  auto log = commonutil::Logger();
  std::string want(version);
  {
    std::shared_lock lk(mutex_);
    if (AppInfInit_) {
      if (want.empty()) want = commonutil::GetLatestVersion(name, allAppInf_);
      if (!want.empty()) {
        for (const auto& r : allAppInf_)
          if (r.Name == name && r.Version == want) return std::optional<AppConfigData>(r);
      }
    } else {
      lk.unlock();
      log->Warn("appcfg init not ok");
      return ormel::Fail(commonutil::VandError("appcfg init not ok"));
    }
  }
  log->Warn("get appcfg fail", std::string(name), want);
  return std::optional<AppConfigData>();
}

void AppStore::SetAppInfLock(const std::vector<AppConfigData>& list) {
  std::vector<AppConfigData> added;
  {
    std::unique_lock lk(mutex_);
    for (const auto& r : list) {
      if (Find(allAppInf_, r.Name, r.Version)) continue;
      allAppInf_.push_back(r);
      added.push_back(r);
    }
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
    std::unique_lock lk(mutex_);
    for (const auto& r : list) {
      if (AppConfigData* known = Find(allAppInf_, r.Name, r.Version)) {
        if (commonutil::CompareAppCfgEqual(*known, r)) continue;
        *known = r;
      } else {
        allAppInf_.push_back(r);
        added.push_back(&r);
      }
      changed.push_back(r);
    }
  }
  for (const auto* r : added)
    commonutil::Logger()->Info("found new App, name:", r->Name, " version:", r->Version);
  return changed;
}

std::string AppStore::LatestVersion(std::string_view name) const {
  std::shared_lock lk(mutex_);
  return commonutil::GetLatestVersion(name, allAppInf_);
}

std::vector<AppConfigData> AppStore::Snapshot() const {
  std::shared_lock lk(mutex_);
  return allAppInf_;
}

}  // namespace scheduler
