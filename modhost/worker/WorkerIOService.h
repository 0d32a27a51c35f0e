#pragma once
// The C-module side of a worker shares one asynchronous I/O context,
// gWorkerIOService: every C-module receiver does its socket work on it and
// only the C-module manager's thread "pullGatewayReq" runs it.
//
// It is created on first use, which happens in the worker process (the
// master never hosts C modules): an I/O context made before a fork would
// keep the parent's event descriptor, which the forked worker closes.
//
// Threads that the C-module side starts keep the master's signals blocked
// (ScopedBlockWorkerSignals), so the inherited signal handler runs only on
// the worker's main thread and cuts its sigsuspend or sleep short.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

namespace modhost {

boost::asio::io_context& WorkerIOService();

// Pause before the worker tries the gateway socket again (a receiver's
// failed connect, the reply channel while the socket is unreachable): the
// container setting "gatewayRetryDelayMs", 10000 when unset, at least 10.
int64_t GatewayRetryDelayMs();
// How long a send on the reply channel may wait for a gateway that does not
// read: the setting "gatewaySendTimeoutMs", 10000 by default, at least 10.
int64_t GatewaySendTimeoutMs();

// Sends SIGALRM to the worker process when it has a handler for it (the
// worker's main thread then leaves its sleep at once), logging reason.
void WakeWorkerMainThread(const std::string& reason);

// Blocks the master's six signals in the calling thread for its lifetime,
// so threads started meanwhile inherit the blocked set; restores the
// previous mask when it ends.
class ScopedBlockWorkerSignals {
 public:
  ScopedBlockWorkerSignals();
  ~ScopedBlockWorkerSignals();
  ScopedBlockWorkerSignals(const ScopedBlockWorkerSignals&) = delete;
  ScopedBlockWorkerSignals& operator=(const ScopedBlockWorkerSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace modhost
