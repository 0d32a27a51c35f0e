/*
 * Takes the start time in microseconds at construction and, at destruction, logs the whole
 * milliseconds elapsed, only when Info logging is on.
 */
#include "modhost/common/TimeGuard.h"

#include "modhost/common/LocalTime.h"
#include "modhost/common/Log.h"

namespace modhost {

TimeGuard::TimeGuard(const std::string& name) : startUs_(NowNs() / 1000), name_(name) {}

TimeGuard::~TimeGuard() {
  if (!LogEnabled(kLogInfo)) {
    return;
  }
  // Truncates twice: a start of 1000 us and an end of 3499 us give 2499 us, which is logged as 2
  // ms.
  const int64_t elapsedMs = (NowNs() / 1000 - startUs_) / 1000;
  LogInfo(name_ + " cost ms:" + std::to_string(elapsedMs), MH_POS);
}

}  // namespace modhost
