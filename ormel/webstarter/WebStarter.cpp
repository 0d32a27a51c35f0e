/*
 * Binds the web server settings from properties, turns them into webapp::ServerOptions, and runs
 * the web servers through the application lifecycle. On start, the listener builds or reuses a
 * WebServer, wraps each container in WebContainerWrapper and applies the options. It then lets
 * every WebBeanInitialization register routes, starts the server and sets webAppStarted. On stop,
 * it waits at most the configured shutdown time. The wrapper resolves filter names to components.
 * Components are registered while the program's static variables are initialized.
 */
#include "ormel/webstarter/WebStarter.h"

#include <cstdio>

namespace ormel::webstarter {

// Set only after a successful start; nothing here sets it back to false.
std::atomic<bool> webAppStarted{false};

// Each call binds a field to its property key, using the default when the property is unset.
void WebServerConfig::Wire(boot::Binder& b) {
  b.Property(EnableHTTP, "webappcfg.web.server.enable", true);
  b.Property(Port, "webappcfg.web.server.port", 8080);
  b.Property(EnableHTTPS, "webappcfg.web.server.ssl.enable", false);
  b.Property(SSLPort, "webappcfg.web.server.ssl.port", 8443);
  b.Property(SSLCert, "webappcfg.web.server.ssl.cert", "");
  b.Property(SSLKey, "webappcfg.web.server.ssl.key", "");
  b.Property(IPAddr, "webappcfg.web.server.ipaddr", "");
  b.Property(HeaderTimeoutMs, "webappcfg.web.server.headertimeoutms", 30000);
  b.Property(IdleTimeoutMs, "webappcfg.web.server.idletimeoutms", 120000);
  b.Property(FirstRequestTimeoutMs, "webappcfg.web.server.firstrequesttimeoutms", 10000);
  b.Property(BodyTimeoutMs, "webappcfg.web.server.bodytimeoutms", 300000);
  b.Property(BodyIdleTimeoutMs, "webappcfg.web.server.bodyidletimeoutms", 60000);
  b.Property(MaxHeaderBytes, "webappcfg.web.server.maxheaderbytes", 64 << 10);
  b.Property(MaxBodyBytes, "webappcfg.web.server.maxbodybytes", 100 << 20);
  b.Property(MaxBodyBytesHeld, "webappcfg.web.server.maxbodybytesheld", 1ll << 30);
  b.Property(MaxConnections, "webappcfg.web.server.maxconnections", 10000);
  b.Property(Threads, "webappcfg.web.server.threads", 0);
  b.Property(AccessLog, "webappcfg.web.server.accesslog", true);
  b.Property(ShutdownTimeoutMs, "webappcfg.web.server.shutdowntimeoutms", 30000);
}

webapp::ServerOptions WebServerConfig::Options() const {
  webapp::ServerOptions o;
  // Only a positive value is used. Zero or a negative value keeps ServerOptions' own default, so a
  // body-idle setting of 0 leaves 60 s.
  auto ms = [](std::int64_t v, std::chrono::milliseconds def) {
    return v > 0 ? std::chrono::milliseconds(v) : def;
  };
  o.headerTimeout = ms(HeaderTimeoutMs, o.headerTimeout);
  o.idleTimeout = ms(IdleTimeoutMs, o.idleTimeout);
  // 0 turns the first-request bound off; a negative value keeps the default.
  o.firstRequestTimeout = FirstRequestTimeoutMs == 0 ? std::chrono::milliseconds(0)
                                                     : ms(FirstRequestTimeoutMs, o.firstRequestTimeout);
  o.bodyTimeout = ms(BodyTimeoutMs, o.bodyTimeout);
  o.bodyIdleTimeout = ms(BodyIdleTimeoutMs, o.bodyIdleTimeout);
  // Byte and connection limits follow the same rule: a non-positive value keeps the ServerOptions
  // default.
  if (MaxHeaderBytes > 0) o.maxHeaderBytes = static_cast<std::size_t>(MaxHeaderBytes);
  if (MaxBodyBytes > 0) o.maxBodyBytes = static_cast<std::uint64_t>(MaxBodyBytes);
  if (MaxBodyBytesHeld > 0) o.maxBodyBytesHeld = static_cast<std::uint64_t>(MaxBodyBytesHeld);
  if (MaxConnections > 0) o.maxConnections = static_cast<std::size_t>(MaxConnections);
  // A negative Threads also becomes 0.
  o.threads = Threads > 0 ? static_cast<unsigned>(Threads) : 0;
  o.accessLog = AccessLog;
  return o;
}

webapp::Filters WebContainerWrapper::GetFilters(const std::vector<std::string>& names) {
  webapp::Filters out;
  // Entries keep the order of names, and a name that repeats gives repeated entries.
  for (const auto& n : names) {
    std::shared_ptr<webapp::Filter> f;
    boot::GetBean(f, n);
    out.push_back(f);  // empty when there is no such component: the chain then fails closed
  }
  return out;
}

void WebContainerWrapper::Group(const std::string& b, const webapp::GroupHandler& fn, webapp::Filters f) {
  // MakeRoute binds the route to this wrapper, so routes added through the group pass through the
  // wrapper. An empty fn adds nothing.
  webapp::Route r = MakeRoute(b, std::move(f));
  if (fn) fn(r);
}

void WebServerStarter::Wire(boot::Binder& b) {
  b.Bean(Config);
  // Server is wired as optional. When none is given it stays null, and OnStartApplication builds
  // one.
  b.Bean(Server, false);
}

Status WebServerStarter::OnStartApplication(boot::ApplicationContext& ctx) {
  if (!Config) return Fail("WebServerStarter: no WebServerConfig");
  if (!webapp::WebContainerFactory) return Fail("WebServerStarter: no web container factory is linked in");
  // Records whether this call built Server, so that only a server built here is discarded if it
  // fails to start.
  const bool built = !Server;
  if (!Server) {
    Server = std::make_shared<webapp::WebServer>();
    if (Config->EnableHTTP) {
      // The HTTP container is added first and the HTTPS container second, each from the linked
      // factory.
      auto c = std::make_shared<WebContainerWrapper>(webapp::WebContainerFactory());
      c->SetPort({Config->Port});
      c->SetIP(Config->IPAddr);
      Server->AddWebContainer(c);
    }
    if (Config->EnableHTTPS) {
      auto c = std::make_shared<WebContainerWrapper>(webapp::WebContainerFactory());
      c->SetCertFile(Config->SSLCert);
      c->SetKeyFile(Config->SSLKey);
      c->SetIP(Config->IPAddr);
      c->SetPort({Config->SSLPort});
      c->SetEnableSSL(true);
      Server->AddWebContainer(c);
    }
  }
  const webapp::ServerOptions options = Config->Options();
  auto controllers = ctx.GetBeans<WebBeanInitialization>();
  for (auto& container : Server->Containers) {
    auto wrapper = std::dynamic_pointer_cast<WebContainerWrapper>(container);
    // Containers that came with a given Server are wrapped here. Assigning container replaces the
    // entry in Containers, so later users see the wrapper.
    if (!wrapper) wrapper = std::make_shared<WebContainerWrapper>(container);
    // Options are set before the controllers run and before Start. Each controller runs once per
    // container.
    wrapper->SetOptions(options);
    for (auto& c : controllers) c->InitWebBean(*wrapper);
    container = wrapper;
  }
  if (auto st = Server->Start(); !st) {
    // Dropping a server built here lets the next start rebuild it from the configuration. A given
    // Server is kept, and webAppStarted stays unchanged.
    if (built) Server.reset();
    return st;
  }
  webAppStarted = true;
  return Ok();
}

void WebServerStarter::OnStopApplication(boot::ApplicationContext&) {
  if (!Server) return;
  // A missing Config or a non-positive ShutdownTimeoutMs falls back to 30000 ms.
  const auto timeout =
      std::chrono::milliseconds(Config && Config->ShutdownTimeoutMs > 0 ? Config->ShutdownTimeoutMs : 30000);
  Server->Stop(logproxy::CancelContext::WithTimeout(timeout));
}

void RegisterComponents() {
  boot::RegisterBean(std::make_shared<WebServerConfig>());
  boot::RegisterBean(std::make_shared<WebServerStarter>());  // a LifecycleListener
}

}  // namespace ormel::webstarter

// Program start: the starter's components are registered before the main routine.
extern "C" {
// The comma operator makes the registration part of this variable's initialization, and the stored
// value is 1.
int ormel_webstarter_registered = (ormel::webstarter::RegisterComponents(), 1);
}
