#pragma once
// The process skeleton that the master and its workers share: the signal
// table and its one handler, the four signal flags, the table of worker
// processes, the forking of workers and the process title.
//
// The handler only sets flags (and counts what it took, for the log): the
// master's main loop and the worker's signal loop act on them after their
// wait, so no log call and no lock ever runs inside a handler.
//
// Process table: 1024 fixed slots guarded by one mutex. A fork happens with
// that mutex held and the new slot is filled before it is released, so a
// child that ends at once is still found in its slot when it is reaped. The
// reaping (waitpid) also runs under the mutex, so a pid that stands in a live
// slot has not been reaped yet and cannot belong to another process: signals
// sent while the slot is found live always reach our own worker.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace modhost {

// Signal flags: process-wide, zero at start, inherited across fork.
extern std::atomic<int32_t> vandTerminateRequested;  // SIGTERM, SIGINT
extern std::atomic<int32_t> vandQuitRequested;       // SIGQUIT
extern std::atomic<int32_t> vandReapPending;         // SIGCHLD
extern std::atomic<int32_t> vandAlarmFired;          // SIGALRM
static_assert(std::atomic<int32_t>::is_always_lock_free, "signal flags must be lock-free");

struct VandSignal {
  int signo;
  const char* signame;
  // nullptr: the signal is ignored.
  void (*handler)(int signo, siginfo_t* info, void* context);
};
// Ends with an entry whose signo is 0.
extern const VandSignal vandSignalTable[];

// Installs vandSignalTable. 0, or -1 when an installation failed (logged
// "sigaction failed, err:<name>:<errno>"; later entries are not installed).
int32_t vandInitSignals();
void vandSignalHandler(int signo, siginfo_t* info, void* context);
// Logs, in the calling loop, one line per signal the handler took since the
// last call, in order of arrival, with the handler as the call site
// ("vandSignalHandler , exiting:15[vandSignalHandler|ForkMgt|<line>]"). Returns true when a SIGCHLD
// was among them (the caller then reaps).
bool vandLogSignalEvents();

// The signals the master blocks in every thread but its waiting main thread.
sigset_t VandBlockedSignalSet();

constexpr int32_t kVandMaxProcesses = 1024;
constexpr size_t kVandProcessNameSize = 64;

struct VandProcess {
  int32_t pid = -1;
  char name[kVandProcessNameSize] = {};
  bool exiting = false;
  bool exited = false;
};

// The table. Read or write it only with vandProcessTableMutex() held.
extern VandProcess vandProcessTable[kVandMaxProcesses];
extern int32_t vandProcessCount;  // one past the highest slot ever used
std::mutex& vandProcessTableMutex();

using VandSpawnProc = void (*)(void* data);

// Forks a child that runs proc(data) and records it under name. Returns the
// child's pid; -1 when the table is full, fork failed or the master is
// closing. Never returns in the child: the child first closes every
// descriptor it inherited above standard error and reads standard input from
// /dev/null, so proc must start its own log before logging; when proc
// returns the child closes its log and ends with status 1.
int vandSpawnProcess(VandSpawnProc proc, void* data, const char* name);
// Marks the worker exiting and sends it SIGQUIT.
void setProcessExiting(int pid);
// Reaps every ended child into the table (master, main thread).
void getAndMaintainChildProcessStatus();
// Reaps the calling worker's own children, logging each; no table.
void vandReapOwnChildren();
// True when pid stands in a live slot (forked, not yet reaped).
bool vandIsLiveWorker(int pid);
// The signal that ended a reaped worker the master had not asked to end
// (not marked exiting), once: the record is taken. 0 when it exited by
// itself, was asked to end, or is not among the last reaped workers.
int vandTakeUnaskedEndSignal(int pid);
// Under the table lock: when no slot is live, refuses every later fork and
// returns true (the master may then exit without leaving a worker behind).
bool vandCloseProcessTableIfIdle();
// A copy of slots 0 .. count-1.
std::vector<VandProcess> vandProcessTableSnapshot();

// The calling thread's name (the system keeps 15 bytes).
void SetProcessTitle(const std::string& title);

// Test seams: the fork and kill calls of the table, and a reset of its
// slots, count and closed state.
using VandForkFn = pid_t (*)();
using VandKillFn = int (*)(pid_t pid, int signo);
void SetProcessTableSeamsForTest(VandForkFn forkFn, VandKillFn killFn);
void ResetProcessTableForTest();
// The kill call the table uses (::kill unless a test replaced it).
int vandKill(pid_t pid, int signo);

}  // namespace modhost
