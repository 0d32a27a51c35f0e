// The scheduler's web component: its routes, its settings, the start-up fetch and the
// long-poll bookkeeping.
//
//   GET  /                                          "Application scheduler is running."
//   GET  /rest/scheduler/v1/current-app-config      ?appName=&version=   the configuration
//   GET  /rest/scheduler/v1/upgradeapp              ?appname=&version=   stores an upgrade (authenticated
//   peers) GET  /rest/scheduler/v1/queryappupgrade         ?appName=            the upgrade long-poll GET
//   /rest/scheduler/v1/healthcheck POST /rest/scheduler/v1/pubfiles                a publication record
//   (authenticated peers)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ormel/boot/Boot.h"
#include "ormel/webstarter/WebStarter.h"
#include "scheduler/pub/Pub.h"
#include "scheduler/scheduler/AppStore.h"
#include "scheduler/scheduler/Upgrades.h"

namespace scheduler {

// Default of "scheduler.maxversionsperapp", the data service's default of the same bound.
inline constexpr std::int64_t kDefaultMaxVersionsPerApp = 256;

// Settings (application properties; an environment variable of the same name wins).
struct SchedulerSettings {
  std::string agentAddress;          // "scheduler.deployagent.address", "127.0.0.1:32040"
  std::string agentCaFile;           // "scheduler.deployagent.cafile", ""
  std::int64_t agentTimeoutMs = 0;   // "scheduler.deployagent.timeoutms", 10000
  std::int64_t retryMs = 0;          // "scheduler.startupfetch.retryms", 1000
  std::int64_t maxRetryMs = 0;       // "scheduler.startupfetch.maxretryms", 60000
  std::int64_t pollWaitMs = 0;       // "scheduler.longpoll.waitms", 60000
  std::int64_t maxWaitingPolls = 0;  // "scheduler.longpoll.maxwaiting", 9000
  std::string pubRoot;               // "scheduler.pubfiles.root", "" (no limit)
  std::int64_t uploadTimeoutMs = 0;  // "scheduler.upload.timeoutms", 120000
  std::int64_t uploadMaxBytes = 0;   // "scheduler.upload.maxbytes", 100 MiB: largest upload body
  // "scheduler.maxversionsperapp", 256: versions kept per application (0: no bound)
  std::int64_t maxVersionsPerApp = 0;

  void Wire(ormel::boot::Binder& b);
};

class Controller final : public ormel::webstarter::WebBeanInitialization,
                         public ormel::boot::LifecycleListener {
 public:
  void Wire(ormel::boot::Binder& b) { settings_.Wire(b); }
  // Registers the routes; on the first call also starts the start-up fetch.
  void InitWebBean(ormel::webapp::WebContainer& c) override;
  ormel::Status OnStartApplication(ormel::boot::ApplicationContext&) override { return ormel::Ok(); }
  // Ends the start-up fetch and every waiting long-poll.
  void OnStopApplication(ormel::boot::ApplicationContext&) override;

  void Home(ormel::webapp::WebContext& ctx);
  void HealthCheck(ormel::webapp::WebContext& ctx);
  void QueryAppConfig(ormel::webapp::WebContext& ctx);
  void UpgradeApp(ormel::webapp::WebContext& ctx);
  void QueryAppUpGrade(ormel::webapp::WebContext& ctx);
  void PubFileChange(ormel::webapp::WebContext& ctx);

 private:
  pub::PathRule Rule() const { return pub::PathRule{settings_.pubRoot}; }

  SchedulerSettings settings_;
  AppStore store_;
  std::once_flag once_;
  std::unique_ptr<UpgradeBook> book_;
  std::unique_ptr<Publisher> publisher_;
  std::jthread fetch_;
};

// Whether the request comes from an authenticated peer: over TLS (the server requires and
// checks a client certificate), or, in plain HTTP, from a loopback address of the connection
// itself (forwarding headers are not believed).
bool AuthenticatedPeer(ormel::webapp::WebContext& ctx);

// The request as HTTP/1.1 text for the log: request line and headers, the values of
// Authorization, Proxy-Authorization and Cookie replaced by "***"; the body only when
// `withBody`, else its length.
std::string RequestText(const ormel::webapp::HttpRequest& req, bool withBody);

}  // namespace scheduler
