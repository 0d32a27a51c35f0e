#pragma once
// The master's channel to its workers: the inner-socket server (UDSServer,
// on a thread of its own), the table from each worker's process id to its
// connection, the lines kept for a worker until its handshake, and the
// execution of the lines that workers send.
//
// A handshake "shakehand#<pid>" is accepted only when the connecting
// process's credentials (SO_PEERCRED) carry that pid and the pid is a live
// child in the process table. Lines for a worker that has been forked but has
// not shaken hands yet (AddPending, and any later DoSyncWrite for it) are
// kept in order and written when its handshake arrives, whatever the order
// of fork, placement and handshake.
//
// Writes to a worker never block (UDSServer keeps what the worker cannot take
// yet); a worker that takes nothing for "workerWriteTimeoutMs" is treated as
// dead: its connection ends and it is killed, so the master reaps it.
//
// Lock order: ModuleMgt's mutex, then this one, then the process table's.
// Nothing here calls into ModuleMgt with this mutex held.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modhost/common/IIOHandler.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/master/IModuleMgtForMaster.h"
#include "modhost/master/IProcessMgt.h"
#include "modhost/master/UDSServer.h"

namespace modhost {

class ProcessMgt : public IProcessMgt, public IIOHandler {
 public:
  // Whether pid is a live child of this master (vandIsLiveWorker by
  // default; injectable for tests).
  using LivenessCheck = std::function<bool(int32_t pid)>;

  // What is done to a worker that does not read its commands (SIGKILL by
  // default, so it is reaped and its modules placed again; injectable for
  // tests).
  using StalledWorkerAction = std::function<void(int32_t pid)>;

  explicit ProcessMgt(LivenessCheck isLiveWorker = {}, StalledWorkerAction onStalled = {});
  // Stops and joins the server thread when it runs (the master never
  // destroys a running ProcessMgt).
  ~ProcessMgt() override;
  ProcessMgt(const ProcessMgt&) = delete;
  ProcessMgt& operator=(const ProcessMgt&) = delete;

  // Listens on InnerUdsPath() and starts the server thread. 0, or the
  // failure code of BindAndListen (logged "BindAndListen fail.").
  int32_t Init(IModuleMgtForMaster* moduleMgt);

  int32_t ParseProcessCmdAndAction(int& fd, const std::string& line) override;
  bool RefreshSocket4Subprocess(int fd, const std::string& pid) override;
  void SendModuleToSubprocess(const std::string& pid) override;
  int32_t RemoveProcess(const std::string& pid) override;
  void AddPending(int32_t pid, const std::list<ModulePojo>& modules) override;
  void SendAgeing(const std::map<int32_t, std::list<ModulePojo>>& modules) override;

  int32_t DoAsyncRead(int fd, const std::string& text) override;
  // Writes text to worker id. 0 when written, or kept because the worker
  // has not shaken hands yet; ENOTCONN when the worker has no connection
  // and nothing is kept for it; EINVAL for an empty text; else the
  // failure code of the write.
  int32_t DoSyncWrite(const std::string& id, const std::string& text) override;
  int32_t DoSyncWriteUnlock(const std::string& id, const std::string& text);

  // The server closes fd: forget the worker recorded on it.
  void OnConnectionClosed(int fd);
  // The worker on fd has not read its commands for the write time-out: it
  // is treated as dead (its connection ends, the stalled-worker action).
  void OnConnectionStalled(int fd);

  // Views for tests.
  std::map<std::string, int> GetProcessSockets();
  std::map<int32_t, std::vector<std::string>> GetPendingLines();

 private:
  struct PendingLine {
    std::string text;
    std::string module;  // "<name>:<version>" of an addModule line
  };

  void HandleShakeHand(int fd, const std::string& pid);
  bool RefreshSocket4SubprocessUnlock(int fd, const std::string& pid);
  void SendModuleToSubprocessUnlock(const std::string& pid);
  // The pid that the process on the other end of fd runs under; -1 if unknown.
  static int32_t PeerPid(int fd);
  // True when fd is the recorded connection of worker pid.
  bool IsConnectionOf(int fd, const std::string& pid);

  UDSServer server_;
  std::thread serverThread_;
  std::map<int32_t, std::list<PendingLine>> pendingModules_;
  std::map<std::string, int> processSockets_;
  IModuleMgtForMaster* moduleMgt_ = nullptr;
  std::mutex mutex_;
  LivenessCheck isLiveWorker_;
  StalledWorkerAction onStalled_;
};

}  // namespace modhost
