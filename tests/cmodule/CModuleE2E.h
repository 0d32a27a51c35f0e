#pragma once
// Support of the C-module end-to-end tests: the stand-in gateway program
// (cmod_gateway_harness) as a process, its configuration of sample modules,
// and a plain HTTP client for its loopback port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace cmodule::test {

// The directory of the sample modules (tests/modules).
std::string SampleModuleDir();

struct SampleModule {
  std::string name;
  std::string version;
  std::string urlPattern;
  std::string vmArgs = "";  // start options
};
// The gateway's configuration (AppConfigData JSON) listing sample modules of
// type "C_MODULE" at SampleModuleDir().
std::string ConfigJson(const std::string& appName, const std::vector<SampleModule>& modules);

class GatewayProcess {
 public:
  // dir: where its configuration and output go.
  GatewayProcess(std::string appName, std::string configJson, std::string dir);
  // Stops it (SIGTERM, then SIGKILL) unless it has ended.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Starts the program and waits until it listens. False when it did not.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // SIGTERM and wait for its end (SIGKILL after limit). True when it ended.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Output() const;

 private:
  std::string appName_;
  std::string dir_;
  std::string outPath_;
  testsupport::ChildProcess proc_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int starts_ = 0;
};

struct HttpAnswer {
  int status = 0;  // 0 when no answer arrived
  std::string body;
  std::string error;      // why no answer arrived
  bool timedOut = false;  // no answer within the limit
};
// One request on its own connection to 127.0.0.1:port; waits up to limit for the whole call.
HttpAnswer HttpCall(uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body = "", std::chrono::seconds limit = std::chrono::seconds(60));

// Lines of a text file (none when it is missing).
size_t LineCount(const std::string& path);

}  // namespace cmodule::test
