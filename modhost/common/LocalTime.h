#pragma once
// Clock readings shared by the log line head, log file names and timers.

#include <cstdint>
#include <ctime>

namespace modhost {

// Nanoseconds since the epoch (system clock).
int64_t NowNs();

// Local calendar time of secs. The C library's conversion takes a process-wide
// lock; it runs here under a fork-guarded mutex, so a child forked while
// another thread converts a time never inherits that lock held.
bool LocalTime(time_t secs, struct tm* out);

}  // namespace modhost
