#pragma once
// Common part of the worker's module managers: the table of hosted modules
// (ModuleKey -> ModuleHandler) under one mutex, and the default "add"
// step. Nothing but the log is called while the table mutex is held.

#include <cstdint>
#include <map>
#include <mutex>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/worker/IModuleMgt.h"
#include "modhost/worker/IRequestReceiver.h"
#include "modhost/worker/ModuleHandler.h"

namespace modhost {

class ModuleMgtBase : public IModuleMgt {
 public:
  int32_t Start() override = 0;
  int32_t LoadModule(const ModulePojo& module) override = 0;
  int32_t UnLoadModule(const ModulePojo& module) override = 0;
  int32_t Stop() override { return 0; }
  bool Stopped() override = 0;
  // Records the module with status 3 (added) unless its key is already in
  // the table (the record then keeps its status and library). 0.
  virtual int32_t AddModule(const ModulePojo& module);
  // Whether the module is ready for its receiver to start. 0: ready.
  virtual int32_t WaitForModuleLoad(IRequestReceiver* receiver);

  // Sets the status of the module's record (nothing when absent).
  void SetModuleStatus(const ModulePojo& module, uint32_t status);
  // Empties the table.
  void ClearModules();
  // A copy of the module's record; false when absent.
  bool FindModule(const ModuleKey& key, ModuleHandler& out) const;
  size_t ModuleCount() const;

 protected:
  ModuleMgtBase();
  ~ModuleMgtBase() = default;

  mutable std::mutex mutex_;
  std::map<ModuleKey, ModuleHandler> modules_;
};

}  // namespace modhost
