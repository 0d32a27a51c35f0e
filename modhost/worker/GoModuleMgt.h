#pragma once
// The worker's manager of modules of type "GO". It hosts nothing itself: it
// opens the loader library "libgoloader.so" (found on the dynamic loader's
// search path: LD_LIBRARY_PATH, the cache, the default directories), hands
// it the gateway socket path once (Start) and forwards every load, unload
// and stop to it. The library pulls and answers its modules' requests by
// itself and keys its modules by name.
//
// The library's entry points (C calling convention, 64-bit results; each
// text is a GoText record {pointer, length} passed by value, copied by the
// library before it returns):
//   int64_t Start(GoText udsAddress);
//   int64_t LoadModule(GoText name, GoText version, GoText location);
//   int64_t UnloadModule(GoText name);
//   int64_t GetLoadedModuleNum(void);   // modules not stopped yet; 0: all stopped
//   int64_t Stop(void);                 // begins to stop every module
//
// getInstance opens the library and resolves all five entries (every one is
// tried; each missing one is logged); a missing library or entry gives null
// and leaves nothing open, so the next "GO" command tries again. Once made,
// the manager lives until the process ends.
//
// A module the library cannot load (a failed LoadModule, or no library at
// all) is not left unanswered: its requests are answered 503 by
// GoModuleRefusal until a load of that name succeeds or it is deleted.
//
// Stop during a worker's stop also watches the count and wakes the worker's
// main thread (SIGALRM) once it is 0, so a graceful quit ends as soon as the
// library's modules have stopped.

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "modhost/common/ModulePojo.h"
#include "modhost/worker/IModuleMgt.h"

namespace modhost {

// A text as the loader library takes it.
struct GoText {
  const char* p;
  int64_t n;
};

class GoModuleMgt final : public IModuleMgt {
 public:
  using StartFn = int64_t (*)(GoText);
  using LoadFn = int64_t (*)(GoText, GoText, GoText);
  using UnloadFn = int64_t (*)(GoText);
  using CountFn = int64_t (*)();
  using StopFn = int64_t (*)();

  static constexpr const char* kLibraryName = "libgoloader.so";

  // The started manager, or null when the library or an entry is missing.
  static GoModuleMgt* getInstance();

  int32_t Start() override;
  int32_t LoadModule(const ModulePojo& module) override;
  int32_t UnLoadModule(const ModulePojo& module) override;
  int32_t Stop() override;
  bool Stopped() override;

  // The entry point `name` of handle, or null (logged) when the dynamic
  // loader reports an error after the look-up.
  template <class Fn>
  static Fn GetFuncSymbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(LookUpSymbol(handle, name));
  }

  // Test seams: the library opened instead of kLibraryName (a path or a
  // bare name; empty: the default), and dropping the manager (its library
  // stays open).
  static void SetLibraryNameForTest(const std::string& name);
  static void ResetForTest();

 private:
  GoModuleMgt() = default;
  ~GoModuleMgt();
  GoModuleMgt(const GoModuleMgt&) = delete;
  GoModuleMgt& operator=(const GoModuleMgt&) = delete;

  // The symbol, or null (logged) when the loader reports an error after the look-up.
  static void* LookUpSymbol(void* handle, const char* name);
  // Opens the library and resolves the entries; false on any failure.
  bool Open();
  // Wakes the worker's main thread once the count is 0 (worker stopping).
  void WatchUntilStopped();

  void* handle_ = nullptr;
  StartFn start_ = nullptr;
  LoadFn load_ = nullptr;
  UnloadFn unload_ = nullptr;
  CountFn count_ = nullptr;
  StopFn stop_ = nullptr;
  std::atomic<bool> watching_{false};
};

// Registers the manager for the type "GO" (before any worker is forked).
void RegisterGoModuleMgt();

}  // namespace modhost
