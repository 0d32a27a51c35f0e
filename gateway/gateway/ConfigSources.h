// Where the gateway gets its application configuration: the scheduler's current configuration
// at start (retried until it succeeds), the local publication file in local mode, and the
// scheduler's upgrade long-poll while the gateway runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "gateway/core/Gateway.h"
#include "gateway/gateway/SchedulerHttp.h"
#include "ormel/result/Result.h"
#include "viviriridi/api/AppConfig.h"

namespace gateway::app {

// The application name the gateway sends when APP_NAME is empty or unset.
inline constexpr std::string_view kDefaultAppName = "zazizurevidede";

struct SourceOptions {
  // Pause after a failed start-up load, a failed or undecodable upgrade poll.
  std::chrono::milliseconds retryInterval{std::chrono::seconds(10)};
  // Bound of one configuration request (the whole answer), and the margin an upgrade long-poll
  // gets beyond `longPollWait`.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  // How long the scheduler holds an upgrade long-poll before it answers with an empty body:
  // a poll is given up after this plus `requestTimeout`.
  std::chrono::milliseconds longPollWait{std::chrono::seconds(60)};
  // Property "app.scheduler.address": path of the current-configuration endpoint.
  std::string schedulerAddress;
  // Property "app.scheduler.upgradequeryaddress": path of the upgrade long-poll endpoint.
  std::string upgradeQueryAddress;
  // The full address of a path behind the internal routing endpoint (JoinIRUrl).
  std::function<std::string(const std::string& pathAndQuery)> joinUrl;
  std::shared_ptr<SchedulerHttp> http;
  // Lower-case application name as the publication reader folds it (PublishedAppName).
  std::string appName;
  // Local mode: read the local publication file below `appRoot` instead of asking the scheduler.
  bool localMode = false;
  std::string appRoot;
  // Ends the program (local mode without APP_ROOT). Default: prints the text, exits with status 1.
  std::function<void(const std::string&)> fatal;
  // Registers the routes of an upgraded configuration's modules.
  std::function<void(const viviriridi::api::AppConfigData&)> registerRoutes;
};

class AppConfigSources {
 public:
  AppConfigSources(core::Gateway& gw, SourceOptions options);

  // One attempt (getAppConfiguration): from the local file or from the scheduler. A non-empty
  // list makes its first configuration the current one and rebuilds the module table; an
  // empty list from the scheduler loads nothing and is no error.
  ormel::Status GetAppConfiguration(std::stop_token stop = {});

  // Attempts until one succeeds, pausing `retryInterval` after each failure
  // (getAppConfUtilFine). False when stopped first.
  bool GetAppConfUtilFine(std::stop_token stop);

  // The upgrade long-poll (queryAppUpgradeRequest), until `stop` is requested. A poll in
  // flight, a pause and a wait for the container to take a change end at once on stop. After
  // a failed poll (and its pause) the scheduler's current configuration is read before the next
  // poll (`Resync`; a read that fails is tried again before each poll, the polls go on), so an
  // upgrade that a restarted scheduler no longer holds is not lost; a version chosen by the
  // operator (also an older one) is never undone by it.
  void QueryAppUpgradeRequest(std::stop_token stop);

  // One poll and the handling of its answer; false when the loop should pause first.
  bool PollOnce(std::stop_token stop);

  // How long one upgrade long-poll may take: the scheduler's wait plus the request bound.
  std::chrono::milliseconds LongPollTimeout() const { return o_.longPollWait + o_.requestTimeout; }

  // The configuration of the last upgrade received (upgradeAppCfgData).
  viviriridi::api::AppConfigData UpgradeAppCfgData() const;

 private:
  ormel::Result<std::vector<viviriridi::api::AppConfigData>> FromScheduler(std::stop_token stop);
  ormel::Result<std::vector<viviriridi::api::AppConfigData>> FromLocal();
  // Sleeps `retryInterval`; false when stopped meanwhile.
  bool Pause(std::stop_token stop);
  // Handles a 2xx answer of the long-poll; false when the next poll should wait.
  bool HandleUpgradeAnswer(const HttpAnswer& answer, std::stop_token stop);
  // Makes `cfg` the last upgrade and the configuration in use: the table, the container's
  // change (waited for until the container takes an earlier one), the routes.
  void TakeUpgrade(const viviriridi::api::AppConfigData& cfg, std::stop_token stop);
  // Reads the scheduler's latest configuration and takes it as an upgrade when it was published
  // while no poll of ours could take it: when no configuration is in use, when it is the version
  // in use with other contents (published again), or when its version number is higher than
  // every version this gateway has run. Another version whose number is not higher is never
  // taken, so a version the operator chose (a rollback included) stays. False when the
  // scheduler could not be read.
  bool Resync(std::stop_token stop);
  // Notes a configuration this gateway runs (its version number raises the highest seen).
  void Ran(const viviriridi::api::AppConfigData& cfg);

  core::Gateway& gw_;
  SourceOptions o_;
  mutable std::mutex m_;
  // Taking a configuration into use (start-up load or upgrade) is one step: a start-up answer
  // never replaces an upgrade taken while it was on its way.
  std::mutex applyMu_;
  viviriridi::api::AppConfigData upgradeAppCfgData_;
  // The highest version number among the configurations this gateway has run (none yet, or
  // none with a number).
  std::optional<std::int64_t> highestRun_;
};

// "name=value" with the value percent-encoded for a query.
std::string QueryParam(std::string_view name, std::string_view value);

}  // namespace gateway::app
