// Publication benchmark of the real `scheduler` program: what a publication of C changed
// applications costs in stores of different sizes, and how long a "current-app-config" waits
// while it runs.
//   For each store size S: start the program (own temporary APP_ROOT, no deployment agent),
//   fill its store with S applications by publications of 10,000 applications each, then
//   publish C of them in a new version R times: the time of each "pubfiles" call, and the
//   longest and the median wait of "current-app-config" calls made one after another by another
//   thread during those publications (each call on a new connection).
// Usage: scheduler_pub_bench <scheduler binary> [sizes=10000,100000] [C=1000] [R=5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A blocking one-shot HTTP call (status code and body).
std::pair<int, std::string> Call(int port, const std::string& method, const std::string& target,
                                 const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string req =
      method + " " + target +
      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const int status = out.size() > 12 ? std::atoi(out.c_str() + 9) : 0;
  const std::size_t hdr = out.find("\r\n\r\n");
  return {status, hdr == std::string::npos ? "" : out.substr(hdr + 4)};
}

// A publication file of applications app<first> .. app<first+count-1> in one version.
void WriteApps(const std::string& path, int first, int count, const std::string& version) {
  std::ofstream out(path);
  out << "app:\n";
  for (int i = first; i < first + count; ++i)
    out << "  app" << i << ":\n    " << version
        << ":\n      - description: d\n        mods:\n          m:\n            urlpatterns: [/m" << i
        << "]\n            version: '1.0'\n            location: /opt/m\n            type: C_MODULE\n";
}

std::string Record(const std::string& base, const std::string& file) {
  return R"({"port":1,"basePath":")" + base + R"(","files":{")" + file + R"(":"1"}})";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> publications;  // ms each
  std::vector<double> queries;       // ms each, during the publications
  double fill = 0;                   // s
};

Figures Run(const std::string& bin, int size, int changed, int rounds) {
  char tmpl[] = "/tmp/schpub-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const int port = FreePort();
  fs::create_directories(root + "/etc/sysconf");
  fs::create_directories(root + "/pub");
  std::ofstream(root + "/etc/sysconf/schpub-1.0.json")
      << R"({"processes":{"scheduler-0":{"local":{"ip":"127.0.0.1","port":)" << port
      << R"(,"protocol":"http"},"IR":{"ip":"127.0.0.1","port":)" << port << "}}}}";
  std::ofstream(root + "/etc/log.json")
      << R"({"loggers":[{"name":"scheduler","file_path":"s/s.log","level":"warn"}]})";
  const std::string out = root + "/out.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",     "APP_ROOT=" + root,
                                    "APP_NAME=schpub",        "APP_VERSION=1.0",
                                    "PROCESS_NAME=scheduler", "webappcfg.web.server.accesslog=false"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* args[] = {const_cast<char*>(bin.c_str()), nullptr};
    ::execve(bin.c_str(), args, envp.data());
    ::_exit(127);
  }
  Figures f;
  try {
    for (int i = 0;; ++i) {  // no deployment agent: the store is ready at once, empty
      try {
        if (Call(port, "GET", "/rest/scheduler/v1/current-app-config?appName=app0").first == 200) break;
      } catch (const std::exception&) {
      }
      if (i > 600) throw std::runtime_error("the scheduler did not come up:\n" + ReadFile(out));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto fillStart = Clock::now();
    for (int first = 0; first < size; first += 10000) {
      const std::string file = "fill" + std::to_string(first) + ".yaml";
      WriteApps(root + "/pub/" + file, first, std::min(10000, size - first), "v1");
      auto r = Call(port, "POST", "/rest/scheduler/v1/pubfiles", Record(root + "/pub", file));
      if (r.first != 200)
        throw std::runtime_error("fill failed: " + std::to_string(r.first) + " " + r.second);
    }
    f.fill = Ms(Clock::now() - fillStart) / 1000;
    for (int round = 0; round < rounds; ++round) {
      const std::string file = "change" + std::to_string(round) + ".yaml";
      // The changed applications are spread over the store.
      WriteApps(root + "/pub/" + file, size / 2, changed, "v" + std::to_string(round + 2));
      std::atomic<bool> publishing{true};
      std::vector<double> waits;
      std::thread reader([&] {
        int i = 0;
        while (publishing) {
          const std::string app = "app" + std::to_string((i++ * 7919) % size);
          const auto t0 = Clock::now();
          auto r = Call(port, "GET", "/rest/scheduler/v1/current-app-config?appName=" + app);
          waits.push_back(Ms(Clock::now() - t0));
          if (r.first != 200 || r.second.find(app) == std::string::npos)
            throw std::runtime_error("query failed: " + r.second);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is under way
      const auto t0 = Clock::now();
      auto r = Call(port, "POST", "/rest/scheduler/v1/pubfiles", Record(root + "/pub", file));
      f.publications.push_back(Ms(Clock::now() - t0));
      publishing = false;
      reader.join();
      if (r.first != 200) throw std::runtime_error("publication failed: " + r.second);
      f.queries.insert(f.queries.end(), waits.begin(), waits.end());
    }
  } catch (...) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(root);
    throw;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(root);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scheduler binary> [sizes=10000,100000] [changed=1000] [rounds=5]\n",
                 argv[0]);
    return 2;
  }
  const std::string bin = fs::absolute(argv[1]).string();
  std::vector<int> sizes;
  std::stringstream list(argc > 2 ? argv[2] : "10000,100000");
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
  const int changed = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  try {
    for (int size : sizes) {
      const Figures f = Run(bin, size, changed, rounds);
      std::printf(
          "store %d applications (filled in %.1f s): publication of %d changed: median %.1f ms, max %.1f ms; "
          "current-app-config during it (%zu calls): median %.2f ms, max %.2f ms\n",
          size, f.fill, changed, Median(f.publications),
          *std::max_element(f.publications.begin(), f.publications.end()), f.queries.size(),
          Median(f.queries), f.queries.empty() ? 0.0 : *std::max_element(f.queries.begin(), f.queries.end()));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
