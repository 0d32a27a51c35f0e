#pragma once
// A worker-side module manager: hosts the modules of one module type in the
// worker process. The manager of a type is a process-wide singleton,
// created on first use by its accessor (see ModuleMgtRegistry) and never
// deleted, so the interface has no virtual destructor.
//
// Calls come from two threads of the worker:
// - the connector thread (one master command at a time): LoadModule for
//   "addModule", UnLoadModule for "deleteModule", Stop for "ageingModule";
// - the main thread (signal loop): Stop when the worker begins a fast or
//   graceful stop, then Stopped until it reports true (graceful stop; the
//   worker exits anyway "moduleRequestTimeout" seconds after the stop began).
// Before either Stop of a stop, vandWorkerExiting (VandWorkerProcessCycle.h)
// is set to 1; a manager's threads watch it to stop taking new work.

#include <cstdint>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"

namespace modhost {

class IModuleMgt {
 public:
  // Not called by the worker cycle; an accessor may call it when it
  // creates its manager. 0 for success.
  virtual int32_t Start() = 0;
  // Host the module. 0 for success (the result is only logged).
  virtual int32_t LoadModule(const ModulePojo& module) = 0;
  // Stop hosting the module.
  virtual int32_t UnLoadModule(const ModulePojo& module) = 0;
  // After a LoadModule that returned 0: whether the module is really loaded
  // (a manager may host a module whose load failed, to retry on its first
  // request). Only then does the worker tell the master "moduleLoaded".
  virtual bool IsLoaded(const ModuleKey& /*key*/) { return true; }
  // Stop taking new requests for all hosted modules and wind down. May
  // block the calling thread (for "ageingModule" the connector thread)
  // until the worker is exiting. The result is not used.
  virtual int32_t Stop() = 0;
  // True once the manager's work has ended and the process may exit.
  virtual bool Stopped() = 0;

 protected:
  ~IModuleMgt() = default;
};

}  // namespace modhost
