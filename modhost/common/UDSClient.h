#pragma once
// The container's client of a Unix-domain stream socket: the master's links to
// the gateway (send one framed request, read one whole framed reply), a
// worker's link to the master's inner socket (handshake, then an event loop
// that hands whole lines to its handler) and a worker's reply channel.
//
// Calls on one client must not overlap, except CloseSock/CloseAll from another
// thread, which end a running event loop and a blocked receive.

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "modhost/common/IIOHandler.h"
#include "modhost/common/ModuleKey.h"
#include "modhost/common/ParseUtil.h"

namespace modhost {

class UDSClient {
 public:
  static constexpr size_t kBufferSize = 10240;
  // Longest text SendTo sends (one byte under 10 MiB).
  static constexpr size_t kMaxSendSize = 10485759;
  // Longest unfinished line the event loop keeps for a descriptor; a
  // longer one ends the connection.
  static constexpr size_t kMaxPendingLine = 1024 * 1024;

  using SendFn = ssize_t (*)(int fd, const void* buf, size_t len, int flags);

  explicit UDSClient(IIOHandler* handler = nullptr);
  // Closes what the client still holds.
  ~UDSClient();
  UDSClient(const UDSClient&) = delete;
  UDSClient& operator=(const UDSClient&) = delete;

  // Connects to path. 0; an errno value; the bounded copy's code when path
  // does not fit the address (108 bytes or more); EPERM when the listener
  // runs under a user id not allowed (PeerUidAllowed).
  int Connect(const std::string& path);
  // CloseSock, then Connect.
  int Reconnect(const std::string& path);
  // Closes the socket (a blocked receive and the event loop end). 0, or -1
  // when close failed.
  int CloseSock();
  // CloseSock and closes the event-loop descriptors. 0.
  int CloseAll();
  bool IsConnected() const { return connected_.load(); }
  int GetSock() const { return sock_.load(); }

  void AddEvent(int fd, uint32_t events);
  void DeleteEvent(int fd, uint32_t events);

  // A send that cannot go on for ms milliseconds (the peer does not read)
  // fails with EAGAIN; 0 (the default): no limit. Applies to the current
  // connection and the later ones.
  void SetSendTimeoutMs(int64_t ms);
  // Sends text whole, in pieces of at most kBufferSize bytes, each looped
  // until every byte is written. 0; -1 for a text over kMaxSendSize; an
  // errno value when a send fails (EAGAIN: the send time-out passed). An
  // empty text sends nothing.
  int SendTo(const std::string& text);
  // Sends words framed (ToArrayReply). Logs the command word and length at
  // Info, the whole text at Trace.
  int SendToGW(const WordList& words);
  // Waits (without time-out) for one whole framed reply and appends its
  // words (parseSchema). 0; -1 when the peer closed or failed first, or the
  // reply is not valid framing or is too large.
  int RecvFromGW(WordList& words);

  // Watches the socket and hands whole lines to the handler's DoAsyncRead
  // until the client is closed or the peer ends the connection. 0. Needs a
  // handler (-1 without one).
  int RunEventLoop();
  // Reads once from fd and hands the lines completed so far to the handler.
  // The handler's result; 0 when no whole line arrived; -1 when the read
  // failed, the peer closed or a line grew beyond kMaxPendingLine (the
  // descriptor is then closed).
  int DoRead(int fd);
  void HandleEvents(struct epoll_event* events, int count);

  // Test seam: the function each piece is sent with (::send by default).
  void SetSendFnForTest(SendFn fn) { sendFn_ = fn; }

  // Whether the peer of a connected Unix-domain socket runs under our own
  // user id or one listed in "udsAllowedPeerUids"; peerUid gets its user id
  // (-1 when it cannot be read).
  static bool PeerAllowed(int fd, uint32_t& peerUid);
  // The one rule of every module type's link to the gateway socket: own (our
  // effective user id), or one of the user ids listed in setting
  // (comma-separated; an entry that is not a number is ignored).
  static bool PeerUidAllowed(uint32_t uid, const std::string& setting, uint32_t own);
  // Test seam: the user id counted as our own by PeerAllowed (a negative value: the effective
  // user id), so that a refusal shows without a second user on the system.
  static void SetOwnUidForTest(int64_t uid) { ownUidForTest_.store(uid); }

 private:
  static inline std::atomic<int64_t> ownUidForTest_{-1};

  // epoll_ctl with `op` on the client's epoll set (nothing, with a log line, when it is closed).
  void ControlEvent(int op, int fd, uint32_t events);
  void Wake();

  char recvBuf_[kBufferSize];
  std::atomic<bool> connected_{false};
  std::atomic<int> sock_{-1};
  std::atomic<int> epollFd_{-1};
  std::atomic<int> wakeFd_{-1};
  IIOHandler* handler_;
  std::atomic<uint64_t> generation_{0};  // changes with every connect and close
  std::map<int, std::string> tails_;     // unfinished last line per descriptor
  uint64_t tailGeneration_ = 0;
  std::string replyBuf_;  // bytes of the next gateway reply
  uint64_t replyGeneration_ = 0;
  SendFn sendFn_;
  std::atomic<int64_t> sendTimeoutMs_{0};
};

// Lines from a worker to the master: "shakehand#<pid>\n", "ageing#<pid>\n";
// any other word logs "unknown cmd," and gives "".
std::string BuildProcessCmd(const std::string& cmd);
// "unloadModule#<pid>#<name>|<version>\n" (the worker unloaded the module) or
// "moduleLoaded#<pid>#<name>|<version>\n" (the worker loaded it and takes its
// requests); "" for other words or a key that
// cannot travel on the inner socket.
std::string BuildProcessCmd(const std::string& cmd, const ModuleKey& key);

}  // namespace modhost
