#pragma once
// The master's end of the inner socket: listens on the path, accepts the
// workers' connections, waits for input on all of them with one epoll
// instance on its own thread and hands every whole line it reads to its
// IIOHandler. A connection's unfinished last line is kept for its next read.
//
// Connection descriptors are closed only by the server thread: others end a
// connection with shutdown() (ProcessMgt does), the server then reads the
// end of input, tells its close listener (before the close, so nobody can
// write to the descriptor number once another file reuses it) and closes.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "modhost/common/IIOHandler.h"

namespace modhost {

class UDSServer {
 public:
  static constexpr size_t kBufferSize = 10240;
  // Longest unfinished line kept for a connection; beyond it the
  // connection is dropped.
  static constexpr size_t kMaxUnfinishedLine = 64 * 1024;

  explicit UDSServer(IIOHandler* handler);
  // Closes every descriptor the server still holds.
  virtual ~UDSServer();
  UDSServer(const UDSServer&) = delete;
  UDSServer& operator=(const UDSServer&) = delete;

  // Creates the listening socket on path (mode 0600, a stale file is
  // replaced) and the epoll instance. 0, or the failure code (logged):
  // EADDRINUSE when a live server listens on path (its file is kept).
  int32_t BindAndListen(const std::string& path);
  // The server thread's body: the event loop, until Stop.
  void Run();
  // Ends Run (tests; the master's server runs for the process's life).
  void Stop();
  void DispatchEvents(struct epoll_event* events, int count);
  void HandleAccpet();
  // Reads once from fd and hands the completed lines on. 0, or the errno
  // value of a failed read or end of input (the connection is dropped).
  int32_t DoRead(int fd);
  void AddEvent(int fd, uint32_t events);
  void DeleteEvent(int fd, uint32_t events);
  // Writes text to fd without ever blocking: what the peer cannot take now
  // is kept, in order, and written by the server thread as the peer reads.
  // 0 when written or kept; the bounded copy's code for a text of
  // kBufferSize bytes or more; ENOBUFS when more than kMaxKeptOutput bytes
  // would be kept (the connection counts as stalled at once); errno of a
  // failed write. Callers serialise (ProcessMgt's mutex).
  int32_t SendMsg(int fd, const std::string& text);

  // Called on the server thread with a connection's descriptor just
  // before the server closes it.
  void SetCloseListener(std::function<void(int fd)> listener) { onClose_ = std::move(listener); }
  // Called on the server thread with a connection whose kept output has
  // made no progress for the write time-out: its peer does not read.
  void SetStallListener(std::function<void(int fd)> listener) { onStall_ = std::move(listener); }
  // Most bytes kept for one connection.
  static constexpr size_t kMaxKeptOutput = 1024 * 1024;
  // How long kept output may wait for its peer ("workerWriteTimeoutMs",
  // 10000 by default).
  static int64_t WriteTimeoutMs();

  bool IsRunning() const { return running_.load(); }

 private:
  struct KeptOutput {
    std::string bytes;
    std::chrono::steady_clock::time_point lastProgress;
  };

  void DropConnection(int fd);
  // EPOLLOUT of fd: writes what is kept for it.
  void FlushKept(int fd);
  // Hands every connection whose kept output waited too long to the stall
  // listener. The time until the next one may, or -1 when none waits.
  int NextStallCheck();
  void SetWatch(int fd, uint32_t events);
  void WakeServer();

  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> running_{false};
  char recvBuf_[kBufferSize];
  char sendBuf_[kBufferSize];
  std::map<int, std::string> unfinishedLines_;
  IIOHandler* handler_;
  std::function<void(int)> onClose_;
  std::function<void(int)> onStall_;
  std::mutex keptMutex_;
  std::map<int, KeptOutput> kept_;  // under keptMutex_
};

// text with its control characters (bytes below 0x20, and 0x7f) written as
// escapes ("\n", "\r", "\t", "\a", "\b", "\f", "\v", others "\x1b"), the way
// every log writes outside text (ormel::ulog::Escaped): one log line stays one line.
std::string EscapeControls(const std::string& text);
// Command lines for a log message: EscapeControls of text with the start
// options of each line (what follows its fourth "|") by name only
// (ormel::stringex::OptionNames).
std::string CmdLinesForLog(const std::string& text);

}  // namespace modhost
