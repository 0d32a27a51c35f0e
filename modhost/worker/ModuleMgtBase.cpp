/*
 * Keeps the module handle records, keyed by ModuleKey, in one table guarded by mutex_. AddModule
 * creates a record with status kModuleAdded and no library, SetModuleStatus changes a record's
 * status and refreshes its last-use time, and FindModule hands out a copy.
 */
#include "modhost/worker/ModuleMgtBase.h"

#include "modhost/common/Log.h"

namespace modhost {

ModuleMgtBase::ModuleMgtBase() { ClearModules(); }

int32_t ModuleMgtBase::AddModule(const ModulePojo& module) {
  const std::string nameVer = module.getName() + ":" + module.getVersion();
  LogInfo("[ModuleMgtBase::AddModule]: begin " + nameVer, MH_POS);
  std::lock_guard<std::mutex> g(mutex_);
  const ModuleKey key(module);
  // A key that is already present keeps its record; this returns 0 without the end log.
  if (modules_.count(key) != 0) {
    return 0;
  }
  modules_.emplace(key, ModuleHandler(nullptr, nullptr, 0, kModuleAdded, module));
  LogInfo("[ModuleMgtBase::AddModule]: end " + nameVer, MH_POS);
  return 0;
}

// Does not wait; always reports success.
int32_t ModuleMgtBase::WaitForModuleLoad(IRequestReceiver* /*receiver*/) { return 0; }

void ModuleMgtBase::SetModuleStatus(const ModulePojo& module, uint32_t status) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = modules_.find(ModuleKey(module));
  if (it == modules_.end()) {
    LogInfo("SetModuleStatus, can't find module " + module.getName() + ":" + module.getVersion(), MH_POS);
    return;
  }
  it->second.setStatus(status);
  it->second.Touch();
}

void ModuleMgtBase::ClearModules() {
  std::lock_guard<std::mutex> g(mutex_);
  modules_.clear();
}

bool ModuleMgtBase::FindModule(const ModuleKey& key, ModuleHandler& out) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = modules_.find(key);
  if (it == modules_.end()) {
    return false;
  }
  // This is a copy, so later changes to the table do not reach out.
  out = it->second;
  return true;
}

size_t ModuleMgtBase::ModuleCount() const {
  std::lock_guard<std::mutex> g(mutex_);
  return modules_.size();
}

}  // namespace modhost
