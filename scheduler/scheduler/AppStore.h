// The configuration store: every known application version, in the order added, indexed by
// application name.
//
// Locking: one readers-writer lock guards the records and the "initialised" flag; look-ups hold
// it for reading. Writers (the start-up load, merges) run one at a time under a writers' mutex,
// work out what changes without the readers-writer lock, and hold it for writing only to put
// the changed records in place: a publication costs what it changes, not the size of the
// store, and look-ups do not wait for it. No other lock is taken under either.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

  // A copy of every record, in the order added.
  std::vector<viviriridi::api::AppConfigData> Snapshot() const;
  // How many records the store holds.
  std::size_t Size() const;

 private:
  using Record = std::shared_ptr<const viviriridi::api::AppConfigData>;
  struct Change;
  // Puts the changes in place under the write lock (the caller holds writers_).
  void Apply(std::vector<Change>& changes);
  // The stored record of the application and version, or null (the caller holds writers_ or mutex_).
  const Record* Find(const std::string& name, const std::string& version) const;

  std::mutex writers_;
  mutable std::shared_mutex mutex_;
  // The versions of each application in the order added.
  std::unordered_map<std::string, std::vector<Record>> apps_;
  // Every record in the order added: its application and its place in that application's list.
  std::vector<std::pair<std::string, std::size_t>> order_;
  bool AppInfInit_ = false;
};

}  // namespace scheduler
