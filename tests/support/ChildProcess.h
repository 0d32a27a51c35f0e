// The one way end-to-end tests start real programs: a child process with its own environment,
// working directory and output file, in its own process group (ended as a whole), reaped by
// its owner. Readiness is waited for by proof (the HTTP port answers, the socket accepts), not
// by log texts.
//
//   testsupport::ChildProcess p;
//   p.Start({.binary = "/path/prog", .env = {"A=1"}, .cwd = dir, .output = dir + "/out.txt"});
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HttpAnswers(port, "/"); }));
//   p.Stop(10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct ProcessSpec {
  std::string binary;
  std::vector<std::string> args;                // after argv[0] (the binary)
  std::optional<std::vector<std::string>> env;  // "NAME=value"; none: this process's environment
  std::string cwd;                              // empty: this process's
  std::string output;                           // standard output and error (truncated); empty: /dev/null
  // Once the process has ended and is reaped, kill what is left of its group. Off where a test
  // checks that the program ends its own children.
  bool killGroupWhenReaped = true;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills the process group unless the process has ended and was reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Spawns the program with default signal dispositions, an empty signal mask and standard
  // input from /dev/null. False when it could not be spawned.
  bool Start(const ProcessSpec& spec);
  // The pid of the latest start; -1 before.
  pid_t Pid() const { return pid_; }
  // Not ended yet. An ended process is reaped here; what is left of its group is killed.
  bool Running();
  // Waits until it ends; its wait status, or nothing after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // The wait status once it has ended and was reaped.
  std::optional<int> Status() const { return status_; }
  void Signal(int signo) const;
  // SIGTERM, then SIGKILL after `limit`. True when it ended within the limit.
  bool Stop(std::chrono::milliseconds limit);
  // SIGKILL to its group and to it, then reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  bool killGroupWhenReaped_ = true;
  std::optional<int> status_;
};

// A loopback TCP port that was free a moment ago (a program given it may still lose it to
// another one: retry on a bind failure, or let the program bind port 0 and report it).
int FreePort();
// True when a GET of `target` on 127.0.0.1:port is answered with `status`.
bool HttpAnswers(int port, const std::string& target, int status = 200);
// True when the Unix stream socket at `path` accepts a connection.
bool SocketAccepts(const std::string& path);

// The number after `field` ("VmRSS:", "VmHWM:" in KiB, "Threads:") in /proc/<pid>/status; -1 when
// it cannot be read.
long long ProcStatusNumber(pid_t pid, std::string_view field);
// The resident size of a process in bytes (VmRSS of /proc/<pid>/status); 0 when it cannot be read.
std::size_t ResidentBytes(pid_t pid);

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
