/*
 * Places requested modules into forked worker processes and keeps, under one mutex, the record of
 * which worker holds which module. GetModuleFrmGateway pulls the configuration from the gateway in
 * a loop. ApplyConfiguration saves each module and deletes, modifies or places it through
 * synchronous writes to the worker, while CheckAndAddModule places a requested module from its
 * saved record. Workers report loads and unloads back. ClearNonExistProcesses drops workers that
 * are gone, counts signal deaths that happened during a load, and removes their Tomcat base
 * directories after releasing the lock. Ageing marks idle modules, tells their workers, quits them
 * and respawns a worker for whatever is left.
 */
#include "modhost/master/ModuleMgt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/PipeCmd.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/WorkerToken.h"
#include "modhost/master/AppConfigLoader.h"
#include "modhost/master/ForkMgt.h"
#include "modhost/worker/VandWorkerProcessCycle.h"

namespace modhost {

namespace {

// The Tomcat base directories a reaped worker may have left (it ended before
// it could clean up): <root>/vand/<pid>, root being APP_ROOT or, without it,
// the location of each of its Tomcat modules, as the worker names its own.
std::set<std::string> TomcatBaseCandidates(int32_t pid, const std::list<ModulePojo>& modules) {
  std::set<std::string> out;
  const char* appRoot = std::getenv("APP_ROOT");
  for (const ModulePojo& m : modules) {
    if (m.getType() != "TOMCAT") {
      continue;
    }
    // The result is a set, so when APP_ROOT is set every Tomcat module yields the same one path.
    // Modules of other types and empty roots add nothing.
    const std::string root = appRoot != nullptr && *appRoot != '\0' ? std::string(appRoot) : m.getLocation();
    if (!root.empty()) {
      out.insert(root + "/vand/" + std::to_string(pid));
    }
  }
  return out;
}

// Removes a reaped worker's base directory: only a real directory (no link)
// of our own user with the layout a worker builds (conf/Catalina/localhost),
// holding the gone worker's token when one is known (a later worker with the
// same pid has its own); anything else at that path is left as it is. A
// worker whose environment file moved its root leaves a link at the path to
// its base ("<root>/vand/<pid>"): that base is removed, then the link. Links
// inside are removed as links, their targets stay.
void RemoveReapedTomcatBase(int32_t pid, const std::string& path, const std::string& token) {
  struct stat st {};
  struct stat inner {};
  // lstat does not follow a link, so a link at the path is seen as a link and handled below.
  // Nothing at the path ends the call.
  if (lstat(path.c_str(), &st) != 0) {
    return;
  }
  std::string base = path;
  std::string link;
  if (S_ISLNK(st.st_mode)) {
    const std::string tail = "/vand/" + ToStr(pid);
    const std::string to = LinkTarget(path);
    // The link is followed only when its target is absolute and ends in /vand/<pid> for this same
    // pid. Example: for pid 42, /data/vand/42 passes, while /data/vand/420 or a relative target is
    // kept. The second lstat then replaces st with the target's own state, so the checks below
    // apply to the target.
    if (to.size() <= tail.size() || to[0] != '/' ||
        to.compare(to.size() - tail.size(), tail.size(), tail) != 0 || lstat(to.c_str(), &st) != 0) {
      LogInfo("not a base directory of worker " + ToStr(pid) + ", kept: " + path,
              MH_POS_AS("ClearNonExistProcesses"));
      return;
    }
    link = path;
    base = to;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      lstat((base + "/conf/Catalina/localhost").c_str(), &inner) != 0 || !S_ISDIR(inner.st_mode)) {
    LogInfo("not a base directory of worker " + ToStr(pid) + ", kept: " + base,
            MH_POS_AS("ClearNonExistProcesses"));
    return;
  }
  // An empty token skips this check. Otherwise the first line of the token file must equal the
  // token; a missing file reads as empty and keeps the directory.
  if (!token.empty()) {
    std::ifstream in(base + "/" + kWorkerTokenFile);
    std::string found;
    std::getline(in, found);
    if (found != token) {
      LogInfo("base directory of another worker with pid " + ToStr(pid) + ", kept: " + base,
              MH_POS_AS("ClearNonExistProcesses"));
      return;
    }
  }
  LogInfo("remove base directory of the gone worker " + ToStr(pid), MH_POS_AS("ClearNonExistProcesses"));
  // unlink removes the link itself after its target is gone; it does not touch what the link
  // pointed to.
  RemoveDir(base.c_str());
  if (!link.empty()) {
    unlink(link.c_str());
  }
}

}  // namespace

// Callers test workerToken and unaskedEndSignal before calling them, so another set of ops may
// leave those two empty.
WorkerProcessOps WorkerProcessOps::Default() {
  WorkerProcessOps ops;
  ops.spawnWorker = [] { return vandSpawnProcess(&vandWorkerProcessCycle, nullptr, ModuleMgt::kWorkerName); };
  ops.quitWorker = [](int32_t pid) { setProcessExiting(pid); };
  ops.isWorkerAlive = [](int32_t pid) { return vandIsLiveWorker(pid); };
  ops.sleepMs = [](int64_t ms) { SleepMs(ms); };
  ops.unaskedEndSignal = [](int32_t pid) { return vandTakeUnaskedEndSignal(pid); };
  ops.workerToken = [](int32_t pid) { return WorkerToken(pid); };
  return ops;
}

// needLoadMgt, processMgt and ioHandler are used without checks and must stay valid while this
// object is used; refusal may be null.
ModuleMgt::ModuleMgt(IModuleNeedLoadMgt* needLoadMgt, IProcessMgt* processMgt, IIOHandler* ioHandler,
                     WorkerProcessOps ops, IModuleRefusal* refusal)
    : needLoadMgt_(needLoadMgt),
      processMgt_(processMgt),
      ioHandler_(ioHandler),
      ops_(std::move(ops)),
      refusal_(refusal) {}

// Thread body that ends only when vandTerminateRequested is found set, checked once per pass.
// configured picks the request: full pulls (pullappcfg) until one configuration has been applied,
// then change pulls (pullappcfgchg). Any connect or reply failure goes back to full pulls.
int32_t ModuleMgt::GetModuleFrmGateway() {
  bool configured = false;
  int64_t emptyCount = 0;
  for (;;) {
    if (vandTerminateRequested.load() != 0) {
      AppConfigLoader::closeGateway(gatewayClient_);
      return 0;
    }
    int32_t rc = AppConfigLoader::connectGateway(gatewayClient_);
    if (rc != 0) {
      LogInfo("connectGateway fail, " + ToStr(rc), MH_POS);
      SleepMs(AppConfigLoader::RetryDelayMs());
      AppConfigLoader::ReconnectGW(gatewayClient_);
      configured = false;
      continue;
    }
    LogInfo(std::string("getAppConfig, appCfg:") + (configured ? "true" : "false"), MH_POS);
    WordList reply;
    rc = AppConfigLoader::getAppConfig(gatewayClient_, configured ? "pullappcfgchg" : "pullappcfg", reply);
    if (rc != 0 || reply.empty()) {
      AppConfigLoader::ReconnectGW(gatewayClient_);
      SleepMs(AppConfigLoader::RetryDelayMs());
      configured = false;
      continue;
    }
    const std::list<ModulePojo> modules = AppConfigLoader::parseAppCfgCmd(reply);
    // An empty list is waited out only before the first configuration. After that, an empty change
    // reply still runs ClearNonExistProcesses, so gone workers are cleared on every pass.
    if (modules.empty() && !configured) {
      LogInfo("getAppConfig empty " + ToStr(emptyCount), MH_POS);
      SleepMs(AppConfigLoader::RetryDelayMs());
      ++emptyCount;
      continue;
    }
    ApplyConfiguration(modules);
    ClearNonExistProcesses();
    configured = true;
  }
}

void ModuleMgt::ApplyConfiguration(const std::list<ModulePojo>& modules) {
  for (const ModulePojo& module : modules) {
    // A module whose texts cannot travel on the inner socket is refused
    // (logged by the check) and never placed; once requested, its requests
    // are answered 503.
    const ModuleKey key(module);
    // The check runs before the lock is taken, and the lock is held per module, so other threads
    // may act between two modules of one list.
    const int32_t refused = CheckInnerLineFields(module);
    std::unique_lock<std::mutex> g(mutex_);
    if (refused != 0) {
      // A refused key that is requested and not hosted is answered at once; a module already
      // hosted keeps running as it is.
      refusedModules_[key] = refused;
      if (needLoadMgt_->IsModuleNeedLoad(key) && !IsModuleHostedUnlock(key)) {
        AnswerRefusedUnlock(key);
      }
      continue;
    }
    // Listed in a form that can be placed: no longer refused.
    const size_t before = refusedModules_.size();
    // Refusals are matched by name, so an acceptable listing of any version clears every refused
    // version of that name.
    std::erase_if(refusedModules_,
                  [&](const auto& entry) { return entry.first.getName() == module.getName(); });
    if (refusedModules_.size() != before && refusal_ != nullptr) {
      refusal_->Release(module.getName());
    }
    // Saved and applied in one hold of the lock: a placement by the load-request thread comes
    // wholly before (from the record saved earlier, if any) or after (from this record). One
    // between the two would place this very record and then get "modifyModule" for it at once,
    // a second load of what the worker was just told to load.
    LogInfo("save:" + module.getName() + ":" + module.getVersion(), MH_POS_AS("GetModuleFrmGateway"));
    // This runs before the new record replaces the saved one, because it compares the start
    // options against the earlier saved record.
    ForgetLoadCrashesUnlock(module);
    savedModules_[key] = module;
    UpdateModuleUnlock(module);
  }
}

void ModuleMgt::SaveModule(const ModulePojo& module) {
  std::lock_guard<std::mutex> g(mutex_);
  savedModules_[ModuleKey(module)] = module;
}

// Only -1 is logged here. Any nonzero result drops the request key, so the module is tried again
// on its next request.
int32_t ModuleMgt::PlaceRequestedUnlock(const ModulePojo& module, const ModuleKey& key) {
  const int32_t rc = AddModuleUnlock(module);
  if (rc == -1) {
    LogInfo("addModule fail, module,version:" + module.getName() + ":" + module.getVersion(),
            MH_POS_AS("UpdateModule"));
  }
  if (rc != 0) {
    // Placed again on its next request.
    needLoadMgt_->RemoveModule(key);
  }
  return rc;
}

int32_t ModuleMgt::UpdateModule(const ModulePojo& module) {
  std::lock_guard<std::mutex> g(mutex_);
  return UpdateModuleUnlock(module);
}

// Matches placed records by name alone, across every worker; when several match, the last in map
// order wins. changed means the version or start options differ from the placed record. An
// unchanged module gets a modifyModule line.
int32_t ModuleMgt::UpdateModuleUnlock(const ModulePojo& module) {
  bool found = false;
  bool changed = false;
  int32_t placedPid = 0;
  ModulePojo placed;
  for (const auto& [pid, list] : processModules_) {
    for (const ModulePojo& record : list) {
      if (record.getName() == module.getName()) {
        found = true;
        changed = record.getVersion() != module.getVersion() || record.getVmArgs() != module.getVmArgs();
        placedPid = pid;
        placed = record;
      }
    }
  }
  const ModuleKey key(module);
  if (!found) {
    if (needLoadMgt_->IsModuleNeedLoad(key)) {
      return PlaceRequestedUnlock(module, key);
    }
    LogInfo("not need load module,version:" + module.getName() + ":" + module.getVersion(),
            MH_POS_AS("UpdateModule"));
    return 0;
  }
  // A pid below 1 cannot receive a line.
  if (changed && placedPid < 1) {
    LogInfo("deleteModule pid <= 0, module, version:" + placed.getName() + ":" + placed.getVersion(),
            MH_POS_AS("UpdateModule"));
    return 0;
  }
  if (changed) {
    // An ageing record is left to the ageing pass: DeleteModuleUnlock returns 0 for it without
    // sending anything, and the new record is not placed here.
    const bool wasAgeing = placed.getStatus() == ModulePojo::kStatusAgeing;
    int32_t rc = DeleteModuleUnlock(placedPid, placed);
    if (rc != 0) {
      LogInfo("deleteModule fail, module, version:" + placed.getName() + ":" + placed.getVersion(),
              MH_POS_AS("UpdateModule"));
      return rc;
    }
    // Requests that already wait for the configured module (its key was
    // requested: a new version asked for before this pass, or the same
    // key with new start options) are served by placing it now.
    if (!wasAgeing && needLoadMgt_->IsModuleNeedLoad(key) && !IsModuleHostedUnlock(key)) {
      rc = PlaceRequestedUnlock(module, key);
    }
    return rc;
  }
  const int32_t rc = ModifyModuleUnlock(placedPid, placed);
  if (rc != 0) {
    LogInfo("modifyModule fail, module, version:" + placed.getName() + ":" + placed.getVersion(),
            MH_POS_AS("UpdateModule"));
  }
  return rc;
}

// A requested key with no saved record gets AnswerRefusedUnlock's answer: its refusal code if it
// was refused, otherwise 0 with nothing placed.
int32_t ModuleMgt::CheckAndAddModule(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  if (IsModuleHostedUnlock(key)) {
    return 0;
  }
  ModulePojo saved;
  if (!GetSavedModuleUnlock(key, saved)) {
    return AnswerRefusedUnlock(key);
  }
  const int32_t rc = AddModuleUnlock(saved);
  if (rc == -1) {
    LogInfo("addModule fail, module, version:" + key.getName() + ":" + key.getVersion(), MH_POS);
  }
  if (rc != 0) {
    // The placement failed: the next request for the module places it
    // again.
    needLoadMgt_->RemoveModule(key);
  }
  return rc;
}

// Returns the nonzero code CheckInnerLineFields gave in ApplyConfiguration, or 0 when the key is
// not refused. The request key is removed, so the next request checks again.
int32_t ModuleMgt::AnswerRefusedUnlock(const ModuleKey& key) {
  const auto it = refusedModules_.find(key);
  if (it == refusedModules_.end()) {
    return 0;
  }
  LogInfo("module refused, requests answered 503, module,version:" + key.getName() + ":" + key.getVersion(),
          MH_POS);
  if (refusal_ != nullptr) {
    refusal_->Refuse(key);
  }
  needLoadMgt_->RemoveModule(key);
  return it->second;
}

int32_t ModuleMgt::FindProcessOfLeastModuleUnlock(const std::string& type) {
  // A worker runs one Tomcat with one ROOT application: each Tomcat
  // module gets a worker of its own, as a service module does.
  if (type == kServiceType || type == kTomcatType) {
    return -1;
  }
  // Picks the worker with the fewest modules among those with no ageing module and no module of
  // another type. Because the comparison is strict, a tie keeps the first worker in pid order.
  int32_t candidate = -1;
  size_t best = 2147483647;
  for (const auto& [pid, list] : processModules_) {
    if (HasAgeingModule(list)) {
      LogInfo("subprocess exist ageing module, " + ToStr(pid), MH_POS);
      continue;
    }
    if (HasOtherTypeModule(list, type)) {
      continue;
    }
    if (list.size() < best) {
      candidate = pid;
      best = list.size();
    }
  }
  if (candidate == -1) {
    return -1;
  }
  // Widened with its sign and compared without: 0 starts a new worker for
  // every module, a negative value sets no limit.
  const auto limit = static_cast<uint64_t>(static_cast<int64_t>(getProperty("maxModulePerSubprocess")));
  // Example: with a limit of 3, a worker holding 2 modules takes this one, while a worker holding
  // 3 leads to a new worker.
  if (static_cast<uint64_t>(best) >= limit) {
    return -1;
  }
  return candidate;
}

int32_t ModuleMgt::AddModuleUnlock(const ModulePojo& module) {
  // A module refused for dying at load returns ECANCELED before anything is sent.
  if (const int32_t refused = AnswerLoadCrashRefusedUnlock(ModuleKey(module)); refused != 0) {
    return refused;
  }
  LogInfo("addModule name, ver:" + module.getName() + ":" + module.getVersion(), MH_POS);
  if (CheckInnerLineFields(module) != 0) {
    return EINVAL;
  }
  // The placed copy always starts in the initial status, whatever the saved record held.
  ModulePojo record = module;
  record.setStatus(ModulePojo::kStatusInitial);
  const int32_t pid = FindProcessOfLeastModuleUnlock(module.getType());
  if (pid == -1) {
    const int32_t newPid = ops_.spawnWorker();
    if (newPid < 0) {
      return -1;
    }
    // The token is taken while this pid surely belongs to the new worker. ClearNonExistProcesses
    // later uses it to tell that worker's base directory from the directory of a later process
    // with the same pid.
    workerTokens_[newPid] = ops_.workerToken ? ops_.workerToken(newPid) : "";
    // A new worker receives the record as pending, sent after its handshake. An existing worker
    // gets addModule written at once, and its record is added only after the write succeeds.
    processMgt_->AddPending(newPid, std::list<ModulePojo>{record});
    processModules_[newPid].push_back(record);
    return 0;
  }
  const int32_t rc = ioHandler_->DoSyncWrite(ToStr(pid), BuildAddModuleCmd(record));
  if (rc != 0) {
    LogInfo("sync send addModuleCmd fail," + ToStr(pid) + ", " + module.getVersion(), MH_POS);
    return rc;
  }
  processModules_[pid].push_back(record);
  return 0;
}

int32_t ModuleMgt::DeleteModuleUnlock(int32_t pid, const ModulePojo& module) {
  LogInfo("deleteModule pid:" + ToStr(pid) + "name, ver:" + module.getName() + ":" + module.getVersion(),
          MH_POS);
  if (module.getStatus() == ModulePojo::kStatusAgeing) {
    LogInfo("module ageing, pid:" + ToStr(pid) + " module:" + module.getName(), MH_POS);
    return 0;
  }
  const int32_t rc = ioHandler_->DoSyncWrite(ToStr(pid), BuildDeleteModuleCmd(module));
  if (rc != 0) {
    LogInfo("deleteModule fail, pid:" + ToStr(pid) + " module:" + module.getName(), MH_POS);
    return rc;
  }
  // Every record with this name and version is removed, and the loaded mark with them, but only
  // after the worker accepted the delete line.
  auto it = processModules_.find(pid);
  if (it != processModules_.end()) {
    it->second.remove_if([&](const ModulePojo& m) {
      return m.getName() == module.getName() && m.getVersion() == module.getVersion();
    });
  }
  loaded_.erase({pid, ModuleKey(module)});
  return 0;
}

int32_t ModuleMgt::ModifyModuleUnlock(int32_t pid, const ModulePojo& module) {
  LogInfo("modifyModule name, ver:" + module.getName() + ":" + module.getVersion(), MH_POS);
  if (module.getStatus() == ModulePojo::kStatusAgeing) {
    LogInfo("module ageing, pid:" + ToStr(pid) + " module:" + module.getName(), MH_POS);
    return 0;
  }
  const int32_t rc = ioHandler_->DoSyncWrite(ToStr(pid), BuildModifyModuleCmd(module));
  if (rc != 0) {
    LogInfo("modifyModule fail, pid:" + ToStr(pid) + " module:" + module.getName(), MH_POS);
  }
  return rc;
}

namespace {

// The key of a worker line's "<name>|<version>"; false when it has no "|".
bool KeyOfWorkerLine(const std::string& text, ModuleKey& key) {
  // Example: "shop|2.1" gives the key (shop, 2.1), and "shop|2.1|x" gives the same key, ignoring
  // the extra piece; "shop" fails.
  std::vector<std::string> pieces;
  Split(text, pieces, '|');
  if (pieces.size() < 2) {
    return false;
  }
  key = ModuleKey(pieces[0], pieces[1]);
  return true;
}

}  // namespace

int32_t ModuleMgt::UnloadModule(int32_t pid, const std::string& text) {
  ModuleKey key;
  if (!KeyOfWorkerLine(text, key)) {
    LogInfo("UnloadModule parse fail, " + text, MH_POS);
    return -1;
  }
  std::lock_guard<std::mutex> g(mutex_);
  auto it = processModules_.find(pid);
  if (it != processModules_.end()) {
    // Only the first matching record is erased. The loaded mark and the request key go even for a
    // pid that is unknown here.
    for (auto rec = it->second.begin(); rec != it->second.end(); ++rec) {
      if (rec->getName() == key.getName() && rec->getVersion() == key.getVersion()) {
        it->second.erase(rec);
        break;
      }
    }
  }
  loaded_.erase({pid, key});
  needLoadMgt_->RemoveModule(key);
  return 0;
}

int32_t ModuleMgt::ModuleLoaded(int32_t pid, const std::string& text) {
  ModuleKey key;
  if (!KeyOfWorkerLine(text, key)) {
    LogInfo("ModuleLoaded parse fail, " + text, MH_POS);
    return -1;
  }
  std::lock_guard<std::mutex> g(mutex_);
  // A report for a module not placed in that worker is only logged, and 0 still marks the line as
  // executed.
  auto it = processModules_.find(pid);
  if (it == processModules_.end() || std::none_of(it->second.begin(), it->second.end(),
                                                  [&](const ModulePojo& m) { return ModuleKey(m) == key; })) {
    LogInfo("module loaded by worker " + ToStr(pid) + " is not placed there: " + text, MH_POS);
    return 0;
  }
  loaded_.insert({pid, key});
  // A load that went through ends the count of worker ends in a row.
  loadCrashes_.erase(key);
  return 0;
}

void ModuleMgt::CountLoadCrashUnlock(int32_t pid, const std::list<ModulePojo>& modules, int32_t signo) {
  // Blames the first module of the worker that is not ageing and has not reported loaded. If every
  // module had loaded, the death is not counted.
  const auto loading = std::find_if(modules.begin(), modules.end(), [&](const ModulePojo& m) {
    return m.getStatus() != ModulePojo::kStatusAgeing && loaded_.count({pid, ModuleKey(m)}) == 0;
  });
  if (loading == modules.end()) {
    // Every module had loaded: an end under load, placed again as any other.
    return;
  }
  const ModuleKey key(*loading);
  const std::string name = key.getName() + ":" + key.getVersion();
  LoadCrashes& crashes = loadCrashes_[key];
  ++crashes.count;
  LogInfo("worker " + ToStr(pid) + " ended on signal " + ToStr(signo) + " while module " + name +
              " loaded (" + ToStr(crashes.count) + " of " + ToStr(kLoadCrashLimit) + " in a row)",
          MH_POS_AS("ClearNonExistProcesses"));
  // reason is set once, when the count reaches kLoadCrashLimit. Later deaths only raise the count,
  // and the key stays refused until ForgetLoadCrashesUnlock drops it.
  if (crashes.count < kLoadCrashLimit || !crashes.reason.empty()) {
    return;
  }
  crashes.reason = "module " + name + " not available: its worker ended on signal " + ToStr(signo) +
                   " while loading it " + ToStr(crashes.count) + " times in a row";
  LogError(ECANCELED,
           "module " + name + " ended its worker on signal " + ToStr(signo) + " at each of its last " +
               ToStr(crashes.count) +
               " loads: it is not placed again and its requests are answered 503 until it is configured "
               "anew (another version or other start options)",
           MH_POS_AS("ClearNonExistProcesses"));
  AnswerLoadCrashRefusedUnlock(key);
  needLoadMgt_->RemoveModule(key);
}

int32_t ModuleMgt::AnswerLoadCrashRefusedUnlock(const ModuleKey& key) {
  const auto it = loadCrashes_.find(key);
  // A count below the limit leaves reason empty, and the key is not refused.
  if (it == loadCrashes_.end() || it->second.reason.empty()) {
    return 0;
  }
  LogInfo(
      "module not placed, it ended its worker at each of its last loads, requests answered 503, "
      "module,version:" +
          key.getName() + ":" + key.getVersion(),
      MH_POS);
  if (refusal_ != nullptr) {
    refusal_->Refuse(key, it->second.reason);
  }
  return ECANCELED;
}

void ModuleMgt::ForgetLoadCrashesUnlock(const ModulePojo& module) {
  const auto saved = savedModules_.find(ModuleKey(module));
  // Records of this name are dropped when their version differs from the new record, or, for the
  // same version, when its start options differ from the saved record. Example: crashes of shop:1
  // are cleared when shop:2 is configured, and kept when shop:1 comes again with the same options.
  const bool optionsChanged = saved != savedModules_.end() && saved->second.getVmArgs() != module.getVmArgs();
  bool released = false;
  for (auto it = loadCrashes_.begin(); it != loadCrashes_.end();) {
    if (it->first.getName() == module.getName() &&
        (it->first.getVersion() != module.getVersion() || optionsChanged)) {
      released = released || !it->second.reason.empty();
      it = loadCrashes_.erase(it);
    } else {
      ++it;
    }
  }
  if (released) {
    LogInfo("module " + module.getName() + " configured anew, placed again on its next request", MH_POS);
    if (refusal_ != nullptr) {
      refusal_->Release(module.getName());
    }
  }
}

void ModuleMgt::CheckModuleAgeing(int32_t idleSeconds) {
  if (idleSeconds < 0) {
    return;
  }
  // Aged keys are taken out of the request table, and their records are marked ageing under the
  // lock. Each affected worker is then sent its ageingModule line without the lock, given one
  // second, sent SIGQUIT and replaced by a worker for its remaining modules.
  const std::list<ModuleKey> keys = needLoadMgt_->GetAgedModules(idleSeconds);
  if (keys.empty()) {
    return;
  }
  LogInfo("module ageing " + ToStr(keys.size()), MH_POS);
  const std::map<int32_t, std::list<ModulePojo>> aged = MarkAgeingModules(keys);
  processMgt_->SendAgeing(aged);
  ops_.sleepMs(1000);
  for (const auto& [pid, list] : aged) {
    ops_.quitWorker(pid);
    SpawnByOldProcess(pid);
  }
}

std::map<int32_t, std::list<ModulePojo>> ModuleMgt::MarkAgeingModules(const std::list<ModuleKey>& keys) {
  std::map<int32_t, std::list<ModulePojo>> aged;
  std::lock_guard<std::mutex> g(mutex_);
  // The returned map holds copies that carry the ageing status, grouped by worker.
  for (auto& [pid, list] : processModules_) {
    for (ModulePojo& record : list) {
      for (const ModuleKey& key : keys) {
        if (ModuleKey(record) == key) {
          record.setStatus(ModulePojo::kStatusAgeing);
          aged[pid].push_back(record);
          break;
        }
      }
    }
  }
  return aged;
}

int32_t ModuleMgt::SpawnByOldProcess(int32_t pid) {
  std::lock_guard<std::mutex> g(mutex_);
  // The old connection and loaded marks are always dropped first. A worker that held only ageing
  // modules is forgotten and not replaced.
  processMgt_->RemoveProcess(ToStr(pid));
  std::erase_if(loaded_, [&](const auto& entry) { return entry.first == pid; });
  auto it = processModules_.find(pid);
  if (it == processModules_.end()) {
    LogInfo("not find process," + ToStr(pid), MH_POS);
    return 0;
  }
  if (RemoveAgeingModulesUnlock(pid)) {
    processModules_.erase(pid);
    workerTokens_.erase(pid);
    LogInfo("not need spawn new process, " + ToStr(pid), MH_POS);
    return 0;
  }
  // Copied because the old entry is erased below. If the spawn fails, -1 is returned and the old
  // entry stays, holding only its records that are not ageing.
  const std::list<ModulePojo> remaining = processModules_[pid];
  const int32_t newPid = ops_.spawnWorker();
  if (newPid < 0) {
    return -1;
  }
  workerTokens_[newPid] = ops_.workerToken ? ops_.workerToken(newPid) : "";
  processModules_[newPid] = remaining;
  processModules_.erase(pid);
  workerTokens_.erase(pid);
  processMgt_->AddPending(newPid, remaining);
  return 0;
}

bool ModuleMgt::RemoveAgeingModulesUnlock(int32_t pid) {
  auto it = processModules_.find(pid);
  if (it == processModules_.end()) {
    return false;
  }
  it->second.remove_if([](const ModulePojo& m) { return m.getStatus() == ModulePojo::kStatusAgeing; });
  return it->second.empty();
}

void ModuleMgt::ClearNonExistProcesses() {
  // Base directories of gone Tomcat workers, removed once the lock is released.
  struct GoneBase {
    int32_t pid;
    std::string path;
    std::string token;
  };
  std::vector<GoneBase> bases;
  std::unique_lock<std::mutex> g(mutex_);
  for (auto it = processModules_.begin(); it != processModules_.end();) {
    if (!ops_.isWorkerAlive(it->first)) {
      const auto token = workerTokens_.find(it->first);
      const std::string tokenOf = token != workerTokens_.end() ? token->second : "";
      // The paths are gathered with the token while the worker's entries still exist; the token
      // entry is erased right after.
      for (const std::string& base : TomcatBaseCandidates(it->first, it->second)) {
        bases.push_back({it->first, base, tokenOf});
      }
      if (token != workerTokens_.end()) {
        workerTokens_.erase(token);
      }
      LogInfo("process not exist: " + ToStr(it->first), MH_POS);
      // Which modules went with it: a module that ends its worker at every load shows up here
      // again and again, next to the worker's exit line.
      std::string names;
      for (const ModulePojo& record : it->second) {
        names += (names.empty() ? "" : ", ") + record.getName() + ":" + record.getVersion();
      }
      LogInfo(
          "modules of the gone worker " + ToStr(it->first) + ", placed again on their next request: " + names,
          MH_POS);
      // Only a signal death the master had not asked for is counted. The call takes that record,
      // so each death counts once.
      const int32_t signo = ops_.unaskedEndSignal ? ops_.unaskedEndSignal(it->first) : 0;
      if (signo != 0) {
        CountLoadCrashUnlock(it->first, it->second, signo);
      }
      std::erase_if(loaded_, [&](const auto& entry) { return entry.first == it->first; });
      processMgt_->RemoveProcess(ToStr(it->first));
      it = processModules_.erase(it);
    } else {
      ++it;
    }
  }
  g.unlock();
  for (const GoneBase& gone : bases) {
    // A worker forked meanwhile under the same pid owns that path now: its token differs (when
    // tokens are known, the liveness check below is only a second guard).
    if (!ops_.isWorkerAlive(gone.pid)) {
      RemoveReapedTomcatBase(gone.pid, gone.path, gone.token);
    }
  }
}

bool ModuleMgt::IsLoadCrashRefused(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = loadCrashes_.find(key);
  return it != loadCrashes_.end() && !it->second.reason.empty();
}

std::list<ModuleKey> ModuleMgt::GetLoadedModuleKeys() {
  std::list<ModuleKey> keys;
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& [pid, list] : processModules_) {
    for (const ModulePojo& record : list) {
      keys.emplace_back(record);
    }
  }
  return keys;
}

bool ModuleMgt::IsModuleHostedUnlock(const ModuleKey& key) {
  for (const auto& [pid, list] : processModules_) {
    for (const ModulePojo& record : list) {
      // Ageing records do not count as hosted, so a request for an ageing module places it anew in
      // a worker without ageing modules.
      if (record.getStatus() != ModulePojo::kStatusAgeing && ModuleKey(record) == key) {
        return true;
      }
    }
  }
  return false;
}

bool ModuleMgt::GetSavedModuleUnlock(const ModuleKey& key, ModulePojo& module) {
  auto it = savedModules_.find(key);
  if (it == savedModules_.end()) {
    return false;
  }
  module = it->second;
  return true;
}

bool ModuleMgt::HasAgeingModule(const std::list<ModulePojo>& modules) {
  for (const ModulePojo& m : modules) {
    if (m.getStatus() == ModulePojo::kStatusAgeing) {
      return true;
    }
  }
  return false;
}

bool ModuleMgt::HasOtherTypeModule(const std::list<ModulePojo>& modules, const std::string& type) {
  // A worker with no modules has no module of another type, so it qualifies for every type.
  for (const ModulePojo& m : modules) {
    if (m.getType() != type) {
      return true;
    }
  }
  return false;
}

std::map<int32_t, std::list<ModulePojo>> ModuleMgt::GetProcessModules() {
  std::lock_guard<std::mutex> g(mutex_);
  // Returns a copy, taken under the lock.
  return processModules_;
}

std::map<ModuleKey, ModulePojo> ModuleMgt::GetSavedModules() {
  std::lock_guard<std::mutex> g(mutex_);
  return savedModules_;
}

}  // namespace modhost
