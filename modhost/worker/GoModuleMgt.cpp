/*
 * Manages "GO" modules by forwarding every call to the loader library. getInstance creates one
 * process-wide manager, and only once: it opens the library, resolves its five entries and calls
 * Start with the gateway path. LoadModule, UnLoadModule and Stop call the library and keep
 * GoModuleRefusal in step, so that a module that failed to load is answered 503. During a worker
 * exit, a detached thread polls the library's count of running modules and wakes the main thread
 * once it reaches 0.
 */
#include "modhost/worker/GoModuleMgt.h"

#include <thread>

#include "modhost/common/Log.h"
#include "modhost/common/ToStr.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/GoModuleRefusal.h"
#include "modhost/worker/ModuleMgtRegistry.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

namespace {

// Stored only after Open and Start succeed, so a lock-free reader sees either null or a started
// manager.
std::atomic<GoModuleMgt*> gInstance{nullptr};
std::mutex gInstanceMutex;
// Read by Open inside getInstance, which holds gInstanceMutex at that point.
std::string gLibraryName;  // under gInstanceMutex; empty: GoModuleMgt::kLibraryName

// The record of a text; the text stays owned by the caller for the call.
GoText ToGoText(const std::string& text) { return GoText{text.data(), static_cast<int64_t>(text.size())}; }

// Full-width colon (U+FF1A) in UTF-8.
constexpr const char* kFullWidthColon = "\xEF\xBC\x9A";

// Pause between two looks at the count while the worker waits for it.
constexpr std::chrono::milliseconds kStopWatchInterval{20};

}  // namespace

GoModuleMgt* GoModuleMgt::getInstance() {
  GoModuleMgt* instance = gInstance.load();
  if (instance != nullptr) {
    return instance;
  }
  std::lock_guard<std::mutex> g(gInstanceMutex);
  // Checked again under the mutex because another thread may have created the manager between the
  // first load and the lock.
  instance = gInstance.load();
  if (instance != nullptr) {
    return instance;
  }
  auto* created = new GoModuleMgt();
  if (!created->Open()) {
    // A failed Open may still have opened the handle; the destructor closes it, and the null
    // pointer leaves the next call free to try again.
    delete created;
    return nullptr;
  }
  created->Start();
  // Published only once opened and started: a caller that finds the
  // pointer without the mutex never sees a manager without its entries.
  gInstance.store(created);
  return created;
}

bool GoModuleMgt::Open() {
  const std::string name = gLibraryName.empty() ? kLibraryName : gLibraryName;
  // Clears any older error so the dlerror below reports only this dlopen.
  dlerror();
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle_ == nullptr) {
    const char* err = dlerror();
    LogWarn(std::string("open goloader failed, dlerror:") + (err != nullptr ? err : ""), MH_POS);
    return false;
  }
  // Every entry is looked up, so each missing one is logged.
  start_ = GetFuncSymbol<StartFn>(handle_, "Start");
  load_ = GetFuncSymbol<LoadFn>(handle_, "LoadModule");
  unload_ = GetFuncSymbol<UnloadFn>(handle_, "UnloadModule");
  count_ = GetFuncSymbol<CountFn>(handle_, "GetLoadedModuleNum");
  stop_ = GetFuncSymbol<StopFn>(handle_, "Stop");
  // A single missing entry fails the whole open, even after the other entries resolved.
  return start_ != nullptr && load_ != nullptr && unload_ != nullptr && count_ != nullptr && stop_ != nullptr;
}

void* GoModuleMgt::LookUpSymbol(void* handle, const char* name) {
  // dlsym may legitimately return null, so failure is judged by dlerror, which is cleared first.
  dlerror();
  void* symbol = dlsym(handle, name);
  const char* err = dlerror();
  if (err != nullptr) {
    LogWarn(std::string("get function symbol failed, dlerror:") + name + ":" + err, MH_POS);
    return nullptr;
  }
  return symbol;
}

GoModuleMgt::~GoModuleMgt() {
  if (handle_ != nullptr) {
    const int rc = dlclose(handle_);
    if (rc != 0) {
      LogError(static_cast<uint32_t>(rc), "close dll failed", MH_POS);
    }
  }
}

int32_t GoModuleMgt::Start() {
  const std::string path = GatewayUdsPath();
  LogInfo("[GoModuleMgt::Start]: begin, udsAddress " + path, MH_POS);
  LogInfo("[GoModuleMgt::Start]: begin, udsAddress.n: udsAddress.p " + ToStr(path.size()) + ":" + path,
          MH_POS);
  // Threads the library starts inherit the worker's blocked signals.
  ScopedBlockWorkerSignals blocked;
  // The GoText points into path, which stays alive for the whole call.
  const int64_t result = start_(ToGoText(path));
  LogInfo("[GoModuleMgt::Start]: result" + ToStr(result), MH_POS);
  return static_cast<int32_t>(result);
}

int32_t GoModuleMgt::LoadModule(const ModulePojo& module) {
  const std::string name = module.getName();
  const std::string version = module.getVersion();
  const std::string location = module.getLocation();
  LogInfo("LoadModule " + name + ":" + version, MH_POS);
  LogInfo("LoadModule, name.n:" + ToStr(name.size()) + ", name.p:" + name, MH_POS);
  LogInfo("LoadModule, version.n" + std::string(kFullWidthColon) + ToStr(version.size()) +
              ", version.p:" + version,
          MH_POS);
  LogInfo("LoadModule, loaction.n:" + ToStr(location.size()) + ", loaction.p:" + location, MH_POS);
  int64_t result;
  {
    ScopedBlockWorkerSignals blocked;
    result = load_(ToGoText(name), ToGoText(version), ToGoText(location));
  }
  LogInfo("[GoModuleMgt::LoadModule]: result" + ToStr(result), MH_POS);
  // A successful load stops the 503 answers for that name. Any nonzero result starts them, or
  // keeps them going if they were already on.
  if (result == 0) {
    GoModuleRefusal::Instance().Release(name);
  } else {
    GoModuleRefusal::Instance().Refuse(module);
  }
  return static_cast<int32_t>(result);
}

int32_t GoModuleMgt::UnLoadModule(const ModulePojo& module) {
  const std::string name = module.getName();
  LogInfo("[GoModuleMgt::UnLoadModule]: begin " + name + ":" + module.getVersion(), MH_POS);
  // The library's result is only logged: the refusal is released and 0 is returned whatever it
  // says.
  const int64_t result = unload_(ToGoText(name));
  LogInfo("[GoModuleMgt::UnLoadModule]: result " + ToStr(result), MH_POS);
  GoModuleRefusal::Instance().Release(name);
  return 0;
}

int32_t GoModuleMgt::Stop() {
  const int64_t result = stop_();
  LogInfo(ToStr(result), MH_POS);
  // Every refused module stops being answered, whether or not the worker is exiting.
  GoModuleRefusal::Instance().ReleaseAll();
  if (IsWorkerExiting()) {
    WatchUntilStopped();
  }
  return 0;
}

bool GoModuleMgt::Stopped() {
  const int64_t count = count_();
  LogInfo("module not stopped num:" + ToStr(count), MH_POS);
  return count == 0;
}

void GoModuleMgt::WatchUntilStopped() {
  // Ensures one watcher thread per manager, even across repeated Stop calls.
  if (watching_.exchange(true)) {
    return;
  }
  ScopedBlockWorkerSignals blocked;
  // Captures only the entry pointer, not this, so the detached thread does not depend on the
  // manager. It polls every 20 ms.
  std::thread([count = count_] {
    while (count() != 0) {
      std::this_thread::sleep_for(kStopWatchInterval);
    }
    WakeWorkerMainThread("every loader-library module stopped, waking the worker");
  }).detach();
}

void GoModuleMgt::SetLibraryNameForTest(const std::string& name) {
  std::lock_guard<std::mutex> g(gInstanceMutex);
  gLibraryName = name;
}

void GoModuleMgt::ResetForTest() {
  std::lock_guard<std::mutex> g(gInstanceMutex);
  GoModuleMgt* instance = gInstance.exchange(nullptr);
  if (instance != nullptr) {
    // The library stays open: threads it started may still run.
    instance->handle_ = nullptr;
    delete instance;
  }
}

namespace {

// Returns null while the library or an entry is missing; a later call tries to open it again.
IModuleMgt* GoModuleMgtAccessor() { return GoModuleMgt::getInstance(); }

}  // namespace

void RegisterGoModuleMgt() {
  ModuleMgtRegistry& registry = ModuleMgtRegistry::Instance();
  registry.Register("GO", &GoModuleMgtAccessor);
  // Without the library no manager takes the module: its requests are refused.
  registry.SetUnhostedModuleHook("GO", [](const std::string& cmd, const ModulePojo& module) {
    if (cmd == "addModule") {
      GoModuleRefusal::Instance().Refuse(module);
    } else if (cmd == "deleteModule") {
      GoModuleRefusal::Instance().Release(module.getName());
    }
  });
}

}  // namespace modhost
