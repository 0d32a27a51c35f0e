/*
 * Joins a socket server, whose connection handlers dispatch the five commands to a Gateway, with a
 * periodic Sweep. The Sweep answers delivered requests 504 once they pass their time-out, and
 * wakes queues that have stalled. Start listens first, then starts the server, then spawns the
 * Sweep coroutine on the Sweep's strand. Stop sets the Sweep's stop flag, cancels its timer on
 * that strand, and stops the server. A peer process that exits has the requests it held answered
 * 502 through the server's onPeerExit callback.
 */
#include "gateway/handler/GatewaySocket.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "gateway/core/Log.h"

namespace gateway::handler {

// The periodic check of delivered requests (504 past their time-out) and stalled queues.
struct GatewaySocket::Sweep : std::enable_shared_from_this<Sweep> {
  Sweep(asio::any_io_executor ex, GatewayPtr g, SocketOptions o)
      : timer(asio::make_strand(ex)), gw(std::move(g)), options(std::move(o)) {}

  asio::awaitable<void> Run() {
    // The coroutine holds its own reference, so the Sweep outlives a GatewaySocket destroyed while
    // the timer waits.
    auto self = shared_from_this();
    while (!stopped.load()) {
      timer.expires_after(options.sweepInterval);
      // as_tuple turns a cancelled wait into a returned error instead of an exception. The stopped
      // check that follows is what ends the loop.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped.load()) break;
      const auto now = std::chrono::steady_clock::now();
      gw->ExpireDelivered(now, options.deliveredTimeout,
                          core::RetRspResult{504, "module answer timed out", {}});
      gw->WakeStalledQueues(now, options.stalledWakeAfter);
    }
  }

  asio::steady_timer timer;
  GatewayPtr gw;
  SocketOptions options;
  std::atomic<bool> stopped{false};
};

namespace {
uds::ServerOptions ServerOptionsFor(const GatewayPtr& gateway, const SocketOptions& options) {
  uds::ServerOptions so;
  so.allowedUids = options.allowedUids;
  so.limits = options.limits;
  so.acceptRetryDelay = options.acceptRetryDelay;
  so.readers = options.readers;
  so.readerSpin = options.readerSpin;
  so.laterReaderSpin = options.laterReaderSpin;
  so.readerYield = options.readerYield;
  so.ownUid = options.ownUid;
  // A weak pointer keeps the callback from holding the gateway alive; once the gateway is gone the
  // callback does nothing.
  std::weak_ptr<core::Gateway> weak = gateway;
  so.onPeerExit = [weak](std::uint64_t token, pid_t pid) {
    auto gw = weak.lock();
    if (!gw) return;
    const std::size_t n = gw->AnswerDeliveredTo(token, core::RetRspResult{502, "module process ended", {}});
    if (n > 0)
      core::Logger()->Warn("worker process " + std::to_string(pid) + " has ended: " + std::to_string(n) +
                           " requests it held answered 502");
  };
  return so;
}
}  // namespace

GatewaySocket::GatewaySocket(asio::any_io_executor executor, GatewayPtr gateway, std::string path,
                             SocketOptions options)
    : path_(path),
      sweep_(std::make_shared<Sweep>(executor, gateway, options)),
      server_(executor, std::move(path), MakeConnectionHandlers(NewUdsEventDispatcher(gateway)),
              ServerOptionsFor(gateway, options)) {}

GatewaySocket::~GatewaySocket() { Stop(); }

ormel::Status GatewaySocket::Start() {
  // The Sweep is spawned only after a successful listen, so a failed Start leaves no coroutine
  // running.
  if (auto st = server_.Listen(); !st) return st;
  server_.Start();
  asio::co_spawn(sweep_->timer.get_executor(), sweep_->Run(), asio::detached);
  return ormel::Ok();
}

void GatewaySocket::Stop() {
  sweep_->stopped.store(true);
  // The cancel is posted to the timer's strand, where the Sweep also uses the timer. The lambda
  // keeps its own reference to the Sweep until it runs.
  asio::post(sweep_->timer.get_executor(), [s = sweep_] { s->timer.cancel(); });
  server_.Stop();
}

ormel::Status GatewaySocket::RemoveSocketFile() const {
  if (::unlink(path_.c_str()) != 0) return ormel::Fail("remove " + path_ + ": " + std::strerror(errno));
  return ormel::Ok();
}

}  // namespace gateway::handler
