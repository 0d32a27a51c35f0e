#include "gateway/gateway/Controller.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "gateway/core/Env.h"
#include "gateway/core/HttpRequest.h"
#include "gateway/core/Log.h"
#include "gateway/gateway/ConfigSources.h"
#include "gateway/uds/UdsServer.h"

namespace gateway::app {

namespace webapp = ormel::webapp;

std::string HealthCheckUrl() {
  return "/rest/xapp/" + core::GetLowerAppName(kDefaultAppName) + "/v1/healthcheck";
}

bool IsValidAnswerStatus(int status) { return status >= 200 && status <= 599; }

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters compared without case (header names are tokens: ASCII only). Inline, lengths
// first: every field of every answer is compared with a few names.
[[gnu::always_inline]] inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The framing fields, found by length first.
bool IsFramingHeader(std::string_view name) {
  switch (name.size()) {
    case 7:
      return EqualsIgnoreCase(name, "Upgrade") || EqualsIgnoreCase(name, "Trailer");
    case 10:
      return EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Keep-Alive");
    case 14:
      return EqualsIgnoreCase(name, "Content-Length");
    case 17:
      return EqualsIgnoreCase(name, "Transfer-Encoding");
    default:
      return false;
  }
}

bool SafeHeaderValue(std::string_view v) { return !core::HasLineBreakOrNul(v); }

}  // namespace

namespace {

// Up to this many fields a module's list is sent as checked lines (see AddCheckedField); a longer
// one goes through the answer's field set, whose look-ups keep a long list linear.
constexpr std::size_t kCheckedFieldsUpTo = 32;
// The field set refuses a name or value of 64 KiB and more; such a field takes that path too.
constexpr std::size_t kCheckedFieldBytes = 65000;

// Whether the field may go out: a module's list drops names that are no tokens, values with
// CR, LF or NUL (unless the list was checked when it was read) and the framing fields.
bool Sendable(const core::AnswerHeaders& list, std::string_view name, std::string_view value) {
  if (!list.Checked() && !core::IsToken(name)) {
    core::Logger()->Warn("module header dropped:", core::LogValue(name));
    return false;
  }
  if (IsFramingHeader(name)) {
    core::Logger()->Warn("module header dropped:", core::LogValue(name));
    return false;
  }
  if (!list.Checked() && !SafeHeaderValue(value)) {
    core::Logger()->Warn("module header dropped (CR, LF or NUL in its value):", core::LogValue(name));
    return false;
  }
  return true;
}

// A short list: the fields that go out, found without the field set and written as lines. As in
// the field set, a later field of a name (in any case) replaces the earlier one and goes to the
// end, an empty value sends none of that name, and the module's Content-Type gives way to ours.
bool SendAsLines(webapp::ResponseWriter& writer, const core::AnswerHeaders& list) {
  if (list.size() > kCheckedFieldsUpTo) return false;
  for (const auto [name, value] : list)
    if (name.size() > kCheckedFieldBytes || value.size() > kCheckedFieldBytes) return false;
  core::AnswerHeaders::Field kept[kCheckedFieldsUpTo];
  std::size_t n = 0;
  for (const auto field : list) {
    if (!Sendable(list, field.name, field.value)) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (EqualsIgnoreCase(kept[i].name, field.name)) {
        std::copy(kept + i + 1, kept + n, kept + i);
        --n;
        break;  // at most one: each kept name is unique
      }
    }
    if (field.value.empty() || EqualsIgnoreCase(field.name, "Content-Type")) continue;
    kept[n++] = field;
  }
  for (std::size_t i = 0; i < n; ++i) writer.AddCheckedField(kept[i].name, kept[i].value);
  return true;
}

}  // namespace

void WriteModuleAnswer(webapp::WebContext& ctx, core::RetRspResult&& r) {
  if (!IsValidAnswerStatus(r.ErrCode)) {
    core::Logger()->Error("invalid module status", r.ErrCode, "for", core::LogValue(ctx.URLPath()),
                          "- answered 502");
    ctx.Blob(502, "text/plain; charset=utf-8", "invalid module status");
    return;
  }
  // The fields go straight into the answer from the module's list (checked here, so the
  // context's own cleaning of each name and value is not needed).
  auto& writer = ctx.GetResponseWriter();
  auto& res = writer.Raw();
  if (!SendAsLines(writer, r.Header)) {
    for (const auto [name, value] : r.Header) {
      if (!Sendable(r.Header, name, value)) continue;
      if (value.empty())
        res.erase(name);
      else
        res.set(name, value);
    }
  }
  res.set(boost::beast::http::field::content_type, kModuleContentType);
  writer.WriteHeader(r.ErrCode);
  writer.Write(std::string_view());  // marks the answer written; the body is moved in, not copied
  res.body() = std::move(r.RetData);
}

// Below this many waiting requests an answer is written by the thread that receives it (and at
// any count by the gateway socket's thread that reads answers).
constexpr std::size_t kAnswerHereBelow = 4;
// Answers read behind the one in hand (bytes of a gateway socket read) from which that thread
// hands answers to the HTTP threads: a dozen small answers.
constexpr std::size_t kAnswersBehindHandedOn = 4096;

struct Controller::Waiting {
  std::shared_ptr<webapp::PendingAnswer> answer;
  core::SerialNo serial;  // set once submitted (under mu_)
  bool finished = false;  // answered, released or given up (under mu_)
};

Controller::Controller(core::Gateway& gw, ContainerFinder finder)
    : gw_(gw), finder_(std::move(finder)), healthCheckUrl_(HealthCheckUrl()) {}

void Controller::InitWebBean(webapp::WebContainer& container) {
  container.GET("/", [](webapp::WebContext& ctx) { ctx.String(200, std::string_view(kRootText)); });
  healthCheckUrl_ = HealthCheckUrl();
  container.SetNoRoute([](webapp::WebContext& ctx) { ctx.String(503, std::string_view(kNotReadyText)); });
}

void Controller::RegisterModuleRoute(const viviriridi::api::AppConfigData& cfg) {
  RegisterModuleRoute(cfg.Modules.value_or(std::vector<viviriridi::api::AppModuleCfgData>{}));
  std::lock_guard lk(routeMu_);
  if (loaded_ || !finder_) return;
  auto container = finder_();
  if (!container || !*container) return;  // logged by the registration
  (*container)->SetNoRoute(nullptr);
  loaded_ = true;
  core::Logger()->Info("application configuration loaded, unrouted requests are answered 404 from now on");
}

void Controller::RegisterModuleRoute(const std::vector<viviriridi::api::AppModuleCfgData>& modules) {
  auto log = core::Logger();
  log->Info("register module route");
  auto container =
      finder_ ? finder_()
              : ormel::Result<webapp::WebContainerPtr>(ormel::Fail("get WebServerStarter bean fail"));
  if (!container) {
    log->Warn(container.error().Text());
    return;
  }
  if (!*container) {
    log->Warn("WebServerStarter not container fail");
    return;
  }
  std::weak_ptr<Controller> weak = weak_from_this();
  std::lock_guard lk(routeMu_);
  for (const auto& m : modules) {
    if (!m.UrlPatterns) continue;
    for (const auto& pattern : *m.UrlPatterns) {
      const std::string route = pattern + "/*path";
      if ((*container)->HasMapper("GET:" + route)) {
        log->Info("url has Registered:", route);
        continue;
      }
      log->Info("app:", route, "c.AppRequestHandler");
      (*container)->AddRoute(route, [weak](webapp::WebContext& ctx) {
        if (auto self = weak.lock()) {
          self->AppRequestHandler(ctx);
        } else {
          ctx.String(503, std::string_view("gateway is stopping"));
        }
      });
      if (!(*container)->HasMapper("GET:" + route)) log->Error("route not registered:", route);
    }
  }
}

void Controller::AppRequestHandler(webapp::WebContext& ctx) {
  const auto& log = core::Logger();
  const std::string path = ctx.URLPath();
  if (path == healthCheckUrl_) {
    ctx.String(200, std::string_view());
    return;
  }
  const auto& req = ctx.Request();
  // The values are cut and escaped only when the line is written.
  if (log->Enabled(ormel::ulog::Level::Info))
    log->Info("req:", core::LogValue(req.method_string()), core::LogValue(path));
  if (log->Enabled(ormel::ulog::Level::Debug))
    for (const auto& [name, values] : ctx.QueryParams())
      if (!values.empty())
        log->Debug("param:" + core::LogValue(name) + "->" + core::LogValue(values.front()));

  auto w = std::make_shared<Waiting>();
  {
    std::lock_guard lk(mu_);
    if (draining_) {
      ctx.String(503, std::string_view("gateway is stopping"));
      return;
    }
    ++admitting_;  // counted until it is recorded as waiting (or answered)
  }
  core::SerialNo serial;
  // A large body's memory goes back to the system once its request has ended.
  const bool large = req.body().size() >= kLargeBodyBytes;
  try {
    w->answer = ctx.Suspend();
    std::weak_ptr<Controller> weak = weak_from_this();
    // The body moves out of the web server's request into the gateway's (which keeps its HTTP
    // text while it waits), so one copy is held, the one the server counts in its bound on held
    // bodies until the request ends; the moved body goes once it is submitted.
    auto taken = [&ctx, &req] {
      std::string body = ctx.TakeBody();
      core::HttpRequest r = core::FromBeast(req);
      r.body = std::move(body);
      return r;
    };
    serial = gw_.SubmitRequest(taken(), [weak, w, large](core::RetRspResult r) {
      bool few = true;
      if (auto self = weak.lock()) {
        if (large) self->releaser_.Note();
        std::lock_guard lk(self->mu_);
        w->finished = true;
        if (!w->serial.Empty() && self->waiting_.erase(w->serial.Value()) > 0) self->NotifyIfIdleLocked();
        few = self->waiting_.size() < kAnswerHereBelow;
      }
      // The gateway socket's thread that reads the answers does nothing else: writing the
      // answer there spares the hand-off to the HTTP thread at any load, as long as that thread
      // keeps up (while many answers wait behind this one, the HTTP threads take them).
      if (uds::ReaderIndex() > 0 && uds::BytesReadBehind() < kAnswersBehindHandedOn) few = true;
      auto write = [r = std::move(r)](webapp::WebContext& c) mutable { WriteModuleAnswer(c, std::move(r)); };
      // With few requests in flight the HTTP threads sleep: this thread writes the answer (no
      // wake-up of the connection's thread). With many, those threads are busy and take the
      // answers at no wake-up cost, sparing this single thread the writes.
      if (few)
        w->answer->CompleteHere(std::move(write));
      else
        w->answer->Complete(std::move(write));
    });
  } catch (...) {
    std::lock_guard lk(mu_);
    --admitting_;
    NotifyIfIdleLocked();
    throw;
  }
  bool late = false;
  {
    std::lock_guard lk(mu_);
    --admitting_;
    w->serial = serial;
    if (!serial.Empty() && !w->finished) {
      if (answeredAll_) {
        late = true;  // the stop answered the others already
      } else {
        waiting_.emplace(serial.Value(), w->answer);
      }
    }
    NotifyIfIdleLocked();
  }
  if (serial.Empty()) return;  // answered at once
  if (late) {
    if (gw_.ReleaseRequest(serial)) w->answer->Complete(503, "gateway is stopping");
    return;
  }
  std::weak_ptr<Controller> weak = weak_from_this();
  w->answer->OnClientGone([weak, serial, large] {
    auto self = weak.lock();
    if (!self) return;
    if (large) self->releaser_.Note();
    if (self->gw_.ReleaseRequest(serial))
      core::Logger()->Info("client gone, request released:", serial.Text());
    self->Forget(serial);
  });
}

void Controller::NotifyIfIdleLocked() {
  if (waiting_.empty() && admitting_ == 0) idle_.notify_all();
}

void Controller::Forget(core::SerialNo serial) {
  std::lock_guard lk(mu_);
  if (waiting_.erase(serial.Value()) > 0) NotifyIfIdleLocked();
}

void Controller::StartDraining() {
  std::lock_guard lk(mu_);
  draining_ = true;
}

bool Controller::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return idle_.wait_until(lk, deadline, [&] { return waiting_.empty() && admitting_ == 0; });
}

std::size_t Controller::AnswerPending(int status, const std::string& body) {
  std::unordered_map<std::uint64_t, std::shared_ptr<webapp::PendingAnswer>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(waiting_);
    answeredAll_ = true;
    NotifyIfIdleLocked();
  }
  std::size_t n = 0;
  for (auto& [serial, answer] : left) {
    if (!gw_.ReleaseRequest(core::SerialNo(serial))) continue;  // its module's answer is on its way
    if (answer->Complete(status, body)) ++n;
  }
  return n;
}

std::size_t Controller::Pending() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace gateway::app
