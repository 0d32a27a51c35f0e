/*
 * Builds and runs the HTTP or HTTPS front end. Start copies the configured ports, address,
 * options, TLS context and route table while holding the mutex. Then, outside the lock, it builds
 * one router, engine and server per port, and all of them share one I/O pool. Servers and their
 * engines are published together only after every port listens, and the not-found handler is
 * applied at that point. AddRoute and SetNoRoute act on engines that are already published, Stop
 * shuts the servers down once, and the destructor stops a started container with a five-second
 * limit. Loading the file registers NewContainer as the program's container factory.
 */
#include "ormel/webbeans/Container.h"

#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <string>

#include "ormel/ssl/sslauth/AsioTls.h"
#include "ormel/ssl/sslauth/SslAuth.h"

namespace ormel::webbeans {

namespace {
// Writes straight to stdout and flushes, so startup lines appear at once even when stdout is
// buffered.
void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

webapp::WebContainerPtr NewContainer() { return std::make_shared<Container>(); }

Container::~Container() {
  if (started_ && !stopped_) Stop(logproxy::CancelContext::WithTimeout(std::chrono::seconds(5)));
}

Status Container::Start() {
  std::vector<int> ports;
  std::string ip;
  bool ssl;
  webapp::ServerOptions opt;
  std::shared_ptr<boost::asio::ssl::context> tls;
  webapp::MapperTable table;
  {
    std::lock_guard lk(mu_);
    // A second Start fails instead of binding the ports twice.
    if (started_) return Fail("web container started already");
    ports = port_;
    ip = ip_;
    ssl = enableSSL_;
    opt = options_;
    tls = tls_;
    table = mapper_;
  }
  // Writing to a socket the peer has closed would otherwise raise SIGPIPE and end the process;
  // ignoring it turns that into a write error.
  std::signal(SIGPIPE, SIG_IGN);
  // A TLS context set before Start is used as it is; the server settings are loaded here only when
  // there is none.
  if (ssl && !tls) {
    // The program's server TLS settings (set up from the system configuration).
    auto settings = sslauth::ServerTlsConfig();
    if (!settings) return Fail("Server Tls Config is nil.");
    auto ctx = sslauth::MakeSslContext(*settings);
    if (!ctx) return Fail(ctx.error().Wrap("server TLS settings"));
    tls = std::make_shared<boost::asio::ssl::context>(std::move(*ctx));
  }
  auto pool = IoPool::Acquire(opt.threads);
  std::vector<std::shared_ptr<HttpServer>> servers;
  std::vector<std::shared_ptr<Engine>> engines;
  for (int port : ports) {
    auto router = std::make_unique<Router>();
    for (const auto& [key, m] : table) {
      Method method = MethodOf(m.Method);
      // Entries whose method MethodOf maps to Count are skipped. A route that Add rejects is
      // printed, and the remaining routes are still added.
      if (method == Method::Count) continue;
      if (auto st = router->Add(method, m.Path, m.Handler, m.Filters); !st) Print(st.error().Text() + "\n");
    }
    auto engine = std::make_shared<Engine>(std::move(router));
    std::string address = ip + ":" + std::to_string(port);
    auto server = std::make_shared<HttpServer>(pool, engine, opt, ssl ? tls : nullptr, address);
    // If a port fails to listen, the servers already started for earlier ports are shut down with
    // a one-second limit and the listen error is returned, so started_ stays false.
    if (auto st = server->Listen(); !st) {
      for (auto& s : servers) s->Shutdown(logproxy::CancelContext::WithTimeout(std::chrono::seconds(1)));
      return st;
    }
    server->Serve();
    Print(std::string(ssl ? "⇨ https server started on " : "⇨ http server started on ") + ip + ":" +
          std::to_string(server->Port()) + "\n");
    servers.push_back(server);
    engines.push_back(engine);
  }
  std::lock_guard lk(mu_);
  for (auto& e : engines) e->SetNoRoute(noRoute_);  // the newest one, also when set meanwhile
  HttpServers = std::move(servers);
  EngineList = std::move(engines);
  pool_ = std::move(pool);
  started_ = true;
  return Ok();
}

void Container::AddRoute(const std::string& path, webapp::Handler h) {
  std::shared_ptr<Engine> first;
  {
    std::lock_guard lk(mu_);
    // Before Start there are no engines, so the call does nothing.
    if (EngineList.empty()) return;
    first = EngineList.front();
  }
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    // Each of the four methods goes through the base Add and is also added to the first port's
    // engine; engines of the other ports don't get it.
    Add(method, path, h, {});
    if (auto st = first->Add(MethodOf(method), path, h, {}); !st) Print(st.error().Text() + "\n");
  }
}

void Container::SetNoRoute(webapp::Handler h) {
  std::lock_guard lk(mu_);
  noRoute_ = std::move(h);
  for (auto& e : EngineList) e->SetNoRoute(noRoute_);
}

void Container::Stop(const logproxy::CancelContext& ctx) {
  std::vector<std::shared_ptr<HttpServer>> servers;
  {
    std::lock_guard lk(mu_);
    // stopped_ is set under the lock so only the first Stop shuts the servers down; the shutdowns
    // themselves run outside the lock on a copy of the list.
    if (!started_ || stopped_) return;
    stopped_ = true;
    servers = HttpServers;
  }
  for (auto& s : servers) s->Shutdown(ctx);
}

// Lists the port each server reports, in the order the ports were configured; the list is empty
// before Start.
std::vector<int> Container::BoundPorts() const {
  std::lock_guard lk(mu_);
  std::vector<int> out;
  for (auto& s : HttpServers) out.push_back(s->Port());
  return out;
}

}  // namespace ormel::webbeans

// Program start: the router-based container is the program's web container.
extern "C" {
// The comma expression assigns the factory during static initialization and leaves 1 in the
// variable; extern "C" gives the symbol an unmangled name.
int ormel_webbeans_registered = (ormel::webapp::WebContainerFactory = &ormel::webbeans::NewContainer, 1);
}
