// Tomcat modules end to end with real processes: HTTP client -> gateway (local
// mode) -> modhost master -> worker -> embedded JVM with Tomcat and the
// Java-side receiver -> the fixture web application -> back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/MainRoad.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/modhost/ModhostHarness.h"
#include "tests/support/TomcatWebApp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TomcatModule {
  std::string name;
  int port;  // of its Tomcat's connector
};

// How the Java side hands requests to Tomcat: through the local connector inside the JVM (the
// default), or replayed on the socket connector (-Dtomcatuds.local=false). The first keeps the
// pull thread's default poll of its link before it blocks; the second turns the poll off
// (-Dtomcatuds.pullSpinUs=0), so both ways of reading the pull link serve every case.
enum class Handoff { kLocal, kSocket };

std::string HandoffName(const ::testing::TestParamInfo<Handoff>& info) {
  return info.param == Handoff::kLocal ? "LocalConnector" : "SocketReplay";
}

template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An application root with the fixture's Tomcat configuration, a module
// location holding each module's web application, the gateway in local mode
// and modhost.
class TomcatRoad : public ::testing::TestWithParam<Handoff> {
 protected:
  std::string VmArgs(int port) const {
    return testsupport::TomcatVmArgs(
        TOMCATUDS_HOME, port,
        GetParam() == Handoff::kSocket ? "-Dtomcatuds.local=false -Dtomcatuds.pullSpinUs=0" : "");
  }

  void Start(const std::vector<TomcatModule>& modules) {
    root_ = dirs_.path() + "/root";
    location_ = dirs_.path() + "/loc";
    fs::create_directories(root_ + "/lib");
    fs::create_directories(root_ + "/etc");
    fs::copy(TOMCAT_FIXTURE_CONF, root_ + "/conf", fs::copy_options::recursive);
    if (!movedRoot_.empty()) {
      // The modules' environment file moves APP_ROOT, with Tomcat's configuration.
      fs::create_directories(movedRoot_ + "/lib");
      fs::create_directories(movedRoot_ + "/etc");
      fs::copy(TOMCAT_FIXTURE_CONF, movedRoot_ + "/conf", fs::copy_options::recursive);
      fs::create_directories(location_ + "/envs");
      std::ofstream(location_ + "/envs/env.properties") << "APP_ROOT=" << movedRoot_ << "\n";
    }
    std::ostringstream yaml;
    yaml << "app:\n  " << app_ << ":\n    \"1.0\":\n      - description: tomcat tests\n        mods:\n";
    for (const TomcatModule& m : modules) {
      testsupport::WriteTomcatWebApp(location_, m.name, "1.0", TOMCAT_FIXTURE_JAR);
      yaml << "          " << m.name << ":\n"
           << "            urlpatterns: [/" << m.name << "]\n"
           << "            version: \"1.0\"\n"
           << "            location: " << location_ << "\n"
           << "            type: TOMCAT\n"
           << "            vmArgs: \"" << VmArgs(m.port) << "\"\n";
    }
    gateway_ = std::make_unique<gwtest::GatewayProcess>(app_, gwtest::FreePort());
    gateway_->SetEnv("APP_RUNNING_MODE", "local");
    gateway_->WriteApplicationYaml(yaml.str());

    modhost::test::ModhostRun::Options o;
    o.appName = app_;
    o.containerJson = R"({"gatewayRetryDelayMs":200,"moduleHealthCheckInterval":100})";
    o.startGateway = false;
    o.extraEnv["APP_ROOT"] = root_;
    modhost_ = std::make_unique<modhost::test::ModhostRun>(o);

    gateway_->Start();
    ASSERT_TRUE(gateway_->WaitReady(30s)) << gateway_->Output();
    ASSERT_TRUE(modhost_->Start());
  }

  void TearDown() override {
    if (modhost_ && modhost_->Running()) {
      ::kill(-modhost_->MasterPid(), SIGKILL);
    }
    modhost_.reset();
    gateway_.reset();
  }

  gwtest::HttpResponse Call(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST") {
      raw +=
          "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    // Sent again while the module routes are not registered yet.
    return gwtest::HttpSendRouted(gateway_->Port(), raw, 90s, 30s);
  }

  // The whole answer to raw as sent by the gateway (read up to the close), or "" on a timeout.
  std::string RawCall(const std::string& raw) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(gateway_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
      char buf[65536];
      const auto end = std::chrono::steady_clock::now() + 30s;
      for (;;) {
        if (std::chrono::steady_clock::now() >= end) {
          all.clear();
          break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
          continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        all.append(buf, static_cast<size_t>(n));
      }
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return all;
  }

  // The worker that started the Java-side receiver of module.
  pid_t WorkerOf(const std::string& module, size_t nth = 1) {
    auto lines = modhost_->WorkerLog().WaitFor("InsertRequestReceiver," + module + "||1.0", nth, 30s);
    return lines ? (*lines)[nth - 1].pid : -1;
  }

  std::string Outputs() const {
    std::string out = "--- gateway:\n" + gateway_->Output() + "\n--- modhost:\n" + modhost_->Stdout() + "\n";
    for (const auto& l : modhost_->WorkerLog().Lines()) {
      out += l.text + "\n";
    }
    return out;
  }

  std::string BaseOf(pid_t worker) const { return root_ + "/vand/" + std::to_string(worker); }
  // Where a JVM keeps its performance data unless told not to.
  static std::string PerfDataOf(pid_t worker) {
    const passwd* pw = ::getpwuid(::geteuid());
    return std::string("/tmp/hsperfdata_") + (pw != nullptr ? pw->pw_name : "") + "/" +
           std::to_string(worker);
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
              : "<missing>";
  }

  // Sockets bound to path (/proc/net/unix): the listening one and every
  // connection it accepted.
  static size_t SocketsOn(const std::string& path) {
    std::ifstream in("/proc/net/unix");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0 &&
           line[line.size() - path.size() - 1] == ' ';
    }
    return n;
  }

  // Ids of pid's threads whose name starts with prefix.
  static std::set<std::string> ThreadsNamed(pid_t pid, const std::string& prefix) {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) {
        ids.insert(task.path().filename());
      }
    }
    return ids;
  }

  modhost::test::TempDir dirs_;
  std::string app_ = modhost::test::UniqueAppName("tc");
  std::string root_;
  std::string movedRoot_;  // set before Start: the root the modules' environment file names
  std::string location_;
  std::unique_ptr<gwtest::GatewayProcess> gateway_;
  std::unique_ptr<modhost::test::ModhostRun> modhost_;
};

TEST_P(TomcatRoad, StaticFilesServletAndTwoApplicationsThroughTheGateway) {
  const int port1 = gwtest::FreePort();
  Start({{"web1", port1}, {"web2", gwtest::FreePort()}});

  auto hello = Call("GET", "/web1/hello.txt");
  ASSERT_EQ(hello.status, 200) << hello.error << Outputs();
  EXPECT_EQ(hello.body, "hello from web1\n");
  EXPECT_FALSE(hello.Header("last-modified").empty()) << "Tomcat's headers come back";

  auto missing = Call("GET", "/web1/missing.txt");
  EXPECT_EQ(missing.status, 404) << missing.error;

  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);  // every byte value, CRLFs included
  }
  auto echo = Call("POST", "/web1/echo/x?q=1", big);
  ASSERT_EQ(echo.status, 200) << echo.error;
  EXPECT_TRUE(echo.body == big) << "echoed " << echo.body.size() << " bytes";
  EXPECT_EQ(echo.Header("x-echo-method"), "POST");
  EXPECT_EQ(echo.Header("x-echo-path"), "/web1/echo/x");
  EXPECT_EQ(echo.Header("x-module"), "web1");
  // The application sees the request as on its own connector: the loopback client, the server
  // named by Host.
  EXPECT_EQ(echo.Header("x-echo-remote"), "127.0.0.1");
  EXPECT_EQ(echo.Header("x-echo-server"), "127.0.0.1:" + std::to_string(port1));

  // The second module is served by its own application, in a worker of its own.
  auto hello2 = Call("GET", "/web2/hello.txt");
  ASSERT_EQ(hello2.status, 200) << hello2.error << Outputs();
  EXPECT_EQ(hello2.body, "hello from web2\n");
  auto cross = Call("GET", "/web2/echo/y");
  EXPECT_EQ(cross.Header("x-module"), "web2");
  EXPECT_EQ(Call("GET", "/web2/web1/hello.txt").status, 404);

  const pid_t w1 = WorkerOf("web1");
  const pid_t w2 = WorkerOf("web2");
  ASSERT_GT(w1, 0);
  ASSERT_GT(w2, 0);
  EXPECT_NE(w1, w2);
  // The socket replay's connector listens on a Unix-domain socket in the base directory, which
  // only its owner may use; requests were replayed on it, or, through the local connector,
  // never connected to it.
  for (const pid_t w : {w1, w2}) {
    const std::string sock = BaseOf(w) + "/tomcatuds.sock";
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0) << sock;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << sock;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << sock;
    if (GetParam() == Handoff::kSocket) {
      EXPECT_GE(SocketsOn(sock), 2u) << "the listener and at least one replay connection on " << sock;
    } else {
      EXPECT_EQ(SocketsOn(sock), 1u) << "only the listener on " << sock;
    }
  }
  // The configuration files of the base directory are byte copies of the application's: the
  // connectors the Java side uses are added to the running Tomcat, not to server.xml.
  for (const pid_t w : {w1, w2}) {
    for (const char* name : {"server.xml", "web.xml", "context.xml", "catalina.properties"}) {
      EXPECT_EQ(ReadAll(BaseOf(w) + "/conf/" + name), ReadAll(std::string(TOMCAT_FIXTURE_CONF) + "/" + name))
          << w << " " << name;
    }
  }
  EXPECT_TRUE(fs::is_symlink(BaseOf(w1) + "/webapps/ROOT"));
  EXPECT_EQ(fs::read_symlink(BaseOf(w2) + "/webapps/ROOT").string(),
            location_ + "/vand/repository/web2@1.0/web2");
  // Start options are not written to the log, environment values neither.
  for (const auto& l : modhost_->WorkerLog().Lines()) {
    EXPECT_EQ(l.text.find("tomcatuds.port"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("TOMCAT_FIXTURE=yes"), std::string::npos) << l.text;
  }
}

// One module's requests are replayed side by side: a request its servlet holds
// delays none of the others (the release itself has to get through), and the
// answers of many requests at once each reach their own client whole.
TEST_P(TomcatRoad, HeldRequestDelaysNoOtherAndConcurrentAnswersReachTheirClients) {
  Start({{"web1", gwtest::FreePort()}});
  ASSERT_EQ(Call("GET", "/web1/echo/warm").status, 200) << Outputs();

  std::atomic<bool> holdDone{false};
  gwtest::HttpResponse held;
  std::thread holder([&] {
    held = Call("GET", "/web1/echo/hold");
    holdDone = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return Call("GET", "/web1/echo/holding").body == "1"; }, 30s)) << Outputs();
  auto fast = Call("POST", "/web1/echo/fast", "f");
  EXPECT_EQ(fast.status, 200) << fast.error;
  EXPECT_EQ(fast.body, "f");
  EXPECT_FALSE(holdDone.load()) << "the held request was answered before its release";
  EXPECT_EQ(Call("GET", "/web1/echo/release").status, 200);
  holder.join();
  EXPECT_EQ(held.status, 200) << held.error;
  EXPECT_EQ(held.Header("x-echo-path"), "/web1/echo/hold");

  // Bodies of 0 B, 1 B (through the connections the pull thread writes on) and
  // 200 KiB (replayed by a request thread), each one different.
  constexpr int kClients = 24;
  const size_t sizes[] = {0, 1, 200 * 1024};
  std::vector<std::string> bodies(kClients);
  std::vector<gwtest::HttpResponse> answers(kClients);
  for (int i = 0; i < kClients; ++i) {
    bodies[i].resize(sizes[i % 3]);
    for (size_t j = 0; j < bodies[i].size(); ++j) {
      bodies[i][j] = static_cast<char>((j * 7 + static_cast<size_t>(i) * 31) & 0xff);
    }
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { answers[i] = Call("POST", "/web1/echo/c" + std::to_string(i), bodies[i]); });
  }
  for (auto& t : clients) {
    t.join();
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i].status, 200) << i << " " << answers[i].error;
    EXPECT_EQ(answers[i].Header("x-echo-path"), "/web1/echo/c" + std::to_string(i)) << i;
    EXPECT_TRUE(answers[i].body == bodies[i])
        << i << ": " << answers[i].body.size() << " of " << bodies[i].size();
  }
}

TEST_P(TomcatRoad, KilledWorkerIsReplacedAndQuitRemovesTheBaseDirectory) {
  Start({{"web1", gwtest::FreePort()}});
  auto first = Call("GET", "/web1/hello.txt");
  ASSERT_EQ(first.status, 200) << first.error << Outputs();
  const pid_t w1 = WorkerOf("web1");
  ASSERT_GT(w1, 0);
  ASSERT_TRUE(fs::is_directory(BaseOf(w1) + "/conf"));

  ::kill(w1, SIGKILL);
  // Reaped by the master: every thread of the worker has ended and its sockets are closed.
  ASSERT_TRUE(modhost_->MasterLog().WaitFor("pid:" + std::to_string(w1) + ", processName:", 1, 20s))
      << Outputs();
  // The master removes the base directory the killed worker left; the JVM kept no
  // performance-data file.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(BaseOf(w1)); }, 20s)) << Outputs();
  EXPECT_FALSE(fs::exists(PerfDataOf(w1)));
  auto again = Call("GET", "/web1/hello.txt");
  ASSERT_EQ(again.status, 200) << again.error << Outputs();
  EXPECT_EQ(again.body, "hello from web1\n");
  const pid_t w2 = WorkerOf("web1", 2);
  ASSERT_GT(w2, 0);
  EXPECT_NE(w2, w1);
  ASSERT_TRUE(fs::is_directory(BaseOf(w2) + "/conf"));
  const bool socket = GetParam() == Handoff::kSocket;
  EXPECT_EQ(SocketsOn(BaseOf(w2) + "/tomcatuds.sock") >= 2u, socket);

  // Requests one after the other keep using one replay connection, past the
  // connector's usual limit of 100 requests per connection: its reader thread
  // (one per connection, ended with it) is the same before and after. The local
  // connector needs neither connection nor reader.
  const auto readers = ThreadsNamed(w2, "tomcatuds-reade");
  ASSERT_EQ(readers.size(), socket ? 1u : 0u);
  for (int i = 0; i < 150; ++i) {
    auto r = Call("GET", "/web1/echo/k" + std::to_string(i));
    ASSERT_EQ(r.status, 200) << i << " " << r.error;
    ASSERT_EQ(r.Header("x-echo-path"), "/web1/echo/k" + std::to_string(i));
  }
  EXPECT_EQ(ThreadsNamed(w2, "tomcatuds-reade"), readers);
  EXPECT_EQ(SocketsOn(BaseOf(w2) + "/tomcatuds.sock") >= 2u, socket);

  // A graceful quit: the receivers stop, the base directory goes, the worker and the master end.
  modhost_->Signal(SIGQUIT);
  EXPECT_TRUE(WaitUntil([&] { return !mainroad::test::ProcessAlive(w2); }, 30s)) << Outputs();
  const auto status = modhost_->WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << Outputs();
  EXPECT_FALSE(fs::exists(BaseOf(w2))) << Outputs();
  EXPECT_EQ(SocketsOn(BaseOf(w2) + "/tomcatuds.sock"), 0u);
  EXPECT_FALSE(modhost_->WorkerLog().Matching("TomcatSvcMgt CheckStopOver  success").empty());
  // The application root and the module's files stay.
  EXPECT_TRUE(fs::exists(root_ + "/conf/server.xml"));
  EXPECT_TRUE(fs::exists(location_ + "/vand/repository/web1@1.0/web1/web1/hello.txt"));
}

// One request never ends a worker, nor do many large answers at once. With the fixture's heap
// (-Xmx128m) a 60 MiB request is more than the module may hold: eight of them at once are each
// answered 413 naming the bound, unread, and the same worker answers the next request. Answers
// count toward the bytes held: many large answers at once are each answered, whole or with the
// bound's 503, and the worker stays.
TEST_P(TomcatRoad, NoRequestOrAnswerEndsTheWorker) {
  Start({{"web1", gwtest::FreePort()}});
  ASSERT_EQ(Call("GET", "/web1/echo/warm").status, 200) << Outputs();
  const pid_t worker = WorkerOf("web1");
  ASSERT_GT(worker, 0);

  {
    const std::string body(60u << 20, 'b');
    std::vector<gwtest::HttpResponse> answers(8);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back(
          [&, i] { answers[i] = Call("POST", "/web1/echo/huge" + std::to_string(i), body); });
    }
    for (auto& t : clients) {
      t.join();
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, 413)
          << i << " " << answers[i].error << " " << answers[i].body.substr(0, 200);
      EXPECT_NE(answers[i].body.find("tomcatuds.maxHeldBytes"), std::string::npos)
          << answers[i].body.substr(0, 200);
    }
    auto small = Call("POST", "/web1/echo/small", "s");
    EXPECT_EQ(small.status, 200) << small.error << Outputs();
    EXPECT_EQ(small.body, "s");
  }

  {
    constexpr size_t kBig = 3 * 1000 * 1000 + 5;
    constexpr int kClients = 24;  // 72 MB of answers at once against a bound of 32 MiB
    std::vector<gwtest::HttpResponse> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { answers[i] = Call("GET", "/web1/cases/big?n=" + std::to_string(kBig)); });
    }
    for (auto& t : clients) {
      t.join();
    }
    int whole = 0;
    for (int i = 0; i < kClients; ++i) {
      if (answers[i].status == 200) {
        EXPECT_EQ(answers[i].body.size(), kBig) << i;
        ++whole;
      } else {
        EXPECT_EQ(answers[i].status, 503) << i << " " << answers[i].error;
        EXPECT_NE(answers[i].body.find("tomcatuds.maxHeldBytes"), std::string::npos) << answers[i].body;
      }
    }
    EXPECT_GT(whole, 0);
    auto small = Call("GET", "/web1/cases/big?n=10");
    EXPECT_EQ(small.status, 200) << small.error << Outputs();
  }
  EXPECT_TRUE(mainroad::test::ProcessAlive(worker));
  EXPECT_EQ(WorkerOf("web1"), worker);
  EXPECT_TRUE(modhost_->WorkerLog().Matching("InsertRequestReceiver,web1||1.0").size() == 1u) << Outputs();
}

// A thread of the Java side that really cannot go on (out of memory while it serves through the
// local connector) still ends the worker (exit status 70): the master places the module in a new
// worker, which serves the next request. (On the socket connector the error hits Tomcat's own
// thread, which Tomcat replaces; the worker stays.)
TEST_P(TomcatRoad, AThreadThatCannotGoOnEndsTheWorkerAndANewOneServes) {
  Start({{"web1", gwtest::FreePort()}});
  ASSERT_EQ(Call("GET", "/web1/echo/warm").status, 200) << Outputs();
  const pid_t w1 = WorkerOf("web1");
  ASSERT_GT(w1, 0);
  const auto failed = Call("GET", "/web1/cases/oom");
  EXPECT_NE(failed.status, 200) << failed.error;
  const bool local = GetParam() == Handoff::kLocal;
  if (local) {
    EXPECT_TRUE(modhost_->MasterLog().WaitFor(
        "pid:" + std::to_string(w1) + ", processName:vand worker  exited with code 70", 1, 20s))
        << Outputs();
  }
  auto next = Call("GET", "/web1/echo/next");
  ASSERT_EQ(next.status, 200) << next.error << Outputs();
  EXPECT_EQ(next.Header("x-echo-path"), "/web1/echo/next");
  if (local) {
    const pid_t w2 = WorkerOf("web1", 2);
    EXPECT_GT(w2, 0);
    EXPECT_NE(w2, w1);
  } else {
    EXPECT_TRUE(mainroad::test::ProcessAlive(w1));
  }
}

// A module whose environment file moves APP_ROOT has its base directory there: a killed worker's
// and, on a fast stop (SIGTERM), every worker's is removed all the same, with the link the worker
// left where the master looks.
TEST_P(TomcatRoad, AMovedRootsBaseDirectoryGoesAfterAKillAndATerminate) {
  movedRoot_ = dirs_.path() + "/moved";
  Start({{"web1", gwtest::FreePort()}});
  ASSERT_EQ(Call("GET", "/web1/hello.txt").status, 200) << Outputs();
  const auto movedBase = [&](pid_t w) { return movedRoot_ + "/vand/" + std::to_string(w); };
  const pid_t w1 = WorkerOf("web1");
  ASSERT_GT(w1, 0);
  ASSERT_TRUE(fs::is_directory(movedBase(w1) + "/conf")) << Outputs();
  EXPECT_TRUE(fs::is_symlink(BaseOf(w1)));

  ::kill(w1, SIGKILL);
  ASSERT_TRUE(modhost_->MasterLog().WaitFor("pid:" + std::to_string(w1) + ", processName:", 1, 20s))
      << Outputs();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(movedBase(w1)); }, 20s)) << Outputs();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(fs::symlink_status(BaseOf(w1))); }, 20s)) << Outputs();

  ASSERT_EQ(Call("GET", "/web1/hello.txt").status, 200) << Outputs();
  const pid_t w2 = WorkerOf("web1", 2);
  ASSERT_GT(w2, 0);
  ASSERT_TRUE(fs::is_directory(movedBase(w2) + "/conf")) << Outputs();
  modhost_->Signal(SIGTERM);
  ASSERT_TRUE(modhost_->WaitExit(30s).has_value()) << Outputs();
  EXPECT_FALSE(mainroad::test::ProcessAlive(w2));
  EXPECT_FALSE(fs::exists(movedBase(w2))) << Outputs();
  EXPECT_FALSE(fs::exists(fs::symlink_status(BaseOf(w2)))) << Outputs();
  EXPECT_TRUE(fs::exists(movedRoot_ + "/conf/server.xml"));
}

// A fast stop (SIGTERM) leaves no base directory and no performance-data file of a worker.
TEST_P(TomcatRoad, TerminateLeavesNoBaseDirectory) {
  Start({{"web1", gwtest::FreePort()}});
  auto first = Call("GET", "/web1/hello.txt");
  ASSERT_EQ(first.status, 200) << first.error << Outputs();
  const pid_t w1 = WorkerOf("web1");
  ASSERT_GT(w1, 0);
  ASSERT_TRUE(fs::is_directory(BaseOf(w1) + "/conf"));
  modhost_->Signal(SIGTERM);
  const auto status = modhost_->WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << Outputs();
  EXPECT_FALSE(mainroad::test::ProcessAlive(w1));
  EXPECT_FALSE(fs::exists(BaseOf(w1))) << Outputs();
  EXPECT_FALSE(fs::exists(PerfDataOf(w1)));
  EXPECT_TRUE(fs::exists(root_ + "/conf/server.xml"));
  EXPECT_TRUE(fs::exists(location_ + "/vand/repository/web1@1.0/web1/web1/hello.txt"));
}

// What a connector has to carry besides plain answers: bodies chunked and large both ways,
// a failing servlet, error pages, headers with several values and asynchronous servlets.
TEST_P(TomcatRoad, BodiesErrorsHeadersAndAsynchronousServletsComeBackAsOnTheConnector) {
  Start({{"web1", gwtest::FreePort()}});
  ASSERT_EQ(Call("GET", "/web1/echo/warm").status, 200) << Outputs();
  auto pattern = [](size_t n, size_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
    }
    return s;
  };

  // A chunked request body of 300 KiB reaches the servlet decoded.
  {
    const std::string body = pattern(300 * 1024, 1);
    std::string raw =
        "POST /web1/echo/chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 40000) {
      const size_t n = std::min<size_t>(40000, body.size() - at);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      raw += size + body.substr(at, n) + "\r\n";
    }
    raw += "0\r\n\r\n";
    auto r = gwtest::HttpSendRouted(gateway_->Port(), raw, 90s, 30s);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.body == body) << r.body.size() << " of " << body.size();
  }
  // Responses without a length (chunked on a socket): flushed pieces, and 3 MB written at once;
  // a body read by a read listener.
  for (const char* target : {"/web1/cases/pieces", "/web1/cases/nbread"}) {
    const std::string body = pattern(50 * 1000 + 17, 2);
    auto r = Call("POST", target, body);
    ASSERT_EQ(r.status, 200) << target << " " << r.error;
    EXPECT_TRUE(r.body == body) << target << ": " << r.body.size() << " of " << body.size();
  }
  {
    constexpr size_t kBig = 3 * 1000 * 1000 + 5;
    auto r = Call("GET", "/web1/cases/big?n=" + std::to_string(kBig));
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.body.size(), kBig);
    size_t wrong = 0;
    for (size_t i = 0; i < kBig; ++i) {
      wrong += r.body[i] != static_cast<char>(i * 31 + i / 251);
    }
    EXPECT_EQ(wrong, 0u);
  }

  // A servlet that throws is answered 500 with Tomcat's error page; the next request is fine.
  struct StatusCase {
    const char* target;
    int status;
    const char* bodyHas;
  };
  const StatusCase statusCases[] = {
      {"/web1/cases/throw", 500, "the servlet failed on purpose"},
      {"/web1/echo/after-throw", 200, ""},
      {"/web1/cases/error", 418, "teapot on purpose"},
      {"/web1/cases/nothing-here", 404, ""},
      {"/web1/cases/async", 200, "async done"},
      {"/web1/cases/asyncdispatch", 200, "dispatched"},
      {"/web1/cases/asynctimeout", 500, ""},
      {"/web1/echo/after-async", 200, ""},
  };
  for (const StatusCase& c : statusCases) {
    auto r = Call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.error << " " << r.body;
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << c.target << ": " << r.body;
  }

  // A header with several values comes back; a value the answer cannot carry is left out.
  const std::string multi =
      RawCall("GET /web1/cases/headers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string lower = multi;
  for (char& ch : lower) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  // (The gateway keeps one value per header name: which one is its choice.)
  EXPECT_NE(lower.find("\r\nx-multi: "), std::string::npos) << multi;
  EXPECT_EQ(lower.find("a|b"), std::string::npos) << multi;
  // Names come back in lower case with their values as written; a hop-by-hop header set by the
  // servlet is dropped, and the servlet's own Date is the one answered.
  EXPECT_NE(multi.find("\r\nx-mixed-case: Kept As Written\r\n"), std::string::npos) << multi;
  // A value beyond ASCII comes back as UTF-8.
  EXPECT_NE(multi.find("\r\nx-accent: caf\xc3\xa9\r\n"), std::string::npos) << multi;
  EXPECT_EQ(lower.find("timeout=77"), std::string::npos) << multi;
  EXPECT_NE(lower.find("\r\ndate: sun, 06 nov 1994 08:49:37 gmt\r\n"), std::string::npos) << multi;
  EXPECT_EQ(multi.substr(multi.size() - 7), "headers") << multi;
}

INSTANTIATE_TEST_SUITE_P(Handoffs, TomcatRoad, ::testing::Values(Handoff::kLocal, Handoff::kSocket),
                         HandoffName);

}  // namespace
