/*
 * Maps each module type word to the accessor of its manager and holds the worker-wide hooks: the
 * start hooks, one modifyModule hook and one unhosted-module hook per type. All of them sit under
 * one mutex. Each Run method copies the hook it needs while holding the lock and calls it after
 * releasing it, so a hook can call back into the registry without blocking on the mutex, which is
 * not recursive.
 */
#include "modhost/worker/ModuleMgtRegistry.h"

namespace modhost {

ModuleMgtRegistry& ModuleMgtRegistry::Instance() {
  // Never destroyed: workers end with _exit while threads may still ask.
  static ModuleMgtRegistry* registry = new ModuleMgtRegistry;
  return *registry;
}

void ModuleMgtRegistry::Register(const std::string& type, ModuleMgtAccessor accessor) {
  std::lock_guard<std::mutex> g(mutex_);
  // operator[] overwrites any accessor already stored for the type, so the last Register of a type
  // wins.
  accessors_[type] = accessor;
}

void ModuleMgtRegistry::Unregister(const std::string& type) {
  std::lock_guard<std::mutex> g(mutex_);
  accessors_.erase(type);
}

ModuleMgtAccessor ModuleMgtRegistry::Find(const std::string& type) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = accessors_.find(type);
  return it == accessors_.end() ? nullptr : it->second;
}

void ModuleMgtRegistry::AddWorkerStartHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(mutex_);
  startHooks_.push_back(std::move(hook));
}

void ModuleMgtRegistry::RunWorkerStartHooks() const {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The vector is copied, so a start hook added while the hooks run is not run in this pass.
    hooks = startHooks_;
  }
  for (const auto& hook : hooks) {
    hook();
  }
}

void ModuleMgtRegistry::SetModifyModuleHook(std::function<void(const ModuleKey&)> hook) {
  std::lock_guard<std::mutex> g(mutex_);
  modifyHook_ = std::move(hook);
}

bool ModuleMgtRegistry::RunModifyModuleHook(const ModuleKey& key) const {
  std::function<void(const ModuleKey&)> hook;
  {
    std::lock_guard<std::mutex> g(mutex_);
    hook = modifyHook_;
  }
  if (!hook) {
    return false;
  }
  hook(key);
  return true;
}

void ModuleMgtRegistry::SetUnhostedModuleHook(
    const std::string& type, std::function<void(const std::string&, const ModulePojo&)> hook) {
  std::lock_guard<std::mutex> g(mutex_);
  unhostedHooks_[type] = std::move(hook);
}

std::vector<std::string> ModuleMgtRegistry::Types() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> types;
  for (const auto& [type, accessor] : accessors_) {
    types.push_back(type);
  }
  return types;
}

bool ModuleMgtRegistry::RunUnhostedModuleHook(const std::string& cmd, const ModulePojo& module) const {
  std::function<void(const std::string&, const ModulePojo&)> hook;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The hook is chosen by the module's own type; cmd is only passed on to it.
    auto it = unhostedHooks_.find(module.getType());
    if (it == unhostedHooks_.end()) {
      return false;
    }
    hook = it->second;
  }
  hook(cmd, module);
  return true;
}

void ModuleMgtRegistry::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  accessors_.clear();
  unhostedHooks_.clear();
  startHooks_.clear();
  // Once emptied, RunModifyModuleHook returns false until a new hook is set.
  modifyHook_ = nullptr;
}

}  // namespace modhost
