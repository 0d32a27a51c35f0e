// The HTTP/1.1 server of one port (plain or TLS) on Boost.Beast with C++20 coroutines, and
// its routing engine. Internal to the web container.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ormel/logproxy/CancelContext.h"
#include "ormel/result/Result.h"
#include "ormel/webapp/WebContainer.h"
#include "ormel/webbeans/IoPool.h"
#include "ormel/webbeans/Router.h"

namespace boost::asio::ssl {
class context;
}

namespace ormel::webbeans {

// One port's routes. Routes can be added while requests are routed: each addition publishes
// a new copy of the tree, and every I/O thread picks the newest copy up on its next request.
class Engine {
 public:
  explicit Engine(std::unique_ptr<Router> r);
  Status Add(Method m, const std::string& pattern, webapp::Handler h, webapp::Filters f);
  // The current tree, as cached by the calling thread.
  const Router& Current();
  // The handler of requests no route takes (empty: none, the answer is 404).
  void SetNoRoute(webapp::Handler h);
  std::shared_ptr<const webapp::Handler> NoRoute() const { return noRoute_.load(); }

 private:
  const std::uint64_t id_;
  std::atomic<std::shared_ptr<const webapp::Handler>> noRoute_;
  std::mutex mu_;
  std::shared_ptr<const Router> current_;
  std::atomic<std::uint64_t> version_{1};
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(std::shared_ptr<IoPool> pool, std::shared_ptr<Engine> engine, webapp::ServerOptions options,
             std::shared_ptr<boost::asio::ssl::context> tls, std::string address);
  ~HttpServer();
  // Resolves the address and listens; the error names the address.
  Status Listen();
  // Starts accepting connections.
  void Serve();
  int Port() const { return port_; }
  const std::string& Address() const { return address_; }
  bool Tls() const { return tls_ != nullptr; }
  // Stops accepting, closes idle connections, waits for running requests until `ctx` is done,
  // then closes the rest.
  void Shutdown(const logproxy::CancelContext& ctx);
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Used by connections.
  Engine& GetEngine() { return *engine_; }
  const webapp::ServerOptions& Options() const { return options_; }
  boost::asio::ssl::context* TlsContext() { return tls_.get(); }
  void ReleaseSolo(Worker* w);
  // Counts connections whose blocking handler runs on their own worker.
  void BlockingEntered() { inBlocking_.fetch_add(1); }
  void BlockingLeft() { inBlocking_.fetch_sub(1); }
  void SessionStarted();
  void SessionEnded();

 private:
  void AcceptLoop();
  // At the bound on connections (accepting thread): closes the connections that have waited
  // longest without a request in progress, a few at a time; returns how many it closed.
  std::size_t CloseLongestWaiting();
  std::shared_ptr<IoPool> pool_;
  std::shared_ptr<Engine> engine_;
  webapp::ServerOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::string address_;
  Worker* acceptWorker_ = nullptr;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};  // accepted and not ended yet
  std::atomic<int> inBlocking_{0};           // connections in a blocking handler on a solo worker
  std::mutex mu_;
  std::condition_variable cv_;
  int sessions_ = 0;
  bool acceptEnded_ = true;
};

// Access lines, written in batches on standard output.
void FlushAccessLog();

// A handler that may block (database calls, files). While a program holds one, each new
// connection gets an I/O worker of its own while fewer than WEB_BLOCKING_THREADS (default 32)
// are taken, and such a handler runs right there, where its request was read: no other
// connection waits behind it. On a shared I/O worker it runs on a bounded pool of threads of
// its own (the same number) while its request waits without holding the I/O thread. The
// context stays valid until the handler returns, also when the client leaves.
webapp::Handler Blocking(webapp::Handler h);
unsigned BlockingThreads();
// Whether a blocking handler made in this process is still held (by a route table).
bool BlockingUsed();

}  // namespace ormel::webbeans
