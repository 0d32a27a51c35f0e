/*
 * Drives periodic module ageing from a steady timer. The constructor arms the first wait, and each
 * completion calls CheckModuleAgeing and re-arms the timer from its previous expiry. Destruction
 * cancels the wait, so the pending handler returns before it touches any member.
 */
#include "modhost/master/ModuleLifeChecker.h"

#include <boost/asio/error.hpp>
#include <chrono>

#include "modhost/common/Log.h"
#include "modhost/common/PropertyLoader.h"

namespace modhost {

int32_t ModuleLifeChecker::CheckDelay(int32_t seconds) {
  // A delay of 0 or less would check without pause for ever.
  return seconds < 1 ? 1 : seconds;
}

ModuleLifeChecker::ModuleLifeChecker(int32_t delaySeconds, boost::asio::io_context& io) : timer_(io) {
  timer_.expires_after(std::chrono::seconds(CheckDelay(delaySeconds)));
  Wait();
}

ModuleLifeChecker::~ModuleLifeChecker() { timer_.cancel(); }

void ModuleLifeChecker::Wait() {
  timer_.async_wait([this](const boost::system::error_code& ec) { run(ec); });
}

void ModuleLifeChecker::run(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) {
    return;  // the checker is being destroyed
  }
  const int32_t idle = getProperty("moduleIdleTime");
  IModuleMgtForMaster* mgt = moduleMgt_.load();
  if (mgt == nullptr) {
    LogInfo("moduleMgt is null", MH_POS);
  } else {
    mgt->CheckModuleAgeing(idle);
  }
  const int32_t delay = CheckDelay(getProperty("moduleLifeCheckDelay"));
  // Adding to the old expiry rather than to the current time keeps a fixed rhythm. Example: expiry
  // at 10 s with a delay of 5 gives 15 s, however long the check took.
  timer_.expires_at(timer_.expiry() + std::chrono::seconds(delay));
  Wait();
}

}  // namespace modhost
