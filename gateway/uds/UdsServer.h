// The gateway socket server: a Unix-domain stream listener. Accepting runs on Boost.Asio; the
// connections are read by the server's own reading threads (ServerOptions::readers), each of
// which waits for readability on an edge-triggered epoll set of its own, reads what a socket
// holds into one buffer, and hands every whole value of the frame reader of Codec.h to the
// handler, in order. A connection is read by the first reading thread until a handler moves it
// to another (Connection::MoveToReader). After a read shorter than the buffer the socket is
// empty, so the thread goes back to waiting without a read that finds nothing. Frames are written whole
// through one write queue per connection, so frames of different senders never interleave.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/uds/Codec.h"
#include "ormel/result/Result.h"

namespace gateway::uds {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// What the kernel reports of a connected peer (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One accepted connection. Its values are read on the server's reading thread; Send and Close
// may be called from any thread. A frame sent while nothing else is being written goes to the
// socket at once from the sending thread (a non-blocking write); what the socket cannot take at
// once is written by the reading thread, in order, when the socket has room again.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using WriteDone = std::function<void(const ErrorCode&)>;

  // Takes the connected socket `fd`; `executor` runs what is posted (see OnClose).
  Connection(int fd, asio::any_io_executor executor, PeerCredentials peer, Limits limits, std::uint64_t id,
             std::uint64_t process = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes or queues one whole frame. `done` runs once the frame has been written or has
  // failed: on the sending thread when it was written at once or the write failed there, else
  // on the reading thread; after the connection closed it fails with "not connected" (posted
  // to the executor). A failed write ends the connection, and so does a frame that would make
  // the queued output exceed Limits::maxQueuedBytes (its sender gets "no buffer space"): a peer
  // that does not read is disconnected, not buffered for.
  void Send(std::string frame, WriteDone done = {});
  // The same for a frame the caller keeps: it is copied only when (and as far as) the socket
  // cannot take it at once. `frame` need not outlive the call.
  void SendCopy(std::string_view frame, WriteDone done = {});

  // Frames that had to wait for the socket (written later), since the start.
  std::uint64_t QueuedFrames() const { return queuedFrames_.load(std::memory_order_relaxed); }

  // Ends the connection: reading stops with "use of closed network connection", queued frames
  // fail, and the close hooks run once (on the reading thread).
  void Close();
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

  // Runs `hook` once the connection has ended (on the reading thread); when it has ended
  // already, at once (posted to the executor).
  void OnClose(std::function<void()> hook);

  // From a handler on a reading thread: once the values read with the one being handled are
  // handled, the connection is read by the reading thread `index` (modulo the server's count
  // of reading threads). Nothing is lost or reordered; the values already in the socket are
  // read by the new thread. Without effect when the server has one reading thread.
  void MoveToReader(std::size_t index);
  static constexpr std::size_t kStay = SIZE_MAX;

  // What the owner of the handlers keeps with the connection: set by ConnectionHandlers::onOpen
  // (before any value is read), then only read, on any thread.
  void SetAttachment(std::shared_ptr<void> attachment) { attachment_ = std::move(attachment); }
  const std::shared_ptr<void>& Attachment() const { return attachment_; }

  std::uint64_t Id() const { return id_; }
  // The peer process's token (see ServerOptions::onPeerExit); 0 when it is not watched.
  std::uint64_t ProcessToken() const { return process_; }
  const PeerCredentials& Peer() const { return peer_; }

 private:
  struct Pending {
    std::string frame;
    WriteDone done;
    std::size_t offset = 0;  // bytes written before the frame was queued
    std::size_t taken = 0;   // bytes of the frame the socket has taken (before and after queueing)
  };
  friend class UdsServer;
  // Send and SendCopy: `owned`, when given, holds the bytes of `frame` and is moved into the
  // queue instead of copying them.
  void SendBytes(std::string_view frame, std::string* owned, WriteDone& done);
  // Under writeMutex_: the socket stops (the reading thread then ends the connection); `why`
  // is what queued frames fail with.
  void ShutdownLocked(const ErrorCode& why);
  // Under writeMutex_: asks the reading thread to write the queue once the socket has room.
  void WantWritableLocked();
  // On the reading thread: writes what the queue holds as far as the socket takes it.
  void WriteQueued();
  // On the reading thread: stops watching and closes the socket, fails the queued frames and
  // runs the close hooks. False when it had ended already.
  bool EndOnReader();

  asio::any_io_executor executor_;
  int fd_;
  int loopFd_ = -1;  // the reading thread's epoll set, once the socket is in it
  PeerCredentials peer_;
  std::uint64_t id_;
  std::uint64_t process_;
  std::int64_t maxQueuedBytes_;
  FrameParser parser_;  // the reading thread's
  std::atomic<bool> open_{true};
  // Guards the write queue, the socket's descriptor against a close while another thread
  // writes to it, and the close hooks.
  std::mutex writeMutex_;
  std::deque<Pending> queue_;
  std::int64_t queuedBytes_ = 0;  // bytes of the queued frames not written yet
  std::atomic<std::uint64_t> queuedFrames_{0};
  bool writing_ = false;   // the reading thread owns the writing: frames queue behind
  bool wantOut_ = false;   // the reading thread waits for room in the socket
  bool stopping_ = false;  // shut down: the reading thread ends the connection next
  bool ended_ = false;     // the socket is closed
  ErrorCode endWhy_;       // what queued frames fail with
  std::vector<std::function<void()>> closeHooks_;
  std::atomic<std::size_t> moveTo_{kStay};  // the reader asked for by MoveToReader
  std::shared_ptr<void> attachment_;        // see SetAttachment
};

// The index of the reading thread the caller runs on (0 for the first), or -1 on any other
// thread.
int ReaderIndex();
// Inside ConnectionHandlers::onValue: the bytes the read that brought this value brought after
// it, i.e. what the thread has still to handle of this connection before it reads again (a
// measure of how far it falls behind its peer); 0 elsewhere.
std::size_t BytesReadBehind();
// Inside a Connection::WriteDone called with an error: how many bytes of that frame the socket
// had taken before the write failed (0: the peer got none of it, e.g. it had closed before the
// frame was sent); 0 elsewhere.
std::size_t BytesTakenOfFailedFrame();

// What the server calls for each connection. `onOpen` runs where the connection was accepted,
// before any of its values is read; `onValue` runs on the reading thread for every whole value,
// in order, and must not wait; `onEnd` runs there once with why reading ended (a clean end of
// stream is "EOF", "unexpected EOF" inside a frame; a malformed frame gives the reader's error;
// a connection closed by this side "use of closed network connection").
struct ConnectionHandlers {
  std::function<void(const std::shared_ptr<Connection>&)> onOpen;
  std::function<void(const std::shared_ptr<Connection>&, Value)> onValue;
  std::function<void(const std::shared_ptr<Connection>&, const ormel::Error&)> onEnd;
};

struct ServerOptions {
  // Peers must run under the server's own user id or one listed here.
  std::vector<uid_t> allowedUids;
  Limits limits;
  // The server watches each peer process (SO_PEERCRED pid, a pidfd opened when it connects)
  // and runs this once when that process has ended, with the token its connections carry
  // (Connection::ProcessToken) and its pid, after what the process wrote before it ended has
  // been read and handled (its connections have ended). Runs on the server's strand.
  std::function<void(std::uint64_t token, pid_t pid)> onPeerExit;
  // The pause after a failed accept (out of descriptors, for instance) before the next one.
  std::chrono::milliseconds acceptRetryDelay{100};
  // Reading threads (at least one), started with the server; their count stays constant.
  std::size_t readers = 1;
  // After handling what a wait returned, a reading thread polls its set without sleeping for up
  // to this long before it sleeps: a value coming meanwhile (the next pull of a busy module) is
  // read without waking a sleeping thread. Costs CPU only right after traffic; an idle thread
  // sleeps. Zero: sleep at once.
  std::chrono::microseconds readerSpin{0};
  // The poll of the reading threads after the first (the first's is readerSpin); unset: the same.
  std::optional<std::chrono::microseconds> laterReaderSpin;
  // A polling reader gives its core to any other thread waiting for it between two looks
  // (sched_yield), so that the poll only takes a core nobody else wants.
  bool readerYield = false;
  // How long onPeerExit waits for the connections of an ended process to end: one whose other
  // side another process still holds open is not waited for longer.
  std::chrono::milliseconds peerExitReadWait{3000};
  // The user id counted as the server's own (always allowed); unset: the process's effective
  // user id. Another one shows the refusal of a peer without a second user on the system.
  std::optional<uid_t> ownUid;
};

class UdsServer {
 public:
  UdsServer(asio::any_io_executor executor, std::string addr, ConnectionHandlers handlers,
            ServerOptions options = {});
  // Stops the server and its reading thread (the connections still open end first); tasks
  // still running keep what they need alive.
  ~UdsServer();
  UdsServer(const UdsServer&) = delete;
  UdsServer& operator=(const UdsServer&) = delete;

  // Listens at the address (the socket file gets mode 0600). An existing file, or a path longer
  // than a Unix socket address holds, makes it fail with a clear message.
  ormel::Status Listen();
  // Accepts on a task of its own and reads on the reading thread until the listener fails or
  // Stop is called. Listen must have succeeded.
  void Start();
  // Listen, then serve until the listener fails or Stop is called; a listen failure is
  // printed on standard output and ends the call.
  asio::awaitable<void> StartServer();
  // Closes the listener and every open connection. Safe from any thread.
  void Stop();

  const std::string& Addr() const;
  // Connections that are open now.
  std::size_t ConnectionCount() const;
  // Failed accepts since the start (each followed by a pause, then the next accept).
  std::uint64_t AcceptFailures() const;
  // Peer processes watched now.
  std::size_t WatchedProcesses() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One line on standard output, written with one call (the socket server's set-up messages).
void PrintLine(const std::string& text);

}  // namespace gateway::uds
