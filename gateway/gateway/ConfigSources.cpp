#include "gateway/gateway/ConfigSources.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "gateway/core/Log.h"
#include "gateway/gateway/LocalAppConfig.h"
#include "viviriridi/pubfile/Version.h"

namespace gateway::app {

using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;

std::string QueryParam(std::string_view name, std::string_view value) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out(name);
  out += '=';
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

AppConfigSources::AppConfigSources(core::Gateway& gw, SourceOptions options)
    : gw_(gw), o_(std::move(options)) {
  if (!o_.fatal) {
    o_.fatal = [](const std::string& text) {
      std::fputs((text + "\n").c_str(), stdout);
      std::fflush(stdout);
      std::exit(1);
    };
  }
  if (!o_.http) o_.http = NewCurlSchedulerHttp();
  if (o_.retryInterval.count() < 0) o_.retryInterval = std::chrono::milliseconds(0);
  // Every scheduler call has a bound: a scheduler that accepts and never answers must not hold
  // the gateway.
  o_.requestTimeout = std::max(o_.requestTimeout, std::chrono::milliseconds(1));
  o_.longPollWait = std::max(o_.longPollWait, std::chrono::milliseconds(0));
}

bool AppConfigSources::Pause(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, o_.retryInterval, [] { return false; });
  return !stop.stop_requested();
}

ormel::Result<std::vector<AppConfigData>> AppConfigSources::FromLocal() {
  auto log = core::Logger();
  if (o_.appRoot.empty()) {
    log->Error("no APP_ROOT:", o_.appRoot);
    o_.fatal("no APP_ROOT");
    return ormel::Fail("no APP_ROOT");
  }
  auto list = ReadLocalAppConfig(o_.appRoot);
  if (!list) return list;
  if (list->empty()) {
    // Nothing would ever replace an empty table in local mode: try again later.
    log->Error("in local mode, application.yaml holds no application configuration");
    return ormel::Fail("in local mode, application.yaml holds no application configuration");
  }
  return list;
}

ormel::Result<std::vector<AppConfigData>> AppConfigSources::FromScheduler(std::stop_token stop) {
  auto log = core::Logger();
  const std::string url = o_.joinUrl(o_.schedulerAddress + "?" + QueryParam("appName", o_.appName));
  log->Info("app.scheduler.address:", url);
  auto answer = o_.http->Get(url, "configuration request", o_.requestTimeout, stop);
  if (!answer) {
    log->Warn("not get scheduler response...", answer.error());
    return ormel::Fail(answer.error());
  }
  // The body carries the modules' start options: its length only.
  log->Info("scheduler answer, status:", answer->status, "body bytes:", answer->body.size());
  auto all = viviriridi::api::ParseAllAppConfig(answer->body);
  if (!all) {
    log->Error("error: get invalid cfg data:", all.error());
    return ormel::Fail(all.error());
  }
  return all->AppConfig.value_or(std::vector<AppConfigData>{});
}

ormel::Status AppConfigSources::GetAppConfiguration(std::stop_token stop) {
  auto log = core::Logger();
  ormel::Result<std::vector<AppConfigData>> list;
  if (o_.localMode) {
    log->Debug("getAppConfigurationFromLocal");
    list = FromLocal();
  } else {
    log->Debug("getAppConfigurationFromScheduler");
    list = FromScheduler(stop);
  }
  if (!list) return ormel::Fail(list.error());
  if (list->empty()) {
    log->Info("the scheduler holds no configuration of application", o_.appName, "- nothing loaded");
    return ormel::Ok();
  }
  AppConfigData cfg = list->front();
  {
    // The upgrade long-poll runs beside the start-up load: an upgrade it took while this load
    // was on its way is newer than the load's answer and stays.
    std::lock_guard apply(applyMu_);
    if (!UpgradeAppCfgData().Name.empty()) {
      log->Info("app config not loaded: an upgrade taken meanwhile stays:", UpgradeAppCfgData().Version);
      return ormel::Ok();
    }
    Ran(cfg);
    gw_.ApplyAppConfig(cfg);
  }
  log->Info("app config loaded:", viviriridi::api::ToLogJSON(cfg));
  return ormel::Ok();
}

bool AppConfigSources::GetAppConfUtilFine(std::stop_token stop) {
  auto log = core::Logger();
  while (!stop.stop_requested()) {
    auto st = GetAppConfiguration(stop);
    if (st) return true;
    if (stop.stop_requested()) break;
    log->Warn("getAppConfiguration fail", st.error());
    if (!Pause(stop)) break;
  }
  return false;
}

bool AppConfigSources::PollOnce(std::stop_token stop) {
  auto log = core::Logger();
  log->Info("waiting app upgrade request...");
  const std::string url = o_.joinUrl(o_.upgradeQueryAddress + "?" + QueryParam("appName", o_.appName));
  auto answer = o_.http->Get(url, "upgrade long-poll", LongPollTimeout(), stop);
  if (!answer) {
    if (stop.stop_requested()) return true;
    log->Error("not get scheduler upgrade query response...", answer.error());
    return false;
  }
  if (answer->status < 200 || answer->status > 299) {
    // Not an answer of the long-poll (the routing endpoint or the scheduler failed): pause
    // instead of polling again at once.
    log->Error("not get scheduler upgrade query response..., statusCode:", answer->status);
    return false;
  }
  // Every handled answer is followed by the last upgrade received.
  const bool handled = HandleUpgradeAnswer(*answer, stop);
  log->Info("upgradeAppCfgData:", viviriridi::api::ToLogJSON(UpgradeAppCfgData()));
  return handled;
}

bool AppConfigSources::HandleUpgradeAnswer(const HttpAnswer& ans, std::stop_token stop) {
  auto log = core::Logger();
  const HttpAnswer* answer = &ans;
  if (answer->body.empty()) {
    log->Debug("query app upgrade long polling continue, statusCode:", answer->status);
    return true;
  }
  log->Info("get an app upgrade request.");
  auto all = viviriridi::api::ParseAllAppConfig(answer->body);
  if (!all) {
    log->Error("error: get invalid update request", all.error());
    return false;
  }
  if (!all->AppConfig || all->AppConfig->empty()) {
    log->Error("error: get invalid update request", "no application configuration in it");
    return false;
  }
  TakeUpgrade(all->AppConfig->front(), stop);
  return true;
}

void AppConfigSources::TakeUpgrade(const AppConfigData& cfg, std::stop_token stop) {
  {
    std::lock_guard apply(applyMu_);
    {
      std::lock_guard lk(m_);
      upgradeAppCfgData_ = cfg;
    }
    Ran(cfg);
    // The table is rebuilt before the new configuration can be read.
    gw_.ApplyAppConfig(cfg);
  }

  // Hand the change to the container; wait while an earlier change is still unclaimed.
  struct Placed {
    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
  };
  auto placed = std::make_shared<Placed>();
  gw_.NotifyAppConfigDataChange(cfg, [placed] {
    {
      std::lock_guard lk(placed->m);
      placed->done = true;
    }
    placed->cv.notify_all();
  });
  {
    std::unique_lock lk(placed->m);
    if (!placed->cv.wait(lk, stop, [&] { return placed->done; })) return;  // stopping
  }

  if (o_.registerRoutes) o_.registerRoutes(cfg);
}

bool AppConfigSources::Resync(std::stop_token stop) {
  auto log = core::Logger();
  auto list = FromScheduler(stop);
  if (!list) {
    log->Warn("resync with the scheduler fail", list.error());
    return false;
  }
  if (list->empty()) return true;
  const AppConfigData& latest = list->front();
  const AppConfigData current = gw_.GetAppConfigData();
  if (current.Name.empty()) {
    // Nothing in use: the start-up load found no configuration (or has not ended); whatever the
    // scheduler holds now was published since.
    log->Info("the scheduler holds a configuration and none is in use, taken as an upgrade:", latest.Version);
    TakeUpgrade(latest, stop);
    return true;
  }
  if (latest.Version == current.Version) {
    if (latest == current) return true;
    // The version in use was published again with other contents.
    log->Info("the scheduler holds changed contents of the version in use, taken as an upgrade:",
              latest.Version);
    TakeUpgrade(latest, stop);
    return true;
  }
  auto number = pubfile::VersionNumber(latest.Version);
  std::optional<std::int64_t> highest;
  {
    std::lock_guard lk(m_);
    highest = highestRun_;
  }
  if (!number || (highest && *number <= *highest)) {
    log->Info("the scheduler's latest version is not newer than the versions run here, kept:",
              current.Version, "(latest", latest.Version + ")");
    return true;
  }
  log->Info("the scheduler holds a newer version than the one in use, taken as an upgrade:", current.Version,
            "->", latest.Version);
  TakeUpgrade(latest, stop);
  return true;
}

void AppConfigSources::Ran(const AppConfigData& cfg) {
  auto number = pubfile::VersionNumber(cfg.Version);
  if (!number) return;
  std::lock_guard lk(m_);
  if (!highestRun_ || *number > *highestRun_) highestRun_ = *number;
}

void AppConfigSources::QueryAppUpgradeRequest(std::stop_token stop) {
  // An upgrade the scheduler stored while no poll of ours waited lives only in its memory: a
  // restart of the scheduler loses it. So after a failed poll (and its pause) the scheduler's
  // current configuration is read before the next poll (Resync). A read that fails (the
  // scheduler still loading, a refusal) does not hold the polls up: it is tried again before
  // each poll until one succeeds.
  bool resync = false;
  while (!stop.stop_requested()) {
    if (resync && Resync(stop)) resync = false;
    if (stop.stop_requested()) break;
    if (!PollOnce(stop)) {
      resync = true;
      if (!Pause(stop)) break;
    }
  }
  std::fputs("queryAppUpgradeRequest break.\n", stdout);
  std::fflush(stdout);
}

AppConfigData AppConfigSources::UpgradeAppCfgData() const {
  std::lock_guard lk(m_);
  return upgradeAppCfgData_;
}

}  // namespace gateway::app
