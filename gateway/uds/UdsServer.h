// The gateway socket server: a Unix-domain stream listener that runs one task per connection
// on Boost.Asio coroutines. Each connection reads values with the frame reader of Codec.h and
// writes whole frames through one write queue, so frames of different senders never interleave.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// One accepted connection. Reading happens on the connection's own task; Send and Close may be
// called from any thread. A frame sent while nothing else is being written goes to the socket
// at once from the sending thread (a non-blocking write); what the socket cannot take at once
// is written on the connection's strand, in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using WriteDone = std::function<void(const ErrorCode&)>;
  using Socket = asio::local::stream_protocol::socket;

  Connection(Socket socket, PeerCredentials peer, Limits limits, std::uint64_t id, std::uint64_t process = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next value. A clean end of stream is the error "EOF" ("unexpected EOF" inside a
  // frame); a malformed frame gives the reader's error. Only the connection's task calls it.
  asio::awaitable<ormel::Result<Value>> ReadRequest();

  // Writes or queues one whole frame. `done` runs once the frame has been written or has
  // failed: on the sending thread when it was written at once or the write failed there,
  // else on the connection's strand; after the connection closed it fails with "not
  // connected" (on the strand). A failed write ends the connection, and so does a frame that
  // would make the queued output exceed Limits::maxQueuedBytes (its sender gets "no buffer
  // space"): a peer that does not read is disconnected, not buffered for.
  void Send(std::string frame, WriteDone done = {});
  // The same for a frame the caller keeps: it is copied only when (and as far as) the socket
  // cannot take it at once. `frame` need not outlive the call.
  void SendCopy(std::string_view frame, WriteDone done = {});

  // Frames that had to wait for the socket (written later on the strand), since the start.
  std::uint64_t QueuedFrames() const { return queuedFrames_.load(std::memory_order_relaxed); }

  // Closes the socket (pending reads and writes fail) and runs the close hooks once.
  void Close();
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

  // Runs `hook` on the connection's strand once the connection has ended; at once (posted)
  // when it has ended already.
  void OnClose(std::function<void()> hook);

  std::uint64_t Id() const { return id_; }
  // The peer process's token (see ServerOptions::onPeerExit); 0 when it is not watched.
  std::uint64_t ProcessToken() const { return process_; }
  const PeerCredentials& Peer() const { return peer_; }
  const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }

 private:
  struct Pending {
    std::string frame;
    WriteDone done;
    std::size_t offset = 0;  // bytes written before the frame was queued
  };
  friend class UdsServer;
  // Send and SendCopy: `owned`, when given, holds the bytes of `frame` and is moved into the
  // queue instead of copying them.
  void SendBytes(std::string_view frame, std::string* owned, WriteDone& done);
  void StartWrite();
  // Closes on the strand; returns the error of closing the socket.
  ErrorCode CloseOnStrand(const ErrorCode& why);

  asio::strand<asio::any_io_executor> strand_;
  Socket socket_;
  PeerCredentials peer_;
  std::uint64_t id_;
  std::uint64_t process_;
  std::int64_t maxQueuedBytes_;
  FrameParser parser_;
  std::atomic<bool> open_{true};
  // Guards the write queue and the socket's descriptor against a close while another thread
  // writes to it.
  std::mutex writeMutex_;
  std::deque<Pending> queue_;
  std::int64_t queuedBytes_ = 0;  // bytes of the queued frames not written yet
  std::atomic<std::uint64_t> queuedFrames_{0};
  bool writing_ = false;   // the strand owns the writing: frames queue behind
  bool inFlight_ = false;  // the front is being written by an asynchronous write
  bool closed_ = false;
  // Owned by the strand:
  std::vector<std::function<void()>> closeHooks_;
};

// Run for each connection; the connection ends when it returns.
using HandleEvent = std::function<asio::awaitable<void>(std::shared_ptr<Connection>)>;

struct ServerOptions {
  // Peers must run under the server's own user id or one listed here.
  std::vector<uid_t> allowedUids;
  Limits limits;
  // The server watches each peer process (SO_PEERCRED pid, a pidfd opened when it connects)
  // and runs this once when that process has ended, with the token its connections carry
  // (Connection::ProcessToken) and its pid. Runs on the server's strand.
  std::function<void(std::uint64_t token, pid_t pid)> onPeerExit;
  // The pause after a failed accept (out of descriptors, for instance) before the next one.
  std::chrono::milliseconds acceptRetryDelay{100};
};

class UdsServer {
 public:
  UdsServer(asio::any_io_executor executor, std::string addr, HandleEvent handleEvent,
            ServerOptions options = {});
  // Stops the server; tasks still running keep what they need alive.
  ~UdsServer();
  UdsServer(const UdsServer&) = delete;
  UdsServer& operator=(const UdsServer&) = delete;

  // Listens at the address (the socket file gets mode 0600). An existing file, or a path longer
  // than a Unix socket address holds, makes it fail with a clear message.
  ormel::Status Listen();
  // Accepts and serves on a task of its own until the listener fails or Stop is called.
  // Listen must have succeeded.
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
