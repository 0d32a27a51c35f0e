// How a service program's code meets HTTP: routes registered on a web container.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ormel/logproxy/CancelContext.h"
#include "ormel/result/Result.h"
#include "ormel/webapp/FilterChain.h"
#include "ormel/webapp/WebContext.h"

namespace boost::asio::ssl {
class context;
}

namespace ormel::webapp {

// One registered route.
struct Mapper {
  std::string Method;
  std::string Path;
  webapp::Handler Handler;
  webapp::Filters Filters;
};
// "METHOD:path" → route.
using MapperTable = std::map<std::string, Mapper>;

class Route;
using GroupHandler = std::function<void(Route&)>;

// Route registration. Paths use the pattern syntax of the web container: a segment
// ":name" matches one path segment; a last segment "*name" matches the rest of the path
// (leading slash included).
class WebMapper {
 public:
  virtual ~WebMapper() = default;
  // GET, POST, PUT and DELETE (not PATCH, HEAD or OPTIONS).
  virtual void AddNormalMethod(const std::string& path, Handler h, Filters f = {}) = 0;
  virtual void DELETE(const std::string& path, Handler h, Filters f = {}) = 0;
  virtual void GET(const std::string& path, Handler h, Filters f = {}) = 0;
  // A copy of the route table, taken under the table's lock.
  virtual MapperTable GetMapper() const = 0;
  // Whether the table holds the key ("GET:/x").
  virtual bool HasMapper(const std::string& key) const = 0;
  virtual void Group(const std::string& basePath, const GroupHandler& fn, Filters f = {}) = 0;
  virtual void HEAD(const std::string& path, Handler h, Filters f = {}) = 0;
  virtual void OPTIONS(const std::string& path, Handler h, Filters f = {}) = 0;
  virtual void PATCH(const std::string& path, Handler h, Filters f = {}) = 0;
  virtual void POST(const std::string& path, Handler h, Filters f = {}) = 0;
  virtual void PUT(const std::string& path, Handler h, Filters f = {}) = 0;
  virtual Route MakeRoute(const std::string& basePath, Filters f = {}) = 0;  // `Route`
  // Registers one route (method in capitals).
  virtual void Add(const std::string& method, const std::string& path, Handler h, Filters f) = 0;
};

// A registration object with a common path prefix and common filters.
class Route {
 public:
  Route(std::string basePath, Filters filters, WebMapper* mapper)
      : basePath_(std::move(basePath)), filters_(std::move(filters)), mapper_(mapper) {}
  // Each registers basePath + path (plain concatenation) with the route's filters.
  Route& GET(const std::string& path, Handler h);
  Route& POST(const std::string& path, Handler h);
  Route& PUT(const std::string& path, Handler h);
  Route& PATCH(const std::string& path, Handler h);
  Route& DELETE(const std::string& path, Handler h);
  Route& HEAD(const std::string& path, Handler h);
  Route& OPTIONS(const std::string& path, Handler h);

 private:
  Route& Add(const char* method, const std::string& path, Handler h);
  std::string basePath_;
  Filters filters_;
  WebMapper* mapper_;
};

// Limits and time-outs of a web container's servers.
struct ServerOptions {
  // Time allowed to read a request's header once its first byte arrived (and for a TLS handshake).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // Time a new connection has from its accept to send the whole header of its first request
  // (TLS handshake included), and a kept-alive connection from the first byte of a later
  // request to send its whole header, within the two bounds above; past it the connection is
  // closed. 0: only the two bounds above.
  std::chrono::milliseconds firstRequestTimeout{std::chrono::seconds(10)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Time allowed to read a request's body.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(300)};
  // Time a request's body may go without a byte; past it the connection is closed (a body that
  // comes slower than one read per this time is cut).
  std::chrono::milliseconds bodyIdleTimeout{std::chrono::seconds(60)};
  // Largest request header; beyond it the answer is 431.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Largest request body; beyond it the answer is 413.
  std::uint64_t maxBodyBytes = 100ull << 20;
  // Bodies held by all requests of the process together (what is received, with the room grown
  // ahead of it; an announced length reserves nothing by itself). At the bound, uploads that got
  // no byte for a second or longer are closed to make room, the longest waiting first; a request
  // that still does not fit is answered 503 and its connection closed. 0: no bound.
  std::uint64_t maxBodyBytesHeld = 1ull << 30;
  // Open connections of one server. At the bound, the connections that have waited longest
  // without a request in progress (kept alive between requests, or not yet sent a whole first
  // request) are closed to make room; only when none waits so is a new connection answered 503
  // and closed. 0: no bound.
  std::size_t maxConnections = 10000;
  // I/O threads of the process's servers (0: one per core the process may run on). Taken from the first
  // container started.
  unsigned threads = 0;
  // Writes one access line per request on standard output.
  bool accessLog = true;
};

// One HTTP server's routes, address and TLS switch.
class WebContainer : public WebMapper {
 public:
  // After Start: registers the handler for GET, POST, PUT and DELETE and serves it on the
  // first port; before Start: does nothing.
  virtual void AddRoute(const std::string& path, Handler h) = 0;
  // The handler of a request that no route takes and no trailing-slash redirect answers, on
  // every port; empty (the default): 404 "404 page not found". Can be set or cleared while
  // serving.
  virtual void SetNoRoute(Handler h) = 0;
  virtual bool EnableSSL() const = 0;
  // The filters registered under the names (the base container knows none).
  virtual Filters GetFilters(const std::vector<std::string>& names) = 0;  // `Filters`
  virtual std::string GetCertFile() const = 0;
  virtual std::string GetIP() const = 0;
  virtual std::string GetKeyFile() const = 0;
  virtual std::vector<int> GetPort() const = 0;
  virtual void SetCertFile(const std::string& f) = 0;
  virtual void SetEnableSSL(bool on) = 0;
  virtual void SetIP(const std::string& ip) = 0;
  virtual void SetKeyFile(const std::string& f) = 0;
  virtual void SetPort(std::vector<int> ports) = 0;
  virtual void SetOptions(const ServerOptions& o) = 0;
  virtual ServerOptions GetOptions() const = 0;
  // The TLS settings of the TLS listeners (when not set, the program's server TLS settings).
  virtual void SetTlsContext(std::shared_ptr<boost::asio::ssl::context> ctx) = 0;
  // Listens on every port and serves; fails when a port cannot be listened on or TLS is not set up.
  virtual Status Start() = 0;
  // Stops accepting, closes idle connections and waits for running requests until `ctx` is
  // done; then closes what is left.
  virtual void Stop(const logproxy::CancelContext& ctx) = 0;
  // The ports actually listened on (useful with port 0), in port order; empty before Start.
  virtual std::vector<int> BoundPorts() const = 0;
};
using WebContainerPtr = std::shared_ptr<WebContainer>;

// Registers the handler and filters for GET, POST, PUT and DELETE on any mapper.
void AddNormalMethod(WebMapper& m, const std::string& path, const Handler& h, const Filters& f);

// State and route registration shared by every container. The route table is guarded by
// a lock: routes may be added while requests are routed.
class BaseWebContainer : public WebContainer {
 public:
  BaseWebContainer() = default;
  // Gives the container a new, empty route table.
  void Init();

  void AddNormalMethod(const std::string& path, Handler h, Filters f = {}) override;
  void DELETE(const std::string& path, Handler h, Filters f = {}) override {
    Add("DELETE", path, std::move(h), std::move(f));
  }
  void GET(const std::string& path, Handler h, Filters f = {}) override {
    Add("GET", path, std::move(h), std::move(f));
  }
  void HEAD(const std::string& path, Handler h, Filters f = {}) override {
    Add("HEAD", path, std::move(h), std::move(f));
  }
  void OPTIONS(const std::string& path, Handler h, Filters f = {}) override {
    Add("OPTIONS", path, std::move(h), std::move(f));
  }
  void PATCH(const std::string& path, Handler h, Filters f = {}) override {
    Add("PATCH", path, std::move(h), std::move(f));
  }
  void POST(const std::string& path, Handler h, Filters f = {}) override {
    Add("POST", path, std::move(h), std::move(f));
  }
  void PUT(const std::string& path, Handler h, Filters f = {}) override {
    Add("PUT", path, std::move(h), std::move(f));
  }
  void Add(const std::string& method, const std::string& path, Handler h, Filters f) override;
  MapperTable GetMapper() const override;
  bool HasMapper(const std::string& key) const override;
  void Group(const std::string& basePath, const GroupHandler& fn, Filters f = {}) override;
  Route MakeRoute(const std::string& basePath, Filters f = {}) override;

  void AddRoute(const std::string&, Handler) override {}
  void SetNoRoute(Handler h) override;
  Filters GetFilters(const std::vector<std::string>& names) override;
  bool EnableSSL() const override;
  std::string GetCertFile() const override;
  std::string GetIP() const override;
  std::string GetKeyFile() const override;
  std::vector<int> GetPort() const override;
  void SetCertFile(const std::string& f) override;
  void SetEnableSSL(bool on) override;
  void SetIP(const std::string& ip) override;
  void SetKeyFile(const std::string& f) override;
  void SetPort(std::vector<int> ports) override;
  void SetOptions(const ServerOptions& o) override;
  ServerOptions GetOptions() const override;
  void SetTlsContext(std::shared_ptr<boost::asio::ssl::context> ctx) override;
  Status Start() override { return Fail("the base web container cannot serve"); }
  void Stop(const logproxy::CancelContext&) override {}
  std::vector<int> BoundPorts() const override { return {}; }

 protected:
  mutable std::mutex mu_;
  std::string ip_;
  std::vector<int> port_;
  bool enableSSL_ = false;
  std::string keyFile_;
  std::string certFile_;
  ServerOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  MapperTable mapper_;
  Handler noRoute_;
};

// The web containers of a program, started and stopped together.
class WebServer {
 public:
  void AddWebContainer(WebContainerPtr c) { Containers.push_back(std::move(c)); }
  // Starts every container in order; the first failure stops those started and is returned.
  Status Start();
  // Stops every container in order with the same context.
  void Stop(const logproxy::CancelContext& ctx);
  std::vector<WebContainerPtr> Containers;
};

// Makes a new web container; set by the router-based container package at program start
// (a plain function pointer, so that it can be set during static initialisation).
using ContainerMaker = WebContainerPtr (*)();
extern ContainerMaker WebContainerFactory;

}  // namespace ormel::webapp
