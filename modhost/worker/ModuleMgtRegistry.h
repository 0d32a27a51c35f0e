#pragma once
// Which module manager hosts which module type in a worker. The program
// registers each type's accessor at start (main.cpp), before any worker is
// forked; the worker inherits the registry and asks it on every master
// command. A type without a registered manager is refused by the worker
// ("unknow libtype: <type>"): unless the type has an unhosted-module hook, the
// module's requests are answered 503 (WorkerModuleRefusal).
//
//   ModuleMgtRegistry::Instance().Register("C_MODULE", &CModuleMgt::GetInstance);
//
// The registry also carries the worker-wide hooks that a module type's
// request machinery supplies:
// - worker start hooks: run in every new worker after its log and signal
//   set-up and before its handshake (e.g. emptying a receiver registry
//   copied from the master's memory);
// - the "modifyModule" hook: asked with the module's key to re-establish the
//   module's link to the gateway (nothing when none is set);
// - per type, the unhosted-module hook: asked with the command word and the
//   module when no manager takes a command of that type (e.g. to answer the
//   module's requests 503).

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/worker/IModuleMgt.h"

namespace modhost {

// Returns the manager of a type, creating it on first use; may return null
// when the manager cannot work in this process (its library is missing).
using ModuleMgtAccessor = IModuleMgt* (*)();

class ModuleMgtRegistry {
 public:
  static ModuleMgtRegistry& Instance();

  // Registers (or replaces) the accessor of a type word; types are
  // compared byte for byte.
  void Register(const std::string& type, ModuleMgtAccessor accessor);
  void Unregister(const std::string& type);
  // The accessor of type; null when none is registered.
  ModuleMgtAccessor Find(const std::string& type) const;
  // The registered type words, in byte order.
  std::vector<std::string> Types() const;

  void AddWorkerStartHook(std::function<void()> hook);
  void RunWorkerStartHooks() const;

  void SetModifyModuleHook(std::function<void(const ModuleKey&)> hook);
  // Runs the "modifyModule" hook for key; false when none is set.
  bool RunModifyModuleHook(const ModuleKey& key) const;

  void SetUnhostedModuleHook(const std::string& type,
                             std::function<void(const std::string&, const ModulePojo&)> hook);
  // Runs the unhosted-module hook of the module's type; false when none is set.
  bool RunUnhostedModuleHook(const std::string& cmd, const ModulePojo& module) const;

  // Forgets everything (tests).
  void Clear();

 private:
  ModuleMgtRegistry() = default;

  mutable std::mutex mutex_;
  std::map<std::string, ModuleMgtAccessor> accessors_;
  std::vector<std::function<void()>> startHooks_;
  std::function<void(const ModuleKey&)> modifyHook_;
  std::map<std::string, std::function<void(const std::string&, const ModulePojo&)>> unhostedHooks_;
};

}  // namespace modhost
