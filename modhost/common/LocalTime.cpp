/*
 * Reads the system clock in nanoseconds and converts seconds to local time under a leaked
 * fork-guarded mutex that stays valid for the fork handlers.
 */
#include "modhost/common/LocalTime.h"

#include "modhost/common/ForkGuard.h"

namespace modhost {

namespace {
ForkGuardedMutex& TimeMutex() {
  static ForkGuardedMutex* m = new ForkGuardedMutex;
  return *m;
}
}  // namespace

int64_t NowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool LocalTime(time_t secs, struct tm* out) {
  std::lock_guard<ForkGuardedMutex> g(TimeMutex());
  return localtime_r(&secs, out) != nullptr;
}

}  // namespace modhost
