#pragma once
// Module placement: which worker hosts which module, and every decision
// about it. Runs the configuration thread (follows the gateway's
// application configuration and turns each configured module into a worker
// command), places a module on its first request, ages idle modules and
// replaces their workers, and forgets workers that are gone.
//
// Everything told to a worker goes as one command line through ProcessMgt
// (DoSyncWrite, AddPending); nothing waits for an answer: what is recorded
// is what was sent.
//
// Lock order: this mutex first, then ProcessMgt's, the need-load manager's
// or the process table's. Workers are forked with this mutex held.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "modhost/common/IIOHandler.h"
#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/common/UDSClient.h"
#include "modhost/master/IModuleMgtForMaster.h"
#include "modhost/master/IModuleNeedLoadMgt.h"
#include "modhost/master/IProcessMgt.h"
#include "modhost/worker/IModuleRefusal.h"

namespace modhost {

// What module placement does to worker processes; the defaults act on the
// real process table, tests replace them.
struct WorkerProcessOps {
  // Forks a worker running the worker cycle; its pid, or negative.
  std::function<int32_t()> spawnWorker;
  // Marks the worker exiting and sends it SIGQUIT.
  std::function<void(int32_t pid)> quitWorker;
  // The worker is a live child (forked and not reaped).
  std::function<bool(int32_t pid)> isWorkerAlive;
  // The pause between the ageing lines and the workers' retirement.
  std::function<void(int64_t ms)> sleepMs;
  // The signal that ended a gone worker nobody asked to end, or 0 (taken
  // once per worker).
  std::function<int32_t(int32_t pid)> unaskedEndSignal;
  // The token of a worker just forked (WorkerToken; "" when unknown, then a gone worker's base
  // directory is removed without comparing tokens). May be unset.
  std::function<std::string(int32_t pid)> workerToken;

  static WorkerProcessOps Default();
};

class ModuleMgt : public IModuleMgtForMaster {
 public:
  static constexpr const char* kWorkerName = "vand worker ";
  static constexpr const char* kServiceType = "C_SERVICE";
  static constexpr const char* kTomcatType = "TOMCAT";
  // A module whose worker ends on a signal while it loads this many times in
  // a row is no longer placed: its requests are answered 503 until it is
  // configured anew (another version or other start options).
  static constexpr int32_t kLoadCrashLimit = 3;

  // refusal: answers the requests of refused modules (not owned; none: they
  // are only logged).
  ModuleMgt(IModuleNeedLoadMgt* needLoadMgt, IProcessMgt* processMgt, IIOHandler* ioHandler,
            WorkerProcessOps ops = WorkerProcessOps::Default(), IModuleRefusal* refusal = nullptr);
  virtual ~ModuleMgt() = default;
  ModuleMgt(const ModuleMgt&) = delete;
  ModuleMgt& operator=(const ModuleMgt&) = delete;

  int32_t GetModuleFrmGateway() override;
  int32_t CheckAndAddModule(const ModuleKey& key) override;
  int32_t UnloadModule(int32_t pid, const std::string& text) override;
  int32_t ModuleLoaded(int32_t pid, const std::string& text) override;
  int32_t SpawnByOldProcess(int32_t pid) override;
  void CheckModuleAgeing(int32_t idleSeconds) override;
  std::list<ModuleKey> GetLoadedModuleKeys() override;

  // Forgets the workers that are no longer live children. A worker that
  // ended on a signal nobody asked for, while a module of it was still
  // loading, counts against that module (see kLoadCrashLimit).
  void ClearNonExistProcesses();
  // Whether the module is refused for ending its worker at every load.
  bool IsLoadCrashRefused(const ModuleKey& key);
  // Applies one configured module: "modifyModule" when placed unchanged,
  // "deleteModule" when its version or start options changed, placement
  // when requested but not placed.
  int32_t UpdateModule(const ModulePojo& module);
  void SaveModule(const ModulePojo& module);
  // Applies the modules of one configuration, in order (the configuration
  // thread's pass): a module whose texts or command lines cannot travel on
  // the inner socket is refused, never saved or placed; once requested, its
  // requests are answered 503 (through the refusal) until a configuration
  // lists it in a form that can be placed.
  void ApplyConfiguration(const std::list<ModulePojo>& modules);
  std::map<int32_t, std::list<ModulePojo>> MarkAgeingModules(const std::list<ModuleKey>& keys);

  // Views for tests.
  std::map<int32_t, std::list<ModulePojo>> GetProcessModules();
  std::map<ModuleKey, ModulePojo> GetSavedModules();

  // The operations below run with mutex_ held by the caller.
  int32_t UpdateModuleUnlock(const ModulePojo& module);
  int32_t AddModuleUnlock(const ModulePojo& module);
  // Places a module whose key was requested; when that fails, forgets the request (the module is
  // placed again on its next request).
  int32_t PlaceRequestedUnlock(const ModulePojo& module, const ModuleKey& key);
  int32_t DeleteModuleUnlock(int32_t pid, const ModulePojo& module);
  int32_t ModifyModuleUnlock(int32_t pid, const ModulePojo& module);
  int32_t FindProcessOfLeastModuleUnlock(const std::string& type);
  bool RemoveAgeingModulesUnlock(int32_t pid);
  bool IsModuleHostedUnlock(const ModuleKey& key);
  bool GetSavedModuleUnlock(const ModuleKey& key, ModulePojo& module);
  static bool HasAgeingModule(const std::list<ModulePojo>& modules);
  static bool HasOtherTypeModule(const std::list<ModulePojo>& modules, const std::string& type);
  // A refused module that was requested: its requests are answered 503 and
  // its key leaves the table of requested modules. The refusal's code, or 0
  // when the key was not refused.
  int32_t AnswerRefusedUnlock(const ModuleKey& key);
  // Counts a worker's end on signal signo against the first of its modules
  // that had not loaded yet (the worker loads them in placement order).
  void CountLoadCrashUnlock(int32_t pid, const std::list<ModulePojo>& modules, int32_t signo);
  // Refuses a module refused for its load crashes: ECANCELED; else 0.
  int32_t AnswerLoadCrashRefusedUnlock(const ModuleKey& key);
  // Ends the load-crash count (and refusal) of other versions of the
  // module, and of this version when its start options changed.
  void ForgetLoadCrashesUnlock(const ModulePojo& module);

 private:
  std::map<int32_t, std::list<ModulePojo>> processModules_;
  // The token of each worker forked, until it is gone (guarded by mutex_).
  std::map<int32_t, std::string> workerTokens_;
  std::map<ModuleKey, ModulePojo> savedModules_;
  // Configured modules that cannot be placed, with the refusal's code.
  std::map<ModuleKey, int32_t> refusedModules_;
  // Modules a worker reported loaded, by worker.
  std::set<std::pair<int32_t, ModuleKey>> loaded_;
  // Worker ends in a row while a module loaded, and the 503 reason once the
  // module is refused for them.
  struct LoadCrashes {
    int32_t count = 0;
    std::string reason;
  };
  std::map<ModuleKey, LoadCrashes> loadCrashes_;
  UDSClient gatewayClient_;
  IModuleNeedLoadMgt* needLoadMgt_;
  IProcessMgt* processMgt_;
  IIOHandler* ioHandler_;
  std::mutex mutex_;
  WorkerProcessOps ops_;
  IModuleRefusal* refusal_;
};

}  // namespace modhost
