/*
 * Installs the process's signal dispositions, records every delivered signal in a lock-free ring
 * for later logging, and keeps the fixed table of forked worker processes. The handler only stores
 * flags and ring entries. vandLogSignalEvents later drains the ring in the loop the signal woke,
 * and a SIGCHLD among the entries leads the caller to getAndMaintainChildProcessStatus, which
 * reaps under the table mutex. vandSpawnProcess forks with that same mutex held, setProcessExiting
 * marks a slot and sends it SIGQUIT, and vandCloseProcessTableIfIdle stops all later forks once no
 * slot is live. Fork and kill go through replaceable function pointers so tests can supply their
 * own.
 */
#include "modhost/master/ForkMgt.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "modhost/common/Log.h"
#include "modhost/common/SafeStr.h"

namespace modhost {

// Each flag is set to 1 by vandSignalHandler; nothing in this file clears them.
std::atomic<int32_t> vandTerminateRequested{0};
std::atomic<int32_t> vandQuitRequested{0};
std::atomic<int32_t> vandReapPending{0};
std::atomic<int32_t> vandAlarmFired{0};

// vandInitSignals installs the entries in this order and stops at the first one that fails, so
// later entries keep their earlier disposition. Entries with a null handler are installed as
// SIG_IGN, so a write to a closed peer fails with EPIPE instead of ending the process. The zero
// entry ends the walk.
const VandSignal vandSignalTable[] = {
    {SIGTERM, "SIGTERM", &vandSignalHandler}, {SIGQUIT, "SIGQUIT", &vandSignalHandler},
    {SIGALRM, "SIGALRM", &vandSignalHandler}, {SIGINT, "SIGINT", &vandSignalHandler},
    {SIGCHLD, "SIGCHLD", &vandSignalHandler}, {SIGSYS, "SIGSYS, SIG_IGN", nullptr},
    {SIGPIPE, "SIGPIPE, SIG_IGN", nullptr},   {0, nullptr, nullptr},
};

// Slots below vandProcessCount are either live or free for reuse (pid -1); only the test reset
// lowers the count.
VandProcess vandProcessTable[kVandMaxProcesses];
int32_t vandProcessCount = 0;

namespace {

// What the handler took, one entry per delivery in order of arrival; logged
// by vandLogSignalEvents. Written only by the handler (which runs on one
// thread at a time: the waiting main thread), read by the loop.
constexpr uint32_t kSignalRing = 1024;
// An entry's index is the running delivery count modulo kSignalRing. gSignalWritten wraps as an
// unsigned 32-bit value, and the differences taken in vandLogSignalEvents stay correct across the
// wrap.
std::atomic<int> gSignalRing[kSignalRing];
std::atomic<uint32_t> gSignalWritten{0};
// Count of entries already logged; only vandLogSignalEvents touches it, so it needs no atomic.
uint32_t gSignalRead = 0;

// Set by vandCloseProcessTableIfIdle, after which vandSpawnProcess refuses to fork; only the test
// reset clears it.
bool gTableClosed = false;
VandForkFn gForkFn = &::fork;
VandKillFn gKillFn = &::kill;

// The buffer-returning form of strerror_r may return a pointer into buf or to a static text;
// either is copied into the string before buf goes out of scope.
std::string ErrText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// A forked child keeps standard output and error, reads standard input from
// /dev/null and closes every other descriptor of the master (sockets, epoll
// and event descriptors, the master's log file).
void CloseInheritedDescriptors() {
  // close_range closes every descriptor from 3 up in one call. If it fails, the loop closes each
  // number below the soft descriptor limit, or below 65536 when the limit is unlimited or
  // unreadable.
  if (close_range(3, ~0U, 0) != 0) {
    struct rlimit rl {};
    const rlim_t top =
        getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top; ++fd) {
      close(static_cast<int>(fd));
    }
  }
  // If standard input was already closed, open returns 0, which already is standard input, so that
  // descriptor is kept rather than closed.
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) {
    if (devNull != STDIN_FILENO) {
      dup2(devNull, STDIN_FILENO);
      close(devNull);
    }
  }
}

}  // namespace

// The workers reaped last that ended on a signal nobody asked for, with that
// signal; guarded by the table mutex and bounded (the oldest go first).
namespace {
constexpr size_t kUnaskedEndsKept = 64;
// A function-local static is built on first use, so it exists before any caller whatever the order
// of static initialisation.
std::deque<std::pair<pid_t, int>>& UnaskedEnds() {
  static std::deque<std::pair<pid_t, int>> ends;
  return ends;
}
}  // namespace

std::mutex& vandProcessTableMutex() {
  // Never destroyed: the master's threads run until _exit.
  static std::mutex* m = new std::mutex;
  return *m;
}

int32_t vandInitSignals() {
  for (const VandSignal* sig = vandSignalTable; sig->signo != 0; ++sig) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (sig->handler != nullptr) {
      sa.sa_sigaction = sig->handler;
      // SA_SIGINFO selects the three-argument handler that VandSignal stores. The mask is empty
      // and SA_RESTART is not set, so slow system calls interrupted by these signals fail with
      // EINTR instead of resuming.
      sa.sa_flags = SA_SIGINFO;
    } else {
      sa.sa_handler = SIG_IGN;
    }
    if (sigaction(sig->signo, &sa, nullptr) == -1) {
      LogWarn(std::string("sigaction failed, err:") + sig->signame + ":" + ToStr(errno), MH_POS);
      return -1;
    }
  }
  return 0;
}

// Does only async-signal-safe work: atomic stores, with no log call and no lock. errno is saved
// and restored so the interrupted code sees the value its own call left.
void vandSignalHandler(int signo, siginfo_t* /*info*/, void* /*context*/) {
  const int savedErrno = errno;
  switch (signo) {
    case SIGINT:
    case SIGTERM:
      vandTerminateRequested.store(1);
      break;
    case SIGQUIT:
      vandQuitRequested.store(1);
      break;
    case SIGALRM:
      vandAlarmFired.store(1);
      break;
    case SIGCHLD:
      vandReapPending.store(1);
      break;
    default:
      break;
  }
  // The handler runs on one thread at a time, so a plain load and store of the count is enough.
  // The release store publishes the ring entry to the acquire load in vandLogSignalEvents.
  const uint32_t slot = gSignalWritten.load(std::memory_order_relaxed);
  gSignalRing[slot % kSignalRing].store(signo, std::memory_order_relaxed);
  gSignalWritten.store(slot + 1, std::memory_order_release);
  errno = savedErrno;
}

bool vandLogSignalEvents() {
  bool child = false;
  const uint32_t written = gSignalWritten.load(std::memory_order_acquire);
  // More than kSignalRing unread entries means the oldest were overwritten. Example: with 1030
  // written and 0 read, 1030 - 0 - 1024 = 6 lines are reported lost, and reading resumes at 6, the
  // oldest entry still in the ring.
  if (written - gSignalRead > kSignalRing) {
    LogInfo("vandSignalHandler lost " + ToStr(written - gSignalRead - kSignalRing) + " signal lines",
            LogPosition(UnitName(__FILE__), "vandSignalHandler", __LINE__));
    gSignalRead = written - kSignalRing;
  }
  for (; gSignalRead != written; ++gSignalRead) {
    const int signo = gSignalRing[gSignalRead % kSignalRing].load(std::memory_order_relaxed);
    // SIGALRM, SIGCHLD and any other signal are logged with no action text.
    const char* action = "";
    if (signo == SIGINT || signo == SIGTERM) {
      action = ", exiting";
    } else if (signo == SIGQUIT) {
      action = ", shutting down";
    } else if (signo == SIGCHLD) {
      child = true;
    }
    // The handler's own line, written for it by the loop it woke.
    LogInfo(std::string("vandSignalHandler ") + action + ":" + ToStr(signo),
            LogPosition(UnitName(__FILE__), "vandSignalHandler", __LINE__));
  }
  return child;
}

sigset_t VandBlockedSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  // SIGIO is blocked here although the table above installs no handler for it.
  for (int s : {SIGCHLD, SIGALRM, SIGIO, SIGINT, SIGTERM, SIGQUIT}) {
    sigaddset(&set, s);
  }
  return set;
}

// Loops waitpid with WNOHANG under the table mutex until no ended child is left (0) or there are
// no children at all (ECHILD). Because the mutex is held, a new fork cannot reuse a pid between
// its reap and the clearing of its slot. EINTR retries.
void getAndMaintainChildProcessStatus() {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  bool reapedOne = false;
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0) {
      return;
    }
    if (pid == -1) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      // ECHILD is logged only when this call reaped nothing, so a SIGCHLD whose child was already
      // reaped leaves one line.
      if (err == ECHILD) {
        if (!reapedOne) {
          LogInfo(ToStr(err) + " waitpid() failed", MH_POS);
        }
        return;
      }
      LogInfo(ToStr(err) + "waitpid() failed", MH_POS);
      return;
    }
    reapedOne = true;
    std::string name;
    for (int32_t i = 0; i < vandProcessCount; ++i) {
      if (vandProcessTable[i].pid == pid) {
        name = vandProcessTable[i].name;
        // status & 0x7f is the terminating signal of a signalled child and 0 after a normal exit.
        // A signal death of a worker not marked exiting is kept for vandTakeUnaskedEndSignal, and
        // the deque keeps only the newest kUnaskedEndsKept entries.
        if ((status & 0x7f) != 0 && !vandProcessTable[i].exiting) {
          UnaskedEnds().emplace_back(pid, status & 0x7f);
          if (UnaskedEnds().size() > kUnaskedEndsKept) {
            UnaskedEnds().pop_front();
          }
        }
        // Setting pid to -1 frees the slot for reuse by vandSpawnProcess. A reaped pid with no
        // slot is only logged, with an empty name.
        vandProcessTable[i].exited = true;
        vandProcessTable[i].pid = -1;
        break;
      }
    }
    if ((status & 0x7f) != 0) {
      LogInfo("pid:" + ToStr(pid) + ", processName:" + name + " exited on signal " + ToStr(status & 0x7f),
              MH_POS);
    } else {
      // (status >> 8) & 0xff is the exit code of a child that ended normally.
      LogInfo(
          "pid:" + ToStr(pid) + ", processName:" + name + " exited with code " + ToStr((status >> 8) & 0xff),
          MH_POS);
    }
  }
}

// The same reaping loop, without the table or its mutex, for a worker's own children. Any error
// other than EINTR ends it, as does having no ended child. Its log lines name
// getAndMaintainChildProcessStatus as the call site.
void vandReapOwnChildren() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == -1 && errno == EINTR) {
      continue;
    }
    if (pid <= 0) {
      return;
    }
    if ((status & 0x7f) != 0) {
      LogInfo("pid:" + ToStr(pid) + ", processName: exited on signal " + ToStr(status & 0x7f),
              MH_POS_AS("getAndMaintainChildProcessStatus"));
    } else {
      LogInfo("pid:" + ToStr(pid) + ", processName: exited with code " + ToStr((status >> 8) & 0xff),
              MH_POS_AS("getAndMaintainChildProcessStatus"));
    }
  }
}

int vandSpawnProcess(VandSpawnProc proc, void* data, const char* name) {
  const std::string nameText = name != nullptr ? name : "";
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(vandProcessTableMutex());
    if (gTableClosed) {
      LogInfo("fork refused, the master is exiting:" + nameText, MH_POS);
      return -1;
    }
    int32_t slot = 0;
    // Takes the first freed slot below vandProcessCount, or else the slot just past it. Example:
    // count 3 with slot 1 freed gives slot 1; count 3 with every slot live gives slot 3, and the
    // count becomes 4.
    while (slot < vandProcessCount && vandProcessTable[slot].pid != -1) {
      ++slot;
    }
    if (slot == kVandMaxProcesses) {
      LogInfo("no more than " + ToStr(kVandMaxProcesses) + " processes can be spawned", MH_POS);
      return -1;
    }
    // The child inherits the table mutex in its locked state, so code run by proc must not call
    // the table functions.
    pid = gForkFn();
    if (pid < 0) {
      LogInfo("fork() failed while spawning:" + nameText, MH_POS);
      return -1;
    }
    if (pid == 0) {
      // The child: nothing of the master is used from here on.
      CloseInheritedDescriptors();
      // _exit skips the atexit handlers and static destructors inherited from the master. The
      // child stops its log first and always ends with status 1 once proc returns.
      proc(data);
      StopLogMgr();
      _exit(1);
    }
    // Puts the child in the process group whose id is the master's pid.
    setpgid(pid, getpid());
    VandProcess& p = vandProcessTable[slot];
    p.pid = pid;
    // At most sizeof p.name - 1 characters are copied. Example: a 100-character name passes 63.
    SafeStrncpy(p.name, sizeof p.name, nameText.c_str(),
                nameText.size() < sizeof p.name ? nameText.size() : sizeof p.name - 1);
    p.exiting = false;
    p.exited = false;
    // The count rises only when the slot just past the end was taken.
    if (slot == vandProcessCount) {
      vandProcessCount = slot + 1;
    }
  }
  LogInfo("start a new subprocess name:" + nameText + " pid:" + ToStr(pid), MH_POS);
  return pid;
}

void setProcessExiting(int pid) {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  VandProcess* found = nullptr;
  // All kVandMaxProcesses slots are searched, not only those below the count. A pid of 0 or less
  // is never looked up, because kill with such a value would signal a whole group.
  if (pid > 0) {
    for (VandProcess& p : vandProcessTable) {
      if (p.pid == pid) {
        found = &p;
        break;
      }
    }
  }
  if (found == nullptr) {
    LogInfo("process not found,pid " + ToStr(pid), MH_POS);
    return;
  }
  if (found->exiting) {
    LogInfo("process already exiting, pid:" + ToStr(pid), MH_POS);
  } else {
    LogInfo("process exiting, pid:" + ToStr(pid), MH_POS);
    found->exiting = true;
  }
  LogInfo("kill worker process " + ToStr(pid), MH_POS);
  // SIGQUIT is sent again even when the slot was already marked exiting.
  if (gKillFn(pid, SIGQUIT) == -1) {
    const int err = errno;
    LogInfo("kill worker process, " + ErrText(err) + ":" + ToStr(err), MH_POS);
  }
}

int vandTakeUnaskedEndSignal(int pid) {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  auto& ends = UnaskedEnds();
  // The record is erased on a match, so a second call for the same pid returns 0.
  for (auto it = ends.begin(); it != ends.end(); ++it) {
    if (it->first == pid) {
      const int signo = it->second;
      ends.erase(it);
      return signo;
    }
  }
  return 0;
}

bool vandIsLiveWorker(int pid) {
  if (pid <= 0) {
    return false;
  }
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  for (int32_t i = 0; i < vandProcessCount; ++i) {
    if (vandProcessTable[i].pid == pid && !vandProcessTable[i].exited) {
      return true;
    }
  }
  return false;
}

bool vandCloseProcessTableIfIdle() {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  // The check and gTableClosed are done in one hold of the mutex, so no fork can come between
  // them.
  for (int32_t i = 0; i < vandProcessCount; ++i) {
    if (vandProcessTable[i].pid != -1 && !vandProcessTable[i].exited) {
      return false;
    }
  }
  gTableClosed = true;
  return true;
}

std::vector<VandProcess> vandProcessTableSnapshot() {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  return std::vector<VandProcess>(vandProcessTable, vandProcessTable + vandProcessCount);
}

// PR_SET_NAME names only the calling thread.
void SetProcessTitle(const std::string& title) { prctl(PR_SET_NAME, title.c_str(), 0, 0, 0); }

void SetProcessTableSeamsForTest(VandForkFn forkFn, VandKillFn killFn) {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  // A nullptr restores the real system call.
  gForkFn = forkFn != nullptr ? forkFn : &::fork;
  gKillFn = killFn != nullptr ? killFn : &::kill;
}

// Clears every slot, the count, the closed state and the unasked ends, but not the test seams.
void ResetProcessTableForTest() {
  std::lock_guard<std::mutex> g(vandProcessTableMutex());
  for (VandProcess& p : vandProcessTable) {
    p = VandProcess();
  }
  vandProcessCount = 0;
  gTableClosed = false;
  UnaskedEnds().clear();
}

int vandKill(pid_t pid, int signo) { return gKillFn(pid, signo); }

}  // namespace modhost
