// The gateway's HTTP front: GET "/", the module routes (each URL pattern followed by "/*path",
// for GET, POST, PUT and DELETE) and the handler that queues a client's request for its module
// and answers with the module's reply. A waiting request holds no thread: its answer is
// suspended and completed by the thread that brings the module's reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/core/Gateway.h"
#include "ormel/result/Result.h"
#include "ormel/utils/heapex.h"
#include "ormel/webapp/WebContainer.h"
#include "ormel/webstarter/WebStarter.h"
#include "viviriridi/api/AppConfig.h"

namespace gateway::app {

// The content type of every module answer (written as the gateway has always written it).
inline constexpr const char* kModuleContentType = "application/json charset=utf-8";
inline constexpr const char* kRootText = "App gateway is serving for you.";
// Bodies from this size on are large: their requests note the heap releaser when they end, and
// the memory is given back shortly after (the allocators keep freed blocks for reuse: after a
// run of large bodies the process would keep the peak's pages).
inline constexpr std::size_t kLargeBodyBytes = 1u << 20;
// The answer (503) to every request that no route takes while no application configuration
// has been loaded: the module routes do not exist yet.
inline constexpr const char* kNotReadyText = "gateway not ready: no application configuration loaded yet";

// "/rest/xapp/<lower-case APP_NAME or zazizurevidede>/v1/healthcheck".
std::string HealthCheckUrl();

// Whether a module's status can be sent as the status of an HTTP answer.
bool IsValidAnswerStatus(int status);

// Writes a module's answer: its headers in its order (names that are not HTTP tokens, values
// with CR, LF or NUL, and the framing headers Content-Length, Transfer-Encoding, Connection,
// Keep-Alive, Upgrade and Trailer are dropped; an empty value sends no such header), then the
// status, the body (moved into the answer) and the content type kModuleContentType. A status
// that is no valid answer status gives 502.
void WriteModuleAnswer(ormel::webapp::WebContext& ctx, core::RetRspResult&& r);

class Controller : public ormel::webstarter::WebBeanInitialization,
                   public std::enable_shared_from_this<Controller> {
 public:
  // The web container the module routes are added to, or the reason there is none.
  using ContainerFinder = std::function<ormel::Result<ormel::webapp::WebContainerPtr>()>;

  Controller(core::Gateway& gw, ContainerFinder finder);

  // Registers GET "/", fixes the health path and answers every request that no route takes
  // 503 kNotReadyText until a configuration load has completed.
  void InitWebBean(ormel::webapp::WebContainer& container) override;

  // Registers the routes of the modules' URL patterns that are not registered yet.
  void RegisterModuleRoute(const std::vector<viviriridi::api::AppModuleCfgData>& modules);
  // The same for a configuration that has been loaded (also an empty one: the scheduler holds
  // none); from then on a request that no route takes is answered 404 by the web container.
  void RegisterModuleRoute(const viviriridi::api::AppConfigData& cfg);

  // The handler of every module route.
  void AppRequestHandler(ormel::webapp::WebContext& ctx);

  const std::string& HealthCheck() const { return healthCheckUrl_; }

  // ---- stopping (G6) ----
  // From now on new requests are answered 503 at once.
  void StartDraining();
  // Waits until no request waits for its module's answer, or until `deadline`; true when none waits.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Answers every waiting request with `status` and `body`, and so each request still being
  // admitted; returns how many were answered here.
  std::size_t AnswerPending(int status, const std::string& body);
  // Requests waiting for their module's answer now.
  std::size_t Pending() const;

 private:
  struct Waiting;
  void Forget(core::SerialNo serial);
  void NotifyIfIdleLocked();

  core::Gateway& gw_;
  ContainerFinder finder_;
  // Noted when a request with a large body ends: a release after 200 ms without another, and
  // one more a second later (an answer's connection frees the body after the answer is written).
  ormel::heapex::HeapReleaser releaser_{{std::chrono::milliseconds(200), std::chrono::milliseconds(1000)}};
  std::string healthCheckUrl_;
  std::mutex routeMu_;   // route check and registration, one at a time
  bool loaded_ = false;  // a configuration load has completed (under routeMu_)

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool draining_ = false;
  bool answeredAll_ = false;  // AnswerPending ran: later arrivals are answered at once
  int admitting_ = 0;         // admitted requests not yet recorded as waiting
  // Waiting requests by serial number.
  std::unordered_map<std::uint64_t, std::shared_ptr<ormel::webapp::PendingAnswer>> waiting_;
};

}  // namespace gateway::app
