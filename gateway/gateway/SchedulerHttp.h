// The gateway's HTTP calls to the scheduler (through the internal routing address): one GET
// per call, a fresh client each time, each bounded by the time-out its caller gives, and given
// up at once when the gateway stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "ormel/result/Result.h"

namespace gateway::app {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class SchedulerHttp {
 public:
  virtual ~SchedulerHttp() = default;
  // Sends a GET and reads the whole answer within `timeout`. `what` names the call in errors
  // ("configuration request", "upgrade long-poll"). Fails on a transport error, on a body
  // beyond the limit, when no whole answer came within `timeout` ("<what> timed out: …", naming
  // the URL and the bound), and with "request cancelled" when `stop` is requested meanwhile.
  virtual ormel::Result<HttpAnswer> Get(const std::string& url, std::string_view what,
                                        std::chrono::milliseconds timeout, std::stop_token stop) = 0;
};

// Largest scheduler answer the gateway reads.
inline constexpr std::size_t kMaxSchedulerBody = 64u << 20;

// The framework's HTTP client (ormel/httpclient, libcurl). With the program's client TLS
// settings (present when its own protocol is "https") the calls use them.
std::shared_ptr<SchedulerHttp> NewCurlSchedulerHttp();

// Whether the scheduler calls go over TLS (the client TLS settings exist).
bool SchedulerUsesTls();

}  // namespace gateway::app
