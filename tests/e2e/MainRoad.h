#pragma once
// The whole road of an HTTP request with real processes only: the `gateway` program in local
// mode (its publication file lists sample C modules) and the `modhost` program (master and
// forked workers) hosting them. Each run has its own APP_ROOT, container home, log directory,
// unique lower-case application name and free loopback port; both programs run in their own
// process groups and are torn down with them.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/modhost/ModhostHarness.h"

namespace mainroad::test {

// The directory of the sample C modules (lib<name>.so).
std::string SampleModuleDir();

struct Module {
  std::string name;
  std::string version;
  std::string urlPattern;
  std::string type = "C_MODULE";
};

// The local publication file of an application listing modules at `location`.
std::string ApplicationYaml(const std::string& appName, const std::vector<Module>& modules,
                            const std::string& location);

class MainRoad {
 public:
  struct Options {
    std::vector<Module> modules;
    std::map<std::string, std::string> modhostEnv;  // besides CMOD_SAMPLE_DIR
    std::string containerJson = R"({"gatewayRetryDelayMs":200})";
  };
  explicit MainRoad(Options options);
  // Kills both process groups and every worker left.
  ~MainRoad();
  MainRoad(const MainRoad&) = delete;
  MainRoad& operator=(const MainRoad&) = delete;

  // Starts the gateway, waits until its HTTP port and socket are up, then starts modhost.
  // Empty on success, else what went wrong (with the programs' output).
  std::string Start();

  // One request on its own connection; `body` is sent with Content-Length when not empty
  // or when the method is POST.
  gwtest::HttpResponse Call(const std::string& method, const std::string& target,
                            const std::string& body = "",
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  gwtest::HttpResponse Get(const std::string& target) const { return Call("GET", target); }

  gwtest::GatewayProcess& Gateway() { return *gateway_; }
  modhost::test::ModhostRun& Modhost() { return *modhost_; }
  const std::string& AppName() const { return app_; }
  // Where the sample modules write their records (CMOD_SAMPLE_DIR).
  const modhost::test::TempDir& SampleDir() const { return samples_; }
  // The pids of the workers that logged piece (in log order, repeated per line), once at least one
  // has (bounded wait).
  std::vector<pid_t> WorkersLogging(const std::string& piece) const;
  // Both programs' output, for failure messages.
  std::string Outputs() const;

 private:
  Options options_;
  std::string app_;
  modhost::test::TempDir samples_;
  std::unique_ptr<gwtest::GatewayProcess> gateway_;
  std::unique_ptr<modhost::test::ModhostRun> modhost_;
};

// Whether a process exists (a zombie counts as gone).
bool ProcessAlive(pid_t pid);
// The live processes whose environment holds the entry `entry` ("NAME=value").
std::vector<pid_t> ProcessesWithEnv(const std::string& entry);

}  // namespace mainroad::test
