// Long-poll benchmark of the real `scheduler` program:
//   1. N idle long-polls for N distinct application names: the scheduler's resident memory per
//      poll and its thread count (before, with the polls waiting, after they left);
//   2. W polls waiting for one application, then one "upgradeapp": time until the last poll has
//      its whole answer.
// Usage: scheduler_poll_bench <scheduler binary> [N=10000] [W=1000] [baseline]
//   "baseline" also measures N connections that send nothing (the web container's own share).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scheduler/BenchScheduler.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using schedbench::Call;
using schedbench::ReadFile;

// Reads the whole /proc/<pid>/status file and parses the number after "field:". For a line such as
// "VmRSS: 5120 kB", strtol skips the blanks and stops at the unit, giving 5120. It returns -1 when
// no line has that field.
long StatusField(int pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Rereads the file on each call and counts occurrences of `part`. The next search starts one past
// the last match, so overlapping matches are counted too.
std::size_t Count(const std::string& file, const std::string& part) {
  const std::string text = ReadFile(file);
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Polls the file every 50 ms until `part` appears at least `n` times, and throws once the deadline
// (120 s by default) has passed. The file only grows, so earlier matches stay counted.
void WaitCount(const std::string& file, const std::string& part, std::size_t n, int seconds = 120) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Count(file, part) < n) {
    if (Clock::now() > end)
      throw std::runtime_error("timed out waiting for " + std::to_string(n) + " × " + part);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Opens a blocking loopback connection and throws with the errno text when the socket or connect
// fails.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  return fd;
}

// The request carries no "Connection: close", so the connection stays open while the poll waits
// for an answer. A short send counts as a failure.
void SendPoll(int fd, const std::string& app) {
  const std::string req =
      "GET /rest/scheduler/v1/queryappupgrade?appName=" + app + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("send failed");
}

// Whether `data` holds one whole answer (header and Content-Length body).
bool Whole(const std::string& data) {
  const std::size_t hdr = data.find("\r\n\r\n");
  if (hdr == std::string::npos) return false;
  std::size_t len = 0;
  const std::size_t cl = data.find("Content-Length: ");
  // Content-Length only counts when it appears before the header's end, and 16 is the length of
  // "Content-Length: ". Example: with the header ending at 40 and a length of 12, the answer is
  // whole at 40 + 4 + 12 = 56 bytes. With no length, the header alone is whole.
  if (cl != std::string::npos && cl < hdr) len = std::strtoul(data.c_str() + cl + 16, nullptr, 10);
  return data.size() >= hdr + 4 + len;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scheduler binary> [idle polls=10000] [waking polls=1000]\n", argv[0]);
    return 2;
  }
  const std::string bin = fs::absolute(argv[1]).string();
  const int idle = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int waking = argc > 3 ? std::atoi(argv[3]) : 1000;
  const bool baseline = argc > 4 && std::string(argv[4]) == "baseline";
  // Raises the soft limit on open descriptors to the hard limit, since up to `idle` or `waking`
  // sockets are held open at once. Failures of getrlimit and setrlimit are ignored.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  // Any throw below ends in the catch. The scheduler, local to this block, is stopped and its root
  // removed during unwinding. With the defaults, maxwaiting is 11100 and maxconnections is 23000,
  // whose nine tenths (20700) still exceed 11100.
  try {
    // Room for every poll: the program lowers the polls' bound to nine tenths of the connections'.
    schedbench::Scheduler scheduler(
        bin, "schbench", "info",
        {"scheduler.longpoll.waitms=600000",
         "scheduler.longpoll.maxwaiting=" + std::to_string(idle + waking + 100),
         "webappcfg.web.server.maxconnections=" + std::to_string(2 * (idle + waking) + 1000)});
    const int port = scheduler.Port();
    const int pid = scheduler.Pid();
    const std::string root = scheduler.Root();
    const std::string out = scheduler.Output();
    // Publishes application "bench" with one module. This is the name the waking polls wait on and
    // the upgrade targets.
    std::ofstream(root + "/pub/application.yaml") << "app:\n"
                                                     "  bench:\n"
                                                     "    v1:\n"
                                                     "      - description: bench\n"
                                                     "        mods:\n"
                                                     "          m:\n"
                                                     "            urlpatterns: [/m]\n"
                                                     "            version: '1.0'\n"
                                                     "            location: /opt/m\n"
                                                     "            type: C_MODULE\n";
    auto pub = Call(port, "POST", "/rest/scheduler/v1/pubfiles",
                    R"({"port":1,"basePath":")" + root + R"(/pub","files":{"application.yaml":"1"}})");
    if (pub.first != 200) throw std::runtime_error("publication refused: " + pub.second);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // These "before" figures are what every later per-connection and per-poll figure subtracts
    // from.
    const long rss0 = StatusField(pid, "VmRSS"), threads0 = StatusField(pid, "Threads");

    std::vector<int> fds;
    // Measures connections that send nothing. Example: 20000 KiB of growth over 10000 connections
    // prints 2.00 KiB each. They are closed with a 2 s pause before the poll rounds, so those
    // start near rss0.
    if (baseline) {
      for (int i = 0; i < idle; ++i) fds.push_back(Connect(port));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long rssC = StatusField(pid, "VmRSS");
      std::printf("baseline: %d connections without a request: %.2f KiB each\n", idle,
                  static_cast<double>(rssC - rss0) / idle);
      for (int fd : fds) ::close(fd);
      fds.clear();
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // 1. Idle polls, each for its own application; a second round with other names shows
    //    whether anything stays behind (freed memory is kept by the allocator and reused).
    long rss1 = 0, threads1 = 0, rss2 = 0, threads2 = 0, rss3 = 0, rss4 = 0;
    // Each round uses fresh names (idle0-…, then idle1-…). Thread counts are taken in round 0
    // only; round 1 reports memory alone.
    for (int round = 0; round < 2; ++round) {
      const std::string stem = "idle" + std::to_string(round) + "-";
      for (int i = 0; i < idle; ++i) {
        fds.push_back(Connect(port));
        SendPoll(fds.back(), stem + std::to_string(i));
      }
      // Matching on the round's stem means round 0's log lines do not count toward round 1.
      // Reaching `idle` matches means every poll has been taken in as waiting.
      WaitCount(out, "waiting upgrade. for: " + stem, static_cast<std::size_t>(idle));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      (round == 0 ? rss1 : rss3) = StatusField(pid, "VmRSS");
      if (round == 0) threads1 = StatusField(pid, "Threads");
      for (int fd : fds) ::close(fd);
      fds.clear();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      (round == 0 ? rss2 : rss4) = StatusField(pid, "VmRSS");
      if (round == 0) threads2 = StatusField(pid, "Threads");
    }

    // 2. One upgrade reaching the waiting polls of its application.
    const int ep = ::epoll_create1(0);
    std::map<int, std::string> data;
    for (int i = 0; i < waking; ++i) {
      int fd = Connect(port);
      SendPoll(fd, "bench");
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      data[fd];
    }
    // The clock starts only after every "bench" poll is logged as waiting, so the time covers just
    // the wake-up. The idle rounds' names never match this text.
    WaitCount(out, "waiting upgrade. for: bench", static_cast<std::size_t>(waking));
    const auto t0 = Clock::now();
    // t0 is taken before this blocking call, so its own round trip is part of the measured time.
    auto up = Call(port, "GET", "/rest/scheduler/v1/upgradeapp?appname=bench");
    if (up.first != 200) throw std::runtime_error("upgradeapp: " + up.second);
    std::size_t done = 0, withUpgrade = 0;
    Clock::time_point last = t0;
    std::vector<epoll_event> evs(256);
    // A 30 s silence or an epoll error throws, naming how many answers had arrived.
    while (done < static_cast<std::size_t>(waking)) {
      const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 30000);
      if (n <= 0) throw std::runtime_error("answers stopped after " + std::to_string(done));
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        char buf[8192];
        ssize_t r;
        while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) data[fd].append(buf, static_cast<std::size_t>(r));
        // A poll is done once its answer is whole. "AppConfig" in it marks answers that carried
        // the upgrade, and `last` ends up as the time of the final whole answer.
        if (Whole(data[fd])) {
          ++done;
          if (data[fd].find("\"AppConfig\"") != std::string::npos) ++withUpgrade;
          last = Clock::now();
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
        }
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(last - t0).count();

    std::printf("idle polls: %d\n", idle);
    std::printf(
        "  resident memory: %ld KiB before, %ld KiB with the polls waiting, %ld KiB after they left\n", rss0,
        rss1, rss2);
    // The figure includes each connection's own cost. Example: 40000 KiB over 10000 polls prints
    // 4.00 KiB; the baseline run shows the connections' share.
    std::printf("  per waiting poll: %.2f KiB (goal: at most 8 KiB)\n",
                static_cast<double>(rss1 - rss0) / idle);
    std::printf("  second round, other names: %ld KiB waiting, %ld KiB after\n", rss3, rss4);
    std::printf(
        "  threads: %ld before, %ld with the polls waiting, %ld after (goal: independent of the polls)\n",
        threads0, threads1, threads2);
    std::printf(
        "one upgrade, %d waiting polls of its application: last answer after %.1f ms (goal: under 50 ms); "
        "%zu "
        "answers, %zu with the upgrade\n",
        waking, ms, done, withUpgrade);
  } catch (const std::exception& e) {
    // Reached after the scheduler's destructor has stopped the program, if it had been started.
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
