// A fake container peer for gateway-socket tests: a blocking Unix-domain client with its own
// strict framing of bulk-string arrays (independent of the gateway's codec), read time-outs,
// and a temporary directory helper. Header only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gwharness {

// A fresh directory below /tmp (short, so socket paths stay under 108 bytes), removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/gwt-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The elements of one array of bulk strings.
using Reply = std::vector<std::string>;

// "*<n>\r\n" then "$<len>\r\n<bytes>\r\n" per element, written by hand.
inline std::string Frame(const std::vector<std::string>& elements) {
  std::string out = "*" + std::to_string(elements.size()) + "\r\n";
  for (const auto& e : elements) out += "$" + std::to_string(e.size()) + "\r\n" + e + "\r\n";
  return out;
}

class FakePeer {
 public:
  FakePeer() = default;
  explicit FakePeer(const std::string& path) { Connect(path); }
  ~FakePeer() { Close(); }
  FakePeer(FakePeer&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Connects; returns 0 or the errno of the failure.
  int TryConnect(const std::string& path) {
    Close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      Close();
      return e;
    }
    return 0;
  }
  void Connect(const std::string& path) {
    if (int e = TryConnect(path); e != 0)
      throw std::runtime_error("connect " + path + ": " + std::strerror(e));
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  void SendRaw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      }
      off += static_cast<std::size_t>(n);
    }
  }
  void Send(const std::vector<std::string>& elements) { SendRaw(Frame(elements)); }

  // Reads one array of bulk strings, strictly framed (CRLF everywhere). nullopt on time-out,
  // end of stream or a framing error (the reason is in LastError()).
  std::optional<Reply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto header = Line(deadline);
    if (!header) return std::nullopt;
    if (header->empty() || (*header)[0] != '*') return Bad("array header expected, got: " + *header);
    const long count = std::strtol(header->c_str() + 1, nullptr, 10);
    Reply out;
    for (long i = 0; i < count; ++i) {
      auto h = Line(deadline);
      if (!h) return std::nullopt;
      if (h->empty() || (*h)[0] != '$') return Bad("bulk header expected, got: " + *h);
      const long len = std::strtol(h->c_str() + 1, nullptr, 10);
      auto data = Bytes(static_cast<std::size_t>(len) + 2, deadline);
      if (!data) return std::nullopt;
      if (data->substr(static_cast<std::size_t>(len)) != "\r\n") return Bad("bulk not ended by CRLF");
      out.push_back(data->substr(0, static_cast<std::size_t>(len)));
    }
    return out;
  }

  // Reads raw bytes until `n` have arrived.
  std::optional<std::string> ReadBytes(std::size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return Bytes(n, std::chrono::steady_clock::now() + timeout);
  }

  // True when nothing arrives within `wait` (and the stream stays open).
  bool Silent(std::chrono::milliseconds wait) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  // Waits until the gateway closes the connection; true when it did within the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char tmp[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == ECONNRESET;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  const std::string& LastError() const { return error_; }

 private:
  std::optional<Reply> Bad(const std::string& why) {
    error_ = why;
    return std::nullopt;
  }

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "time-out";
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) return true;
      error_ = "time-out";
      return false;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return true;
      error_ = n == 0 ? "end of stream" : std::strerror(errno);
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> Line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  std::optional<std::string> Bytes(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (buf_.size() < n)
      if (!Fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  std::string buf_;
  std::string error_;
};

// Polls `cond` every millisecond until it holds or `timeout` passes.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(1000);
  }
  return true;
}

}  // namespace gwharness
