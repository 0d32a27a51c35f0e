/*
 * Wires the scheduler's HTTP routes to the AppStore, the UpgradeBook of waiting long-polls and the
 * Publisher. InitWebBean builds the book and publisher and applies the version bound once,
 * registers the routes, and starts a thread running pub::GetAppConfigFromStarter to fill the
 * store. OnStopApplication stops and joins that thread and then interrupts the waiting polls.
 * Every route except home and healthcheck refuses unauthenticated peers with 403. UpgradeApp
 * stores an upgrade that a suspended QueryAppUpGrade request later delivers, and PubFileChange
 * checks, reads and uploads a publication before handing its records to the Publisher.
 */
#include "scheduler/scheduler/Controller.h"

#include <boost/beast/http/field.hpp>

#include "ormel/webbeans/Context.h"
#include "ormel/webbeans/Server.h"
#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/scheduler/Upload.h"

namespace scheduler {

using commonutil::Logger;
using ormel::webapp::WebContext;
using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;
using viviriridi::api::ToJSON;

namespace {
// The content type of JSON answers.
constexpr const char* kJsonType = "application/json; charset=utf-8";
}  // namespace

// Each property is bound with its default. The upload bound defaults to kMaxLibraryBytes, the
// largest library accepted.
void SchedulerSettings::Wire(ormel::boot::Binder& b) {
  b.Property(agentAddress, "scheduler.deployagent.address", "127.0.0.1:32040");
  b.Property(agentCaFile, "scheduler.deployagent.cafile", "");
  b.Property(agentTimeoutMs, "scheduler.deployagent.timeoutms", 10000);
  b.Property(retryMs, "scheduler.startupfetch.retryms", 1000);
  b.Property(maxRetryMs, "scheduler.startupfetch.maxretryms", 60000);
  b.Property(pollWaitMs, "scheduler.longpoll.waitms", 60000);
  b.Property(maxWaitingPolls, "scheduler.longpoll.maxwaiting", 9000);
  b.Property(pubRoot, "scheduler.pubfiles.root", "");
  b.Property(uploadTimeoutMs, "scheduler.upload.timeoutms", 120000);
  b.Property(uploadMaxBytes, "scheduler.upload.maxbytes", static_cast<std::int64_t>(kMaxLibraryBytes));
  b.Property(maxVersionsPerApp, "scheduler.maxversionsperapp", kDefaultMaxVersionsPerApp);
}

bool AuthenticatedPeer(WebContext& ctx) { return ormel::webbeans::AuthenticatedPeer(ctx); }

// The version is always written as HTTP/1.1. Example: "POST /rest/scheduler/v1/pubfiles
// HTTP/1.1\r\nCookie: ***\r\n\r\n(body of 42 bytes)".
std::string RequestText(const ormel::webapp::HttpRequest& req, bool withBody) {
  namespace http = boost::beast::http;
  std::string out = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/1.1\r\n";
  for (const auto& f : req) {
    const bool secret = f.name() == http::field::authorization ||
                        f.name() == http::field::proxy_authorization || f.name() == http::field::cookie;
    out +=
        std::string(f.name_string()) + ": " + (secret ? std::string("***") : std::string(f.value())) + "\r\n";
  }
  out += "\r\n";
  if (withBody)
    out += req.body();
  else
    out += "(body of " + std::to_string(req.body().size()) + " bytes)";
  return out;
}

namespace {
// A negative setting counts as 0, and a connection bound of 0 leaves the setting uncapped.
// Example: setting 9000 with 1000 connections gives 1000 - 100 = 900; with 15 connections, 15 - 1
// = 14 because of integer division.
std::size_t WaitingPollBound(std::int64_t setting, std::size_t maxConnections) {
  std::size_t bound = static_cast<std::size_t>(std::max<std::int64_t>(0, setting));
  if (maxConnections != 0) bound = std::min(bound, maxConnections - maxConnections / 10);
  return bound;
}
}  // namespace

void Controller::InitWebBean(ormel::webapp::WebContainer& c) {
  // InitWebBean may run more than once: the book, the publisher and the bound are set up only on
  // the first call, while the routes are registered on every call.
  std::call_once(once_, [this, &c] {
    // Each waiting poll holds a connection: polls may hold at most nine tenths of the server's
    // connections, so health checks and publications always find room.
    const std::size_t maxConnections = c.GetOptions().maxConnections;
    const std::size_t bound = WaitingPollBound(settings_.maxWaitingPolls, maxConnections);
    // Logs only when the connection cap actually lowered a non-negative setting.
    if (bound < static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.maxWaitingPolls)))
      Logger()->Info("scheduler.longpoll.maxwaiting lowered to nine tenths of the connection bound:", bound);
    book_ = std::make_unique<UpgradeBook>(std::chrono::milliseconds(settings_.pollWaitMs), bound);
    publisher_ = std::make_unique<Publisher>(store_, *book_);
    // A negative setting becomes 0, which means no bound.
    store_.SetMaxVersionsPerApp(
        static_cast<std::size_t>(std::max<std::int64_t>(0, settings_.maxVersionsPerApp)));
  });
  c.GET("/", [this](WebContext& ctx) { Home(ctx); });
  c.GET("/rest/scheduler/v1/current-app-config", [this](WebContext& ctx) { QueryAppConfig(ctx); });
  c.GET("/rest/scheduler/v1/upgradeapp", [this](WebContext& ctx) { UpgradeApp(ctx); });
  c.GET("/rest/scheduler/v1/queryappupgrade", [this](WebContext& ctx) { QueryAppUpGrade(ctx); });
  c.GET("/rest/scheduler/v1/healthcheck", [this](WebContext& ctx) { HealthCheck(ctx); });
  c.POST("/rest/scheduler/v1/pubfiles",
         ormel::webbeans::Blocking([this](WebContext& ctx) { PubFileChange(ctx); }));
  // A started thread stays joinable, so the fetch starts only once.
  if (!fetch_.joinable()) {
    pub::StartupSettings s;
    s.agent.address = settings_.agentAddress;
    s.agent.caFile = settings_.agentCaFile;
    s.agent.timeout = std::chrono::milliseconds(settings_.agentTimeoutMs);
    s.rule = Rule();
    // The retry is at least 1 ms, and the largest retry is never below the configured retry.
    s.retry = std::chrono::milliseconds(std::max<std::int64_t>(1, settings_.retryMs));
    s.maxRetry = std::chrono::milliseconds(std::max(settings_.retryMs, settings_.maxRetryMs));
    // The settings are captured by value, so the thread does not read settings_ afterwards.
    fetch_ = std::jthread([this, s](std::stop_token stop) { pub::GetAppConfigFromStarter(store_, s, stop); });
  }
}

void Controller::OnStopApplication(ormel::boot::ApplicationContext&) {
  // The start-up fetch ends at once on a stop (an agent call in flight too) and is joined here,
  // before anything it uses is torn down.
  fetch_.request_stop();
  // The joinable test covers a controller whose InitWebBean never ran.
  if (fetch_.joinable()) fetch_.join();
  // book_ is null if InitWebBean never ran.
  if (book_) book_->InterruptAll();
}

void Controller::Home(WebContext& ctx) { ctx.String(200, "Application scheduler is running."); }

void Controller::HealthCheck(WebContext& ctx) { ctx.String(200, ""); }

void Controller::QueryAppConfig(WebContext& ctx) {
  if (!AuthenticatedPeer(ctx)) {
    Logger()->Warn("current-app-config refused: the peer is not authenticated");
    ctx.String(403, "forbidden: configurations are given only to an authenticated peer");
    return;
  }
  // An empty version asks the store for the latest one.
  auto rec = store_.getAppCfgLock(ctx.QueryParam("appName"), ctx.QueryParam("version"));
  // A look-up made before the start-up load ends gets 500 with the store's error text.
  if (!rec) {
    ctx.String(500, rec.error().Text());
    return;
  }
  // A missing record still answers 200, with an empty configuration list.
  AllAppConfig all{std::vector<AppConfigData>{}};
  if (*rec) all.AppConfig->push_back(std::move(**rec));
  ctx.Blob(200, kJsonType, ToJSON(all));
}

void Controller::UpgradeApp(WebContext& ctx) {
  if (!AuthenticatedPeer(ctx)) {
    Logger()->Warn("upgradeapp refused: the peer is not authenticated");
    ctx.String(403, "forbidden: upgrades are accepted only from an authenticated peer");
    return;
  }
  const std::string name = ctx.QueryParam("appname");
  // A store that is not yet ready and a missing record both get the same 500 text.
  auto rec = store_.getAppCfgLock(name, ctx.QueryParam("version"));
  if (!rec || !*rec) {
    ctx.String(500, "not find app configration.");
    return;
  }
  // The version pinned is the resolved one, so a request without a version pins the latest.
  store_.Pin(name, (*rec)->Version);  // kept in the store while an upgrade names it
  book_->putUpgradeCfg(name, AllAppConfig{std::vector<AppConfigData>{std::move(**rec)}});
  Logger()->Info("recv a upgrading req.");
  ctx.String(200, "upgrading, get result on procwatch.");
}

void Controller::QueryAppUpGrade(WebContext& ctx) {
  if (!AuthenticatedPeer(ctx)) {
    Logger()->Warn("queryappupgrade refused: the peer is not authenticated");
    ctx.String(403, "forbidden: upgrades are given only to an authenticated peer");
    return;
  }
  const std::string name = ctx.QueryParam("appName");
  // The request stays open after this handler returns and is answered later through `answer`.
  auto answer = ctx.Suspend();
  // The raw pointer stays valid because the controller owns book_ and OnStopApplication interrupts
  // the waits before teardown.
  UpgradeBook* book = book_.get();
  // Logged before the wait can be answered: "return an upgrading request" always follows it.
  Logger()->Info("waiting upgrade. for:", name);
  // Every "waiting upgrade" line is followed by one "return an upgrading request" line: when the
  // wait ends, when the client went away first, or when the poll is refused.
  auto ticket = book->Wait(name, [answer, book, name](UpgradeBook::Reason) {
    Logger()->Info("return an upgrading request. for:", name);
    // The upgrade is taken only when the answer is written, so one whose client has gone stays stored.
    answer->Complete([book, name](WebContext& c) {
      auto up = book->getAndRemoveUpgradeCfg(name);
      if (up)
        c.Blob(200, kJsonType, ToJSON(*up));
      else
        c.NoContent(200);
    });
  });
  // A wait refused by the bound gets 503 at once, and the closing log line is written here because
  // the callback never runs.
  if (!ticket) {
    Logger()->Warn("too many waiting upgrade polls, refused one for:", name);
    Logger()->Info("return an upgrading request. for:", name);
    answer->Complete(503, "too many waiting upgrade polls");
    return;
  }
  // Leave returns true only when the ticket was still waiting, so the closing line is logged here
  // only when the wait callback has not logged it.
  answer->OnClientGone([book, name, t = *ticket] {
    if (book->Leave(t)) Logger()->Info("return an upgrading request. for:", name);
  });
}

void Controller::PubFileChange(WebContext& ctx) {
  auto log = Logger();
  if (!AuthenticatedPeer(ctx)) {
    log->Warn("pubfiles refused: the peer is not authenticated");
    ctx.String(403, "forbidden: publications are accepted only from an authenticated peer");
    return;
  }
  // The body appears only at Debug, and the Info line carries just its length.
  log->Info(RequestText(ctx.Request(), false));
  log->Debug(RequestText(ctx.Request(), true));
  auto body = ctx.GetRawData();
  if (!body) {
    log->Warn("ioutil.ReadAll fail");
    ctx.String(400, body.error().Text());
    return;
  }
  auto model = pub::ToPubModel(*body);
  if (!model) {
    log->Warn("ToPubModel fail", model.error());
    ctx.String(400, model.error().Text());
    return;
  }
  const pub::PathRule rule = Rule();
  // A publication the path rule refuses gets 403 before any file is read.
  if (auto st = rule.Check(*model); !st) {
    log->Error("pubfiles refused:", st.error());
    ctx.String(403, st.error().Text());
    return;
  }
  // The listed files are read before anything is uploaded or stored: a publication that cannot
  // be read changes nothing and can be sent again.
  auto read = pub::GetAppConfigByPubPath(*model, rule);
  if (!read.failures.empty()) {
    std::string text = "publication files could not be read:";
    // Each unreadable file is listed with a trailing ";", and the publication answers 422 with
    // nothing stored.
    for (const auto& f : read.failures) text += " " + f + ";";
    ctx.String(422, text);
    return;
  }
  // A negative setting becomes 0.
  const auto maxLibraryBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings_.uploadMaxBytes));
  // A library the data service cannot take refuses the publication before any library is sent.
  if (auto st = CheckDModelLibSizes(*model, rule, maxLibraryBytes); !st) {
    ctx.String(413, st.error().Text());
    return;
  }
  // Uploading comes only after every check, and a failed upload answers 502 before the Publisher
  // sees any record.
  if (auto st = uploadDModelLib(*model, rule, std::chrono::milliseconds(settings_.uploadTimeoutMs),
                                maxLibraryBytes);
      !st) {
    log->Error("Failed to upload DModel lib");
    ctx.String(502, "Failed to upload DModel lib: " + st.error().Text());
    return;
  }
  // The records reach the Publisher only after the files were read and the libraries uploaded.
  publisher_->Publish(read.records);
  ctx.String(200, "");
}

}  // namespace scheduler
