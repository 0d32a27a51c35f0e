// The stop of fennservice is bounded whatever its peers do. Once SIGTERM (or SIGINT) has begun the
// stop, the process ends at the latest kStopGrace after the web server's stop deadline
// ("webappcfg.web.server.shutdowntimeoutms") and never later than kStopBound after the stop
// began, with the status of a normal stop: handlers still
// blocked in a database call and Kafka sends still in flight are abandoned, and nothing they use
// is destroyed under them (the process ends without running static destructors, see EndProcess).
#pragma once

#include <chrono>
#include <cstdint>

#include "ormel/boot/Boot.h"

namespace fennservice {

inline constexpr std::chrono::seconds kStopGrace{5};
// The longest any stop takes, whatever the web server's deadline is set to.
inline constexpr std::chrono::seconds kStopBound{30};
// When the process ends after the stop began, for the web server's stop deadline in ms (0 or less:
// its default of 30 s).
std::chrono::milliseconds StopLimit(std::int64_t shutdownTimeoutMs);

// Registered after every other component, so that its stop runs first and arms the deadline.
class StopDeadline final : public ormel::boot::LifecycleListener {
 public:
  void Wire(ormel::boot::Binder& b);
  ormel::Status OnStartApplication(ormel::boot::ApplicationContext&) override { return ormel::Ok(); }
  void OnStopApplication(ormel::boot::ApplicationContext&) override;

 private:
  std::int64_t shutdownTimeoutMs_ = 30000;
};

// Writes out the log and standard output, then ends the process with `status` without running
// static destructors or exit handlers: threads abandoned at the stop deadline may still use them.
[[noreturn]] void EndProcess(int status);

}  // namespace fennservice
