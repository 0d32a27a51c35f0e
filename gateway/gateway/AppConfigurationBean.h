// The gateway's start and stop events: the gateway socket (with the container's five commands),
// the worker pool, the upgrade long-poll, and the drain of waiting HTTP requests at stop.
#pragma once

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/Gateway.h"
#include "gateway/gateway/ConfigSources.h"
#include "gateway/gateway/Controller.h"
#include "gateway/handler/GatewaySocket.h"
#include "gateway/routinepool/RoutinePool.h"
#include "ormel/boot/Boot.h"

namespace gateway::app {

// The gateway's settings (application-container properties; an environment variable of the
// same name overrides the configuration files).
struct GatewaySettings {
  std::string udsGatewayAddress;  // "app.udsgatewayaddress" (no default)
  // "app.udsgateway.socketdir": the directory of the gateway socket, in place of the directory of
  // app.udsgatewayaddress (the container's "udsSocketDir" must name the same); empty: as
  // app.udsgatewayaddress says
  std::string socketDir;
  std::string schedulerAddress;          // "app.scheduler.address" (no default)
  std::string upgradeQueryAddress;       // "app.scheduler.upgradequeryaddress" (no default)
  std::int64_t retryIntervalMs = 10000;  // "app.scheduler.retryintervalms"
  // "app.scheduler.timeoutms": bound of one configuration request, and the margin of a long-poll
  std::int64_t schedulerTimeoutMs = 30000;
  // "app.scheduler.longpollwaitms": how long the scheduler holds a long-poll (its
  // "scheduler.longpoll.waitms"); a poll is given up after this plus app.scheduler.timeoutms
  std::int64_t longPollWaitMs = 60000;
  std::int64_t drainTimeoutMs = 10000;   // "app.gateway.draintimeoutms": stop waits this long for answers
  std::vector<std::string> allowedUids;  // "app.udsgateway.alloweduids": further peer user ids
  std::int64_t routinePoolSize = 100;    // "app.gateway.routinepoolsize": core workers of the pool
  // "app.gateway.deliveredtimeoutms": a request delivered to a worker is answered 504 after this
  std::int64_t deliveredTimeoutMs = 300000;
  // "app.gateway.stalledwakems": queued requests with no waiting pull get their module's
  // wake-up key again after this
  std::int64_t stalledWakeMs = 5000;
  // "app.udsgateway.readerspinus": a socket reading thread polls for more this long (µs) after
  // traffic before it sleeps; 0: it sleeps at once
  std::int64_t readerSpinUs = kDefaultReaderSpinUs;
  static constexpr std::int64_t kDefaultReaderSpinUs = 30;
  static constexpr std::int64_t kMaxReaderSpinUs = 1000;
  // "app.udsgateway.answerreaderspinus": the same for the thread that reads the modules' answers
  // (from 0 to kMaxReaderSpinUs); -1: app.udsgateway.readerspinus
  std::int64_t answerReaderSpinUs = -1;
  // "app.udsgateway.readeryield": a polling reading thread gives its core to any other thread
  // waiting for it between two looks
  bool readerYield = false;

  void Wire(ormel::boot::Binder& b);
};

// The gateway socket's path before "-" and the application name: app.udsgatewayaddress, or, when
// app.udsgateway.socketdir is set, its file name ("udsgateway" when it has none) in that
// directory.
std::string SocketAddress(const GatewaySettings& settings);

class AppConfigurationBean final : public ormel::boot::LifecycleListener {
 public:
  AppConfigurationBean(std::shared_ptr<core::Gateway> gw, std::shared_ptr<Controller> controller);
  ~AppConfigurationBean() override;

  void Wire(ormel::boot::Binder& b);
  ormel::Status OnStartApplication(ormel::boot::ApplicationContext& ctx) override;
  void OnStopApplication(ormel::boot::ApplicationContext& ctx) override;

  // The task started by the main routine (RegisterCurrAppRouteFromStarter): waits until the
  // web servers run, loads the configuration (retrying) and registers the module routes.
  void RegisterCurrAppRouteFromStarter(std::stop_token stop);

  const GatewaySettings& Settings() const { return settings_; }
  // The gateway socket's path.
  std::string SocketPath() const;
  // The configuration sources (made when the component is wired).
  AppConfigSources* Sources() { return sources_.get(); }

 private:
  void RemoveSocketFile();
  void Drain();
  // Checks every second that the socket file is still the one this gateway listens on: once it
  // was removed or replaced, no container can connect any more, which is said once.
  void WatchSocketFile();
  void StopWatchingSocketFile();

  std::shared_ptr<core::Gateway> gw_;
  std::shared_ptr<Controller> controller_;
  GatewaySettings settings_;
  std::unique_ptr<AppConfigSources> sources_;

  std::stop_source bQuit_;  // stop flag of the long-poll
  routinepool::PoolPtr pool_;
  boost::asio::io_context io_{1};  // the gateway socket's connections, run by one thread
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> ioThreads_;
  std::unique_ptr<handler::GatewaySocket> socket_;
  std::unique_ptr<boost::asio::steady_timer> socketWatch_;
  std::mutex watchMu_;
  bool watching_ = false;  // under watchMu_
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  std::mutex pollMu_;
  bool pollRunning_ = false;
  std::condition_variable pollEnded_;
};

// The first web container of the web-server starter, or the reason there is none.
ormel::Result<ormel::webapp::WebContainerPtr> StarterContainer();

}  // namespace gateway::app
