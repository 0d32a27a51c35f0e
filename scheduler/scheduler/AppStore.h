// The configuration store: the known versions of each application, in the order added, indexed
// by application name. The versions kept per application may be bounded: past the bound the
// lowest versions are dropped, never the latest nor the one an upgrade names (Pin).
//
// Locking: one readers-writer lock guards the records and the "initialised" flag; look-ups hold
// it for reading. Writers (the start-up load, merges) run one at a time under a writers' mutex,
// work out what changes without the readers-writer lock, and hold it for writing only to put
// the changed records in place: a publication costs what it changes, not the size of the
// store, and look-ups do not wait for it. No other lock is taken under either.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // The most versions kept per application (0: no bound). Past it, a merge or the start-up load
  // drops the application's lowest versions (by IntVer; versions without a number first, then
  // the oldest added), never its latest nor its pinned one.
  void SetMaxVersionsPerApp(std::size_t n);
  // The version an upgrade names (one per application, replacing the earlier): it is never dropped.
  void Pin(const std::string& name, const std::string& version);

  // The latest version of the application now ("" when none).
  std::string LatestVersion(std::string_view name) const;

  // A copy of every record, in the order added.
  std::vector<viviriridi::api::AppConfigData> Snapshot() const;
  // How many records the store holds.
  std::size_t Size() const;

 private:
  using Record = std::shared_ptr<const viviriridi::api::AppConfigData>;
  struct Change;
  // The versions of one application in the order added, each with its place in the order of
  // the whole store.
  struct Versions {
    std::vector<Record> records;
    std::vector<std::uint64_t> added;
  };
  // Puts the changes in place under the write lock (the caller holds writers_), then drops the
  // versions past the bound of each application changed; gives the dropped ones.
  std::vector<std::pair<std::string, std::string>> Apply(std::vector<Change>& changes);
  // Drops the versions of one application past the bound (the caller holds both locks).
  void Trim(const std::string& name, Versions& v, std::vector<std::pair<std::string, std::string>>& dropped);
  // The stored record of the application and version, or null (the caller holds writers_ or mutex_).
  const Record* Find(const std::string& name, const std::string& version) const;

  std::mutex writers_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Versions> apps_;
  std::uint64_t nextAdded_ = 0;
  std::size_t count_ = 0;
  bool AppInfInit_ = false;
  // Guarded by writers_.
  std::size_t maxVersions_ = 0;
  std::unordered_map<std::string, std::string> pinned_;
};

}  // namespace scheduler
