#pragma once
// The gateway's real state and socket server, in the test process, for the
// C-module tests: a Gateway with a configuration of modules, its
// GatewaySocket on a path (stoppable and restartable on the same state), an
// I/O thread, and the HTTP front's entry (Submit) with the answers kept.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/handler/GatewaySocket.h"

namespace modhost::test {

// Polls cond every 5 ms until it holds; false after limit.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct GwModule {
  std::string name;
  std::string version;
  std::string urlPattern;
};

class InProcessGateway {
 public:
  InProcessGateway(std::string path, const std::vector<GwModule>& modules) : path_(std::move(path)) {
    gw_ = std::make_shared<gateway::core::Gateway>();
    gateway::core::AppConfigData c;
    c.Name = "app";
    c.Version = "1";
    c.Modules = std::vector<viviriridi::api::AppModuleCfgData>{};
    for (const GwModule& m : modules) {
      viviriridi::api::AppModuleCfgData d;
      d.Name = m.name;
      d.Version = m.version;
      d.Location = "/nowhere";
      d.Type = "C_MODULE";
      d.UrlPatterns = std::vector<std::string>{m.urlPattern};
      c.Modules->push_back(d);
    }
    gw_->ApplyAppConfig(c);
    thread_ = std::thread([this] { io_.run(); });
    StartSocket();
  }
  ~InProcessGateway() {
    StopSocket();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  InProcessGateway(const InProcessGateway&) = delete;
  InProcessGateway& operator=(const InProcessGateway&) = delete;

  // Listens (again) on the path, with the same state.
  bool StartSocket() {
    unlink(path_.c_str());
    sock_ = std::make_unique<gateway::handler::GatewaySocket>(io_.get_executor(), gw_, path_);
    return sock_->Start().has_value();
  }
  // Stops listening and ends every connection (waits until they have
  // ended); the state stays.
  void StopSocket() {
    if (sock_) {
      sock_->Stop();
      // Its connections end on the I/O thread.
      WaitUntil([this] { return sock_->ConnectionCount() == 0; });
      unlink(path_.c_str());
      sock_.reset();
    }
  }

  gateway::core::Gateway& State() { return *gw_; }
  const std::string& Path() const { return path_; }
  size_t Connections() const { return sock_ ? sock_->ConnectionCount() : 0; }
  size_t PullWaiters() const { return gw_->GetStats().pullWaiters; }

  // Submits a request as the HTTP front does; returns an id for Answer
  // (the gateway's serial number: SerialOf).
  std::string Submit(const std::string& method, const std::string& target, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {{"Host", "gw"}}) {
    gateway::core::HttpRequest r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    if (!body.empty()) {
      r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    r.body = body;
    std::string id;
    {
      std::lock_guard<std::mutex> g(mutex_);
      id = "r" + std::to_string(++next_);
    }
    const std::string serial = gw_->SubmitRequest(r,
                                                  [this, id](gateway::core::RetRspResult result) {
                                                    std::lock_guard<std::mutex> lk(mutex_);
                                                    answers_[id] = std::move(result);
                                                    cv_.notify_all();
                                                  })
                                   .Text();
    std::lock_guard<std::mutex> g(mutex_);
    serials_[id] = serial;
    return id;
  }
  // Takes the oldest queued request of the module "name||version" as a worker of this process
  // does: a "pullreq" on a connection of its own and the "message" read whole (the gateway takes
  // answers only for requests that a pull of the answering process took). False when no whole
  // "message" came within 10 s.
  bool PullAsWorker(const std::string& moduleKey) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    const timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string key = moduleKey + "||" + std::to_string(getpid());
    const std::string frame = "*2\r\n$7\r\npullreq\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    // The reply: "*4\r\n" and four bulk strings ("message", key, serial number, HTTP text).
    std::string in;
    auto whole = [&in] {
      size_t pos = in.find("\r\n");
      if (pos == std::string::npos || in.compare(0, 2, "*4") != 0) {
        return false;
      }
      pos += 2;
      for (int i = 0; i < 4; ++i) {
        const size_t end = in.find("\r\n", pos);
        if (end == std::string::npos || in[pos] != '$') {
          return false;
        }
        pos = end + 2 + std::stoul(in.substr(pos + 1, end - pos - 1)) + 2;
        if (pos > in.size()) {
          return false;
        }
      }
      return true;
    };
    char buf[4096];
    while (ok && !whole()) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      ok = n > 0;
      if (ok) {
        in.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    return ok && in.find("message") != std::string::npos;
  }
  std::string SerialOf(const std::string& id) {
    std::lock_guard<std::mutex> g(mutex_);
    return serials_[id];
  }
  // The answer of the request id; nullopt after limit.
  std::optional<gateway::core::RetRspResult> Answer(
      const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!cv_.wait_for(g, limit, [&] { return answers_.count(id) != 0; })) {
      return std::nullopt;
    }
    return answers_[id];
  }
  size_t AnswerCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return answers_.size();
  }

 private:
  std::string path_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<gateway::core::Gateway> gw_;
  std::unique_ptr<gateway::handler::GatewaySocket> sock_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, gateway::core::RetRspResult> answers_;
  std::map<std::string, std::string> serials_;
  uint64_t next_ = 0;
};

}  // namespace modhost::test
