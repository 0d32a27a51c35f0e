#pragma once
// Answers 503 for the "GO" modules that this worker was asked to host but
// could not (the loader library is missing, or its LoadModule failed), so
// their requests do not wait for the gateway's time-out: a ModuleRefusal on
// the worker's reply channel, one for the process.
//
// Modules are keyed by name, as the loader library keys them: refusing a
// new version replaces the receiver of the old one.

#include "modhost/common/ModulePojo.h"
#include "modhost/worker/ModuleRefusal.h"

namespace modhost {

class GoModuleRefusal : public ModuleRefusal {
 public:
  static GoModuleRefusal& Instance();

  using ModuleRefusal::Refuse;
  // Starts answering 503 for module (nothing when its key is refused already).
  void Refuse(const ModulePojo& module) { Refuse(ModuleKey(module)); }

 private:
  GoModuleRefusal();
  ~GoModuleRefusal() override = default;
};

}  // namespace modhost
