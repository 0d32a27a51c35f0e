// For tests: starts kafka-mock as a child process, reads its bootstrap address, sends it commands and stops
// it.
//
//   testtools::KafkaMockProcess kafka({"--topic", "orders:3"});
//   producerConfig.HostList = {kafka.Bootstrap()};
//   EXPECT_EQ(kafka.Command("down all"), "ok down all");
//
// The program is found as $PLATFORM_BUILD_DIR/tests/tools/kafka-mock/kafka-mock (add_gtest sets that
// variable). The child gets SIGTERM when the test process ends, so it never outlives a crashed test. Failures
// to start throw std::runtime_error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testtools {

class KafkaMockProcess {
 public:
  static std::string BinaryPath() {
    const char* dir = std::getenv("PLATFORM_BUILD_DIR");
    if (dir == nullptr || *dir == '\0') throw std::runtime_error("PLATFORM_BUILD_DIR is not set");
    return std::string(dir) + "/tests/tools/kafka-mock/kafka-mock";
  }

  explicit KafkaMockProcess(const std::vector<std::string>& args = {},
                            std::chrono::milliseconds startLimit = std::chrono::seconds(30)) {
    const std::string bin = BinaryPath();
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> argvStore{bin};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    bootstrap_ = ReadLine(startLimit);
    if (bootstrap_.empty() || bootstrap_.find(':') == std::string::npos) {
      Stop();
      throw std::runtime_error("kafka-mock did not print its bootstrap address (" + bin + ")");
    }
  }

  KafkaMockProcess(const KafkaMockProcess&) = delete;
  KafkaMockProcess& operator=(const KafkaMockProcess&) = delete;
  ~KafkaMockProcess() { Stop(); }

  const std::string& Bootstrap() const { return bootstrap_; }
  pid_t Pid() const { return pid_; }

  // Sends one command line and returns the answer line ("ok ..." or "error ..."); empty when none came.
  std::string Command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::string l = line + "\n";
    std::size_t off = 0;
    while (off < l.size()) {
      const ssize_t n = ::write(toChild_, l.data() + off, l.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      off += static_cast<std::size_t>(n);
    }
    return ReadLine(limit);
  }

  // SIGTERM, then waits (SIGKILL after 10 s); the exit status as waitpid gives it, -1 if not running.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    toChild_ = fromChild_ = -1;
    return status;
  }

 private:
  std::string ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fromChild_, POLLIN, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buf_;
  std::string bootstrap_;
};

}  // namespace testtools
