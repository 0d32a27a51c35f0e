#include "gateway/uds/UdsServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace gateway::uds {

using stream = asio::local::stream_protocol;

void PrintLine(const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {

void PrintRaw(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

PeerCredentials ReadPeer(int fd) {
  PeerCredentials p;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    p.pid = cred.pid;
    p.uid = cred.uid;
    p.gid = cred.gid;
  } else {
    p.uid = static_cast<uid_t>(-1);
  }
  return p;
}

}  // namespace

// ---- connection -----------------------------------------------------------------------

Connection::Connection(Socket socket, PeerCredentials peer, Limits limits, std::uint64_t id,
                       std::uint64_t process)
    // The connection's own strand over the socket's plain executor: reads and writes complete on
    // it, while the socket itself keeps the server's executor (an I/O object whose executor is a
    // strand copies it into every operation).
    : strand_(socket.get_executor()),
      socket_(std::move(socket)),
      peer_(peer),
      id_(id),
      process_(process),
      maxQueuedBytes_(limits.maxQueuedBytes),
      parser_(limits) {}

Connection::~Connection() = default;

asio::awaitable<ormel::Result<Value>> Connection::ReadRequest() {
  char chunk[kBufferSize];
  for (;;) {
    auto next = parser_.Next();
    if (!next) co_return tl::unexpected(next.error());
    if (*next) co_return std::move(**next);
    if (!IsOpen()) co_return ormel::Fail("use of closed network connection");
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::eof) {
        co_return ormel::Fail(parser_.InFrame() ? "unexpected EOF" : "EOF");
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        co_return ormel::Fail("use of closed network connection");
      co_return ormel::Fail(ec.message());
    }
    parser_.Feed(std::string_view(chunk, n));
  }
}

void Connection::Send(std::string frame, WriteDone done) { SendBytes(frame, &frame, done); }

void Connection::SendCopy(std::string_view frame, WriteDone done) { SendBytes(frame, nullptr, done); }

void Connection::SendBytes(std::string_view frame, std::string* owned, WriteDone& done) {
  std::unique_lock lk(writeMutex_);
  if (closed_ || !IsOpen()) {
    lk.unlock();
    if (done) asio::post(strand_, [done = std::move(done)] { done(asio::error::not_connected); });
    return;
  }
  if (writing_ || !queue_.empty()) {
    const auto size = static_cast<std::int64_t>(frame.size());
    if (queuedBytes_ > 0 && size > maxQueuedBytes_ - queuedBytes_) {
      // The peer does not read what it asked for: end the connection instead of buffering.
      const std::int64_t queued = queuedBytes_;
      open_.store(false, std::memory_order_release);
      lk.unlock();
      PrintLine("uds connection " + std::to_string(id_) + " (pid " + std::to_string(peer_.pid) +
                "): " + std::to_string(queued) + " bytes queued for a peer that does not read, limit " +
                std::to_string(maxQueuedBytes_) + ": closing it");
      const ErrorCode ec = asio::error::no_buffer_space;
      if (done) done(ec);
      asio::post(strand_, [self = shared_from_this(), ec] { self->CloseOnStrand(ec); });
      return;
    }
    queuedBytes_ += size;
    queuedFrames_.fetch_add(1, std::memory_order_relaxed);
    queue_.push_back(Pending{owned ? std::move(*owned) : std::string(frame), std::move(done)});
    return;
  }
  // Nothing is being written: write from this thread, without waiting for the socket.
  std::size_t off = 0;
  ErrorCode ec;
  const int fd = socket_.native_handle();
  while (off < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      ec = ErrorCode(n < 0 ? errno : EPIPE, boost::system::system_category());
      break;
    }
  }
  if (ec) {
    // The connection is dead from now on: nothing more is handed to it.
    open_.store(false, std::memory_order_release);
    lk.unlock();
    if (done) done(ec);
    asio::post(strand_, [self = shared_from_this(), ec] { self->CloseOnStrand(ec); });
    return;
  }
  if (off == frame.size()) {
    lk.unlock();
    if (done) done(ec);
    return;
  }
  // The socket is full: the rest waits for it on the strand (a borrowed frame: only the rest is
  // copied).
  queuedBytes_ += static_cast<std::int64_t>(frame.size() - off);
  queuedFrames_.fetch_add(1, std::memory_order_relaxed);
  if (owned)
    queue_.push_back(Pending{std::move(*owned), std::move(done), off});
  else
    queue_.push_back(Pending{std::string(frame.substr(off)), std::move(done), 0});
  writing_ = true;
  lk.unlock();
  asio::post(strand_, [self = shared_from_this()] { self->StartWrite(); });
}

// On the strand, with writing_ set and the frame to write at the front.
void Connection::StartWrite() {
  const Pending* front = nullptr;
  {
    std::lock_guard lk(writeMutex_);
    if (closed_ || queue_.empty()) return;  // the close failed what was queued
    front = &queue_.front();                // stays in place: only the strand removes the front
    inFlight_ = true;
  }
  asio::async_write(
      socket_, asio::buffer(front->frame.data() + front->offset, front->frame.size() - front->offset),
      asio::bind_executor(strand_, [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
        Pending item;
        bool more = false;
        {
          std::lock_guard lk(self->writeMutex_);
          self->inFlight_ = false;
          item = std::move(self->queue_.front());
          self->queue_.pop_front();
          self->queuedBytes_ -= static_cast<std::int64_t>(item.frame.size() - item.offset);
          more = !ec && !self->closed_ && !self->queue_.empty();
          if (!more) self->writing_ = false;
          if (ec) self->open_.store(false, std::memory_order_release);
        }
        if (item.done) item.done(ec);
        if (ec) {
          self->CloseOnStrand(ec);
          return;
        }
        if (more) self->StartWrite();
      }));
}

void Connection::Close() {
  asio::post(strand_, [self = shared_from_this()] { self->CloseOnStrand(asio::error::not_connected); });
}

ErrorCode Connection::CloseOnStrand(const ErrorCode& why) {
  ErrorCode ignored, closeError;
  std::deque<Pending> rest;
  {
    std::lock_guard lk(writeMutex_);
    if (closed_) return {};
    closed_ = true;
    open_.store(false, std::memory_order_release);
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(closeError);
    // The frames not started fail now; the one being written fails when its write ends.
    if (inFlight_) {
      rest.assign(std::make_move_iterator(queue_.begin() + 1), std::make_move_iterator(queue_.end()));
      queue_.erase(queue_.begin() + 1, queue_.end());
    } else {
      rest.swap(queue_);
      writing_ = false;
    }
    for (const auto& p : rest) queuedBytes_ -= static_cast<std::int64_t>(p.frame.size() - p.offset);
  }
  const ErrorCode failure = why ? why : ErrorCode(asio::error::not_connected);
  for (auto& p : rest)
    if (p.done) p.done(failure);
  auto hooks = std::move(closeHooks_);
  closeHooks_.clear();
  for (auto& h : hooks) h();
  return closeError;
}

void Connection::OnClose(std::function<void()> hook) {
  asio::post(strand_, [self = shared_from_this(), hook = std::move(hook)]() mutable {
    if (self->closed_)
      hook();
    else
      self->closeHooks_.push_back(std::move(hook));
  });
}

// ---- server ---------------------------------------------------------------------------

struct UdsServer::State : std::enable_shared_from_this<UdsServer::State> {
  asio::any_io_executor executor;  // connections get strands of it
  asio::strand<asio::any_io_executor> acceptStrand;
  std::string addr;
  HandleEvent handleEvent;
  ServerOptions options;
  std::unique_ptr<stream::acceptor> acceptor;  // used on acceptStrand only, once listening
  mutable std::mutex connsMutex;
  std::vector<std::weak_ptr<Connection>> conns;
  std::atomic<std::uint64_t> nextId{1};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> acceptFailures{0};
  // Watched peer processes by pid (on acceptStrand).
  struct Watch {
    std::uint64_t token;
    std::unique_ptr<asio::posix::stream_descriptor> pidfd;
  };
  std::map<pid_t, Watch> watches;
  std::atomic<std::size_t> watchCount{0};
  std::uint64_t nextToken = 1;

  State(asio::any_io_executor ex, std::string a, HandleEvent h, ServerOptions o)
      : executor(ex),
        acceptStrand(asio::make_strand(ex)),
        addr(std::move(a)),
        handleEvent(std::move(h)),
        options(std::move(o)) {}

  bool PeerAllowed(const PeerCredentials& peer) const {
    if (peer.uid == ::geteuid()) return true;
    return std::find(options.allowedUids.begin(), options.allowedUids.end(), peer.uid) !=
           options.allowedUids.end();
  }

  // On acceptStrand: the token of the peer process `pid`, watched from now until it ends; 0
  // when it cannot be watched (no exit hook, no pid, or it has ended already).
  std::uint64_t WatchPeer(pid_t pid) {
    if (!options.onPeerExit || pid <= 0 || stopped.load()) return 0;
    if (auto it = watches.find(pid); it != watches.end()) {
      pollfd p{it->second.pidfd->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return it->second.token;  // the same process, still running
      // That process has ended and a new one has its pid: report the old one first.
      const std::uint64_t old = it->second.token;
      watches.erase(it);
      options.onPeerExit(old, pid);
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return 0;
    SetCloseOnExec(fd);
    const std::uint64_t token = nextToken++;
    auto desc = std::make_unique<asio::posix::stream_descriptor>(acceptStrand, fd);
    desc->async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(acceptStrand, [self = shared_from_this(), pid, token](const ErrorCode& ec) {
          if (ec) return;  // closed by Stop or replaced
          auto it = self->watches.find(pid);
          if (it == self->watches.end() || it->second.token != token) return;
          self->watches.erase(it);
          self->watchCount.store(self->watches.size());
          self->options.onPeerExit(token, pid);
        }));
    watches[pid] = Watch{token, std::move(desc)};
    watchCount.store(watches.size());
    return token;
  }

  asio::awaitable<void> Serve() {
    auto self = shared_from_this();
    if (!acceptor) co_return;
    std::uint64_t burst = 0;  // failed accepts in a row
    for (;;) {
      if (stopped.load()) break;
      if (burst == 0) PrintRaw("uds server(" + addr + ") is listening...\n");
      auto [ec, socket] = co_await acceptor->async_accept(executor, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (stopped.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          ErrorCode ignored;
          acceptor->close(ignored);
          break;
        }
        // Out of descriptors or memory, a connection aborted before it was taken: the server
        // goes on after a short pause. One line per burst of failures.
        acceptFailures.fetch_add(1);
        if (burst++ == 0)
          PrintLine("uds server(" + addr + ") accept failed: " + ec.message() + "; accepting again every " +
                    std::to_string(options.acceptRetryDelay.count()) + " ms");
        asio::steady_timer pause(acceptStrand, options.acceptRetryDelay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (burst > 0) {
        PrintLine("uds server(" + addr + ") accepts again after " + std::to_string(burst) +
                  " failed accepts");
        burst = 0;
      }
      SetCloseOnExec(socket.native_handle());
      const PeerCredentials peer = ReadPeer(socket.native_handle());
      if (!PeerAllowed(peer)) {
        PrintLine("uds server(" + addr + ") refused a client: uid " + std::to_string(peer.uid) + " (pid " +
                  std::to_string(peer.pid) + ") is not allowed");
        ErrorCode ignored;
        socket.close(ignored);
        continue;
      }
      ErrorCode lec;
      auto local = socket.local_endpoint(lec);
      PrintRaw("A client connected : " + (lec ? std::string() : local.path()) + ", local server :" + addr +
               "\n");
      const std::uint64_t process = WatchPeer(peer.pid);
      auto conn = std::make_shared<Connection>(std::move(socket), peer, options.limits, nextId++, process);
      {
        std::lock_guard lk(connsMutex);
        std::erase_if(conns, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        conns.push_back(conn);
      }
      if (stopped.load()) conn->Close();
      asio::co_spawn(conn->Strand(), RunConnection(conn), asio::detached);
    }
  }

  asio::awaitable<void> RunConnection(std::shared_ptr<Connection> conn) {
    auto self = shared_from_this();
    try {
      co_await handleEvent(conn);
    } catch (const std::exception& e) {
      PrintLine(std::string("uds connection handler failed: ") + e.what());
    }
    // The handler has returned: the connection ends. This task runs on the connection's strand.
    PrintLine("disconnected :" + addr);
    if (conn->CloseOnStrand(asio::error::not_connected)) PrintLine("disconnected failed");
  }

  void Stop() {
    stopped.store(true);
    asio::post(acceptStrand, [self = shared_from_this()] {
      if (self->acceptor) {
        ErrorCode ignored;
        self->acceptor->close(ignored);
      }
      self->watches.clear();
      self->watchCount.store(0);
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lk(connsMutex);
      for (auto& w : conns)
        if (auto c = w.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->Close();
  }
};

UdsServer::UdsServer(asio::any_io_executor executor, std::string addr, HandleEvent handleEvent,
                     ServerOptions options)
    : state_(std::make_shared<State>(executor, std::move(addr), std::move(handleEvent), std::move(options))) {
}

UdsServer::~UdsServer() { state_->Stop(); }

const std::string& UdsServer::Addr() const { return state_->addr; }

ormel::Status UdsServer::Listen() {
  const std::string& addr = state_->addr;
  if (addr.empty()) return ormel::Fail("listen unix: the socket path is empty");
  if (addr.size() >= sizeof(sockaddr_un::sun_path))
    return ormel::Fail("listen unix " + addr + ": the socket path has " + std::to_string(addr.size()) +
                       " bytes, a Unix socket address holds at most " +
                       std::to_string(sizeof(sockaddr_un::sun_path) - 1));
  auto acc = std::make_unique<stream::acceptor>(state_->acceptStrand);
  ErrorCode ec;
  acc->open(stream(), ec);
  if (!ec) acc->bind(stream::endpoint(addr), ec);
  if (ec) return ormel::Fail("listen unix " + addr + ": bind: " + ec.message());
  SetCloseOnExec(acc->native_handle());
  // Only this user may connect through the file system; SO_PEERCRED checks every peer anyway.
  if (::chmod(addr.c_str(), S_IRUSR | S_IWUSR) != 0) {
    const std::string why = std::strerror(errno);
    acc->close(ec);
    ::unlink(addr.c_str());
    return ormel::Fail("listen unix " + addr + ": chmod: " + why);
  }
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ignored;
    acc->close(ignored);
    ::unlink(addr.c_str());
    return ormel::Fail("listen unix " + addr + ": listen: " + ec.message());
  }
  state_->acceptor = std::move(acc);
  return ormel::Ok();
}

void UdsServer::Start() { asio::co_spawn(state_->acceptStrand, state_->Serve(), asio::detached); }

asio::awaitable<void> UdsServer::StartServer() {
  if (auto st = Listen(); !st) {
    PrintLine(st.error().Text());
    co_return;
  }
  co_await asio::co_spawn(state_->acceptStrand, state_->Serve(), asio::use_awaitable);
}

void UdsServer::Stop() { state_->Stop(); }

std::uint64_t UdsServer::AcceptFailures() const { return state_->acceptFailures.load(); }

std::size_t UdsServer::WatchedProcesses() const { return state_->watchCount.load(); }

std::size_t UdsServer::ConnectionCount() const {
  std::lock_guard lk(state_->connsMutex);
  std::size_t n = 0;
  for (auto& w : state_->conns)
    if (auto c = w.lock(); c && c->IsOpen()) ++n;
  return n;
}

}  // namespace gateway::uds
