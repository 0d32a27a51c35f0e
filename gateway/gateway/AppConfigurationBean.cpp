/*
 * Binds the gateway's settings from properties and builds the application-config sources from
 * them. At start it checks who listens on the Unix socket path, validates the settings, starts the
 * gateway socket server and a one-second watch on its file on a single io_context thread, and
 * starts the upgrade long-poll on a routine pool. At stop it undoes these in a fixed order: stop
 * the watch, remove the file, signal the poll, drain requests, stop the socket, wait for the poll,
 * then stop io. watchMu_ guards the watch state between the timer callback and the stop, and
 * pollMu_ with pollEnded_ tells the stop when the poll task has ended.
 */
#include "gateway/gateway/AppConfigurationBean.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "gateway/core/Env.h"
#include "gateway/core/Log.h"
#include "gateway/gateway/IrAddress.h"
#include "gateway/gateway/LocalAppConfig.h"
#include "gateway/uds/UdsServer.h"
#include "ormel/logproxy/CancelContext.h"
#include "ormel/webstarter/WebStarter.h"

namespace gateway::app {

namespace boot = ormel::boot;

// Each call binds a field to a property key with the default used when the key is absent.
void GatewaySettings::Wire(boot::Binder& b) {
  b.Property(udsGatewayAddress, "app.udsgatewayaddress", "");
  b.Property(socketDir, "app.udsgateway.socketdir", "");
  b.Property(schedulerAddress, "app.scheduler.address", "");
  b.Property(upgradeQueryAddress, "app.scheduler.upgradequeryaddress", "");
  b.Property(retryIntervalMs, "app.scheduler.retryintervalms", 10000);
  b.Property(schedulerTimeoutMs, "app.scheduler.timeoutms", 30000);
  b.Property(longPollWaitMs, "app.scheduler.longpollwaitms", 60000);
  b.Property(drainTimeoutMs, "app.gateway.draintimeoutms", 10000);
  b.Property(allowedUids, "app.udsgateway.alloweduids", std::vector<std::string>{});
  b.Property(routinePoolSize, "app.gateway.routinepoolsize", 100);
  b.Property(deliveredTimeoutMs, "app.gateway.deliveredtimeoutms", 300000);
  b.Property(stalledWakeMs, "app.gateway.stalledwakems", 5000);
  b.Property(readerSpinUs, "app.udsgateway.readerspinus", kDefaultReaderSpinUs);
  // -1 means "same as readerspinus": OnStartApplication then leaves laterReaderSpin unset.
  b.Property(answerReaderSpinUs, "app.udsgateway.answerreaderspinus", -1);
  b.Property(readerYield, "app.udsgateway.readeryield", false);
}

// Fails when there is no WebServerStarter bean, it has no server, or the server has no containers;
// otherwise returns the first container.
ormel::Result<ormel::webapp::WebContainerPtr> StarterContainer() {
  std::shared_ptr<ormel::webstarter::WebServerStarter> starter;
  if (!boot::GetBean(starter)) return ormel::Fail("get WebServerStarter bean fail");
  if (!starter->Server || starter->Server->Containers.empty())
    return ormel::Fail("WebServerStarter not container fail");
  return starter->Server->Containers.front();
}

AppConfigurationBean::AppConfigurationBean(std::shared_ptr<core::Gateway> gw,
                                           std::shared_ptr<Controller> controller)
    : gw_(std::move(gw)), controller_(std::move(controller)) {}

// Stop is requested first so the long-poll can see it, the socket server is stopped before io_,
// and the work guard is dropped so run can return before the threads are joined.
AppConfigurationBean::~AppConfigurationBean() {
  bQuit_.request_stop();
  if (socket_) socket_->Stop();
  work_.reset();
  io_.stop();
  for (auto& t : ioThreads_)
    if (t.joinable()) t.join();
}

void AppConfigurationBean::Wire(boot::Binder& b) {
  settings_.Wire(b);
  SourceOptions o;
  // Setting values are milliseconds and become durations here.
  o.retryInterval = std::chrono::milliseconds(settings_.retryIntervalMs);
  o.requestTimeout = std::chrono::milliseconds(settings_.schedulerTimeoutMs);
  o.longPollWait = std::chrono::milliseconds(settings_.longPollWaitMs);
  o.schedulerAddress = settings_.schedulerAddress;
  o.upgradeQueryAddress = settings_.upgradeQueryAddress;
  o.joinUrl = [](const std::string& path) { return JoinIR(path); };
  o.http = NewCurlSchedulerHttp();
  o.appName = PublishedAppName(kDefaultAppName);
  o.localMode = core::CheckLocalMode();
  if (const char* root = std::getenv("APP_ROOT")) o.appRoot = root;
  // The callback holds only a weak pointer, so it does not keep the controller alive; once the
  // controller is gone it logs a warning and registers nothing.
  std::weak_ptr<Controller> weak = controller_;
  o.registerRoutes = [weak](const viviriridi::api::AppConfigData& cfg) {
    if (auto c = weak.lock()) {
      c->RegisterModuleRoute(cfg);
    } else {
      core::Logger()->Warn("get Controller bean fail");
    }
  };
  sources_ = std::make_unique<AppConfigSources>(*gw_, std::move(o));
}

// Recomputed from the settings on every call.
std::string AppConfigurationBean::SocketPath() const {
  return handler::UdsGatewayPath(SocketAddress(settings_));
}

// Example: socketDir "/run/gw//" and address "/tmp/udsgateway" give dir "/run/gw", name
// "udsgateway", result "/run/gw/udsgateway"; socketDir "/" gives "/udsgateway"; an empty address
// or one ending in "/" falls back to the name "udsgateway". Without socketDir the address is
// returned as it is.
std::string SocketAddress(const GatewaySettings& settings) {
  if (settings.socketDir.empty()) return settings.udsGatewayAddress;
  std::string dir = settings.socketDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  const std::string& address = settings.udsGatewayAddress;
  const auto slash = address.rfind('/');
  std::string name = slash == std::string::npos ? address : address.substr(slash + 1);
  if (name.empty()) name = "udsgateway";
  return dir + "/" + name;
}

namespace {

// Where the container looks for the gateway socket by default (before "-" and the application
// name); its setting "udsSocketDir" replaces "/tmp".
constexpr const char* kContainerSocketPrefix = "/tmp/udsgateway";

// Who listens on the Unix socket at `path`: nothing when a connection is refused (a file nobody
// listens on is a socket left by an earlier run); a listener whose user and process are known
// when it took the connection (the kernel's account of it at its listen), or unknown ones when
// its backlog is full.
struct Listener {
  // True only when SO_PEERCRED answered; uid and pid stay 0 otherwise.
  bool known = false;
  uid_t uid = 0;
  pid_t pid = 0;
};
std::optional<Listener> SocketListener(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;  // the listen reports it
  // Non-blocking so that a listener with a full backlog makes connect fail with EAGAIN instead of
  // waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  addr.sun_family = AF_UNIX;
  // addr was zeroed and the path is shorter than sun_path, so the copied path stays
  // NUL-terminated.
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::optional<Listener> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    out.emplace();
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      out->known = true;
      out->uid = cred.uid;
      out->pid = cred.pid;
    }
  } else if (errno == EAGAIN) {
    out.emplace();
  }
  ::close(fd);
  return out;
}

}  // namespace

void AppConfigurationBean::RemoveSocketFile() {
  const std::string path = SocketPath();
  // Also when there is no file (a first start, or one removed by hand): the error line, then which
  // file and why on a line of its own.
  if (::unlink(path.c_str()) != 0) {
    // errno is saved before logging, since the logger's calls may change it.
    const int err = errno;
    core::Logger()->Error("Failed to remove udsFile");
    core::Logger()->Info("udsFile " + core::LogValue(path) + ": " + std::strerror(err));
  }
}

// Re-arms itself once a second while the file at SocketPath() has the device and inode recorded at
// start; a timer error, such as a cancelled wait, ends the chain silently.
void AppConfigurationBean::WatchSocketFile() {
  socketWatch_->expires_after(std::chrono::seconds(1));
  socketWatch_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lk(watchMu_);
    if (!watching_) return;
    struct stat st {};
    // A failed stat (file removed) and a different inode (file replaced) both end the watch, and
    // the report is made once.
    if (::stat(SocketPath().c_str(), &st) == 0 && st.st_dev == socketDev_ && st.st_ino == socketIno_) {
      WatchSocketFile();
      return;
    }
    watching_ = false;
    const std::string text = "gateway socket file " + SocketPath() +
                             " was removed or replaced while the gateway runs: open connections keep "
                             "working, no container can connect until the gateway is restarted";
    uds::PrintLine(text);
    core::Logger()->Error(text);
  });
}

// Under watchMu_, so a callback in flight either finishes its check first or sees false and
// returns; it runs before RemoveSocketFile so the gateway's own removal is not reported.
void AppConfigurationBean::StopWatchingSocketFile() {
  std::lock_guard lk(watchMu_);
  watching_ = false;
}

ormel::Status AppConfigurationBean::OnStartApplication(boot::ApplicationContext&) {
  auto log = core::Logger();
  // A setting that cannot be used: said on standard output, and the start fails with it.
  const auto refuse = [](const std::string& text) -> ormel::Status {
    uds::PrintLine(text);
    return ormel::Fail(text);
  };
  // Without the property the socket lands beside the working directory, where no container
  // looks: the start goes on (as configured), but the operator is told why nothing connects.
  if (settings_.udsGatewayAddress.empty() && settings_.socketDir.empty()) {
    const std::string text = "app.udsgatewayaddress is not set: the gateway socket is \"" + SocketPath() +
                             "\" in the working directory, but the container connects to " +
                             handler::UdsGatewayPath(kContainerSocketPrefix) +
                             "; set app.udsgatewayaddress=" + kContainerSocketPrefix;
    uds::PrintLine(text);
    log->Warn(text);
  }
  // A socket file left by an earlier run is replaced; one that a running gateway of this
  // application listens on is left alone, and this one does not start.
  if (const auto listener = SocketListener(SocketPath())) {
    std::string text;
    // An unknown listener or one of this process's effective user counts as another gateway of
    // this application; a different user gets the advice to move the socket directory.
    if (!listener->known || listener->uid == ::geteuid()) {
      text = "gateway socket " + SocketPath() + " is in use: another gateway of this application is running";
      if (listener->known)
        text += " (uid " + std::to_string(listener->uid) + ", pid " + std::to_string(listener->pid) + ")";
    } else {
      text = "gateway socket " + SocketPath() + " is in use by a process of another user (uid " +
             std::to_string(listener->uid) + ", pid " + std::to_string(listener->pid) +
             "): set app.udsgateway.socketdir to a directory only this user can write";
    }
    uds::PrintLine(text);
    log->Error(text);
    return ormel::Fail(text);
  }
  RemoveSocketFile();

  auto pool = routinepool::NewPool(static_cast<int>(settings_.routinePoolSize));
  if (!pool) {
    uds::PrintLine("new routine pool fail: " + pool.error().Text());
    return ormel::Fail(pool.error().Wrap("new routine pool fail"));
  }
  pool_ = *pool;

  // A pause of zero or less would turn every retry of a failed load or poll into a busy loop
  // that writes its failure lines as fast as the disk takes them.
  if (settings_.retryIntervalMs <= 0) {
    const std::string text =
        "app.scheduler.retryintervalms must be positive, not " + std::to_string(settings_.retryIntervalMs);
    return refuse(text);
  }
  // A long-poll wait of 0 is allowed; only negative values are refused.
  if (settings_.schedulerTimeoutMs <= 0 || settings_.longPollWaitMs < 0) {
    const std::string text =
        "app.scheduler.timeoutms must be positive and app.scheduler.longpollwaitms not negative";
    return refuse(text);
  }

  handler::SocketOptions so;
  if (settings_.deliveredTimeoutMs <= 0 || settings_.stalledWakeMs <= 0) {
    return refuse("app.gateway.deliveredtimeoutms and app.gateway.stalledwakems must be positive");
  }
  so.deliveredTimeout = std::chrono::milliseconds(settings_.deliveredTimeoutMs);
  so.stalledWakeAfter = std::chrono::milliseconds(settings_.stalledWakeMs);
  if (settings_.readerSpinUs < 0 || settings_.readerSpinUs > GatewaySettings::kMaxReaderSpinUs) {
    const std::string text = "app.udsgateway.readerspinus must be from 0 to " +
                             std::to_string(GatewaySettings::kMaxReaderSpinUs) + ", not " +
                             std::to_string(settings_.readerSpinUs);
    return refuse(text);
  }
  so.readerSpin = std::chrono::microseconds(settings_.readerSpinUs);
  // -1 is accepted beside 0 to kMaxReaderSpinUs; only values of 0 or more set laterReaderSpin.
  if (settings_.answerReaderSpinUs < -1 || settings_.answerReaderSpinUs > GatewaySettings::kMaxReaderSpinUs) {
    const std::string text = "app.udsgateway.answerreaderspinus must be from 0 to " +
                             std::to_string(GatewaySettings::kMaxReaderSpinUs) +
                             " (or -1: as app.udsgateway.readerspinus), not " +
                             std::to_string(settings_.answerReaderSpinUs);
    return refuse(text);
  }
  if (settings_.answerReaderSpinUs >= 0)
    so.laterReaderSpin = std::chrono::microseconds(settings_.answerReaderSpinUs);
  so.readerYield = settings_.readerYield;
  // Example: deliveredTimeoutMs 300000 gives 75001 ms, capped to 1000; 2000 gives 501 ms; the +1
  // keeps it positive when the integer division gives 0, as for 3.
  so.sweepInterval = std::min(std::chrono::milliseconds(1000),
                              std::chrono::milliseconds(settings_.deliveredTimeoutMs / 4 + 1));
  for (const auto& u : settings_.allowedUids) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(u.c_str(), &end, 10);
    // An empty entry, or one with any character after the digits, is refused.
    if (u.empty() || *end != '\0') {
      return refuse("app.udsgateway.alloweduids: not a user id: " + u);
    }
    so.allowedUids.push_back(static_cast<uid_t>(v));
  }
  // The work guard keeps io_.run from returning while no handler is queued, so the io thread lives
  // until work_.reset and io_.stop.
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  socket_ = std::make_unique<handler::GatewaySocket>(io_.get_executor(), gw_, SocketPath(), so);
  if (auto st = socket_->Start(); !st) {
    uds::PrintLine("gateway socket server: " + st.error().Text());
    return ormel::Fail(st.error().Wrap("gateway socket server"));
  }
  // Records the device and inode of the file the server just created; if stat fails no watch is
  // started.
  if (struct stat st{}; ::stat(SocketPath().c_str(), &st) == 0) {
    std::lock_guard lk(watchMu_);
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
    watching_ = true;
    socketWatch_ = std::make_unique<boost::asio::steady_timer>(io_);
    WatchSocketFile();
  }
  // One thread runs both the socket server and the watch timer.
  ioThreads_.emplace_back([this] { io_.run(); });
  log->Info("gateway socket listening on", SocketPath());

  if (!core::CheckLocalMode()) {
    {
      // Set before Execute so a stop right after start waits for the task, which clears the flag
      // and notifies when QueryAppUpgradeRequest returns.
      std::lock_guard lk(pollMu_);
      pollRunning_ = true;
    }
    auto st = pool_->Execute([this, stop = bQuit_.get_token()] {
      sources_->QueryAppUpgradeRequest(stop);
      std::lock_guard lk(pollMu_);
      pollRunning_ = false;
      pollEnded_.notify_all();
    });
    // Cleared again when the task could not be queued, so the stop does not wait its full 5
    // seconds.
    if (!st) {
      std::lock_guard lk(pollMu_);
      pollRunning_ = false;
      log->Error("start the upgrade long-poll fail", st.error());
      return ormel::Fail(st.error().Wrap("start the upgrade long-poll"));
    }
  }
  return ormel::Ok();
}

// Tells the controller to drain, stops the web server on another thread, waits for pending module
// answers until drainTimeoutMs, answers what is left with 503, then gives the server 5 seconds
// before cancelling `release`.
void AppConfigurationBean::Drain() {
  auto log = core::Logger();
  controller_->StartDraining();
  // Stop accepting; the web server waits for the requests in flight until `release`.
  auto release = ormel::logproxy::CancelContext::WithCancel();
  std::future<void> stopped;
  std::shared_ptr<ormel::webstarter::WebServerStarter> starter;
  if (boot::GetBean(starter) && starter->Server) {
    auto server = starter->Server;
    // std::async lets Stop, which waits for requests in flight, run while this thread waits on the
    // controller.
    stopped = std::async(std::launch::async, [server, release] { server->Stop(release); });
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.drainTimeoutMs);
  const std::size_t waiting = controller_->Pending();
  if (waiting > 0) log->Info("stopping: waiting for", waiting, "module answers");
  if (!controller_->WaitIdle(deadline)) {
    const std::size_t n = controller_->AnswerPending(503, "gateway is stopping");
    log->Warn("stopping: drain deadline passed,", n, "waiting requests answered 503");
  }
  // Not valid when there is no starter bean or server, and then nothing is waited for.
  if (stopped.valid()) {
    // The last answers are being written; connections that do not finish are closed.
    if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready) release.Cancel();
    stopped.wait();
  }
}

// The watch stops before the file is removed, so no new container connects by path; the stop
// request precedes Drain so the long-poll ends, and the socket stays up through Drain.
void AppConfigurationBean::OnStopApplication(boot::ApplicationContext&) {
  StopWatchingSocketFile();
  RemoveSocketFile();
  bQuit_.request_stop();
  Drain();
  if (socket_) socket_->Stop();
  {
    std::unique_lock lk(pollMu_);
    // Waits at most 5 seconds for the long-poll task before its pool is released.
    pollEnded_.wait_for(lk, std::chrono::seconds(5), [&] { return !pollRunning_; });
  }
  if (pool_) pool_->Release();
  work_.reset();
  io_.stop();
  for (auto& t : ioThreads_)
    if (t.joinable()) t.join();
  // Cleared so the destructor's join loop finds no threads.
  ioThreads_.clear();
}

// Polls webAppStarted every 20 ms and returns when stop is requested; lastLog starts at the epoch,
// so the first wait logs at once and later ones at most once a second.
void AppConfigurationBean::RegisterCurrAppRouteFromStarter(std::stop_token stop) {
  auto log = core::Logger();
  auto lastLog = std::chrono::steady_clock::time_point{};
  while (!ormel::webstarter::webAppStarted.load()) {
    if (stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLog >= std::chrono::seconds(1)) {
      log->Info("waitWebAppStart");
      lastLog = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A pause that OnStartApplication refuses would make the retries below a busy loop until the
  // failed start stops the program.
  if (settings_.retryIntervalMs <= 0) return;
  // Registers the routes only once GetAppConfUtilFine reports success; a false result returns
  // without registering.
  if (!sources_->GetAppConfUtilFine(stop)) return;
  controller_->RegisterModuleRoute(gw_->GetAppConfigData());
}

}  // namespace gateway::app
