// Runs the real `gateway` program for a test: its own APP_ROOT (system configuration, local
// publication file), log configuration and temporary directory, a unique lower-case APP_NAME,
// a free loopback port, standard output and error captured in a file. Started with the one
// launcher of tests/support; ready once its HTTP port answers and its socket accepts.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace gwtest {

namespace fs = std::filesystem;

using testsupport::FreePort;

// A lower-case application name unique to this test process.
inline std::string UniqueAppName(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

class GatewayProcess {
 public:
  // `appName` empty: APP_NAME is left unset.
  GatewayProcess(std::string appName, int irPort) : appName_(std::move(appName)), irPort_(irPort) {
    char tmpl[] = "/tmp/gwe-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "configs");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "configs/log.json")
        << R"({"loggers":[{"name":"gateway","file_path":"gateway/gateway.log","level":"debug"}]})";
    port_ = FreePort();
    WriteSysConf();
    env_["PATH"] = "/usr/bin:/bin";
    env_["APP_ROOT"] = root_.string();
    env_["APP_VERSION"] = "1.0";
    env_["PROCESS_NAME"] = "gateway";
    env_["TMPDIR"] = (root_ / "tmp").string();
    if (!appName_.empty()) env_["APP_NAME"] = appName_;
    env_["app.scheduler.retryintervalms"] = "200";
    env_["app.gateway.draintimeoutms"] = "2000";
  }
  ~GatewayProcess() {
    Kill();
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!appName_.empty()) ::unlink(SocketPath().c_str());
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  void SetEnv(const std::string& k, const std::string& v) { env_[k] = v; }
  void UnsetEnv(const std::string& k) { env_.erase(k); }
  const fs::path& Root() const { return root_; }
  int Port() const { return port_; }
  const std::string& AppName() const { return appName_; }
  std::string LowerAppName() const {
    std::string n = appName_;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
  }
  std::string SocketPath() const { return socketDir_ + "/udsgateway-" + LowerAppName(); }
  // Puts the gateway socket into `dir` (the setting app.udsgateway.socketdir).
  void SetSocketDir(const std::string& dir) {
    socketDir_ = dir;
    env_["app.udsgateway.socketdir"] = dir;
  }
  std::string OutputFile() const { return (root_ / "out.txt").string(); }

  // The system configuration for APP_NAME and APP_VERSION.
  void WriteSysConf(const std::string& protocol = "http") {
    const std::string name = appName_.empty() ? "none" : appName_;
    fs::create_directories(root_ / "etc/sysconf");
    std::ofstream(root_ / "etc/sysconf" / (name + "-1.0.json"))
        << R"({"processes":{"gateway-1":{"local":{"ip":"127.0.0.1","port":)" << port_ << R"(,"protocol":")"
        << protocol << R"("},"IR":{"ip":"127.0.0.1","port":)" << irPort_ << "}}}}";
  }
  // The local publication file.
  void WriteApplicationYaml(const std::string& text) {
    fs::create_directories(root_ / "pub/vandscheduler");
    std::ofstream(root_ / "pub/vandscheduler/application.yaml") << text;
  }

  void Start() {
    std::vector<std::string> envs;
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    testsupport::ProcessSpec spec;
    spec.binary = GATEWAY_BIN;
    spec.env = std::move(envs);
    spec.cwd = (root_ / "bin").string();
    spec.output = OutputFile();
    if (!proc_.Start(spec)) throw std::runtime_error("cannot start " + spec.binary);
  }

  std::string Output() const {
    std::ifstream in(OutputFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t Count(const std::string& part) const {
    const std::string out = Output();
    std::size_t n = 0;
    for (std::size_t p = out.find(part); p != std::string::npos; p = out.find(part, p + 1)) ++n;
    return n;
  }
  // Waits until the output holds `part` `n` times (or the process has ended).
  bool WaitOutput(const std::string& part, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(part) >= n) return true;
      if (Exited()) return Count(part) >= n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits until the HTTP server answers and the gateway socket accepts. When the port it was
  // given was taken meanwhile (its listen failed), it starts again on another free port.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int attempt = 0;; ++attempt) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const bool up = testsupport::WaitUntil(
          [&] {
            if (Exited()) return true;
            return testsupport::HttpAnswers(port_, "/") && testsupport::SocketAccepts(SocketPath());
          },
          left);
      if (!up) return false;
      if (!Exited()) return true;
      if (attempt >= 3 || Output().find("already in use") == std::string::npos) return false;
      port_ = FreePort();
      WriteSysConf();
      Start();
    }
  }

  void Signal(int sig) { proc_.Signal(sig); }
  bool Exited() { return !proc_.Running(); }
  pid_t Pid() const { return proc_.Pid(); }
  // Waits for the process to end; its wait status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return proc_.Wait(timeout);
  }
  void Kill() { proc_.Kill(); }

 private:
  std::string appName_;
  int irPort_;
  fs::path root_;
  std::string socketDir_ = "/tmp";
  int port_ = 0;
  std::map<std::string, std::string> env_;
  testsupport::ChildProcess proc_;
};

}  // namespace gwtest
