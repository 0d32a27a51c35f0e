/*
 * Launches the modhost program for end-to-end tests and waits on what it writes to its logs. The
 * constructor makes the test process a child subreaper and builds the home, the log readers and,
 * if asked, a FakeGateway. Start spawns the master with a fixed environment through ChildProcess.
 * The Wait methods poll the master or worker log for exact message text. The destructor kills the
 * master, drops the gateway, kills and reaps orphaned workers, and removes the inner socket file.
 */
#include "tests/modhost/ModhostHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace modhost::test {

std::string ModhostBinary() {
#ifdef MODHOST_BINARY
  // A build-time path wins. Otherwise PLATFORM_BUILD_DIR=/b gives "/b/modhost/modhost", and with
  // the variable unset the path is "./modhost/modhost".
  return MODHOST_BINARY;
#else
  const char* dir = std::getenv("PLATFORM_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/modhost/modhost";
#endif
}

std::string CommandLine(const std::string& word, const FakeGateway::Module& m) {
  // The word is followed by '#', then the five module fields separated by '|', in this order.
  return word + "#" + m.name + "|" + m.version + "|" + m.location + "|" + m.type + "|" + m.vmArgs;
}

void ReapAllChildren() {
  // Orphaned workers are re-parented to us (subreaper): end them all.
  for (int round = 0; round < 500; ++round) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      // A child was reaped, so the loop tries again at once without sleeping.
      continue;
    }
    if (pid < 0 && errno == ECHILD) {
      return;
    }
    // Live children remain: find and kill them.
    if (DIR* d = opendir("/proc")) {
      const pid_t self = getpid();
      while (struct dirent* e = readdir(d)) {
        // Non-numeric entries such as "self" parse to 0 and are skipped.
        const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
        if (p <= 0) {
          continue;
        }
        const std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
        // The last ')' is searched because the command name in parentheses may itself contain ')'
        // or spaces.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
          continue;
        }
        // pid (comm) state ppid ...
        const std::string rest = stat.substr(close + 2);
        const size_t sp = rest.find(' ');
        // For rest "S 1234 ...", sp is 1 and ppid parses as 1234.
        const pid_t ppid = static_cast<pid_t>(std::atol(rest.c_str() + sp + 1));
        if (ppid == self) {
          // Only a signal is sent here; the killed child is reaped by waitpid in a later round.
          kill(p, SIGKILL);
        }
      }
      closedir(d);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool NoChildrenLeft() {
  int status = 0;
  // A dead but unreaped child makes waitpid return its pid, which reaps it and yields false.
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

ModhostRun::ModhostRun(Options options)
    : options_(std::move(options)),
      appName_(options_.appName.empty() ? UniqueAppName("mh") : options_.appName),
      home_(options_.containerJson, options_.logJson),
      masterLog_(home_.logDir(), "Modhost_"),
      workerLog_(home_.logDir(), "sub_Modhost_") {
  // This is set before any spawn so that workers orphaned by a killed master are re-parented here.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (options_.startGateway) {
    gateway_ = std::make_unique<FakeGateway>(GatewaySocketPath());
  }
}

ModhostRun::~ModhostRun() {
  // The master is killed first, then the gateway, then orphans are reaped, and last the socket
  // file left behind is removed.
  proc_.Kill();
  gateway_.reset();
  ReapAllChildren();
  unlink(InnerSocketPath().c_str());
}

std::string ModhostRun::InnerSocketPath() const {
  return options_.socketDir + "/uds-modhost-inner-" + appName_;
}

std::string ModhostRun::GatewaySocketPath() const { return options_.socketDir + "/udsgateway-" + appName_; }

std::string ModhostRun::Stdout() const { return ReadFile(home_.dir() / "stdout.txt"); }

bool ModhostRun::Start() {
  testsupport::ProcessSpec spec;
  spec.binary = ModhostBinary();
  // The run's own environment, each variable unless the options give it another value.
  std::map<std::string, std::string> env = options_.extraEnv;
  // emplace does not overwrite, so extraEnv values replace these defaults; unsetEnv can still
  // remove them afterwards.
  env.emplace("APP_NAME", appName_);
  env.emplace("MODHOST_HOME", home_.home());
  env.emplace("_APP_LOG_DIR", home_.logDir());
  env.emplace("PATH", "/usr/bin:/bin");
  for (const std::string& name : options_.unsetEnv) {
    env.erase(name);
  }
  // The child receives only this list, not the test process's environment.
  spec.env = std::vector<std::string>{};
  for (const auto& [k, v] : env) {
    spec.env->push_back(k + "=" + v);
  }
  spec.cwd = home_.dir().path();
  spec.output = home_.dir() / "stdout.txt";
  spec.killGroupWhenReaped = false;  // tests check that the master ends its workers itself
  if (!proc_.Start(spec)) {
    pid_ = -1;
    return false;
  }
  pid_ = proc_.Pid();
  reaped_ = false;
  return true;
}

std::optional<int> ModhostRun::WaitExit(std::chrono::milliseconds limit) {
  const auto status = proc_.Wait(limit);
  reaped_ = !proc_.Running();
  return status;
}

bool ModhostRun::Running() {
  reaped_ = !proc_.Running();
  return !reaped_;
}

void ModhostRun::Signal(int signo) const { proc_.Signal(signo); }

std::optional<pid_t> ModhostRun::WaitWorker(size_t n, std::chrono::milliseconds limit) const {
  const auto lines = masterLog_.WaitFor("start a new subprocess name:vand worker  pid:", n, limit);
  if (!lines) {
    return std::nullopt;
  }
  const std::string& msg = (*lines)[n - 1].message;
  // The pid is parsed from the text after the last ':', so "...pid:4321" gives 4321; n is 1-based.
  return static_cast<pid_t>(std::atol(msg.c_str() + msg.rfind(':') + 1));
}

bool ModhostRun::WaitHandshake(pid_t pid, std::chrono::milliseconds limit) const {
  // The trailing "->" keeps pid 12 from matching a line for pid 123.
  return masterLog_.WaitFor("new iterm:" + std::to_string(pid) + "->", 1, limit).has_value();
}

std::optional<std::vector<LogLine>> ModhostRun::WaitWrite(const std::string& line, size_t count,
                                                          std::chrono::milliseconds limit) const {
  // "\\n" matches a literal backslash-n in the log, and the comma ends the text so that "ab" does
  // not match "abc".
  return masterLog_.WaitFor("write msg:" + line + "\\n,", count, limit);
}

bool ModhostRun::WaitWorkerExec(pid_t pid, const std::string& word, const std::string& module, size_t count,
                                std::chrono::milliseconds limit) const {
  const std::string piece = "exec cmd:" + word + ", Module: " + module;
  return workerLog_
      .WaitUntil(
          [&](const std::vector<LogLine>& lines) {
            size_t n = 0;
            for (const LogLine& l : lines) {
              // Both the pid and the whole message must match, so lines from other workers are not
              // counted.
              n += l.pid == pid && l.message == piece ? 1 : 0;
            }
            return n >= count;
          },
          limit)
      .has_value();
}

}  // namespace modhost::test
