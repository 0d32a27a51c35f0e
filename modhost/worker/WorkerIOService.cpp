#include "modhost/worker/WorkerIOService.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "modhost/common/Log.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/master/ForkMgt.h"

namespace modhost {

boost::asio::io_context& WorkerIOService() {
  // One thread runs it; never destroyed (workers end with _exit).
  static boost::asio::io_context* io = new boost::asio::io_context(1);
  return *io;
}

int64_t GatewayRetryDelayMs() {
  const int32_t v = getProperty("gatewayRetryDelayMs");
  if (v < 0) {
    return 10000;
  }
  return v < 10 ? 10 : v;
}

int64_t GatewaySendTimeoutMs() {
  const int32_t v = getProperty("gatewaySendTimeoutMs");
  if (v < 0) {
    return 10000;
  }
  return v < 10 ? 10 : v;
}

ScopedBlockWorkerSignals::ScopedBlockWorkerSignals() {
  const sigset_t blocked = VandBlockedSignalSet();
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

ScopedBlockWorkerSignals::~ScopedBlockWorkerSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

namespace {

// Whether the process has a handler for signo (not the default, not ignored).
bool HasHandler(int signo) {
  struct sigaction current {};
  if (sigaction(signo, nullptr, &current) != 0) {
    return false;
  }
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    return current.sa_sigaction != nullptr;
  }
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

}  // namespace

void WakeWorkerMainThread(const std::string& reason) {
  // Only the main thread takes the signal (every other thread blocks it).
  if (!HasHandler(SIGALRM)) {
    return;
  }
  LogInfo(reason, MH_POS);
  kill(getpid(), SIGALRM);
}

}  // namespace modhost
