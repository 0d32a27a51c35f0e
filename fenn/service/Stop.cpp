/*
 * Arms the stop deadline: when the application stops, a detached thread sleeps for StopLimit and
 * then ends the process through EndProcess, which flushes the log and the standard streams before
 * _Exit.
 */
#include "fenn/service/Stop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fenn/common/Common.h"

namespace fennservice {

void StopDeadline::Wire(ormel::boot::Binder& b) {
  b.Property(shutdownTimeoutMs_, "webappcfg.web.server.shutdowntimeoutms", std::int64_t{30000});
}

std::chrono::milliseconds StopLimit(std::int64_t shutdownTimeoutMs) {
  // For example, 10000 ms gives min(10 s + 5 s, 30 s) = 15 s, while 60000 ms is capped at 30 s; 0
  // or a negative value falls back to 30000 ms, giving 30 s.
  const std::chrono::milliseconds server(shutdownTimeoutMs > 0 ? shutdownTimeoutMs : 30000);
  return std::min<std::chrono::milliseconds>(server + kStopGrace, kStopBound);
}

void StopDeadline::OnStopApplication(ormel::boot::ApplicationContext&) {
  const auto limit = StopLimit(shutdownTimeoutMs_);
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    fenn::common::Logger().Error("[Fenn]", "the stop did not end within its deadline; ending now");
    EndProcess(0);
  }).detach();
}

void EndProcess(int status) {
  fenn::common::Logger().Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace fennservice
