// What the scheduler benchmarks share: the real program started under a temporary application
// root of its own (no deployment agent, so its store starts empty and it is ready at once),
// blocking one-shot HTTP calls to it, and a file's text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace schedbench {

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A blocking one-shot HTTP call: status code and body. Throws when nothing listens.
inline std::pair<int, std::string> Call(int port, const std::string& method, const std::string& target,
                                        const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const std::string req =
      method + " " + target +
      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const int status = out.size() > 12 ? std::atoi(out.c_str() + 9) : 0;
  const std::size_t hdr = out.find("\r\n\r\n");
  return {status, hdr == std::string::npos ? "" : out.substr(hdr + 4)};
}

// The `scheduler` program as application `app` under a new temporary root (with a "pub" folder
// for publication files), its log at `logLevel`, `settings` ("name=value") in its environment.
// The constructor returns once it answers "current-app-config"; the destructor stops it and
// removes the root.
class Scheduler {
 public:
  Scheduler(const std::string& binary, const std::string& app, const std::string& logLevel,
            const std::vector<std::string>& settings = {}) {
    char tmpl[] = "/tmp/schbench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    port_ = testsupport::FreePort();
    std::filesystem::create_directories(root_ + "/etc/sysconf");
    std::filesystem::create_directories(root_ + "/pub");
    std::ofstream(root_ + "/etc/sysconf/" + app + "-1.0.json")
        << R"({"processes":{"scheduler-0":{"local":{"ip":"127.0.0.1","port":)" << port_
        << R"(,"protocol":"http"},"IR":{"ip":"127.0.0.1","port":)" << port_ << "}}}}";
    std::ofstream(root_ + "/etc/log.json")
        << R"({"loggers":[{"name":"scheduler","file_path":"s/s.log","level":")" << logLevel << R"("}]})";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",     "APP_ROOT=" + root_,
                                    "APP_NAME=" + app,        "APP_VERSION=1.0",
                                    "PROCESS_NAME=scheduler", "webappcfg.web.server.accesslog=false"};
    env.insert(env.end(), settings.begin(), settings.end());
    if (!proc_.Start({.binary = binary, .args = {}, .env = env, .cwd = root_, .output = Output()})) {
      std::filesystem::remove_all(root_);
      throw std::runtime_error("could not start " + binary);
    }
    const bool up = testsupport::WaitUntil(
        [&] {
          try {
            return Call(port_, "GET", "/rest/scheduler/v1/current-app-config?appName=" + app).first == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(30));
    if (!up) {
      const std::string out = ReadFile(Output());
      proc_.Kill();
      std::filesystem::remove_all(root_);
      throw std::runtime_error("the scheduler did not come up:\n" + out);
    }
  }
  ~Scheduler() {
    proc_.Stop(std::chrono::seconds(10));
    std::filesystem::remove_all(root_);
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }
  const std::string& Root() const { return root_; }
  // The file that gets the program's standard output and error.
  std::string Output() const { return root_ + "/out.txt"; }

 private:
  std::string root_;
  int port_ = 0;
  testsupport::ChildProcess proc_;
};

}  // namespace schedbench
