#pragma once
// A Unix-socket listener for tests: accepts one connection and runs a script
// on it in its own thread.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace modhost::test {

inline std::string UniqueSocketPath(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string("/tmp/mhc-") + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Reads exactly n bytes (less when the peer closes first).
inline std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t r = read(fd, buf, want);
    if (r <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

inline bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the other end has read everything sent on fd, so the next send
// reaches it as a separate piece.
inline bool WaitConsumed(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
      return false;
    }
    if (queued == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Sends data in pieces of at most piece bytes, each read by the peer before
// the next is sent.
inline bool SendInPieces(int fd, const std::string& data, size_t piece) {
  for (size_t off = 0; off < data.size(); off += piece) {
    if (!WriteAll(fd, data.substr(off, piece)) || !WaitConsumed(fd)) {
      return false;
    }
  }
  return true;
}

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int)> script, const char* tag = "peer")
      : path_(UniqueSocketPath(tag)), script_(std::move(script)) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    unlink(path_.c_str());
    if (bind(listenFd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 4) != 0) {
      close(listenFd_);
      listenFd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      const int c = accept(listenFd_, nullptr, nullptr);
      if (c >= 0) {
        script_(c);
        close(c);
      }
    });
  }
  ~ScriptedPeer() {
    if (listenFd_ >= 0) {
      shutdown(listenFd_, SHUT_RDWR);  // ends an accept that never got a client
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (listenFd_ >= 0) {
      close(listenFd_);
    }
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  bool ok() const { return listenFd_ >= 0; }

 private:
  std::string path_;
  std::function<void(int)> script_;
  int listenFd_ = -1;
  std::thread thread_;
};

}  // namespace modhost::test
