#pragma once
// The body of every worker process and its signal loop.
//
// Start order (in the freshly forked child, which has closed the master's
// descriptors and still blocks the master's six signals):
//   1. fresh log "sub_Modhost" (ReInitLogMgr), before any log call;
//   2. every thread of the worker keeps the six signals blocked; the main
//      thread unblocks them only inside its waits (sigsuspend, and ppoll for
//      the quitting phase's pause), so the handler always runs on the main
//      thread, and a signal that arrives while the loop looks at the flags
//      stays pending and ends the next wait at once;
//   3. join the master's process group;
//   4. the registry's worker start hooks;
//   5. connect to the inner socket and send "shakehand#<pid>"; on failure
//      "connect to master fail" and return (the fork code exits with 1);
//   6. start the connector thread;
//   7. "loop start", read "moduleRequestTimeout" (default 300 s), and wait
//      for signals for ever.
// A stop request already in the flags inherited from the master is acted on
// without waiting.
// SIGTERM/SIGINT: vandWorkerExiting = 1, Stop of the manager, exit 0 at once.
// SIGQUIT: vandWorkerExiting = 1, Stop, then every 10 s exit as soon as the
// manager reports Stopped, or once "moduleRequestTimeout" seconds have
// passed. Every exit goes through ExitWorkerProcess (status 0).

#include <atomic>
#include <cstdint>
#include <functional>

#include "modhost/common/ModulePojo.h"
#include "modhost/worker/IModuleMgt.h"

namespace modhost {

// 0, then 1 once the worker stops (set by the main thread before it calls
// the manager's Stop). Read without a lock by the managers' threads.
extern std::atomic<int32_t> vandWorkerExiting;
// The manager chosen by the latest master command whose type has one.
extern std::atomic<IModuleMgt*> gModuleMgt;

inline bool IsWorkerExiting() { return vandWorkerExiting.load() != 0; }

// The worker cycle (the procedure the master forks). Returns only when the
// link to the master cannot be set up.
void vandWorkerProcessCycle(void* data);
// Logs "exit", closes the log and ends the process at once with status 0.
[[noreturn]] void ExitWorkerProcess();

// The manager of the module's type (registered in ModuleMgtRegistry),
// remembered in gModuleMgt; for a type without one, gModuleMgt unchanged.
IModuleMgt* GetModuleMgt(const ModulePojo& module);
// Stop of the chosen manager; nothing when none was chosen.
void StopModules();
// Stopped of the chosen manager; true when none was chosen.
bool ModulesStopped();

// The signal loop with its waits, clock and exit as seams.
struct WorkerLoopOps {
  std::function<void()> waitForSignal;    // sigsuspend, then log/reap what arrived
  std::function<void(int64_t)> sleepSec;  // the quitting phase's pause (a signal may cut it)
  std::function<int64_t()> now;           // whole seconds since the epoch
  std::function<void()> exitProcess;      // ExitWorkerProcess; must not return
};
// The seconds between two checks of the quitting phase.
constexpr int64_t kWorkerQuitCheckSeconds = 10;
void RunWorkerSignalLoop(const WorkerLoopOps& ops, int64_t requestTimeoutSeconds);
// The worker's own waits, clock and exit.
WorkerLoopOps DefaultWorkerLoopOps();
// Blocks the six signals in the calling thread (the worker's main thread
// outside its waits).
void SetWorkerSignalMask();

// Forgets the chosen manager and the exiting flag (tests).
void ResetWorkerStateForTest();

}  // namespace modhost
