/*
 * Wraps one Unix-domain stream socket that has two ways to read. RecvFromGW buffers bytes until
 * one whole framed reply is present. RunEventLoop waits with epoll, and DoRead splits what arrives
 * into whole lines for the handler. The socket, epoll and eventfd descriptors live in atomics, so
 * a CloseSock from another thread can swap them to -1, shut the socket down and wake the loop
 * through the eventfd. A generation counter, moved on every connect and close, lets both readers
 * drop bytes kept for an earlier connection.
 */
#include "modhost/common/UDSClient.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/common/PipeCmd.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/SafeStr.h"

namespace modhost {

namespace {

// Uses the GNU strerror_r, whose returned pointer may or may not be buf; the text is copied before
// buf leaves scope.
std::string ErrText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Splits ms into seconds and microseconds: 2500 gives 2 s and 500000 us. An input of 0 gives a
// zero timeval, which SO_SNDTIMEO reads as no limit.
void ApplySendTimeout(int fd, int64_t ms) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

UDSClient::UDSClient(IIOHandler* handler) : handler_(handler), sendFn_(&::send) {
  std::memset(recvBuf_, 0, sizeof recvBuf_);
}

UDSClient::~UDSClient() {
  const int sock = sock_.exchange(-1);
  if (sock >= 0) {
    close(sock);
  }
  for (std::atomic<int>* fd : {&epollFd_, &wakeFd_}) {
    const int v = fd->exchange(-1);
    if (v >= 0) {
      close(v);
    }
  }
}

bool UDSClient::PeerAllowed(int fd, uint32_t& peerUid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the peer's credentials as of connect. When it cannot be read, the peer is
  // refused and peerUid reads as 0xffffffff.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    peerUid = static_cast<uint32_t>(-1);
    return false;
  }
  peerUid = cred.uid;
  const int64_t own = ownUidForTest_.load();
  return PeerUidAllowed(cred.uid, getStrProperty("udsAllowedPeerUids"),
                        own >= 0 ? static_cast<uint32_t>(own) : geteuid());
}

bool UDSClient::PeerUidAllowed(uint32_t uid, const std::string& setting, uint32_t own) {
  // Our own user id passes without the setting being parsed at all.
  if (uid == own) {
    return true;
  }
  std::vector<std::string> listed;
  Split(setting, listed, ',');
  // Each entry is trimmed of outer spaces and must be 1 to 10 digits, at most 4294967295. So "
  // 1000 " matches uid 1000, while "-1", "1 000" and "4294967296" are skipped.
  for (std::string entry : listed) {
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (entry.empty() || entry.size() > 10 || entry.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoull(entry.c_str(), nullptr, 10) > 0xffffffffULL) {
      continue;
    }
    if (std::strtoull(entry.c_str(), nullptr, 10) == uid) {
      return true;
    }
  }
  return false;
}

int UDSClient::Connect(const std::string& path) {
  // A socket left by an earlier attempt is not leaked.
  if (sock_.load() >= 0) {
    CloseSock();
  }
  // SOCK_CLOEXEC keeps the descriptor from surviving an exec in a child process.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    LogInfo("get socket fail, " + std::to_string(err) + "," + ErrText(err), MH_POS);
    return err;
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // A nonzero code means path did not fit sun_path with its terminator, and that code is returned
  // as it is.
  const int copied = SafeStrncpy(addr.sun_path, sizeof addr.sun_path, path.c_str(), path.size());
  if (copied != 0) {
    LogInfo("Connect fail, copy sockAddr to servaddr failed, errno:" + std::to_string(copied), MH_POS);
    close(fd);
    return copied;
  }
  // The length counts the path without its terminator: on Linux a 20-byte path gives 2 + 20 = 22.
  const auto addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), addrLen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    LogInfo(path + " connect fail,," + std::to_string(err) + "," + ErrText(err), MH_POS);
    close(fd);
    connected_.store(false);
    return err;
  }
  uint32_t peerUid = 0;
  // The peer is checked before sock_ is stored, so the other methods never see a refused socket.
  if (!PeerAllowed(fd, peerUid)) {
    LogError(EPERM, path + " connect refused, listener runs as uid " + std::to_string(peerUid), MH_POS);
    close(fd);
    connected_.store(false);
    return EPERM;
  }
  // generation_ moves before sock_ is stored, so a reader that sees the new descriptor also sees a
  // new generation and drops older buffered bytes.
  ApplySendTimeout(fd, sendTimeoutMs_.load());
  generation_.fetch_add(1);
  sock_.store(fd);
  // The socket is registered here only when an event loop already has its epoll set; otherwise
  // RunEventLoop adds it itself.
  if (epollFd_.load() >= 0) {
    AddEvent(fd, EPOLLIN);
  }
  connected_.store(true);
  return 0;
}

void UDSClient::SetSendTimeoutMs(int64_t ms) {
  // A negative value is stored as 0, meaning no limit.
  sendTimeoutMs_.store(ms < 0 ? 0 : ms);
  const int fd = sock_.load();
  if (fd >= 0) {
    ApplySendTimeout(fd, sendTimeoutMs_.load());
  }
}

int UDSClient::Reconnect(const std::string& path) {
  // A failed close is only logged; the connect is tried regardless.
  const int closed = CloseSock();
  if (closed != 0) {
    LogInfo("close fail," + std::to_string(closed), MH_POS);
  }
  const int rc = Connect(path);
  if (rc != 0) {
    LogInfo("connect fail," + std::to_string(rc), MH_POS);
  }
  return rc;
}

int UDSClient::CloseSock() {
  int rc = 0;
  const int fd = sock_.exchange(-1);
  connected_.store(false);
  if (fd >= 0) {
    // The socket is removed from epoll before close, while its number still refers to this socket.
    if (epollFd_.load() >= 0) {
      DeleteEvent(fd, EPOLLIN);
    }
    shutdown(fd, SHUT_RDWR);  // ends a receive blocked on another thread
    if (close(fd) != 0) {
      rc = -1;
      LogInfo("close sockFd fail, " + std::to_string(rc), MH_POS);
    }
  }
  // Bytes kept for the closed connection are dropped by their readers
  // (RecvFromGW, DoRead), which see the generation change.
  generation_.fetch_add(1);
  // The eventfd write returns a blocked epoll_wait, so RunEventLoop rechecks connected_ and ends.
  Wake();
  return rc;
}

int UDSClient::CloseAll() {
  CloseSock();
  for (std::atomic<int>* fd : {&epollFd_, &wakeFd_}) {
    const int v = fd->exchange(-1);
    if (v >= 0 && close(v) != 0) {
      LogInfo("close epollFd fail, -1", MH_POS);
    }
  }
  return 0;
}

void UDSClient::Wake() {
  const int wfd = wakeFd_.load();
  if (wfd >= 0) {
    const uint64_t one = 1;
    ssize_t n = write(wfd, &one, sizeof one);
    (void)n;
  }
}

void UDSClient::AddEvent(int fd, uint32_t events) { ControlEvent(EPOLL_CTL_ADD, fd, events); }

void UDSClient::DeleteEvent(int fd, uint32_t events) { ControlEvent(EPOLL_CTL_DEL, fd, events); }

void UDSClient::ControlEvent(int op, int fd, uint32_t events) {
  const int ep = epollFd_.load();
  if (ep < 0) {
    LogInfo("epollFd is -1", MH_POS);
    return;
  }
  struct epoll_event ev {};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(ep, op, fd, &ev);
}

int UDSClient::SendTo(const std::string& text) {
  // Checks run in order: an oversized text fails even when there is no connection, and an empty
  // one returns 0 without needing a socket.
  if (text.size() > kMaxSendSize) {
    LogInfo("content too large:" + std::to_string(-1), MH_POS);
    return -1;
  }
  if (text.empty()) {
    return 0;
  }
  const int fd = sock_.load();
  if (fd < 0) {
    LogInfo("send return -1, strerr:" + std::to_string(ENOTCONN) + ", " + ErrText(ENOTCONN), MH_POS);
    return ENOTCONN;
  }
  // 25000 bytes go as pieces of 10240, 10240 and 4520; a short send loops on the rest of the same
  // piece.
  for (size_t offset = 0; offset < text.size(); offset += kBufferSize) {
    const size_t chunk = text.size() - offset < kBufferSize ? text.size() - offset : kBufferSize;
    const char* data = text.data() + offset;
    size_t sent = 0;
    while (sent < chunk) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
      const ssize_t n = sendFn_(fd, data + sent, chunk - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // A send that returns 0 sets no errno, so it is reported as EIO.
        int err = n < 0 ? errno : EIO;
        // An expired SO_SNDTIMEO shows as EWOULDBLOCK, which is reported as EAGAIN.
        if (err == EWOULDBLOCK) {
          err = EAGAIN;
          LogError(static_cast<uint32_t>(err),
                   "send time-out, the peer did not read for " + std::to_string(sendTimeoutMs_.load()) +
                       " ms, " + std::to_string(offset + sent) + " of " + std::to_string(text.size()) +
                       " bytes sent",
                   MH_POS);
          return err;
        }
        LogInfo("send return -1, strerr:" + std::to_string(err) + ", " + ErrText(err), MH_POS);
        return err;
      }
      sent += static_cast<size_t>(n);
      if (sent < chunk) {
        LogDebug("nBytes != nbuf, sent " + std::to_string(sent) + " of " + std::to_string(chunk) +
                     ", sending the rest",
                 MH_POS);
      }
    }
  }
  return 0;
}

int UDSClient::SendToGW(const WordList& words) {
  const std::string text = ToArrayReply(words);
  LogInfo("to gw:" + std::to_string(sock_.load()) + "," + (words.empty() ? std::string() : words[0]) +
              ",len:" + std::to_string(text.size()),
          MH_POS);
  LogTrace("context: " + text, MH_POS);
  return SendTo(text);
}

int UDSClient::RecvFromGW(WordList& words) {
  const int fd = sock_.load();
  LogInfo("recvFrom begin, " + std::to_string(fd), MH_POS);
  const uint64_t generation = generation_.load();
  // Bytes kept from a reply on an earlier connection are discarded once the generation has moved.
  if (replyGeneration_ != generation) {
    replyBuf_.clear();
    replyGeneration_ = generation;
  }
  for (;;) {
    // A positive result is the byte length of the first whole reply, and a negative one means
    // invalid framing. Anything else means more bytes are needed. Bytes after the reply stay
    // buffered for the next call.
    const int64_t whole = FramedReplyLength(replyBuf_);
    if (whole > 0) {
      const std::string reply = replyBuf_.substr(0, static_cast<size_t>(whole));
      replyBuf_.erase(0, static_cast<size_t>(whole));
      LogInfo("recvFrom end, len:" + std::to_string(reply.size()), MH_POS);
      LogTrace("reply: " + reply, MH_POS);
      parseSchema(reply, words);
      return 0;
    }
    if (whole < 0) {
      LogInfo("recv fails, invalid reply of " + std::to_string(replyBuf_.size()) + " bytes", MH_POS);
      replyBuf_.clear();
      return -1;
    }
    const ssize_t n = recv(fd, recvBuf_, sizeof recvBuf_, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      LogInfo("recv fails, " + std::to_string(n < 0 ? errno : 0), MH_POS);
      replyBuf_.clear();
      return -1;
    }
    replyBuf_.append(recvBuf_, static_cast<size_t>(n));
  }
}

int UDSClient::RunEventLoop() {
  if (handler_ == nullptr) {
    LogInfo("no handler, event loop not run", MH_POS);
    return -1;
  }
  // Descriptors left from an earlier run are closed first, so a second run does not leak them.
  for (std::atomic<int>* fd : {&epollFd_, &wakeFd_}) {
    const int v = fd->exchange(-1);
    if (v >= 0) {
      close(v);
    }
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    LogInfo("epoll_create fail, " + std::to_string(errno), MH_POS);
    return -1;
  }
  epollFd_.store(ep);
  const int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd >= 0) {
    wakeFd_.store(wfd);
    AddEvent(wfd, EPOLLIN);
  }
  const int sock = sock_.load();
  if (sock >= 0) {
    AddEvent(sock, EPOLLIN);
  }
  struct epoll_event events[20];
  // The loop ends when connected_ is found false after a wake, or when epoll_wait fails. A client
  // that is not connected returns 0 at once.
  while (connected_.load()) {
    const int n = epoll_wait(ep, events, 20, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      LogInfo("epoll_wait fail, " + std::to_string(errno), MH_POS);
      break;
    }
    HandleEvents(events, n);
  }
  return 0;
}

void UDSClient::HandleEvents(struct epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    if ((events[i].events & EPOLLIN) == 0) {
      continue;
    }
    const int fd = events[i].data.fd;
    if (fd == wakeFd_.load()) {
      uint64_t v = 0;
      ssize_t n = read(fd, &v, sizeof v);
      (void)n;
      continue;
    }
    DoRead(fd);
  }
}

int UDSClient::DoRead(int fd) {
  ssize_t n;
  do {
    n = read(fd, recvBuf_, sizeof recvBuf_ - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) {
      const int err = errno;
      LogInfo("read fail:" + std::to_string(err) + ", " + ErrText(err), MH_POS);
    } else {
      LogInfo("server close.", MH_POS);
    }
    if (fd == sock_.load()) {
      // Our own connection ended: forget it, so nothing is ever sent to
      // a descriptor number that another file may take next.
      CloseSock();
    } else {
      // A descriptor other than the socket is dropped from epoll, closed, and its unfinished line
      // forgotten.
      DeleteEvent(fd, EPOLLIN);
      close(fd);
      tails_.erase(fd);
    }
    return -1;
  }
  LogInfo("read msg, fd:" + std::to_string(fd) + ", " + std::to_string(n), MH_POS);
  LogTrace("read msg:" + std::string(recvBuf_, static_cast<size_t>(n)), MH_POS);
  const uint64_t generation = generation_.load();
  // Only the socket's tail is tied to the generation, because a new connection can reuse the same
  // descriptor number.
  if (fd == sock_.load() && tailGeneration_ != generation) {
    tails_.erase(fd);
    tailGeneration_ = generation;
  }
  std::string& tail = tails_[fd];
  // The kept tail holds no line feed: the first line ends at the first line
  // feed just read (every later one lies within this read).
  const void* firstLf = std::memchr(recvBuf_, '\n', static_cast<size_t>(n));
  // A kept tail of 1,048,000 bytes plus a read whose first line feed is at offset 700 gives
  // 1,048,700. That is over kMaxPendingLine (1,048,576), so the connection ends. With no line
  // feed, the whole read counts.
  const size_t firstLine =
      tail.size() + (firstLf != nullptr ? static_cast<size_t>(static_cast<const char*>(firstLf) - recvBuf_)
                                        : static_cast<size_t>(n));
  tail.append(recvBuf_, static_cast<size_t>(n));
  const size_t lastLf = tail.rfind('\n');
  if (firstLine > kMaxPendingLine || lastLf == std::string::npos) {
    if (firstLine > kMaxPendingLine) {
      // The rest of the line would later read as a command of its own:
      // the connection ends instead.
      LogError(EMSGSIZE, "line too long, connection closed after " + std::to_string(tail.size()) + " bytes",
               MH_POS);
      tails_.erase(fd);
      if (fd == sock_.load()) {
        CloseSock();
      } else {
        DeleteEvent(fd, EPOLLIN);
        close(fd);
      }
      return -1;
    }
    return 0;
  }
  // Everything up to the last line feed goes to the handler in one call. Tail "ab" plus read
  // "c\nde\nf" hands over "abc\nde\n" and keeps "f".
  const std::string lines = tail.substr(0, lastLf + 1);
  tail.erase(0, lastLf + 1);
  const int rc = handler_ != nullptr ? handler_->DoAsyncRead(fd, lines) : 0;
  if (rc != 0) {
    LogInfo("async read fail:" + std::to_string(rc), MH_POS);
  }
  return rc;
}

std::string BuildProcessCmd(const std::string& cmd) {
  if (cmd == "shakehand" || cmd == "ageing") {
    return cmd + "#" + GetPidStr() + "\n";
  }
  LogInfo("unknown cmd," + cmd, MH_POS);
  return std::string();
}

std::string BuildProcessCmd(const std::string& cmd, const ModuleKey& key) {
  if (cmd != "unloadModule" && cmd != "moduleLoaded") {
    LogInfo("unknown cmd," + cmd, MH_POS);
    return std::string();
  }
  // '#' and '|' separate the fields of the line and a line feed ends it, so a key holding any of
  // them yields no line at all.
  if (!IsInnerLineSafe(key.getName()) || !IsInnerLineSafe(key.getVersion())) {
    LogError(EINVAL, "module key refused, it holds CR, LF, '#' or '|':" + key.getName(), MH_POS);
    return std::string();
  }
  // Name "m", version "1.0" and pid 42 give "moduleLoaded#42#m|1.0\n".
  return cmd + "#" + GetPidStr() + "#" + key.getName() + "|" + key.getVersion() + "\n";
}

}  // namespace modhost
