// Upgrade bookkeeping: the upgrade stored for each application until a long-poll takes it, and
// the long-polls waiting for one.
//
// One lock (cfgLocker) guards both maps. A waiting poll is a stored completion in its
// application's TimeoutCond (no thread each); its timer runs on the book's one timer thread.
// An application's wait entry lives only while a poll waits for it, and the number of waiting
// polls is bounded: past the bound a poll is refused at once.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/timeoutCond/TimeoutCond.h"
#include "viviriridi/api/AppConfig.h"

namespace scheduler {

class UpgradeBook {
 public:
  using Reason = timeoutcond::TimeoutCond::Reason;
  struct Ticket {
    std::string name;
    timeoutcond::TimeoutCond::WaitId id = 0;
  };

  // `wait`: how long a poll waits; `maxWaiting`: how many polls may wait at once.
  UpgradeBook(std::chrono::milliseconds wait, std::size_t maxWaiting);
  ~UpgradeBook();
  UpgradeBook(const UpgradeBook&) = delete;
  UpgradeBook& operator=(const UpgradeBook&) = delete;

  // Stores the upgrade for the name (replacing one not yet taken) and wakes the name's polls.
  void putUpgradeCfg(const std::string& name, viviriridi::api::AllAppConfig cfg);
  // Takes the stored upgrade away; none when there is none.
  std::optional<viviriridi::api::AllAppConfig> getAndRemoveUpgradeCfg(const std::string& name);
  // Stores each record as the upgrade of its application, in list order. A publication's
  // upgrade never replaces a stored one of a higher version number: of two publications that
  // race, the newer version stays whatever the order.
  void putUpgradeCfgArr(const std::vector<viviriridi::api::AppConfigData>& list);

  // A poll joins the name's waiters; `done` runs once when its wait ends (woken, timed out or
  // interrupted). None when the bound of waiting polls is reached.
  std::optional<Ticket> Wait(const std::string& name, std::function<void(Reason)> done);
  // The poll leaves without its completion running (its client went away); false when its wait
  // had ended already (its completion ran or runs).
  bool Leave(const Ticket& t);
  // Ends every wait (at stop).
  void InterruptAll();

  // Returns once the timer thread has run everything handed to it before, and what that queued
  // in turn (for tests).
  void SyncTimers();
  std::size_t WaitingPolls() const;
  std::size_t WaitEntries() const;
  std::chrono::milliseconds WaitTime() const { return wait_; }

 private:
  void Left(const std::string& name);

  const std::chrono::milliseconds wait_;
  const std::size_t maxWaiting_;
  boost::asio::io_context timerIo_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread timerThread_;

  mutable std::mutex cfgLocker_;
  std::map<std::string, viviriridi::api::AllAppConfig> appUpgradeCfg_;
  std::map<std::string, std::shared_ptr<timeoutcond::TimeoutCond>> appUpgradeCond_;
  std::size_t waiting_ = 0;
};

class AppStore;

// One publication at a time: merging its records into the store, choosing its upgrades and
// storing them is one step, so two publications never store an older upgrade over a newer one.
// The store's lock and the book's lock are still taken one after the other, never together.
class Publisher {
 public:
  Publisher(AppStore& store, UpgradeBook& book) : store_(store), book_(book) {}
  // Merges the records; gives the upgrades stored (see ChooseUpgrades).
  std::vector<viviriridi::api::AppConfigData> Publish(
      const std::vector<viviriridi::api::AppConfigData>& records);

 private:
  std::mutex step_;
  AppStore& store_;
  UpgradeBook& book_;
};

// The upgrades a publication stores: for each application among the changed records, the one
// with the highest version number (a later record wins on equal numbers; versions that have no
// number count below any that has), and only when the store knows no higher version of that
// application (`latestInStore` gives the store's latest version text). A publication never
// pushes gateways to an older version.
std::vector<viviriridi::api::AppConfigData> ChooseUpgrades(
    const std::vector<viviriridi::api::AppConfigData>& changed,
    const std::function<std::string(const std::string&)>& latestInStore);

}  // namespace scheduler
