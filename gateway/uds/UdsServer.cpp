#include "gateway/uds/UdsServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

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

namespace {
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

thread_local int t_readerIndex = -1;         // the reading thread's index; -1 on other threads
thread_local std::size_t t_readBehind = 0;   // see BytesReadBehind
thread_local std::size_t t_failedTaken = 0;  // see BytesTakenOfFailedFrame

// Runs a frame's WriteDone with an error, telling it how much of the frame the socket took.
void FailFrame(const Connection::WriteDone& done, const ErrorCode& ec, std::size_t taken) {
  if (!done) return;
  t_failedTaken = taken;
  done(ec);
  t_failedTaken = 0;
}

ErrorCode SystemError(int err) { return ErrorCode(err, boost::system::system_category()); }
}  // namespace

Connection::Connection(int fd, asio::any_io_executor executor, PeerCredentials peer, Limits limits,
                       std::uint64_t id, std::uint64_t process)
    : executor_(std::move(executor)),
      fd_(fd),
      peer_(peer),
      id_(id),
      process_(process),
      maxQueuedBytes_(limits.maxQueuedBytes),
      parser_(limits) {}

Connection::~Connection() {
  if (!ended_ && fd_ >= 0) ::close(fd_);
}

void Connection::Send(std::string frame, WriteDone done) { SendBytes(frame, &frame, done); }

void Connection::SendCopy(std::string_view frame, WriteDone done) { SendBytes(frame, nullptr, done); }

void Connection::ShutdownLocked(const ErrorCode& why) {
  open_.store(false, std::memory_order_release);
  if (stopping_ || ended_) return;
  stopping_ = true;
  endWhy_ = why;
  // The reading thread sees the end of the stream and ends the connection.
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::WantWritableLocked() {
  wantOut_ = true;
  if (loopFd_ < 0) return;  // not watched yet: the room is asked for when it is
  epoll_event ev{};
  ev.events = kReadEvents | EPOLLOUT;
  ev.data.ptr = this;
  ::epoll_ctl(loopFd_, EPOLL_CTL_MOD, fd_, &ev);
}

void Connection::SendBytes(std::string_view frame, std::string* owned, WriteDone& done) {
  std::unique_lock lk(writeMutex_);
  if (stopping_ || ended_ || !IsOpen()) {
    lk.unlock();
    if (done) asio::post(executor_, [done = std::move(done)] { done(asio::error::not_connected); });
    return;
  }
  if (writing_ || !queue_.empty()) {
    const auto size = static_cast<std::int64_t>(frame.size());
    if (queuedBytes_ > 0 && size > maxQueuedBytes_ - queuedBytes_) {
      // The peer does not read what it asked for: end the connection instead of buffering.
      const std::int64_t queued = queuedBytes_;
      const ErrorCode ec = asio::error::no_buffer_space;
      ShutdownLocked(ec);
      lk.unlock();
      PrintLine("uds connection " + std::to_string(id_) + " (pid " + std::to_string(peer_.pid) +
                "): " + std::to_string(queued) + " bytes queued for a peer that does not read, limit " +
                std::to_string(maxQueuedBytes_) + ": closing it");
      if (done) done(ec);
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
  while (off < frame.size()) {
    const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      ec = SystemError(n < 0 ? errno : EPIPE);
      break;
    }
  }
  if (ec) {
    // The connection is dead from now on: nothing more is handed to it.
    ShutdownLocked(ec);
    lk.unlock();
    FailFrame(done, ec, off);
    return;
  }
  if (off == frame.size()) {
    lk.unlock();
    if (done) done(ec);
    return;
  }
  // The socket is full: the rest waits for room (a borrowed frame: only the rest is copied).
  queuedBytes_ += static_cast<std::int64_t>(frame.size() - off);
  queuedFrames_.fetch_add(1, std::memory_order_relaxed);
  if (owned)
    queue_.push_back(Pending{std::move(*owned), std::move(done), off, off});
  else
    queue_.push_back(Pending{std::string(frame.substr(off)), std::move(done), 0, off});
  writing_ = true;
  WantWritableLocked();
}

void Connection::WriteQueued() {
  struct Finished {
    WriteDone done;
    ErrorCode ec;
    std::size_t taken = 0;  // of a failed frame
  };
  std::vector<Finished> finished;
  {
    std::lock_guard lk(writeMutex_);
    if (ended_ || !wantOut_) return;
    ErrorCode ec;
    while (!queue_.empty() && !ec) {
      Pending& front = queue_.front();
      const ssize_t n = ::send(fd_, front.frame.data() + front.offset, front.frame.size() - front.offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        front.offset += static_cast<std::size_t>(n);
        front.taken += static_cast<std::size_t>(n);
        queuedBytes_ -= n;
        if (front.offset < front.frame.size()) continue;
        finished.push_back({std::move(front.done), ErrorCode()});
        queue_.pop_front();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;  // the next edge brings more room
      } else {
        ec = SystemError(n < 0 ? errno : EPIPE);
        queuedBytes_ -= static_cast<std::int64_t>(front.frame.size() - front.offset);
        finished.push_back({std::move(front.done), ec, front.taken});
        queue_.pop_front();
        ShutdownLocked(ec);
      }
    }
    if (queue_.empty() || ec) {
      writing_ = false;
      wantOut_ = false;
      if (!ec) {
        epoll_event ev{};
        ev.events = kReadEvents;
        ev.data.ptr = this;
        ::epoll_ctl(loopFd_, EPOLL_CTL_MOD, fd_, &ev);
      }
    }
  }
  for (auto& f : finished) {
    if (!f.ec) {
      if (f.done) f.done(f.ec);
    } else {
      FailFrame(f.done, f.ec, f.taken);
    }
  }
}

void Connection::Close() {
  std::lock_guard lk(writeMutex_);
  ShutdownLocked(asio::error::not_connected);
}

bool Connection::EndOnReader() {
  std::deque<Pending> rest;
  std::vector<std::function<void()>> hooks;
  ErrorCode failure;
  {
    std::lock_guard lk(writeMutex_);
    if (ended_) return false;
    ended_ = true;
    stopping_ = true;
    open_.store(false, std::memory_order_release);
    if (loopFd_ >= 0) ::epoll_ctl(loopFd_, EPOLL_CTL_DEL, fd_, nullptr);
    ::close(fd_);
    rest.swap(queue_);
    queuedBytes_ = 0;
    writing_ = false;
    wantOut_ = false;
    failure = endWhy_ ? endWhy_ : ErrorCode(asio::error::not_connected);
    hooks.swap(closeHooks_);
  }
  for (auto& p : rest) FailFrame(p.done, failure, p.taken);
  for (auto& h : hooks) h();
  return true;
}

void Connection::MoveToReader(std::size_t index) { moveTo_.store(index, std::memory_order_relaxed); }

int ReaderIndex() { return t_readerIndex; }

std::size_t BytesReadBehind() { return t_readBehind; }

std::size_t BytesTakenOfFailedFrame() { return t_failedTaken; }

void Connection::OnClose(std::function<void()> hook) {
  std::unique_lock lk(writeMutex_);
  if (!ended_) {
    closeHooks_.push_back(std::move(hook));
    return;
  }
  lk.unlock();
  asio::post(executor_, std::move(hook));
}

// ---- server ---------------------------------------------------------------------------

struct UdsServer::State : std::enable_shared_from_this<UdsServer::State> {
  asio::any_io_executor executor;  // what connections post (close hooks after the end)
  asio::strand<asio::any_io_executor> acceptStrand;
  std::string addr;
  ConnectionHandlers handlers;
  ServerOptions options;
  // A reading thread: its epoll set (connections by pointer, the wake-up descriptor with a
  // null pointer), the connections it watches, and its read buffer.
  struct Reader {
    std::size_t index = 0;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::mutex liveMutex;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> live;  // guarded by liveMutex
    std::unique_ptr<char[]> buffer;
    ~Reader() {
      if (epollFd >= 0) ::close(epollFd);
      if (wakeFd >= 0) ::close(wakeFd);
    }
  };
  // Made once by StartReaders, before any connection is accepted; fixed from then on.
  std::vector<std::unique_ptr<Reader>> readers;
  std::atomic<bool> quit{false};
  static constexpr std::size_t kReadSize = 64 * 1024;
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

  State(asio::any_io_executor ex, std::string a, ConnectionHandlers h, ServerOptions o)
      : executor(ex),
        acceptStrand(asio::make_strand(ex)),
        addr(std::move(a)),
        handlers(std::move(h)),
        options(std::move(o)) {}

  // Starts the reading threads once.
  void StartReaders() {
    if (!readers.empty() || quit.load()) return;
    const std::size_t count = std::max<std::size_t>(1, options.readers);
    for (std::size_t i = 0; i < count; ++i) {
      auto r = std::make_unique<Reader>();
      r->index = i;
      r->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
      r->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      ::epoll_ctl(r->epollFd, EPOLL_CTL_ADD, r->wakeFd, &ev);
      r->buffer = std::make_unique<char[]>(kReadSize);
      readers.push_back(std::move(r));
    }
    for (auto& r : readers) {
      Reader* reader = r.get();
      r->thread = std::thread([self = shared_from_this(), reader] { self->RunReader(*reader); });
      // Named for operators (top -H, /proc/<pid>/task/*/comm): the first "uds-reader", the
      // others "uds-reader-<n>".
      const std::string name = r->index == 0 ? "uds-reader" : "uds-reader-" + std::to_string(r->index);
      ::pthread_setname_np(r->thread.native_handle(), name.c_str());
    }
  }

  // Ends the reading threads (the connections still watched end first) and waits for them,
  // except the caller's own.
  void StopReaders() {
    quit.store(true);
    for (auto& r : readers) {
      if (!r->thread.joinable()) continue;
      const std::uint64_t one = 1;
      (void)!::write(r->wakeFd, &one, sizeof one);
    }
    for (auto& r : readers) {
      if (!r->thread.joinable()) continue;
      if (r->thread.get_id() == std::this_thread::get_id())
        r->thread.detach();
      else
        r->thread.join();
    }
  }

  // Adds a connection to the reader's epoll set; false when the reader has stopped or the
  // socket cannot be watched.
  bool AddTo(Reader& r, const std::shared_ptr<Connection>& conn) {
    std::lock_guard lk(r.liveMutex);
    if (quit.load()) return false;
    std::lock_guard wl(conn->writeMutex_);
    conn->loopFd_ = r.epollFd;
    epoll_event ev{};
    ev.events = kReadEvents | (conn->wantOut_ ? EPOLLOUT : 0u);
    ev.data.ptr = conn.get();
    // Added edge-triggered, the set reports at once what the socket holds already.
    if (::epoll_ctl(r.epollFd, EPOLL_CTL_ADD, conn->fd_, &ev) != 0) {
      conn->loopFd_ = -1;
      return false;
    }
    r.live.emplace(conn.get(), conn);
    return true;
  }

  // Watches a new connection on the first reader (or ends it at once when the readers have
  // stopped).
  void WatchConnection(const std::shared_ptr<Connection>& conn) {
    if (!readers.empty() && AddTo(*readers.front(), conn)) return;
    End(readers.empty() ? nullptr : readers.front().get(), conn,
        ormel::Error("use of closed network connection"));
  }

  // On the reader `from`: hands a connection to the reader `to` (see Connection::MoveToReader).
  void Move(Reader& from, const std::shared_ptr<Connection>& conn, std::size_t to) {
    Reader& dst = *readers[to % readers.size()];
    if (&dst == &from) return;
    {
      std::lock_guard lk(from.liveMutex);
      if (from.live.erase(conn.get()) == 0) return;
    }
    {
      std::lock_guard wl(conn->writeMutex_);
      if (conn->ended_) return;
      ::epoll_ctl(from.epollFd, EPOLL_CTL_DEL, conn->fd_, nullptr);
      conn->loopFd_ = -1;  // room asked for from now on is asked of the new reader
    }
    if (!AddTo(dst, conn)) End(&from, conn, ormel::Error("use of closed network connection"));
  }

  void RunReader(Reader& r) {
    t_readerIndex = static_cast<int>(r.index);
    epoll_event events[64];
    const auto spin =
        std::max(r.index > 0 && options.laterReaderSpin ? *options.laterReaderSpin : options.readerSpin,
                 std::chrono::microseconds(0));
    const bool yield = options.readerYield;
    bool busy = false;  // the last wait returned events: poll for a while before sleeping
    while (!quit.load()) {
      int n = 0;
      if (busy && spin.count() > 0) {
        // Poll the set without sleeping for up to `spin`: what comes meanwhile is taken
        // without the wake-up of a sleeping thread. Then sleep as usual. With `yield` the core
        // goes to any other thread waiting for it between two looks.
        const auto end = std::chrono::steady_clock::now() + spin;
        do {
          n = ::epoll_wait(r.epollFd, events, 64, 0);
          if (n == 0 && yield) ::sched_yield();
        } while (n == 0 && std::chrono::steady_clock::now() < end && !quit.load());
      }
      if (n == 0) n = ::epoll_wait(r.epollFd, events, 64, -1);
      busy = n > 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        PrintLine("uds server(" + addr + ") epoll_wait failed: " + std::strerror(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          std::uint64_t v;
          (void)!::read(r.wakeFd, &v, sizeof v);
          continue;
        }
        std::shared_ptr<Connection> conn = static_cast<Connection*>(events[i].data.ptr)->shared_from_this();
        if (events[i].events & EPOLLOUT) conn->WriteQueued();
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          if (auto end = ReadValues(r, conn, events[i].events)) {
            End(&r, conn, *end);
            continue;
          }
        }
        if (const std::size_t to = conn->moveTo_.exchange(Connection::kStay, std::memory_order_relaxed);
            to != Connection::kStay)
          Move(r, conn, to);
      }
    }
    std::vector<std::shared_ptr<Connection>> left;
    {
      std::lock_guard lk(r.liveMutex);
      for (auto& [p, c] : r.live) left.push_back(c);
    }
    for (auto& c : left) End(&r, c, ormel::Error("use of closed network connection"));
  }

  // Reads what the socket holds and hands on every whole value; the error that ends the
  // connection, if any. `events` are those epoll reported: when the peer's end has been
  // reported, reading goes on to the end of the stream (no later edge would announce it).
  std::optional<ormel::Error> ReadValues(Reader& r, const std::shared_ptr<Connection>& conn,
                                         std::uint32_t events) {
    const bool hangup = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    for (;;) {
      const ssize_t n = ::recv(conn->fd_, r.buffer.get(), kReadSize, MSG_DONTWAIT);
      if (n > 0) {
        conn->parser_.Feed(std::string_view(r.buffer.get(), static_cast<std::size_t>(n)));
        for (;;) {
          auto next = conn->parser_.Next();
          if (!next) return next.error();
          if (!*next) break;
          if (handlers.onValue) {
            try {
              t_readBehind = conn->parser_.Buffered();
              handlers.onValue(conn, std::move(**next));
              t_readBehind = 0;
            } catch (const std::exception& e) {
              t_readBehind = 0;
              PrintLine(std::string("uds connection handler failed: ") + e.what());
              return ormel::Error(std::string("handler failed: ") + e.what());
            }
          }
        }
        // A read shorter than the buffer emptied the socket: the next edge says when more came.
        if (static_cast<std::size_t>(n) < kReadSize && !hangup) return std::nullopt;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      bool closedHere;
      {
        std::lock_guard lk(conn->writeMutex_);
        closedHere = conn->stopping_;
      }
      if (closedHere) return ormel::Error("use of closed network connection");
      if (n == 0) return ormel::Error(conn->parser_.InFrame() ? "unexpected EOF" : "EOF");
      return ormel::Error(SystemError(errno).message());
    }
  }

  // On a reading thread (or the accepting task when no reader watches it): the connection's
  // reading has ended; `r` is the reader that watched it, if any.
  void End(Reader* r, const std::shared_ptr<Connection>& conn, const ormel::Error& why) {
    if (r) {
      std::lock_guard lk(r->liveMutex);
      r->live.erase(conn.get());
    }
    if (handlers.onEnd) {
      try {
        handlers.onEnd(conn, why);
      } catch (const std::exception& e) {
        PrintLine(std::string("uds connection handler failed: ") + e.what());
      }
    }
    PrintLine("disconnected :" + addr);
    conn->EndOnReader();
  }

  bool PeerAllowed(const PeerCredentials& peer) const {
    if (peer.uid == options.ownUid.value_or(::geteuid())) return true;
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
      PeerEnded(old, pid);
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
          self->PeerEnded(token, pid);
        }));
    watches[pid] = Watch{token, std::move(desc)};
    watchCount.store(watches.size());
    return token;
  }

  // On acceptStrand: the peer process `token` has ended. What it wrote before it ended may
  // still wait in its sockets: each of its connections is read to its end (the end of the
  // process closed its side) before onPeerExit runs, so an answer it sent is taken as an answer.
  // A connection whose other side stays open (a descriptor another process inherited) is
  // waited for at most options.peerExitReadWait.
  void PeerEnded(std::uint64_t token, pid_t pid) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lk(connsMutex);
      for (auto& w : conns)
        if (auto c = w.lock(); c && c->ProcessToken() == token && c->IsOpen()) open.push_back(std::move(c));
    }
    if (open.empty()) {
      options.onPeerExit(token, pid);
      return;
    }
    struct Wait {
      std::atomic<std::size_t> left;
      std::atomic<bool> reported{false};
      std::unique_ptr<asio::steady_timer> deadline;
    };
    auto wait = std::make_shared<Wait>();
    wait->left.store(open.size());
    wait->deadline = std::make_unique<asio::steady_timer>(acceptStrand, options.peerExitReadWait);
    auto self = shared_from_this();
    auto report = [self, wait, token, pid] {
      if (wait->reported.exchange(true)) return;
      asio::post(self->acceptStrand, [self, wait, token, pid] {
        wait->deadline->cancel();
        self->options.onPeerExit(token, pid);
      });
    };
    wait->deadline->async_wait([report](const ErrorCode& ec) {
      if (!ec) report();
    });
    for (auto& c : open)
      c->OnClose([wait, report] {
        if (wait->left.fetch_sub(1) == 1) report();
      });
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
      PrintRaw("A client connected : " + (lec ? std::string() : local.path()) + ", local server :" + addr);
      const std::uint64_t process = WatchPeer(peer.pid);
      // The socket leaves the I/O library: the reading thread watches it from now on.
      ErrorCode rec;
      const int fd = socket.release(rec);
      if (rec) {
        PrintLine("uds server(" + addr + ") cannot take a connection: " + rec.message());
        continue;
      }
      auto conn = std::make_shared<Connection>(fd, executor, peer, options.limits, nextId++, process);
      {
        std::lock_guard lk(connsMutex);
        std::erase_if(conns, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        conns.push_back(conn);
      }
      if (stopped.load()) conn->Close();
      if (handlers.onOpen) {
        try {
          handlers.onOpen(conn);
        } catch (const std::exception& e) {
          PrintLine(std::string("uds connection handler failed: ") + e.what());
          conn->Close();
        }
      }
      WatchConnection(conn);
    }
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

UdsServer::UdsServer(asio::any_io_executor executor, std::string addr, ConnectionHandlers handlers,
                     ServerOptions options)
    : state_(std::make_shared<State>(executor, std::move(addr), std::move(handlers), std::move(options))) {}

UdsServer::~UdsServer() {
  state_->Stop();
  state_->StopReaders();
}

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

void UdsServer::Start() {
  state_->StartReaders();
  asio::co_spawn(state_->acceptStrand, state_->Serve(), asio::detached);
}

asio::awaitable<void> UdsServer::StartServer() {
  if (auto st = Listen(); !st) {
    PrintLine(st.error().Text());
    co_return;
  }
  state_->StartReaders();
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
