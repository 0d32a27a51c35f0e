/*
 * Route registration and settings storage for the base web container, route groups, and starting
 * and stopping a program's containers together. A Route forwards each registration, with its base
 * path and filters, to a WebMapper's Add. The base container keeps routes in a table keyed
 * "METHOD:path" under its mutex, where a later registration of the same key replaces the earlier
 * one. Every getter and setter takes the same mutex, and getters return copies. The base
 * container's Start always fails, so serving needs a subclass.
 */
#include "ormel/webapp/WebContainer.h"

#include <cstdio>

namespace ormel::webapp {

// Stays null until a container package assigns it, so it must be checked before it is called.
ContainerMaker WebContainerFactory = nullptr;

Route& Route::Add(const char* method, const std::string& path, Handler h) {
  // Plain concatenation: base "/api" and path "/x" give "/api/x", and a missing or doubled slash
  // is kept as it is.
  mapper_->Add(method, basePath_ + path, std::move(h), filters_);
  return *this;
}
Route& Route::GET(const std::string& path, Handler h) { return Add("GET", path, std::move(h)); }
Route& Route::POST(const std::string& path, Handler h) { return Add("POST", path, std::move(h)); }
Route& Route::PUT(const std::string& path, Handler h) { return Add("PUT", path, std::move(h)); }
Route& Route::PATCH(const std::string& path, Handler h) { return Add("PATCH", path, std::move(h)); }
Route& Route::DELETE(const std::string& path, Handler h) { return Add("DELETE", path, std::move(h)); }
Route& Route::HEAD(const std::string& path, Handler h) { return Add("HEAD", path, std::move(h)); }
Route& Route::OPTIONS(const std::string& path, Handler h) { return Add("OPTIONS", path, std::move(h)); }

void AddNormalMethod(WebMapper& m, const std::string& path, const Handler& h, const Filters& f) {
  // The four methods get the same handler and filters, each registered under its own key.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) m.Add(method, path, h, f);
}

void BaseWebContainer::Init() {
  std::lock_guard lk(mu_);
  // Only the route table is emptied; address, ports, TLS settings, options and the no-route
  // handler stay.
  mapper_.clear();
}

void BaseWebContainer::AddNormalMethod(const std::string& path, Handler h, Filters f) {
  webapp::AddNormalMethod(*this, path, h, f);
}

void BaseWebContainer::Add(const std::string& method, const std::string& path, Handler h, Filters f) {
  std::lock_guard lk(mu_);
  // The key is, for example, "GET:/x".
  mapper_[method + ":" + path] = Mapper{method, path, std::move(h), std::move(f)};
}

void BaseWebContainer::SetNoRoute(Handler h) {
  std::lock_guard lk(mu_);
  noRoute_ = std::move(h);
}

MapperTable BaseWebContainer::GetMapper() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so callers can walk it while other threads add routes.
  return mapper_;
}

bool BaseWebContainer::HasMapper(const std::string& key) const {
  std::lock_guard lk(mu_);
  return mapper_.count(key) != 0;
}

Route BaseWebContainer::MakeRoute(const std::string& basePath, Filters f) {
  return Route(basePath, std::move(f), this);
}

void BaseWebContainer::Group(const std::string& basePath, const GroupHandler& fn, Filters f) {
  // The Route lives only for fn's call, and every route it adds goes to this container.
  Route r = MakeRoute(basePath, std::move(f));
  if (fn) fn(r);
}

Filters BaseWebContainer::GetFilters(const std::vector<std::string>&) {
  // The base container knows no filter names, so every lookup gives an empty list.
  std::fputs("invalid method\n", stdout);
  std::fflush(stdout);
  return {};
}

bool BaseWebContainer::EnableSSL() const {
  std::lock_guard lk(mu_);
  return enableSSL_;
}
std::string BaseWebContainer::GetCertFile() const {
  std::lock_guard lk(mu_);
  return certFile_;
}
std::string BaseWebContainer::GetIP() const {
  std::lock_guard lk(mu_);
  return ip_;
}
std::string BaseWebContainer::GetKeyFile() const {
  std::lock_guard lk(mu_);
  return keyFile_;
}
std::vector<int> BaseWebContainer::GetPort() const {
  std::lock_guard lk(mu_);
  return port_;
}
void BaseWebContainer::SetCertFile(const std::string& f) {
  std::lock_guard lk(mu_);
  certFile_ = f;
}
void BaseWebContainer::SetEnableSSL(bool on) {
  std::lock_guard lk(mu_);
  enableSSL_ = on;
}
void BaseWebContainer::SetIP(const std::string& ip) {
  std::lock_guard lk(mu_);
  ip_ = ip;
}
void BaseWebContainer::SetKeyFile(const std::string& f) {
  std::lock_guard lk(mu_);
  keyFile_ = f;
}
void BaseWebContainer::SetPort(std::vector<int> ports) {
  std::lock_guard lk(mu_);
  port_ = std::move(ports);
}
void BaseWebContainer::SetOptions(const ServerOptions& o) {
  std::lock_guard lk(mu_);
  options_ = o;
}
ServerOptions BaseWebContainer::GetOptions() const {
  std::lock_guard lk(mu_);
  return options_;
}
void BaseWebContainer::SetTlsContext(std::shared_ptr<boost::asio::ssl::context> ctx) {
  std::lock_guard lk(mu_);
  tls_ = std::move(ctx);
}

Status WebServer::Start() {
  for (std::size_t i = 0; i < Containers.size(); ++i) {
    // When container i fails, containers 0 to i-1 are stopped, each with its own five-second
    // context, and i's status is returned; containers after i are never started.
    if (auto st = Containers[i]->Start(); !st) {
      for (std::size_t j = 0; j < i; ++j)
        Containers[j]->Stop(logproxy::CancelContext::WithTimeout(std::chrono::seconds(5)));
      return st;
    }
  }
  return Ok();
}

void WebServer::Stop(const logproxy::CancelContext& ctx) {
  // All containers share one context, so the whole shutdown is bounded by that single deadline
  // rather than one per container.
  for (auto& c : Containers) c->Stop(ctx);
}

bool PendingAnswer::Complete(int status, std::string body, std::string contentType) {
  // Packs status, body and content type into a function that writes them with Blob, and returns
  // whatever the function-taking Complete returns.
  return Complete([status, body = std::move(body), ct = std::move(contentType)](WebContext& c) {
    c.Blob(status, ct, body);
  });
}

}  // namespace ormel::webapp
