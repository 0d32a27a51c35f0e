// Runs the real `scheduler` program for a test: its own APP_ROOT (system configuration, log
// configuration, publication directory), a unique lower-case APP_NAME, a free loopback port,
// standard output and error captured in a file. Header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/GatewayProcess.h"  // FreePort, UniqueAppName

namespace schedtest {

namespace fs = std::filesystem;

class SchedulerProcess {
 public:
  SchedulerProcess(std::string appName, int irPort) : appName_(std::move(appName)), irPort_(irPort) {
    char tmpl[] = "/tmp/sche-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "etc/sysconf");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "pub/conf");
    std::ofstream(root_ / "etc/log.json")
        << R"({"loggers":[{"name":"scheduler","file_path":"scheduler/scheduler.log","level":"info"}]})";
    port_ = gwtest::FreePort();
    WriteSysConf("http");
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"APP_ROOT", root_.string()},
            {"APP_NAME", appName_},
            {"APP_VERSION", "1.0"},
            {"PROCESS_NAME", "scheduler"},
            {"TENANT_NAME", "tenant"},
            {"STAGE_NAME", "stage"},
            {"TMPDIR", (root_ / "tmp").string()},
            {"scheduler.startupfetch.retryms", "50"},
            {"scheduler.startupfetch.maxretryms", "200"},
            {"scheduler.pubfiles.root", (root_ / "pub").string()},
            {"webappcfg.web.server.shutdowntimeoutms", "2000"},
            {"webappcfg.web.server.threads", "2"}};
  }
  ~SchedulerProcess() {
    Kill();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  SchedulerProcess(const SchedulerProcess&) = delete;
  SchedulerProcess& operator=(const SchedulerProcess&) = delete;

  void SetEnv(const std::string& k, const std::string& v) { env_[k] = v; }
  void UnsetEnv(const std::string& k) { env_.erase(k); }
  const fs::path& Root() const { return root_; }
  std::string PubDir() const { return (root_ / "pub").string(); }
  int Port() const { return port_; }
  std::string Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  std::string OutputFile() const { return (root_ / "out.txt").string(); }

  void WriteSysConf(const std::string& protocol) {
    std::ofstream(root_ / "etc/sysconf" / (appName_ + "-1.0.json"))
        << R"({"processes":{"scheduler-0":{"local":{"ip":"127.0.0.1","port":)" << port_ << R"(,"protocol":")"
        << protocol << R"("},"IR":{"ip":"127.0.0.1","port":)" << irPort_ << "}}}}";
  }

  void Start(std::vector<std::string> args = {}) {
    const std::string bin = SCHEDULER_BIN;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = OutputFile();
    const std::string cwd = root_.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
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
  bool WaitOutput(const std::string& part, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(part) >= n) return true;
      if (Exited()) return Count(part) >= n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  int Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
      return true;
    }
    return false;
  }
  // The exit status, or nullopt when the process did not end in time.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Exited()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  std::string appName_;
  int irPort_;
  fs::path root_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace schedtest
