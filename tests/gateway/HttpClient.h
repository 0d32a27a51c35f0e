// A small blocking HTTP/1.1 client over a raw loopback socket for the gateway's tests: sends
// request text as given, reads one answer (Content-Length, chunked, or until close) with a
// time-out. Header only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace gwtest {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;               // lower-case names
  std::vector<std::pair<std::string, std::string>> fields;  // every header line in order, names lower-case
  std::string body;
  bool ok = false;  // a whole answer was read
  std::string error;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpConnection {
 public:
  explicit HttpConnection(int port, const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
  }
  ~HttpConnection() { Close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Write(const std::string& raw) {
    std::size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      }
      off += static_cast<std::size_t>(n);
    }
  }

  HttpResponse Send(const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Write(raw);
    return Read(timeout);
  }

  // Reads one answer.
  HttpResponse Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    HttpResponse r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline, r.error)) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) {
      r.error = "bad status line: " + statusLine;
      return r;
    }
    r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.fields.emplace_back(name, value);
      r.headers[name] = value;
    }
    if (r.headers.count("content-length")) {
      const std::size_t len = std::stoul(r.headers["content-length"]);
      while (buf_.size() < len)
        if (!Fill(deadline, r.error)) return r;
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!Fill(deadline, r.error)) return r;
        const std::size_t len = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        while (buf_.size() < len + 2)
          if (!Fill(deadline, r.error)) return r;
        r.body += buf_.substr(0, len);
        buf_.erase(0, len + 2);
        if (len == 0) break;
      }
    } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
      std::string ignored;
      while (Fill(deadline, ignored)) {
      }
      r.body = buf_;
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

  // True when the peer closed the connection within the time-out.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string err;
    while (Fill(deadline, err)) {
    }
    return err == "closed";
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline, std::string& error) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error = "time-out";
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        error = "time-out";
        return false;
      }
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n == 0 ? "closed" : std::strerror(errno);
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a new connection.
inline HttpResponse HttpSend(int port, const std::string& raw,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  try {
    HttpConnection c(port);
    return c.Send(raw, timeout);
  } catch (const std::exception& e) {
    HttpResponse r;
    r.error = e.what();
    return r;
  }
}

inline HttpResponse HttpGet(int port, const std::string& target) {
  return HttpSend(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The gateway's answer to a request that no route takes while it has no configuration yet.
inline constexpr const char* kNotReadyText = "gateway not ready: no application configuration loaded yet";

// Whether the answer says that no route takes the request's path (yet): 503 kNotReadyText
// before the gateway's first configuration, 404 "404 page not found" after it.
inline bool Unrouted(int status, const std::string& body) {
  return (status == 404 && body == "404 page not found") || (status == 503 && body == kNotReadyText);
}

// Sends `raw` once the gateway has registered the route of its path: while the answer says
// that no route takes it (Unrouted), the module routes are not there yet, and the request is
// sent again, for at most `routeWait`. The first answer of another kind is returned.
inline HttpResponse HttpSendRouted(int port, const std::string& raw,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   std::chrono::milliseconds routeWait = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + routeWait;
  for (;;) {
    HttpResponse r = HttpSend(port, raw, timeout);
    if (!(r.ok && Unrouted(r.status, r.body)) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace gwtest
