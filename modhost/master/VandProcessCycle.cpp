/*
 * Runs the master process's main loop. vandMasterProcessCycle blocks signals, builds the module
 * and process managers, opens the inner socket, starts detached gateway and io_context threads and
 * a life checker, then waits in sigsuspend. Each wake clears state for reaped workers, counts live
 * children and, during a stop, signals the workers: SIGQUIT for a graceful stop, or SIGTERM and
 * later SIGKILL for a fast one, paced by a doubling alarm. A graceful stop that passes its
 * deadline turns into a fast one. When no worker lives during a stop and the process table can be
 * closed, the master removes the socket file and exits.
 */
#include "modhost/master/VandProcessCycle.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/UdsPath.h"
#include "modhost/master/ForkMgt.h"
#include "modhost/master/ModuleLifeChecker.h"
#include "modhost/master/ModuleMgt.h"
#include "modhost/master/ModuleNeedLoadMgt.h"
#include "modhost/master/ProcessMgt.h"
#include "modhost/worker/ModuleRefusal.h"

namespace modhost {

// The io_context that the life checker is given; it runs on its own detached thread.
boost::asio::io_context gMasterIOService;

namespace {

std::string ErrText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

[[noreturn]] void ExitMasterProcess() {
  // The inner socket ends with the master that made it.
  unlink(InnerUdsPath().c_str());
  LogInfo("exit", MH_POS);
  StopLogMgr();
  // _exit runs no destructors or atexit handlers, so the detached threads are not joined; the log
  // manager is stopped first.
  _exit(0);
}

}  // namespace

void SendSignal2WorkerProcesses(int signo) {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  for (int32_t i = 0; i < vandProcessCount; ++i) {
    VandProcess& p = vandProcessTable[i];
    LogInfo("child:" + ToStr(i) + " " + ToStr(p.pid) + " e:" + ToStr(p.exiting ? 1 : 0) +
                " t:" + ToStr(p.exited ? 1 : 0),
            MH_POS);
    // Free slots are skipped, and SIGQUIT is not sent again to a worker already exiting; other
    // signals go to every slot with a pid.
    if (p.pid == -1 || (signo == SIGQUIT && p.exiting)) {
      continue;
    }
    LogInfo("kill (" + ToStr(p.pid) + ", " + ToStr(signo) + ")", MH_POS);
    if (vandKill(p.pid, signo) == -1) {
      const int err = errno;
      LogInfo("kill(" + ToStr(p.pid) + ", " + ToStr(signo) + ") failed," + ErrText(err), MH_POS);
      // ESRCH means the process is gone, so the slot is marked exited and freed here.
      if (err == ESRCH) {
        p.pid = -1;
        p.exiting = false;
        p.exited = true;
      }
    }
  }
}

void SetTerminateAlarmSigTimer(int32_t ms) {
  LogInfo("termination cycle: " + ToStr(ms), MH_POS);
  struct itimerval itv {};
  itv.it_interval.tv_sec = 0;
  itv.it_interval.tv_usec = 0;
  // 2500 ms becomes 2 s and 500000 µs; the zero interval makes the timer fire once, and 0 ms
  // disarms it.
  itv.it_value.tv_sec = ms / 1000;
  itv.it_value.tv_usec = (ms % 1000) * 1000;
  if (setitimer(ITIMER_REAL, &itv, nullptr) == -1) {
    LogInfo("setitimer() failed, " + ToStr(errno), MH_POS);
  }
}

void BlockSignals() {
  const sigset_t set = VandBlockedSignalSet();
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    LogInfo("sigprocmask() failed," + ToStr(rc), MH_POS);
  }
}

int32_t CheckAliveChilden() {
  int32_t live = 0;
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  for (int32_t i = 0; i < vandProcessCount; ++i) {
    const VandProcess& p = vandProcessTable[i];
    if (p.pid == -1) {
      continue;
    }
    LogInfo("child index:" + ToStr(i) + " pid:" + ToStr(p.pid) + " exiting:" + ToStr(p.exiting ? 1 : 0) +
                " exited:" + ToStr(p.exited ? 1 : 0),
            MH_POS);
    // Slots marked exited are listed but not counted as live.
    if (!p.exited) {
      ++live;
    }
  }
  return live;
}

void RunMasterIOService() {
  auto guard = boost::asio::make_work_guard(gMasterIOService);
  gMasterIOService.run();  // an exception from a handler ends the process
  while (!gMasterIOService.stopped()) {
    SleepSec(2);
  }
  LogInfo("gMasterIOService exist", MH_POS);
  guard.reset();
}

int64_t GracefulStopSeconds() {
  int64_t requestTimeout = getProperty("moduleRequestTimeout");
  if (requestTimeout < 0) {
    requestTimeout = 300;
  }
  // A negative moduleRequestTimeout gives 300 s, so the stop waits 300 +
  // kGracefulStopMarginSeconds.
  return requestTimeout + kGracefulStopMarginSeconds;
}

void vandMasterProcessCycle() {
  // Signals are blocked before any thread starts, so every thread created here inherits the mask
  // and the handlers run only inside sigsuspend below.
  BlockSignals();
  // The master leads a process group of its own.
  setpgid(getpid(), getpid());

  auto* needLoadMgt = new ModuleNeedLoadMgt();
  auto* processMgt = new ProcessMgt();
  auto* moduleMgt =
      new ModuleMgt(needLoadMgt, processMgt, processMgt, WorkerProcessOps::Default(), new ModuleRefusal());
  needLoadMgt->SetModuleMgt(moduleMgt);

  const int32_t rc = processMgt->Init(moduleMgt);
  // Init fails before any thread starts, so the objects can still be deleted safely here.
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "ProcessMgt init failed.", MH_POS);
    delete moduleMgt;
    delete processMgt;
    delete needLoadMgt;
    return;
  }

  // Never joined: the process ends with _exit while they run.
  std::thread([moduleMgt] { moduleMgt->GetModuleFrmGateway(); }).detach();
  std::thread([needLoadMgt] { needLoadMgt->GetModuleNeedLoadFrmGW(); }).detach();
  std::thread(&RunMasterIOService).detach();

  auto* lifeChecker = new ModuleLifeChecker(getProperty("moduleLifeCheckDelay"), gMasterIOService);
  lifeChecker->SetModuleMgt(moduleMgt);

  int32_t delay = 0;
  int32_t sigio = 0;
  int64_t quitDeadline = 0;  // end of a graceful stop, in seconds since the epoch
  sigset_t none;
  sigemptyset(&none);
  for (;;) {
    LogInfo("sigsuspend", MH_POS);
    sigsuspend(&none);
    if (vandLogSignalEvents()) {
      getAndMaintainChildProcessStatus();
    }
    LogInfo("wake up, sigio " + ToStr(sigio), MH_POS);

    // The flag is reset before the cleanup, so a reap signalled during it sets the flag again for
    // the next wake.
    if (vandReapPending.load() != 0) {
      vandReapPending.store(0);
      moduleMgt->ClearNonExistProcesses();
      needLoadMgt->ClearNonExistModule();
    }

    int32_t live = CheckAliveChilden();
    const bool stopping = vandTerminateRequested.load() != 0 || vandQuitRequested.load() != 0;
    if (live == 0 && stopping) {
      // From here no fork may start a worker that would outlive the
      // master; a worker forked since the count is counted again.
      if (vandCloseProcessTableIfIdle()) {
        SleepSec(2);
        ExitMasterProcess();
      }
      live = CheckAliveChilden();
    }
    // Only a graceful stop gets a deadline, and it is set once, on the first wake that sees live
    // workers.
    if (live != 0 && vandTerminateRequested.load() == 0 && vandQuitRequested.load() != 0) {
      const int64_t now = static_cast<int64_t>(time(nullptr));
      if (quitDeadline == 0) {
        quitDeadline = now + GracefulStopSeconds();
        LogInfo("graceful stop deadline " + ToStr(quitDeadline), MH_POS);
      }
      if (now >= quitDeadline) {
        // A worker that does not end (stopped, hung) cannot hold the
        // master: the stop goes on as a fast one.
        LogError(ETIMEDOUT, "graceful stop deadline passed, " + ToStr(live) + " workers left, stopping fast",
                 MH_POS);
        vandTerminateRequested.store(1);
        // Clearing the flag keeps the deadline alarm's firing from doubling the first fast-stop
        // delay.
        vandAlarmFired.store(0);
      } else if (delay == 0) {
        // Wakes the loop at the deadline even when no signal comes.
        SetTerminateAlarmSigTimer(static_cast<int32_t>((quitDeadline - now) * 1000));
      }
    }
    if (live == 0) {
      // nothing to signal
    } else if (vandTerminateRequested.load() != 0) {
      // A fast stop starts at 50 ms and doubles on each alarm; above 1000 ms SIGKILL replaces
      // SIGTERM, so 50, 100, 200, 400 and 800 send SIGTERM, and 1600 sends SIGKILL.
      if (delay == 0) {
        delay = 50;
      }
      // After a round, sigio is set to the live count, so that many further wakes (child exits)
      // pass without a new signal; an alarm resets it to 0.
      if (sigio > 0) {
        --sigio;
      } else {
        sigio = live;
        SendSignal2WorkerProcesses(delay > 1000 ? SIGKILL : SIGTERM);
      }
    } else if (vandQuitRequested.load() != 0) {
      SendSignal2WorkerProcesses(SIGQUIT);
    }

    if (delay != 0) {
      if (vandAlarmFired.load() != 0) {
        sigio = 0;
        // Doubling stops at 2^30, so delay stays within int32_t.
        if (delay < (1 << 30)) {
          delay *= 2;
        }
        vandAlarmFired.store(0);
      }
      // The timer is rearmed on every wake, starting again from the full delay.
      SetTerminateAlarmSigTimer(delay);
    }
  }
}

}  // namespace modhost
