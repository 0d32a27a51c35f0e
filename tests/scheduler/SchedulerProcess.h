// Runs the real `scheduler` program for a test: its own APP_ROOT (system configuration, log
// configuration, publication directory), a unique lower-case APP_NAME, a free loopback port,
// standard output and error captured in a file. Started with the one launcher of
// tests/support. Header only.
#pragma once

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
#include "tests/support/ChildProcess.h"

namespace schedtest {

namespace fs = std::filesystem;

// The constructor builds the directory tree, picks the port and fills env_; SetEnv and UnsetEnv
// take effect only when they come before Start, because Start passes env_ as the child's whole
// environment and nothing is inherited from the test process.
class SchedulerProcess {
 public:
  // Throws when the temporary root cannot be made; any other setup step leaves a partly built root
  // behind.
  SchedulerProcess(std::string appName, int irPort) : appName_(std::move(appName)), irPort_(irPort) {
    char tmpl[] = "/tmp/sche-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "etc/sysconf");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "pub/conf");
    std::ofstream(root_ / "etc/log.json")
        << R"({"loggers":[{"name":"scheduler","file_path":"scheduler/scheduler.log","level":"info"}]})";
    // Must come before WriteSysConf, whose file embeds port_.
    port_ = gwtest::FreePort();
    // The file name ends in "-1.0.json", matching the APP_VERSION set below.
    WriteSysConf("http");
    // PATH is fixed, so the program finds only system tools; the short startup fetch retry times
    // keep startup fast in tests.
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
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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

  // Can be called again before Start to replace the file, for example with "https" as the
  // protocol.
  void WriteSysConf(const std::string& protocol) {
    std::ofstream(root_ / "etc/sysconf" / (appName_ + "-1.0.json"))
        << R"({"processes":{"scheduler-0":{"local":{"ip":"127.0.0.1","port":)" << port_ << R"(,"protocol":")"
        << protocol << R"("},"IR":{"ip":"127.0.0.1","port":)" << irPort_ << "}}}}";
  }

  void Start(std::vector<std::string> args = {}) {
    std::vector<std::string> envs;
    // Each map entry becomes "NAME=value"; the map keeps them ordered by name.
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    testsupport::ProcessSpec spec;
    spec.binary = SCHEDULER_BIN;
    spec.args = std::move(args);
    spec.env = std::move(envs);
    spec.cwd = root_.string();
    spec.output = OutputFile();
    // The working directory is the root, so the log configuration's relative file path ends up
    // below it.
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
    // The search resumes one character after each hit, so overlapping hits count: "aa" in "aaa"
    // counts 2.
    for (std::size_t p = out.find(part); p != std::string::npos; p = out.find(part, p + 1)) ++n;
    return n;
  }
  bool WaitOutput(const std::string& part, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(part) >= n) return true;
      // After the process has ended, the output is checked once more, since it may still hold the
      // last lines.
      if (Exited()) return Count(part) >= n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  pid_t Pid() const { return proc_.Pid(); }
  void Signal(int sig) { proc_.Signal(sig); }
  bool Exited() { return !proc_.Running(); }
  // The exit code (128 + the signal for a killed one), or nullopt when the process did not end
  // in time.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::optional<int> st = proc_.Wait(timeout);
    if (!st) return std::nullopt;
    // A process killed by SIGKILL (9) gives 137.
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  }
  void Kill() { proc_.Kill(); }

 private:
  std::string appName_;
  int irPort_;
  fs::path root_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  testsupport::ChildProcess proc_;
};

}  // namespace schedtest
