#pragma once
// The worker's manager of modules of type "C_MODULE".
//
// A C module is a shared library "<location>/lib<name>.so" exporting
//   int initializeDll(const char* nameAtVersion);   // -1: failure
//   const char* taskEntry(const char* url, const char* method, const char* requestJson);
// taskEntry is called from up to 16 handler threads at once (also for the
// same module); the text it returns stays the module's and must stay valid
// until the calling thread has copied it (a NULL is answered 500).
//
// The manager keeps one handle record per module (ModuleMgtBase), opens and
// initialises the libraries (on "addModule", and again for each request
// while loading fails), gives every module a receiver (CModuleRequestReceiver)
// that pulls its requests from the gateway, runs the receivers' I/O context
// on its thread "pullGatewayReq", and starts the dispatcher (ReqHandlerMgt)
// on its own thread. It is created by the first "C_MODULE" command of a
// worker (getInstance) and lives until the process ends.
//
// Stop: receivers refuse and close, the request queue is woken, the I/O
// context stops; requests already queued still run and are answered.
// Stopped: nothing queued or running, and every receiver stopped; when that
// becomes true while the worker is exiting, the manager wakes the worker's
// main thread (SIGALRM to the process) so a graceful quit ends at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/common/RequestPojo.h"
#include "modhost/worker/CModuleRequestReceiver.h"
#include "modhost/worker/ModuleHandler.h"
#include "modhost/worker/ModuleMgtBase.h"

namespace modhost {

class ReqHandlerMgt;
class ReqReceiverMgt;

// Results of LoadCModuleLib.
enum CModuleLoadCode : int32_t {
  kCModuleLoaded = 0,
  kCModuleDlopenFailed = 3,
  kCModuleNoInitializeDll = 5,
  kCModuleInitFailed = 6,
  kCModuleNoTaskEntry = 9,
  kCModuleNotWanted = 10,  // deleted while its library loaded on first use
};

class CModuleMgt : public ModuleMgtBase, public ICModuleHost {
 public:
  // The process's manager; the first call creates it and starts its
  // threads (pullGatewayReq, the reply channel, the dispatcher).
  static CModuleMgt* getInstance();
  // The accessor registered for "C_MODULE".
  static IModuleMgt* GetInstance();

  // A manager without threads, on the process's dispatcher, receiver
  // registry and I/O context unless given (tests).
  explicit CModuleMgt(ReqHandlerMgt* handlerMgt = nullptr, ReqReceiverMgt* receivers = nullptr,
                      boost::asio::io_context* io = nullptr);

  int32_t Start() override { return 0; }
  // AddModule, LoadCModuleLib (logged on failure), then the receiver
  // (started even when the load failed: each request tries again). The
  // result of StartReceiver.
  int32_t LoadModule(const ModulePojo& module) override;
  // Status 1; the receiver refuses and stops. The library stays open. 0.
  int32_t UnLoadModule(const ModulePojo& module) override;
  int32_t Stop() override;
  bool Stopped() override;

  // Opens and initialises the module's library. kCModule* codes. With
  // onFirstUse (the load a request triggers), the record becomes loaded
  // only when it is still waiting for its library: a module deleted
  // meanwhile stays deleted (the library is closed again, code
  // kCModuleNotWanted).
  // cause, when given, gets the loader's text of a failure ("" on success).
  int32_t LoadCModuleLib(const ModulePojo& module, bool onFirstUse = false, std::string* cause = nullptr);
  // Whether the module's library is loaded (status 0), so that "moduleLoaded" may go to the master.
  bool IsLoaded(const ModuleKey& key) override;
  // Gives the module a started receiver unless a receiving one is
  // registered already. 0, or the receiver's start result.
  int32_t StartReceiver(const ModulePojo& module);
  // 0: loaded, or nothing to load; 1: not in the table; else the load's code.
  int32_t CheckAndLoadModule(const ModuleKey& key) override;
  void IncreRef(const ModuleKey& key) override;
  void DecreRef(const ModuleKey& key);
  void QueueRequest(RequestPojo request) override;
  void RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) override;
  // 0 record copied; 1 not in the table; 2 library not loaded (status 3).
  int32_t GetModuleHandler(const ModuleKey& key, ModuleHandler& out);
  // Calls the module's taskEntry with the request's URL, method and JSON;
  // body := its answer. 0; -1 with status 503 and kUnavailableBody when the
  // module was unloaded ("deleteModule", e.g. a version being replaced),
  // with status 500 when it is not loaded otherwise or answered NULL.
  int32_t ExecFunc(const ModuleHandler& handle, const RequestPojo& request, uint32_t& status,
                   std::string& body);
  void UpdateModuleHandler(const ModuleKey& key, const ModuleHandler& handle);

  // Body of the thread "pullGatewayReq".
  void pullGatewayReq();

 private:
  void StartThreads();
  void MarkEnded(bool& ended);
  // Joins thread once it has ended, waiting for that at most kStopWait.
  void JoinWithin(std::thread& thread, std::atomic<bool>& claimed, const bool& ended, const char* name);
  static constexpr std::chrono::seconds kStopWait{2};
  void UpdateModuleHandlerUnlock(const ModuleKey& key, const ModuleHandler& handle);
  // Wakes the worker's main thread when the manager has just stopped.
  void WakeMainWhenStopped();
  ReqHandlerMgt& Handlers();
  ReqReceiverMgt& Receivers();
  boost::asio::io_context& IO();

  ReqHandlerMgt* handlerMgt_;
  ReqReceiverMgt* receivers_;
  boost::asio::io_context* io_;
  std::thread pullThread_;
  std::thread dispatcherThread_;
  std::atomic<bool> pullJoinClaimed_{false};
  std::atomic<bool> dispatcherJoinClaimed_{false};
  // Set by the two threads as they end; Stop waits for them a bounded
  // time only (a stalled gateway may hold the reply channel).
  std::mutex endedMutex_;
  std::condition_variable endedCond_;
  bool pullEnded_ = false;
  bool dispatcherEnded_ = false;
};

// Registers "C_MODULE" with the worker's manager registry, and the receiver
// registry's worker hooks (emptied in each new worker; "modifyModule"
// reconnects the module's receiver). Called by the program before any
// worker is forked.
void RegisterCModuleMgt();

}  // namespace modhost
