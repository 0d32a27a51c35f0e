/*
 * Serves the inner socket that workers connect to. It splits what they send into newline-separated
 * command lines with '#'-separated fields, checks each handshake against the peer's kernel
 * credentials, and passes ageing, unloadModule and moduleLoaded lines from a worker's own
 * connection to the module manager. Command lines for a worker go out by pid. While that worker
 * has a pending entry and no connection, its lines are kept and then flushed in order by its
 * handshake. One mutex guards both the pid-to-descriptor map and the kept lines. The server thread
 * reports closed and stalled connections back here.
 */
#include "modhost/master/ProcessMgt.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/PipeCmd.h"
#include "modhost/common/UdsPath.h"
#include "modhost/master/ForkMgt.h"

namespace modhost {

namespace {

// Base-10 strtol semantics: leading digits, 0 for a text without any.
int32_t PidNumber(const std::string& text) {
  // There is no range check: "12ab" gives 12 and "abc" gives 0. Callers use it on texts that
  // passed IsPlainPid or come from ToStr.
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// The text is the plain decimal form of a positive pid (as a worker writes it).
bool IsPlainPid(const std::string& text) {
  // Rejects "", "0123" (leading zero) and "+5". A ten-digit text such as "4294967296" passes the
  // digit test but fails the value check below.
  if (text.empty() || text.size() > 10 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return v > 0 && v <= 0x7fffffffL;
}

}  // namespace

ProcessMgt::ProcessMgt(LivenessCheck isLiveWorker, StalledWorkerAction onStalled)
    : server_(this),
      isLiveWorker_(isLiveWorker ? std::move(isLiveWorker) : LivenessCheck(&vandIsLiveWorker)),
      onStalled_(onStalled ? std::move(onStalled)
                           : StalledWorkerAction([](int32_t pid) { vandKill(pid, SIGKILL); })) {
  // Both listeners run on the server thread and reach this object's mutex through the handlers
  // below.
  server_.SetCloseListener([this](int fd) { OnConnectionClosed(fd); });
  server_.SetStallListener([this](int fd) { OnConnectionStalled(fd); });
}

ProcessMgt::~ProcessMgt() {
  // The server is stopped and joined only if Init started its thread.
  if (serverThread_.joinable()) {
    server_.Stop();
    serverThread_.join();
  }
}

int32_t ProcessMgt::Init(IModuleMgtForMaster* moduleMgt) {
  moduleMgt_ = moduleMgt;
  const int32_t rc = server_.BindAndListen(InnerUdsPath());
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "BindAndListen fail.", MH_POS);
    return rc;
  }
  serverThread_ = std::thread([this] { server_.Run(); });
  return 0;
}

int32_t ProcessMgt::DoAsyncRead(int fd, const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  std::vector<std::string> lines;
  // Every line is handled even after one fails. The result is the code of the last failing line.
  Split(text, lines, '\n');
  int32_t result = 0;
  for (const std::string& line : lines) {
    // The parser takes the descriptor by reference, so each line gets its own copy.
    int lineFd = fd;
    const int32_t rc = ParseProcessCmdAndAction(lineFd, line);
    if (rc != 0) {
      LogInfo("ParseProcessCmdAndAction fail," + line + "," + ToStr(rc), MH_POS);
      result = rc;
    }
  }
  return result;
}

int32_t ProcessMgt::PeerPid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return -1;
  }
  return cred.pid;
}

bool ProcessMgt::IsConnectionOf(int fd, const std::string& pid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = processSockets_.find(pid);
  return it != processSockets_.end() && it->second == fd;
}

int32_t ProcessMgt::ParseProcessCmdAndAction(int& fd, const std::string& line) {
  LogInfo("subprocess cmd " + line, MH_POS);
  if (line.empty()) {
    return 0;
  }
  std::vector<std::string> pieces;
  Split(line, pieces, '#');
  const std::string word = pieces.empty() ? std::string() : pieces[0];
  if (word == "shakehand") {
    if (pieces.size() < 2) {
      LogInfo(word + " param error", MH_POS);
      return -1;
    }
    const std::string& pid = pieces[1];
    const int32_t peer = PeerPid(fd);
    // Three conditions must all hold: the claimed pid is plain decimal, it equals the pid the
    // kernel reports for the socket's peer, and that process is a live worker. A peer whose
    // credentials cannot be read gives -1 and is refused.
    if (!IsPlainPid(pid) || peer != PidNumber(pid) || !isLiveWorker_(peer)) {
      LogError(EPERM,
               "shakehand refused, the process " + ToStr(peer) + " on fd " + ToStr(fd) + " claims pid " +
                   pid + ", which is not its own or not a live worker",
               MH_POS);
      // A refused handshake ends the connection but returns 0, so it does not count as a parse
      // failure.
      shutdown(fd, SHUT_RDWR);
      return 0;
    }
    HandleShakeHand(fd, pid);
    return 0;
  }
  if (word == "ageing" || word == "unloadModule" || word == "moduleLoaded") {
    // "ageing" needs only the worker's pid. The other two also need the module text in the third
    // field.
    const size_t need = word == "ageing" ? 2 : 3;
    if (pieces.size() < need) {
      LogInfo(word + " param error", MH_POS);
      return -1;
    }
    // Only a worker may speak for itself, on the connection of its handshake.
    if (!IsConnectionOf(fd, pieces[1])) {
      LogError(EPERM, word + " refused, fd " + ToStr(fd) + " is not the connection of worker " + pieces[1],
               MH_POS);
      return 0;
    }
    if (moduleMgt_ == nullptr) {
      LogInfo("moduleMgt is null", MH_POS);
      return 0;
    }
    if (word == "ageing") {
      // pieces[1] matched a recorded key, and recorded keys passed IsPlainPid at handshake, so the
      // conversion is exact.
      const int32_t rc = moduleMgt_->SpawnByOldProcess(PidNumber(pieces[1]));
      if (rc != 0) {
        LogInfo("SpawnByOldProcess fail, " + ToStr(rc), MH_POS);
      }
    } else if (word == "moduleLoaded") {
      moduleMgt_->ModuleLoaded(PidNumber(pieces[1]), pieces[2]);
    } else {
      moduleMgt_->UnloadModule(PidNumber(pieces[1]), pieces[2]);
    }
    return 0;
  }
  // An unknown word is logged and skipped without failing the read.
  LogInfo("unknown cmd, ParseContent:" + line, MH_POS);
  return 0;
}

void ProcessMgt::HandleShakeHand(int fd, const std::string& pid) {
  // Recording the connection and sending what was kept happen under one
  // lock, so no later line for this worker can overtake the kept ones.
  std::lock_guard<std::mutex> g(mutex_);
  // Kept lines are flushed only when a connection was newly recorded or replaced. A repeated
  // handshake on the same descriptor sends nothing.
  if (RefreshSocket4SubprocessUnlock(fd, pid)) {
    SendModuleToSubprocessUnlock(pid);
  } else {
    LogInfo("fd not exist for process " + pid, MH_POS_AS("ParseProcessCmdAndAction"));
  }
}

bool ProcessMgt::RefreshSocket4Subprocess(int fd, const std::string& pid) {
  std::lock_guard<std::mutex> g(mutex_);
  return RefreshSocket4SubprocessUnlock(fd, pid);
}

bool ProcessMgt::RefreshSocket4SubprocessUnlock(int fd, const std::string& pid) {
  auto it = processSockets_.find(pid);
  if (it != processSockets_.end()) {
    // fd -1 never replaces a connection. An entry that already holds this descriptor is left alone
    // and reports false.
    if (fd != -1 && fd != it->second) {
      // The older connection ends; the server closes its descriptor.
      shutdown(it->second, SHUT_RDWR);
      it->second = fd;
      return true;
    }
    return false;
  }
  if (fd == -1) {
    LogInfo("fd not exist for " + pid, MH_POS_AS("RefreshSocket4Subprocess"));
    return false;
  }
  processSockets_.emplace(pid, fd);
  LogInfo("new iterm:" + pid + "->" + ToStr(fd), MH_POS_AS("RefreshSocket4Subprocess"));
  return true;
}

void ProcessMgt::SendModuleToSubprocess(const std::string& pid) {
  std::lock_guard<std::mutex> g(mutex_);
  SendModuleToSubprocessUnlock(pid);
}

void ProcessMgt::SendModuleToSubprocessUnlock(const std::string& pid) {
  // Sockets are keyed by the pid's text, kept lines by its number.
  auto it = pendingModules_.find(PidNumber(pid));
  if (it == pendingModules_.end()) {
    LogInfo("fail to add module," + pid, MH_POS_AS("SendModuleToSubprocess"));
    return;
  }
  // The entry is taken out before sending, so each kept line is written once. A failed write is
  // only logged and is not kept again.
  const std::list<PendingLine> lines = std::move(it->second);
  pendingModules_.erase(it);
  for (const PendingLine& line : lines) {
    const int32_t rc = DoSyncWriteUnlock(pid, line.text);
    if (rc != 0) {
      LogInfo("addModule fail, pid:" + ToStr(PidNumber(pid)) + " module:" + line.module,
              MH_POS_AS("SendModuleToSubprocess"));
    }
  }
}

int32_t ProcessMgt::RemoveProcess(const std::string& pid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = processSockets_.find(pid);
  if (it != processSockets_.end()) {
    shutdown(it->second, SHUT_RDWR);
    processSockets_.erase(it);
  }
  // Lines kept for a worker that is gone must never reach a later process
  // that happens to get the same pid.
  pendingModules_.erase(PidNumber(pid));
  return 0;
}

void ProcessMgt::AddPending(int32_t pid, const std::list<ModulePojo>& modules) {
  std::lock_guard<std::mutex> g(mutex_);
  const std::string pidText = ToStr(pid);
  const bool connected = processSockets_.count(pidText) != 0;
  // For a worker with no connection yet, operator[] creates the entry even when every line below
  // is refused. That entry is what makes later DoSyncWrite calls keep their lines for this pid.
  std::list<PendingLine>* kept = connected ? nullptr : &pendingModules_[pid];
  for (const ModulePojo& module : modules) {
    PendingLine line{BuildAddModuleCmd(module), module.getName() + ":" + module.getVersion()};
    if (line.text.empty()) {
      continue;  // refused and logged by the builder
    }
    if (kept != nullptr) {
      kept->push_back(std::move(line));
    } else if (DoSyncWriteUnlock(pidText, line.text) != 0) {
      // The worker shook hands before its modules were recorded.
      LogInfo("addModule fail, pid:" + pidText + " module:" + line.module, MH_POS);
    }
  }
}

void ProcessMgt::SendAgeing(const std::map<int32_t, std::list<ModulePojo>>& modules) {
  for (const auto& [pid, list] : modules) {
    if (list.empty()) {
      continue;
    }
    // Each worker gets one ageing line, built from the first of its modules only.
    DoSyncWrite(ToStr(pid), BuildAgeingModuleCmd(list.front()));
  }
}

int32_t ProcessMgt::DoSyncWrite(const std::string& id, const std::string& text) {
  std::lock_guard<std::mutex> g(mutex_);
  return DoSyncWriteUnlock(id, text);
}

int32_t ProcessMgt::DoSyncWriteUnlock(const std::string& id, const std::string& text) {
  if (text.empty()) {
    LogError(EINVAL, "nothing to write to process " + id, MH_POS);
    return EINVAL;
  }
  auto it = processSockets_.find(id);
  if (it == processSockets_.end()) {
    // With no connection, a line is kept only while a pending entry exists (made by AddPending).
    // Any other unknown pid gets ENOTCONN.
    auto kept = pendingModules_.find(PidNumber(id));
    if (kept != pendingModules_.end()) {
      // Lines kept this way carry no module label, so a failed flush logs an empty module.
      kept->second.push_back(PendingLine{text, std::string()});
      LogInfo("process " + id + " has not shaken hands yet, line kept: " + CmdLinesForLog(text), MH_POS);
      return 0;
    }
    LogInfo("not find process " + id, MH_POS);
    return ENOTCONN;
  }
  const int32_t rc = server_.SendMsg(it->second, text);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "write fail.", MH_POS);
  }
  return rc;
}

void ProcessMgt::OnConnectionClosed(int fd) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = processSockets_.begin(); it != processSockets_.end(); ++it) {
    // The loop returns right after the erase, so the invalidated iterator is never advanced.
    if (it->second == fd) {
      LogInfo("connection of process " + it->first + " ended", MH_POS);
      processSockets_.erase(it);
      return;
    }
  }
}

void ProcessMgt::OnConnectionStalled(int fd) {
  std::string pid;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The pid is looked up under the lock. The shutdown and the stall action run after it is
    // released.
    for (const auto& [id, sock] : processSockets_) {
      if (sock == fd) {
        pid = id;
        break;
      }
    }
  }
  // The server reads the end of input next and forgets the connection.
  shutdown(fd, SHUT_RDWR);
  if (pid.empty()) {
    LogError(ETIMEDOUT, "connection " + ToStr(fd) + " does not read, ended", MH_POS);
    return;
  }
  LogError(ETIMEDOUT, "worker " + pid + " does not read its commands, treated as dead", MH_POS);
  // By default the action is SIGKILL to the worker, set in the constructor.
  onStalled_(PidNumber(pid));
}

std::map<std::string, int> ProcessMgt::GetProcessSockets() {
  std::lock_guard<std::mutex> g(mutex_);
  return processSockets_;
}

std::map<int32_t, std::vector<std::string>> ProcessMgt::GetPendingLines() {
  std::lock_guard<std::mutex> g(mutex_);
  std::map<int32_t, std::vector<std::string>> out;
  // Only the texts are copied, in the order they would be sent.
  for (const auto& [pid, lines] : pendingModules_) {
    std::vector<std::string>& v = out[pid];
    for (const PendingLine& line : lines) {
      v.push_back(line.text);
    }
  }
  return out;
}

}  // namespace modhost
