#include "modhost/worker/VandWorkerProcessCycle.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/master/ForkMgt.h"
#include "modhost/worker/ConnectorToMaster.h"
#include "modhost/worker/ModuleMgtRegistry.h"
#include "modhost/worker/TomcatEnv.h"

namespace modhost {

std::atomic<int32_t> vandWorkerExiting{0};
std::atomic<IModuleMgt*> gModuleMgt{nullptr};

namespace {

// Steps 2 to 4 of the start.
void VandWorkerProcessInit() {
  // One peer rule for every module type: the Java side of Tomcat modules and the loader library
  // read the allowed listener uids from the environment (set while this is the only thread).
  setenv("udsAllowedPeerUids", getStrProperty("udsAllowedPeerUids").c_str(), 1);
  TomcatEnv::NoteInheritedAppRoot();
  SetWorkerSignalMask();
  setpgid(0, getppid());
  ModuleMgtRegistry::Instance().RunWorkerStartHooks();
}

// The master connection ended while the worker was not stopping: the master
// is gone (killed, or ended by a signal it does not handle) and no command
// can reach this worker any more, while a master started next places the
// modules in workers of its own. The worker finishes what it holds and ends,
// as on SIGQUIT.
void StopOnMasterLost() {
  if (vandWorkerExiting.load() != 0 || vandTerminateRequested.load() != 0 || vandQuitRequested.load() != 0) {
    return;
  }
  LogError(ECONNRESET, "the master is gone, the worker stops gracefully", MH_POS);
  kill(getpid(), SIGQUIT);
}

// Starts the connector thread with the six signals blocked (it and every
// thread it starts), so signals reach only the main thread.
void StartConnectorThread(ConnectorToMaster* connector) {
  const sigset_t blocked = VandBlockedSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread([connector] {
    connector->Run();
    StopOnMasterLost();
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// After a wake-up: log what the handler took and reap the worker's own
// children.
void AfterSignal() {
  if (vandLogSignalEvents()) {
    vandReapPending.store(0);
    vandReapOwnChildren();
  }
}

// The six signals are blocked outside these waits, so one that arrives
// after the loop looked at the flags stays pending and ends the wait at once.
void WaitForSignal() {
  sigset_t none;
  sigemptyset(&none);
  sigsuspend(&none);
  AfterSignal();
}

void SleepCutBySignal(int64_t seconds) {
  sigset_t none;
  sigemptyset(&none);
  struct timespec pause {};
  pause.tv_sec = static_cast<time_t>(seconds);
  ppoll(nullptr, 0, &pause, &none);
  AfterSignal();
}

}  // namespace

void SetWorkerSignalMask() {
  const sigset_t blocked = VandBlockedSignalSet();
  if (sigprocmask(SIG_SETMASK, &blocked, nullptr) == -1) {
    const int err = errno;
    char buf[256];
    LogError(static_cast<uint32_t>(err),
             std::string("sigprocmask() failed") + strerror_r(err, buf, sizeof buf),
             MH_POS_AS("VandWorkerProcessInit"));
  }
}

WorkerLoopOps DefaultWorkerLoopOps() {
  WorkerLoopOps ops;
  ops.waitForSignal = &WaitForSignal;
  ops.sleepSec = &SleepCutBySignal;
  ops.now = [] { return static_cast<int64_t>(time(nullptr)); };
  ops.exitProcess = [] { ExitWorkerProcess(); };
  return ops;
}

void vandWorkerProcessCycle(void* /*data*/) {
  ReInitLogMgr("sub_Modhost");
  VandWorkerProcessInit();
  // Lives until the process exits (the connector thread uses it).
  auto* connector = new ConnectorToMaster();
  const int32_t rc = connector->InitAndShakeHand();
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "connect to master fail", MH_POS);
    delete connector;
    return;
  }
  StartConnectorThread(connector);
  LogInfo("loop start", MH_POS);
  const int64_t requestTimeout = getProperty("moduleRequestTimeout");
  RunWorkerSignalLoop(DefaultWorkerLoopOps(), requestTimeout);
  ExitWorkerProcess();
}

void RunWorkerSignalLoop(const WorkerLoopOps& ops, int64_t requestTimeoutSeconds) {
  int64_t quitStart = 0;
  // A worker forked after its master was asked to stop inherits the
  // request in the flags: it acts on it without waiting for a signal.
  bool inherited = vandTerminateRequested.load() != 0 || vandQuitRequested.load() != 0;
  while (vandWorkerExiting.load() == 0) {
    if (!inherited) {
      LogInfo("sigsuspend worker process", MH_POS_AS("vandWorkerProcessCycle"));
      ops.waitForSignal();
    }
    inherited = false;
    if (vandTerminateRequested.load() != 0) {
      vandWorkerExiting.store(1);
      StopModules();
      ops.exitProcess();
      return;
    }
    if (vandQuitRequested.load() != 0) {
      vandQuitRequested.store(0);
      LogInfo("gracefully shutting down", MH_POS_AS("vandWorkerProcessCycle"));
      SetProcessTitle("worker process is shutting down");
      vandWorkerExiting.store(1);
      quitStart = ops.now();
      StopModules();
    }
  }
  for (;;) {
    if (ModulesStopped()) {
      ops.exitProcess();
      return;
    }
    ops.sleepSec(kWorkerQuitCheckSeconds);
    const int64_t now = ops.now();
    const int64_t deadline = quitStart + requestTimeoutSeconds;
    if (now > deadline) {
      LogInfo("Exceeded the deadline, force exit.", MH_POS_AS("vandWorkerProcessCycle"));
      ops.exitProcess();
      return;
    }
    LogInfo("wait for graceful quit, deadline " + ToStr(deadline) + " now:" + ToStr(now),
            MH_POS_AS("vandWorkerProcessCycle"));
  }
}

void ExitWorkerProcess() {
  LogInfo("exit", MH_POS);
  StopLogMgr();
  _exit(0);
}

IModuleMgt* GetModuleMgt(const ModulePojo& module) {
  const ModuleMgtAccessor accessor = ModuleMgtRegistry::Instance().Find(module.getType());
  if (accessor != nullptr) {
    gModuleMgt.store(accessor());
  }
  return gModuleMgt.load();
}

void StopModules() {
  IModuleMgt* mgt = gModuleMgt.load();
  if (mgt != nullptr) {
    mgt->Stop();
  }
}

bool ModulesStopped() {
  IModuleMgt* mgt = gModuleMgt.load();
  return mgt == nullptr || mgt->Stopped();
}

void ResetWorkerStateForTest() {
  gModuleMgt.store(nullptr);
  vandWorkerExiting.store(0);
}

}  // namespace modhost
