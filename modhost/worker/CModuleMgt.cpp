/*
 * Hosts C modules in a worker process. A module's shared library is opened with dlopen, its
 * initializeDll is run and its taskEntry is found, and the handle is kept in a table guarded by
 * mutex_. Each module gets a receiver whose I/O runs on the pull thread, while a dispatcher thread
 * runs the handler manager. ExecFunc calls taskEntry with a copy of a handle record, so it runs
 * without the table lock. Stop refuses and closes every receiver, wakes the dispatcher, stops the
 * I/O context, and then joins both threads, waiting a bounded time for each.
 */
#include "modhost/worker/CModuleMgt.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/ModuleMgtRegistry.h"
#include "modhost/worker/ReqHandlerMgt.h"
#include "modhost/worker/ReqReceiverMgt.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "modhost/worker/WorkerIOService.h"

namespace modhost {

namespace {

// Key text for log lines: name "img" and version "1.0" give "img:1.0".
std::string NameVer(const ModuleKey& key) { return key.getName() + ":" + key.getVersion(); }

// A failed dlclose is only logged, because every caller has already decided not to use the
// library.
void CloseLib(void* handle) {
  const int rc = dlclose(handle);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "dlclose failed! ", MH_POS_AS("LoadCModuleLib"));
  }
}

// dlerror returns null when no error is pending, and this turns that into "" so callers can test
// empty(). Each dlerror call also clears the pending error.
std::string DlErrorText() {
  const char* err = dlerror();
  return err != nullptr ? err : "";
}

}  // namespace

// Double-checked creation. The lock-free load serves every later call, and the second load under
// the lock makes sure that two racing first callers create just one manager. The threads start
// under the same lock, so they start once, and the instance is never deleted.
CModuleMgt* CModuleMgt::getInstance() {
  static std::mutex creation;
  static std::atomic<CModuleMgt*> instance{nullptr};
  CModuleMgt* mgt = instance.load();
  if (mgt == nullptr) {
    std::lock_guard<std::mutex> g(creation);
    mgt = instance.load();
    if (mgt == nullptr) {
      mgt = new CModuleMgt();
      instance.store(mgt);
      mgt->StartThreads();
    }
  }
  return mgt;
}

IModuleMgt* CModuleMgt::GetInstance() { return getInstance(); }

// Null arguments make Handlers(), Receivers() and IO() fall back to the process-wide objects.
CModuleMgt::CModuleMgt(ReqHandlerMgt* handlerMgt, ReqReceiverMgt* receivers, boost::asio::io_context* io)
    : handlerMgt_(handlerMgt), receivers_(receivers), io_(io) {}

boost::asio::io_context& CModuleMgt::IO() { return io_ != nullptr ? *io_ : WorkerIOService(); }

ReqHandlerMgt& CModuleMgt::Handlers() {
  return handlerMgt_ != nullptr ? *handlerMgt_ : *ReqHandlerMgt::Instance();
}

ReqReceiverMgt& CModuleMgt::Receivers() {
  return receivers_ != nullptr ? *receivers_ : ReqReceiverMgt::Instance();
}

// IO() runs first so the context exists before either thread uses it. The dispatcher starts only
// after its reply channel is open and its idle callback is set. Each thread sets its ended flag as
// its last step, which is what JoinWithin waits on.
void CModuleMgt::StartThreads() {
  // The I/O context is made here, in the worker.
  IO();
  ScopedBlockWorkerSignals blocked;
  pullThread_ = std::thread([this] {
    pullGatewayReq();
    MarkEnded(pullEnded_);
  });
  Handlers().OpenReplyChannel();
  Handlers().SetIdleCallback([this] { WakeMainWhenStopped(); });
  dispatcherThread_ = std::thread([this] {
    Handlers().run();
    MarkEnded(dispatcherEnded_);
  });
}

// The record is added first so that CheckAndLoadModule and the receiver can find it. A failed load
// is only logged, and the result is StartReceiver's.
int32_t CModuleMgt::LoadModule(const ModulePojo& module) {
  AddModule(module);
  std::string cause;
  const int32_t rc = LoadCModuleLib(module, false, &cause);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "load module fail." + module.getName() + ":" + module.getVersion(),
             MH_POS);
    // The loader's own words (an undefined symbol, a missing file) tell the module's author what to mend.
    LogWarn("module " + module.getName() + ":" + module.getVersion() + " not loaded: " + cause, MH_POS);
  }
  return StartReceiver(module);
}

bool CModuleMgt::IsLoaded(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = modules_.find(key);
  return it != modules_.end() && it->second.getStatus() == kModuleLoaded;
}

// The status changes before the receivers are told to refuse, so a record copied later by
// GetModuleHandler carries kModuleUnloaded and ExecFunc answers 503. The library is not closed.
int32_t CModuleMgt::UnLoadModule(const ModulePojo& module) {
  SetModuleStatus(module, kModuleUnloaded);
  const ModuleKey key(module);
  Receivers().SetNotReceiveNewRequest(key);
  Receivers().StopReceiver(key);
  return 0;
}

// RTLD_NOW resolves every symbol at dlopen, so a missing dependency fails here and not in the
// middle of a request. Every failure after dlopen closes the handle again.
int32_t CModuleMgt::LoadCModuleLib(const ModulePojo& module, bool onFirstUse, std::string* cause) {
  std::string unused;
  // why binds either to the caller's string or to a local one, so the code below writes to it
  // without null checks.
  std::string& why = cause != nullptr ? *cause : unused;
  why.clear();
  const std::string path = module.getLibPath();
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const std::string err = DlErrorText();
    why = err;
    LogInfo("dlopen  failed! path:" + path, MH_POS);
    LogError(static_cast<uint32_t>(kCModuleDlopenFailed),
             "cannot open the C module library " + path + ": " + err, MH_POS);
    return kCModuleDlopenFailed;
  }
  // Any stale error is cleared before dlsym. A symbol's value may itself be null, so both the
  // error text and the pointer are tested.
  dlerror();
  void* init = dlsym(handle, "initializeDll");
  std::string err = DlErrorText();
  if (!err.empty() || init == nullptr) {
    LogWarn("can't find symbol fcn! ", MH_POS);
    if (!err.empty()) {
      LogInfo("dlerror: " + err, MH_POS);
    }
    why = !err.empty() ? err : path + ": initializeDll is a null symbol";
    CloseLib(handle);
    return kCModuleNoInitializeDll;
  }
  const std::string nameAtVersion = module.getName() + "@" + module.getVersion();
  const int initResult = reinterpret_cast<InitializeDllFn>(init)(nameAtVersion.c_str());
  if (initResult == -1) {
    LogInfo("init dll fails", MH_POS);
    why = "initializeDll(\"" + nameAtVersion + "\") returned -1";
    CloseLib(handle);
    return kCModuleInitFailed;
  }
  dlerror();
  void* entry = dlsym(handle, "taskEntry");
  err = DlErrorText();
  if (!err.empty() || entry == nullptr) {
    LogWarn("can't find taskEntry! " + err, MH_POS);
    why = !err.empty() ? err : path + ": taskEntry is a null symbol";
    CloseLib(handle);
    return kCModuleNoTaskEntry;
  }
  const ModuleKey key(module);
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = modules_.find(key);
    // Without onFirstUse the record is overwritten whatever its status. With onFirstUse it is
    // overwritten only while it is still kModuleAdded, so an unload or another load made since
    // CheckAndLoadModule released the lock is kept. The lock spans both the find and the update,
    // which is why the Unlock variant is called.
    if (!onFirstUse || (it != modules_.end() && it->second.getStatus() == kModuleAdded)) {
      UpdateModuleHandlerUnlock(
          key, ModuleHandler(handle, reinterpret_cast<TaskEntryFn>(entry), 0, kModuleLoaded, module));
      return kCModuleLoaded;
    }
  }
  // The library has already run initializeDll, but the handle is closed unused.
  LogInfo("module changed while its library loaded, not used: " + NameVer(key), MH_POS);
  CloseLib(handle);
  return kCModuleNotWanted;
}

void CModuleMgt::UpdateModuleHandler(const ModuleKey& key, const ModuleHandler& handle) {
  std::lock_guard<std::mutex> g(mutex_);
  UpdateModuleHandlerUnlock(key, handle);
}

// The caller must hold mutex_. Only the handle, entry and status are copied; the rest of the
// record stays as it is.
void CModuleMgt::UpdateModuleHandlerUnlock(const ModuleKey& key, const ModuleHandler& handle) {
  auto it = modules_.find(key);
  if (it == modules_.end()) {
    LogInfo("UpdateModuleHandler fail" + NameVer(key), MH_POS);
    return;
  }
  LogInfo("UpdateModuleHandler status:" + ToStr(handle.getStatus()) + NameVer(key), MH_POS);
  it->second.setDlHandle(handle.getDlHandle());
  it->second.setEntry(handle.getEntry());
  it->second.setStatus(handle.getStatus());
  it->second.Touch();
}

// A receiver that is refusing or stopped is replaced by a fresh one. A false result from
// AddReceiver means another receiver was registered for the key since GetReceiver. The
// WaitForModuleLoad result is only logged before the start.
int32_t CModuleMgt::StartReceiver(const ModulePojo& module) {
  const ModuleKey key(module);
  if (IsWorkerExiting()) {
    LogInfo("worker exiting, no receiver for " + NameVer(key), MH_POS);
    return 0;
  }
  const ReqReceiverMgt::ReceiverPtr existing = Receivers().GetReceiver(key);
  if (existing && !existing->IsNotReceiving()) {
    LogInfo("receiver already started, " + NameVer(key), MH_POS);
    return 0;
  }
  auto receiver = CModuleRequestReceiver::create(GatewayUdsPath(), key, this, IO());
  if (existing) {
    Receivers().ReplaceReceiver(key, receiver);
  } else if (!Receivers().AddReceiver(key, receiver)) {
    LogInfo("receiver already registered, " + NameVer(key), MH_POS);
    return 0;
  }
  if (WaitForModuleLoad(receiver.get()) != 0) {
    LogInfo("module may not ready," + NameVer(key), MH_POS);
  }
  const int rc = receiver->start();
  if (rc != 0) {
    LogInfo("requestreceiver start fail, " + NameVer(key), MH_POS);
    return rc;
  }
  return 0;
}

// The module is copied under the lock and loaded outside it, so a slow dlopen or initializeDll
// does not hold up other table users. Any status other than kModuleAdded returns 0: an unloaded
// module is still queued, and ExecFunc then answers 503.
int32_t CModuleMgt::CheckAndLoadModule(const ModuleKey& key) {
  ModulePojo module;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = modules_.find(key);
    if (it == modules_.end()) {
      LogInfo("can't find module, " + NameVer(key), MH_POS);
      return 1;
    }
    if (LogEnabled(kLogInfo)) {
      LogInfo("status:" + ToStr(it->second.getStatus()), MH_POS);
    }
    if (it->second.getStatus() != kModuleAdded) {
      return 0;
    }
    module = it->second.getModule();
  }
  const int32_t rc = LoadCModuleLib(module, true);
  if (rc != 0) {
    LogInfo("load module fail," + NameVer(key), MH_POS);
  }
  return rc;
}

// Touch follows each count change, as it follows UpdateModuleHandler.
void CModuleMgt::IncreRef(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = modules_.find(key);
  if (it == modules_.end()) {
    LogInfo("can't find module" + NameVer(key), MH_POS);
    return;
  }
  it->second.IncreRef();
  it->second.Touch();
}

void CModuleMgt::DecreRef(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = modules_.find(key);
  if (it == modules_.end()) {
    LogInfo("can't find module" + NameVer(key), MH_POS);
    return;
  }
  it->second.DecreRef();
  it->second.Touch();
}

void CModuleMgt::QueueRequest(RequestPojo request) { Handlers().addToMsgQueue(std::move(request)); }

void CModuleMgt::RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) {
  Handlers().addRefusalToMsgQueue(request, status, body);
}

// out gets a copy, so the caller can call taskEntry without mutex_.
int32_t CModuleMgt::GetModuleHandler(const ModuleKey& key, ModuleHandler& out) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = modules_.find(key);
  if (it == modules_.end()) {
    return 1;
  }
  if (it->second.getStatus() == kModuleAdded) {
    return 2;
  }
  out = it->second;
  return 0;
}

// The taskEntry answer is copied into body at once. For example, toJson returning -2 gives status
// 400 with a body naming kMaxQueryDepth.
int32_t CModuleMgt::ExecFunc(const ModuleHandler& handle, const RequestPojo& request, uint32_t& status,
                             std::string& body) {
  auto nameVer = [&request] { return request.getModuleName() + ":" + request.getVersion(); };
  if (handle.getStatus() != kModuleLoaded || handle.getEntry() == nullptr) {
    LogInfo("handle stauts not running," + nameVer() + ":" + ToStr(handle.getStatus()), MH_POS);
    if (handle.getStatus() == kModuleUnloaded) {
      // Taken before the module was unloaded: not available here any more, like a module
      // that cannot be loaded.
      status = 503;
      body = CModuleRequestReceiver::kUnavailableBody;
    } else {
      status = 500;
    }
    return -1;
  }
  std::string json;
  const int jsonRc = request.toJson(json);
  if (jsonRc != 0) {
    status = 400;
    body = jsonRc == -2 ? "query name nested deeper than " + std::to_string(kMaxQueryDepth) + " levels"
                        : "query cannot be written as JSON";
    return -1;
  }
  const char* answer =
      handle.getEntry()(request.getReqUrl().c_str(), request.getMethod().c_str(), json.c_str());
  if (answer == nullptr) {
    LogError(EFAULT, "taskEntry returned NULL, answered 500, " + nameVer(), MH_POS);
    status = 500;
    body.clear();
    return -1;
  }
  body.assign(answer);
  return 0;
}

// Stop refuses and stops the receivers first, then wakes the handler queue, then stops the
// context, and only then joins the threads.
int32_t CModuleMgt::Stop() {
  Receivers().SetNotReceiveAll();
  Receivers().StopAll();
  Handlers().Wake();
  // Behind the receivers' closes, which run first on the I/O thread.
  boost::asio::io_context& io = IO();
  boost::asio::post(io, [&io] { io.stop(); });
  LogInfo("wait for reqHandlerTask quit", MH_POS);
  JoinWithin(dispatcherThread_, dispatcherJoinClaimed_, dispatcherEnded_, "reqHandlerTask");
  LogInfo("wait for pullGatewayReqTask quit", MH_POS);
  JoinWithin(pullThread_, pullJoinClaimed_, pullEnded_, "pullGatewayReqTask");
  return 0;
}

// The flag is set under endedMutex_, so a waiter in JoinWithin cannot check it and then miss the
// notify.
void CModuleMgt::MarkEnded(bool& ended) {
  {
    std::lock_guard<std::mutex> g(endedMutex_);
    ended = true;
  }
  endedCond_.notify_all();
}

// claimed.exchange lets only one caller join a thread. After a timeout the thread is left running
// and not joined, and a later call may try again.
void CModuleMgt::JoinWithin(std::thread& thread, std::atomic<bool>& claimed, const bool& ended,
                            const char* name) {
  if (!thread.joinable() || claimed.load()) {
    return;
  }
  bool done;
  {
    std::unique_lock<std::mutex> lk(endedMutex_);
    done = endedCond_.wait_for(lk, kStopWait, [&] { return ended; });
  }
  if (!done) {
    // The stop's deadline is kept by the worker's signal loop, not here.
    LogInfo(std::string(name) + " still busy, not waited for", MH_POS);
    return;
  }
  if (!claimed.exchange(true)) {
    thread.join();
  }
}

// Stopped needs an empty queue, no busy handler, and every receiver stopped.
bool CModuleMgt::Stopped() { return Handlers().Empty() && Handlers().Idle() && Receivers().AllStopped(); }

// Runs as the dispatcher's idle callback.
void CModuleMgt::WakeMainWhenStopped() {
  if (!IsWorkerExiting() || !Stopped()) {
    return;
  }
  // The worker's main thread waits in a sleep that a signal cuts short.
  WakeWorkerMainThread("every request answered, waking the worker");
}

// The work guard keeps run() from returning while no receiver has work, so run() only ends through
// io.stop(). An exception thrown by a handler is logged and run() resumes.
void CModuleMgt::pullGatewayReq() {
  boost::asio::io_context& io = IO();
  auto guard = boost::asio::make_work_guard(io);
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      LogError(0, std::string("pullGatewayReq handler failed: ") + e.what(), MH_POS);
    }
  }
  // If the context stopped while the worker is not exiting, the thread keeps polling every 2 s
  // until both hold.
  while (!(IsWorkerExiting() && io.stopped())) {
    LogInfo("pullGatewayReq waiting", MH_POS);
    SleepSec(2);
  }
  // Receivers are stopped again here, and restart plus poll then runs the closes they post, since
  // run() no longer drains the stopped context.
  Receivers().StopAll();
  // The receivers' closes posted since the context stopped.
  io.restart();
  try {
    io.poll();
  } catch (const std::exception& e) {
    LogError(0, std::string("pullGatewayReq handler failed: ") + e.what(), MH_POS);
  }
  LogInfo("IOService exist", MH_POS);
  guard.reset();
}

// The worker start hook empties the receiver registry, and the modify hook reconnects one module's
// receiver.
void RegisterCModuleMgt() {
  ModuleMgtRegistry& registry = ModuleMgtRegistry::Instance();
  registry.Register("C_MODULE", &CModuleMgt::GetInstance);
  registry.AddWorkerStartHook([] { ReqReceiverMgt::Instance().Clear(); });
  registry.SetModifyModuleHook(
      [](const ModuleKey& key) { ReqReceiverMgt::Instance().ReconnectReceiver(key); });
}

}  // namespace modhost
