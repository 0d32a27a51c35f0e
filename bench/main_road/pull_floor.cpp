// The floor of one module's throughput with one "pullreq" outstanding at a time: two processes
// on a Unix-domain socket pair, each waiting in epoll, play the pull cycle with frames of the
// road's sizes ("pullreq" one way, "message" with the request text the other) and nothing else.
// A module can take no more requests per second than pull cycles fit in a second here, whatever
// the gateway and the worker do around them.
//
//   pull_floor [cycles] [spin µs]   prints: "<cycles> cycles, <µs per cycle>, <cycles per second>"
//
// With a spin, each side polls its epoll set without sleeping for up to that long before it
// sleeps in epoll_wait (as the gateway's readers and the pull thread may): the cycle without the
// wake-ups of sleeping threads.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Frame(std::initializer_list<std::string> parts) {
  std::string f = "*" + std::to_string(parts.size()) + "\r\n";
  for (const auto& p : parts) f += "$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
  return f;
}

bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits in epoll until `want` bytes have arrived (polling for up to `spin` first).
bool ReadFrame(int ep, int fd, std::size_t want, char* buf, std::size_t cap, std::chrono::microseconds spin) {
  std::size_t got = 0;
  while (got < want) {
    epoll_event ev{};
    int n = 0;
    if (spin.count() > 0) {
      const auto end = std::chrono::steady_clock::now() + spin;
      do n = ::epoll_wait(ep, &ev, 1, 0);
      while (n == 0 && std::chrono::steady_clock::now() < end);
    }
    if (n == 0 && ::epoll_wait(ep, &ev, 1, -1) < 0) return false;
    if (n < 0) return false;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      // The peer's end after the last frame is not a failure: the gateway side ends once it
      // has written its last message, possibly before this side's draining read.
      if (n == 0) return got >= want;
      break;  // drained
    }
  }
  return true;
}

int Epoll(int fd) {
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return ep;
}

}  // namespace

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::chrono::microseconds spin(argc > 2 ? std::atol(argv[2]) : 0);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  const std::string pull = Frame({"pullreq", "echo||1.0||12345"});
  const std::string request =
      "GET /echo/bench?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n";
  const std::string message = Frame({"message", "echo||1.0", "1765700000000000000", request});
  char buf[65536];
  const pid_t child = ::fork();
  if (child == 0) {  // the gateway: answers each pull with one message
    ::close(sv[0]);
    const int ep = Epoll(sv[1]);
    for (long i = 0; i < cycles; ++i) {
      if (!ReadFrame(ep, sv[1], pull.size(), buf, sizeof buf, spin)) return 1;
      if (!WriteAll(sv[1], message)) return 1;
    }
    return 0;
  }
  ::close(sv[1]);
  const int ep = Epoll(sv[0]);  // the receiver: pulls, waits for the message, pulls again
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < cycles; ++i) {
    if (!WriteAll(sv[0], pull) || !ReadFrame(ep, sv[0], message.size(), buf, sizeof buf, spin)) {
      std::fprintf(stderr, "pull_floor: the peer failed\n");
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("%ld cycles, %.1f us per cycle, %.0f cycles/s\n", cycles, s * 1e6 / cycles, cycles / s);
  return 0;
}
