#pragma once
// The C-module manager's handle record of one module: the opened library,
// its task entry point, a reference count of queued requests, the time of
// last use, the status and a copy of the module's description.

#include <cstdint>

#include "modhost/common/ModulePojo.h"

namespace modhost {

// The two entry points of a C module (C linkage, exact names).
//   int initializeDll(const char* nameAtVersion);   -1 means failure
//   const char* taskEntry(const char* url, const char* method, const char* requestJson);
using InitializeDllFn = int (*)(const char*);
using TaskEntryFn = const char* (*)(const char*, const char*, const char*);

// Status of a handle record.
enum ModuleHandleStatus : uint32_t {
  kModuleLoaded = 0,    // handle and entry point valid; requests run
  kModuleUnloaded = 1,  // "deleteModule": requests are refused (503)
  kModuleAdded = 3,     // known, library not loaded (yet)
  kModuleInitial = 4,   // a default-made record; never stored in a table
};

class ModuleHandler {
 public:
  // Null handle and entry point, refCount 0, lastUse 0, status 4.
  ModuleHandler() = default;
  // lastUse is set to now.
  ModuleHandler(void* dlHandle, TaskEntryFn entry, int32_t refCount, uint32_t status,
                const ModulePojo& module);
  ModuleHandler(const ModuleHandler&) = default;
  ModuleHandler& operator=(const ModuleHandler&) = default;

  void* getDlHandle() const { return dlHandle_; }
  void setDlHandle(void* h) { dlHandle_ = h; }
  TaskEntryFn getEntry() const { return entry_; }
  void setEntry(TaskEntryFn e) { entry_ = e; }
  int32_t getRefCount() const { return refCount_; }
  void setRefCount(int32_t n) { refCount_ = n; }
  int64_t getLastUse() const { return lastUse_; }
  void setLastUse(int64_t t) { lastUse_ = t; }
  uint32_t getStatus() const { return status_; }
  void setStatus(uint32_t s) { status_ = s; }
  const ModulePojo& getModule() const { return module_; }
  void setModule(const ModulePojo& m) { module_ = m; }

  void IncreRef();
  void DecreRef();
  // lastUse := now (seconds since the epoch).
  void Touch();

 private:
  void* dlHandle_ = nullptr;
  TaskEntryFn entry_ = nullptr;
  int32_t refCount_ = 0;
  int64_t lastUse_ = 0;
  uint32_t status_ = kModuleInitial;
  ModulePojo module_;
};

}  // namespace modhost
