/*
 * Runs the master's end of the inner socket. BindAndListen refuses a path that a live listener
 * answers, then binds, restricts the file, and registers the listener and an eventfd with epoll.
 * Run loops on epoll_wait, with a time-out taken from NextStallCheck, and DispatchEvents accepts
 * connections, drains the eventfd, flushes kept output on EPOLLOUT and reads input, handing whole
 * lines to the handler. SendMsg, called from other threads, writes without blocking and leaves any
 * unsent tail in kept_ under keptMutex_, waking the loop. A tail that makes no progress for the
 * write time-out goes to the stall listener, and DropConnection is the path that closes a
 * connection.
 */
#include "modhost/master/UDSServer.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/SafeStr.h"
#include "ormel/ulog/LogText.h"
#include "ormel/utils/stringex.h"

namespace modhost {

namespace {

// errno in decimal, ",", and its description.
std::string ErrSuffix(int err) {
  // The char* return is the GNU strerror_r, whose result may point into buf or elsewhere; it is
  // copied into the string before buf goes out of scope.
  char buf[256];
  return ToStr(err) + "," + strerror_r(err, buf, sizeof buf);
}

}  // namespace

std::string EscapeControls(const std::string& text) { return ormel::ulog::Escaped(text); }

std::string CmdLinesForLog(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t feed = text.find('\n', begin);
    const size_t end = feed == std::string::npos ? text.size() : feed;
    const std::string_view line(text.data() + begin, end - begin);
    // The cut is the fourth '|' after the first '#': "addModule#a|b|c|d|x=1" keeps
    // "addModule#a|b|c|d|" as it is and passes "x=1" to OptionNames, while a line with fewer bars
    // is copied whole.
    size_t cut = line.find('#');
    for (int bars = 0; bars < 4 && cut != std::string_view::npos; ++bars) {
      cut = line.find('|', cut + 1);
    }
    if (cut == std::string_view::npos) {
      out += line;
    } else {
      out += line.substr(0, cut + 1);
      out += ormel::stringex::OptionNames(line.substr(cut + 1));
    }
    // Each line feed becomes the two characters backslash and n, so the log line stays one line.
    if (feed != std::string::npos) {
      out += "\\n";
    }
    // begin steps past the line feed; a final line feed leaves begin at text.size() and ends the
    // loop without adding an empty line.
    begin = end + 1;
  }
  return out;
}

UDSServer::UDSServer(IIOHandler* handler) : handler_(handler) {
  std::memset(recvBuf_, 0, sizeof recvBuf_);
  std::memset(sendBuf_, 0, sizeof sendBuf_);
}

// Closes each accepted connection still listed in unfinishedLines_ (a dropped one is already
// erased there), then whichever of the three server descriptors were opened.
UDSServer::~UDSServer() {
  for (auto& [fd, text] : unfinishedLines_) {
    close(fd);
  }
  for (int fd : {listenFd_, epollFd_, wakeFd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

int32_t UDSServer::BindAndListen(const std::string& path) {
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    LogInfo("create socket fail," + ErrSuffix(errno), MH_POS);
    return -1;
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const int copied = SafeStrncpy(addr.sun_path, sizeof addr.sun_path, path.c_str(), path.size());
  // A nonzero code from the bounded copy ends BindAndListen with that code, before the path is
  // probed or unlinked.
  if (copied != 0) {
    LogInfo("get servaddr error:" + ToStr(copied), MH_POS);
    return copied;
  }
  // A file at the path is replaced only when nobody listens on it: a
  // running master of the same application answers, and this one stops.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    int rc;
    // connect is retried on EINTR; a successful connect means some process listens on the path.
    do {
      rc = connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    // Whose socket it is: the listener's user and process, as the kernel saw them at its listen.
    struct ucred owner {};
    socklen_t ownerLen = sizeof owner;
    // known is false when the connect failed or the credentials could not be read; an unknown
    // owner is reported as if it were our own user.
    const bool known = rc == 0 && getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &owner, &ownerLen) == 0;
    close(probe);
    if (rc == 0) {
      std::string text;
      if (!known || owner.uid == geteuid()) {
        text = "another master listens on " + path + ", this one does not start";
        if (known) {
          text += " (uid " + ToStr(owner.uid) + ", pid " + ToStr(owner.pid) + ")";
        }
      } else {
        text = "a process of another user listens on " + path + " (uid " + ToStr(owner.uid) + ", pid " +
               ToStr(owner.pid) +
               "), this one does not start; set udsSocketDir to a directory only this "
               "user can write";
      }
      LogError(EADDRINUSE, text, MH_POS);
      return EADDRINUSE;
    }
  }
  // Reached when nothing accepted the probe: the old file is removed, since bind on an existing
  // path fails with EADDRINUSE.
  unlink(path.c_str());
  const int bound = bind(listenFd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  if (bound != 0) {
    LogInfo("bind error:" + ToStr(bound), MH_POS);
    return -1;
  }
  // Only processes of our own user (our workers) may connect.
  chmod(path.c_str(), 0600);
  if (listen(listenFd_, 1000) != 0) {
    LogInfo("listen fail: " + ErrSuffix(errno), MH_POS);
    return -1;
  }
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    LogInfo("epoll_create fail, " + ErrSuffix(errno), MH_POS);
    return -1;
  }
  // The eventfd is nonblocking, so draining it in DispatchEvents never blocks the loop.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    LogInfo("eventfd fail, " + ErrSuffix(errno), MH_POS);
    return -1;
  }
  AddEvent(listenFd_, EPOLLIN);
  AddEvent(wakeFd_, EPOLLIN);
  // running_ turns true only after every step succeeded; after a failure Run's loop condition is
  // false.
  running_.store(true);
  return 0;
}

void UDSServer::Run() {
  struct epoll_event events[100];
  while (running_.load()) {
    // Each wait ends at the latest when the next kept output falls due, or has no limit (-1) when
    // nothing is kept; Stop is seen because WakeServer makes the eventfd readable.
    const int n = epoll_wait(epollFd_, events, 100, NextStallCheck());
    if (n > 0) {
      DispatchEvents(events, n);
    }
  }
}

int64_t UDSServer::WriteTimeoutMs() {
  const int32_t v = getProperty("workerWriteTimeoutMs");
  // A negative property gives 10000 ms and values below 10 are raised to 10: 3 yields 10, while
  // 2500 stays 2500.
  if (v < 0) {
    return 10000;
  }
  return v < 10 ? 10 : v;
}

int UDSServer::NextStallCheck() {
  {
    std::lock_guard<std::mutex> g(keptMutex_);
    // When nothing is kept, -1 is returned at once without reading the property.
    if (kept_.empty()) {
      return -1;
    }
  }
  const auto limit = std::chrono::milliseconds(WriteTimeoutMs());
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> stalled;
  int64_t next = -1;
  {
    std::lock_guard<std::mutex> g(keptMutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      const auto due = it->second.lastProgress + limit;
      // A connection past its due time is taken out of kept_, so its unsent bytes are discarded.
      if (due <= now) {
        stalled.push_back(it->first);
        it = kept_.erase(it);
        continue;
      }
      // duration_cast truncates, so 1 ms is added to wake just after the due time: 4999.6 ms left
      // gives 4999 + 1 = 5000.
      const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      next = next < 0 || left < next ? left : next;
      ++it;
    }
  }
  // Listeners run after keptMutex_ is released; the watch drops EPOLLOUT because nothing is kept
  // for fd any more.
  for (int fd : stalled) {
    LogError(ETIMEDOUT,
             "fd " + ToStr(fd) + " took nothing of its pending output for " + ToStr(limit.count()) + " ms",
             MH_POS);
    SetWatch(fd, EPOLLIN);
    if (onStall_) {
      onStall_(fd);
    }
  }
  // The wait is capped at 1000 ms; when every kept entry was stalled, next stays -1 and the loop
  // waits without limit.
  return next > 1000 ? 1000 : static_cast<int>(next);
}

void UDSServer::Stop() {
  // The store comes before the wake, so the woken loop sees running_ false and leaves.
  running_.store(false);
  WakeServer();
}

void UDSServer::DispatchEvents(struct epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    if ((events[i].events & (EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLERR)) == 0) {
      continue;
    }
    const int fd = events[i].data.fd;
    if (fd == listenFd_) {
      HandleAccpet();
    } else if (fd == wakeFd_) {
      uint64_t v = 0;
      ssize_t n = read(fd, &v, sizeof v);
      (void)n;
    } else if (unfinishedLines_.count(fd) != 0) {
      // Kept output is flushed before the read, so a read that drops the connection comes after
      // the flush.
      if ((events[i].events & EPOLLOUT) != 0) {
        FlushKept(fd);
      }
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        DoRead(fd);
      }
    }
  }
}

void UDSServer::HandleAccpet() {
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    LogInfo("accpet fail:" + ErrSuffix(err), MH_POS);
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // The connection stays in the backlog and the listener is ready
      // again at once: pause instead of spinning.
      SleepMs(100);
    }
    return;
  }
  LogInfo("accpet " + ToStr(fd), MH_POS);
  // The empty entry marks fd as a live connection for DispatchEvents and holds its unfinished
  // line.
  unfinishedLines_[fd] = std::string();
  AddEvent(fd, EPOLLIN);
}

int32_t UDSServer::DoRead(int fd) {
  std::memset(recvBuf_, 0, sizeof recvBuf_);
  ssize_t n;
  do {
    // One byte is left free, so the buffer stays NUL-terminated after the memset; strnlen below
    // also cuts the text at the first NUL byte the peer sent.
    n = read(fd, recvBuf_, sizeof recvBuf_ - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    LogInfo("read error:" + ErrSuffix(err), MH_POS);
    DropConnection(fd);
    return err;
  }
  if (n == 0) {
    const int err = errno;
    LogInfo("client close," + ErrSuffix(err), MH_POS);
    DropConnection(fd);
    return err;
  }
  const std::string text(recvBuf_, strnlen(recvBuf_, static_cast<size_t>(n)));
  LogInfo("read message is : " + EscapeControls(text), MH_POS);
  std::string& unfinished = unfinishedLines_[fd];
  // The kept part holds no line feed: the first line ends at the first line
  // feed just read.
  const size_t firstLf = text.find('\n');
  const size_t firstLine = unfinished.size() + (firstLf != std::string::npos ? firstLf : text.size());
  unfinished += text;
  const size_t lastLf = unfinished.rfind('\n');
  // With 65530 bytes kept and 10 read without a line feed, firstLine is 65540, above
  // kMaxUnfinishedLine (65536), and the connection is dropped; a short line without a line feed
  // just stays kept.
  if (firstLine > kMaxUnfinishedLine || lastLf == std::string::npos) {
    if (firstLine > kMaxUnfinishedLine) {
      LogError(EMSGSIZE, "line too long, connection dropped, fd:" + ToStr(fd), MH_POS);
      DropConnection(fd);
      return EMSGSIZE;
    }
    return 0;
  }
  // Everything up to the last line feed goes to the handler in one call, possibly several lines;
  // what follows stays kept.
  const std::string lines = unfinished.substr(0, lastLf + 1);
  unfinished.erase(0, lastLf + 1);
  if (handler_ != nullptr) {
    handler_->DoAsyncRead(fd, lines);
  }
  return 0;
}

void UDSServer::DropConnection(int fd) {
  {
    // Kept output is erased first, so a stall check can no longer report fd; unfinishedLines_
    // loses fd last, so later events for the number are ignored until it is accepted again.
    std::lock_guard<std::mutex> g(keptMutex_);
    kept_.erase(fd);
  }
  DeleteEvent(fd, EPOLLIN);
  if (onClose_) {
    onClose_(fd);
  }
  close(fd);
  unfinishedLines_.erase(fd);
}

void UDSServer::AddEvent(int fd, uint32_t events) {
  struct epoll_event ev {};
  ev.events = events;
  // data.fd carries the descriptor, so DispatchEvents can tell it from listenFd_ and wakeFd_.
  ev.data.fd = fd;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
}

void UDSServer::DeleteEvent(int fd, uint32_t events) {
  struct epoll_event ev {};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &ev) != 0) {
    LogInfo("epoll_ctl del fail, " + ErrSuffix(errno), MH_POS);
  }
}

int32_t UDSServer::SendMsg(int fd, const std::string& text) {
  std::lock_guard<std::mutex> g(keptMutex_);
  // sendBuf_ is one buffer for all callers; it is filled under keptMutex_, so a concurrent SendMsg
  // cannot overwrite it.
  std::memset(sendBuf_, 0, sizeof sendBuf_);
  const int copied = SafeStrcpy(sendBuf_, sizeof sendBuf_, text.c_str());
  if (copied != 0) {
    LogInfo("SendMsg fail, copy msg to writer buff failed, errno:" + ToStr(copied), MH_POS);
    return copied;
  }
  const size_t len = strnlen(sendBuf_, sizeof sendBuf_);
  auto kept = kept_.find(fd);
  if (kept != kept_.end()) {
    // Behind what waits already, in order.
    if (kept->second.bytes.size() + len > kMaxKeptOutput) {
      // For example, 1048000 bytes kept plus 1000 new makes 1049000, above kMaxKeptOutput
      // (1048576): the text is refused, and the zero time point makes the next NextStallCheck
      // report fd.
      LogError(ENOBUFS, "write fail," + ToStr(fd) + ", more than " + ToStr(kMaxKeptOutput) + " bytes pending",
               MH_POS);
      kept->second.lastProgress = std::chrono::steady_clock::time_point{};  // stalled now
      WakeServer();
      return ENOBUFS;
    }
    kept->second.bytes.append(sendBuf_, len);
    LogInfo("write msg kept:" + CmdLinesForLog(text) + "," + ToStr(len), MH_POS);
    return 0;
  }
  size_t done = 0;
  int err = 0;
  while (done < len) {
    // MSG_DONTWAIT keeps send from blocking, and MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of SIGPIPE.
    const ssize_t n = send(fd, sendBuf_ + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // EAGAIN only ends the loop with done short of len; any other errno fails the write.
      if (errno != EAGAIN) {
        err = errno;
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  LogInfo("write msg:" + CmdLinesForLog(text) + "," + ToStr(len), MH_POS);
  if (err != 0) {
    LogInfo("write fail," + ToStr(fd) + "," + ErrSuffix(err), MH_POS);
    return err;
  }
  if (done < len) {
    // The peer's buffer is full: the server thread writes the rest.
    kept_[fd] = KeptOutput{std::string(sendBuf_ + done, len - done), std::chrono::steady_clock::now()};
    // EPOLLOUT is added and the loop is woken, so it recomputes its wait with this new due entry.
    SetWatch(fd, EPOLLIN | EPOLLOUT);
    WakeServer();
  }
  return 0;
}

void UDSServer::FlushKept(int fd) {
  std::lock_guard<std::mutex> g(keptMutex_);
  auto kept = kept_.find(fd);
  // An EPOLLOUT with nothing kept (a stall check removed it) only stops watching output.
  if (kept == kept_.end()) {
    SetWatch(fd, EPOLLIN);
    return;
  }
  std::string& bytes = kept->second.bytes;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        // The rest of a SendMsg write failed; the read side sees the
        // broken connection and drops it.
        LogInfo("write fail," + ToStr(fd) + "," + ErrSuffix(errno), MH_POS_AS("SendMsg"));
        kept_.erase(kept);
        SetWatch(fd, EPOLLIN);
        return;
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Only a send that moved bytes resets the stall clock; an immediate EAGAIN leaves lastProgress
  // as it was.
  if (done > 0) {
    kept->second.lastProgress = std::chrono::steady_clock::now();
    bytes.erase(0, done);
  }
  if (bytes.empty()) {
    kept_.erase(kept);
    SetWatch(fd, EPOLLIN);
  }
}

void UDSServer::SetWatch(int fd, uint32_t events) {
  struct epoll_event ev {};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
}

void UDSServer::WakeServer() {
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable and ends the current epoll_wait; the read in
    // DispatchEvents drains the counter.
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;
  }
}

}  // namespace modhost
