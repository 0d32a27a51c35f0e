// The configuration store: every known application version, in the order added.
//
// Locking: one readers-writer lock guards the list and the "initialised" flag; look-ups hold it
// for reading, the start-up load and merges for writing. No other lock is taken under it.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"
#include "viviriridi/api/AppConfig.h"

namespace scheduler {

class AppStore {
 public:
  // A copy of the record of the application (lower-case name, matched byte-wise) and version
  // ("" for the latest by IntVer); none when there is no such record ("get appcfg fail" is
  // logged). Fails with "appcfg init not ok" until the start-up load has ended.
  ormel::Result<std::optional<viviriridi::api::AppConfigData>> getAppCfgLock(std::string_view name,
                                                                             std::string_view version) const;

  // The start-up load: adds every record whose application and version the store lacks. A
  // record already there was published while the load ran and is newer than the load's copy,
  // so it stays. Logs "appcfg" with the records loaded.
  void SetAppInfLock(const std::vector<viviriridi::api::AppConfigData>& list);

  // Marks the start-up load as ended (successful or not): look-ups answer from now on.
  void SetInitialised();
  bool Initialised() const;

  // Merges newly read records: a record with a known application and version that differs
  // replaces the known one in place; an unknown one is appended ("found new App, name: ...").
  // Gives the new and changed records in input order.
  std::vector<viviriridi::api::AppConfigData> CompareAppCfgLock(
      const std::vector<viviriridi::api::AppConfigData>& list);

  // The latest version of the application now ("" when none).
  std::string LatestVersion(std::string_view name) const;

  // A copy of every record.
  std::vector<viviriridi::api::AppConfigData> Snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<viviriridi::api::AppConfigData> allAppInf_;
  bool AppInfInit_ = false;
};

}  // namespace scheduler
