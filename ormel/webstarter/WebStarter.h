// Starting the web servers as components: WebServerConfig (bound from properties),
// WebServerStarter (a lifecycle listener that builds, starts and stops the web containers)
// and WebBeanInitialization (the controllers that register their routes on each container).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ormel/boot/Boot.h"
#include "ormel/webapp/WebContainer.h"

namespace ormel::webstarter {

// A controller: registers its routes on a web container.
class WebBeanInitialization {
 public:
  virtual ~WebBeanInitialization() = default;
  virtual void InitWebBean(webapp::WebContainer& container) = 0;
};

// The web servers' settings; each field is bound from its property, with the default beside it.
struct WebServerConfig {
  bool EnableHTTP = true;    // "webappcfg.web.server.enable", true
  int Port = 8080;           // "webappcfg.web.server.port", 8080
  bool EnableHTTPS = false;  // "webappcfg.web.server.ssl.enable", false
  int SSLPort = 8443;        // "webappcfg.web.server.ssl.port", 8443
  std::string SSLCert;       // "webappcfg.web.server.ssl.cert", ""
  std::string SSLKey;        // "webappcfg.web.server.ssl.key", ""
  std::string IPAddr;        // "webappcfg.web.server.ipaddr", ""
  // Limits and time-outs of the servers (milliseconds, bytes).
  std::int64_t HeaderTimeoutMs = 30000;        // "webappcfg.web.server.headertimeoutms"
  std::int64_t IdleTimeoutMs = 120000;         // "webappcfg.web.server.idletimeoutms"
  std::int64_t FirstRequestTimeoutMs = 10000;  // "webappcfg.web.server.firstrequesttimeoutms"
  std::int64_t BodyTimeoutMs = 300000;         // "webappcfg.web.server.bodytimeoutms"
  std::int64_t BodyIdleTimeoutMs = 60000;      // "webappcfg.web.server.bodyidletimeoutms"
  std::int64_t MaxHeaderBytes = 64 << 10;      // "webappcfg.web.server.maxheaderbytes"
  std::int64_t MaxBodyBytes = 100 << 20;       // "webappcfg.web.server.maxbodybytes"
  // Bodies held by all requests together (beyond it 503); 0: the default, 1 GiB.
  std::int64_t MaxBodyBytesHeld = 1ll << 30;  // "webappcfg.web.server.maxbodybytesheld"
  // Open connections of one server (beyond it 503); 0: the default, 10000.
  std::int64_t MaxConnections = 10000;  // "webappcfg.web.server.maxconnections"
  int Threads = 0;                      // "webappcfg.web.server.threads" (0: one per core)
  bool AccessLog = true;                // "webappcfg.web.server.accesslog"
  // How long the stop waits for running requests before closing them.
  std::int64_t ShutdownTimeoutMs = 30000;  // "webappcfg.web.server.shutdowntimeoutms"

  void Wire(boot::Binder& b);
  webapp::ServerOptions Options() const;
};

// Passes every operation to the wrapped container, except Filters, which looks the names up
// as components.
class WebContainerWrapper final : public webapp::WebContainer {
 public:
  explicit WebContainerWrapper(webapp::WebContainerPtr inner) : inner_(std::move(inner)) {}
  const webapp::WebContainerPtr& Inner() const { return inner_; }

  // For each name, the filter component of that name (an empty entry when there is none).
  webapp::Filters GetFilters(const std::vector<std::string>& names) override;

  void AddNormalMethod(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->AddNormalMethod(p, std::move(h), std::move(f));
  }
  void DELETE(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->DELETE(p, std::move(h), std::move(f));
  }
  void GET(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->GET(p, std::move(h), std::move(f));
  }
  webapp::MapperTable GetMapper() const override { return inner_->GetMapper(); }
  bool HasMapper(const std::string& key) const override { return inner_->HasMapper(key); }
  void Group(const std::string& b, const webapp::GroupHandler& fn, webapp::Filters f = {}) override;
  void HEAD(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->HEAD(p, std::move(h), std::move(f));
  }
  void OPTIONS(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->OPTIONS(p, std::move(h), std::move(f));
  }
  void PATCH(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->PATCH(p, std::move(h), std::move(f));
  }
  void POST(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->POST(p, std::move(h), std::move(f));
  }
  void PUT(const std::string& p, webapp::Handler h, webapp::Filters f = {}) override {
    inner_->PUT(p, std::move(h), std::move(f));
  }
  webapp::Route MakeRoute(const std::string& b, webapp::Filters f = {}) override {
    return webapp::Route(b, std::move(f), this);
  }
  void Add(const std::string& m, const std::string& p, webapp::Handler h, webapp::Filters f) override {
    inner_->Add(m, p, std::move(h), std::move(f));
  }
  void AddRoute(const std::string& p, webapp::Handler h) override { inner_->AddRoute(p, std::move(h)); }
  void SetNoRoute(webapp::Handler h) override { inner_->SetNoRoute(std::move(h)); }
  bool EnableSSL() const override { return inner_->EnableSSL(); }
  std::string GetCertFile() const override { return inner_->GetCertFile(); }
  std::string GetIP() const override { return inner_->GetIP(); }
  std::string GetKeyFile() const override { return inner_->GetKeyFile(); }
  std::vector<int> GetPort() const override { return inner_->GetPort(); }
  void SetCertFile(const std::string& f) override { inner_->SetCertFile(f); }
  void SetEnableSSL(bool on) override { inner_->SetEnableSSL(on); }
  void SetIP(const std::string& ip) override { inner_->SetIP(ip); }
  void SetKeyFile(const std::string& f) override { inner_->SetKeyFile(f); }
  void SetPort(std::vector<int> ports) override { inner_->SetPort(std::move(ports)); }
  void SetOptions(const webapp::ServerOptions& o) override { inner_->SetOptions(o); }
  webapp::ServerOptions GetOptions() const override { return inner_->GetOptions(); }
  void SetTlsContext(std::shared_ptr<boost::asio::ssl::context> ctx) override {
    inner_->SetTlsContext(std::move(ctx));
  }
  Status Start() override { return inner_->Start(); }
  void Stop(const logproxy::CancelContext& ctx) override { inner_->Stop(ctx); }
  std::vector<int> BoundPorts() const override { return inner_->BoundPorts(); }

 private:
  webapp::WebContainerPtr inner_;
};

// Builds the web containers from the configuration (unless a WebServer component was given),
// lets every controller register its routes, starts them, and stops them at the end.
class WebServerStarter final : public boot::LifecycleListener {
 public:
  std::shared_ptr<WebServerConfig> Config;    // required
  std::shared_ptr<webapp::WebServer> Server;  // optional

  void Wire(boot::Binder& b);
  // Fails when a container cannot listen or TLS is not set up.
  Status OnStartApplication(boot::ApplicationContext& ctx) override;
  // Stops the servers, waiting at most ShutdownTimeoutMs for running requests.
  void OnStopApplication(boot::ApplicationContext& ctx) override;
};

// False until every web container has been started; then true for good.
extern std::atomic<bool> webAppStarted;

// Registers a WebServerConfig and a WebServerStarter (done at program start; again after
// boot::ResetForTests).
void RegisterComponents();

}  // namespace ormel::webstarter
