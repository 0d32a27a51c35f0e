#pragma once
// Runs the real modhost program for end-to-end tests: its own container
// home and log directory, a unique APP_NAME, the scripted FakeGateway on
// the gateway socket, and readers of the master's and the workers' logs.
//
// The test process makes itself a child subreaper, so workers orphaned by a
// killed master become its children and are cleaned up (and can be checked
// for: a stopped master must leave none).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/modhost/FakeGateway.h"
#include "tests/modhost/TestSupport.h"
#include "tests/support/ChildProcess.h"

namespace modhost::test {

// The path of the modhost program under test.
std::string ModhostBinary();

class ModhostRun {
 public:
  struct Options {
    std::string appName;  // default: a unique name
    std::string containerJson = "{}";
    // Where the sockets are: the directory that containerJson's "udsSocketDir" names.
    std::string socketDir = "/tmp";
    bool startGateway = true;
    std::map<std::string, std::string> extraEnv;    // also in place of the run's own variables
    std::string logJson = ContainerHome::kLogJson;  // conf/containerlog.json
    std::vector<std::string> unsetEnv;              // variables left out of the environment
  };

  explicit ModhostRun(Options options);
  // Kills the master's process group and every leftover child.
  ~ModhostRun();
  ModhostRun(const ModhostRun&) = delete;
  ModhostRun& operator=(const ModhostRun&) = delete;

  // Starts the program; false when it could not be spawned.
  bool Start();
  pid_t MasterPid() const { return pid_; }
  const std::string& AppName() const { return appName_; }
  FakeGateway& Gateway() { return *gateway_; }
  const ContainerHome& Home() const { return home_; }
  const LogReader& MasterLog() const { return masterLog_; }
  const LogReader& WorkerLog() const { return workerLog_; }
  std::string InnerSocketPath() const;
  std::string GatewaySocketPath() const;
  std::string Stdout() const;

  // Waits for the master to end; its wait status, or nullopt after limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // The master has not ended yet (it is not reaped).
  bool Running();
  // Sends signo to the master.
  void Signal(int signo) const;

  // The pid of the worker started by the n-th (1-based) "start a new
  // subprocess" line of the master; waits for it.
  std::optional<pid_t> WaitWorker(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until the master has recorded worker pid's handshake.
  bool WaitHandshake(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until the master wrote line (without its newline) to some
  // worker; returns how many such writes there are.
  std::optional<std::vector<LogLine>> WaitWrite(
      const std::string& line, size_t count = 1,
      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Waits until worker pid logged "exec cmd:<word>, Module: <name>".
  // count: how many such lines must be there.
  bool WaitWorkerExec(pid_t pid, const std::string& word, const std::string& module, size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

 private:
  Options options_;
  std::string appName_;
  ContainerHome home_;
  std::unique_ptr<FakeGateway> gateway_;
  LogReader masterLog_;
  LogReader workerLog_;
  testsupport::ChildProcess proc_;  // the one launcher of tests/support
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The "addModule"-style line a worker receives for a module (no newline).
std::string CommandLine(const std::string& word, const FakeGateway::Module& m);

// Kills and reaps every child of the test process (workers orphaned to it).
void ReapAllChildren();
// No child of the test process is left, live or dead.
bool NoChildrenLeft();

}  // namespace modhost::test
