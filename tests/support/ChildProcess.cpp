/*
 * Starts programs with posix_spawn, each as the leader of a new process group with standard output
 * and error sent to one file, and tracks the child through pid_, reaped_ and status_. Running
 * reaps without blocking and records the wait status; Wait polls Running through WaitUntil; Stop
 * sends SIGTERM and falls back to Kill, which signals the group and blocks until the child is
 * reaped. Once reaped_ is set, Signal and Kill leave the pid alone. The free functions probe
 * readiness by connecting to a TCP port or Unix socket, or read /proc.
 */
#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(const ProcessSpec& spec) {
  // Ends and reaps any earlier child before pid_ and reaped_ are overwritten, so one object never
  // loses track of a running process.
  Kill();
  std::vector<std::string> argvText{spec.binary};
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // The pointers point into argvText's strings, so argvText must stay alive until posix_spawn
  // returns.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy, because posix_spawn needs non-const char pointers, which spec.env cannot provide.
  std::vector<std::string> envText = spec.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = spec.output.empty() ? "/dev/null" : spec.output;
  // O_TRUNC empties the output of an earlier run; with O_APPEND every write lands at the current
  // end of the file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  // Standard error shares standard output's open file, so both streams interleave in one file in
  // write order.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handling of every signal keep the child from inheriting signals this
  // process blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Process group 0 makes the child the leader of a new group whose id equals its pid, which is
  // what kill(-pid_) reaches.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, spec.binary.c_str(), &actions, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Cleared before either outcome, so Status never reports the previous child's result.
  status_.reset();
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", spec.binary.c_str(), std::strerror(rc));
    pid_ = -1;
    // Marked reaped so Running, Signal and Kill treat a failed start as an ended process.
    reaped_ = true;
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  killGroupWhenReaped_ = spec.killGroupWhenReaped;
  return true;
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // ECHILD means the child was already reaped elsewhere; it counts as ended, but status_ stays
  // empty.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    if (r == pid_) status_ = st;
    // The group id is still pid_ after reaping, so this reaches any descendants left in the group.
    if (killGroupWhenReaped_) ::kill(-pid_, SIGKILL);  // what it left behind in its group
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (!WaitUntil([&] { return !Running(); }, limit)) return std::nullopt;
  return status_;
}

void ChildProcess::Signal(int signo) const {
  if (!reaped_) ::kill(pid_, signo);
}

bool ChildProcess::Stop(std::chrono::milliseconds limit) {
  if (!Running()) return true;
  ::kill(pid_, SIGTERM);
  if (Wait(limit)) return true;
  Kill();
  return false;
}

void ChildProcess::Kill() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
  reaped_ = true;
}

int FreePort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname reports; closing the
  // socket frees the port again.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool HttpAnswers(int port, const std::string& target, int status) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[512];
      pollfd p{fd, POLLIN, 0};
      // Reads until the status line's CRLF arrives, the peer closes, or 2 s pass without data; for
      // status 200 the reply must begin with "HTTP/1.1 200 ".
      while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 2000) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ok = got.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool SocketAccepts(const std::string& path) {
  sockaddr_un a{};
  // sun_path must also hold the terminating NUL, which the memcpy copies.
  if (path.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

long long ProcStatusNumber(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Matches the field only at the start of a line; "VmRSS:    1234 kB" yields 1234.
    if (line.rfind(field, 0) != 0) continue;
    std::istringstream fields(line.substr(field.size()));
    long long n = -1;
    fields >> n;
    // A value that does not parse as a number also gives -1.
    return fields ? n : -1;
  }
  return -1;
}

std::size_t ResidentBytes(pid_t pid) {
  const long long kb = ProcStatusNumber(pid, "VmRSS:");
  // Both -1 and 0 give 0; the value is in KiB, so 1234 becomes 1263616 bytes.
  return kb > 0 ? static_cast<std::size_t>(kb) * 1024 : 0;
}

}  // namespace testsupport
