#pragma once
// The ageing timer: every "moduleLifeCheckDelay" seconds (read anew at each
// check, at least 1) it hands the current "moduleIdleTime" to
// CheckModuleAgeing of module placement. Runs on the master's io service
// (gMasterIOService), driven by the timer thread; the checks keep a fixed
// rhythm (each expiry is the previous one plus the delay).

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>

#include "modhost/master/IModuleMgtForMaster.h"

namespace modhost {

class ModuleLifeChecker {
 public:
  // The first check comes delaySeconds from now.
  ModuleLifeChecker(int32_t delaySeconds, boost::asio::io_context& io);
  // Cancels the pending wait.
  virtual ~ModuleLifeChecker();
  ModuleLifeChecker(const ModuleLifeChecker&) = delete;
  ModuleLifeChecker& operator=(const ModuleLifeChecker&) = delete;

  void SetModuleMgt(IModuleMgtForMaster* moduleMgt) { moduleMgt_.store(moduleMgt); }
  // One check, then the next wait (a cancelled wait ends the rhythm).
  void run(const boost::system::error_code& ec);

 private:
  static int32_t CheckDelay(int32_t seconds);
  void Wait();

  boost::asio::steady_timer timer_;
  std::atomic<IModuleMgtForMaster*> moduleMgt_{nullptr};
};

}  // namespace modhost
