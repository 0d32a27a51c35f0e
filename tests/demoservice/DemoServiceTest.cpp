// The demo service as a real process, started from a fixture APP_ROOT: it listens exactly where
// its system configuration says (plain HTTP, or HTTPS with mutual TLS and certificates made by
// the openssl command line), refuses to start without its environment, and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string BuildDir() { return std::getenv("PLATFORM_BUILD_DIR"); }

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

int Shell(const std::string& cmd, std::string* out = nullptr) {
  std::string full = "(" + cmd + ") 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child process with its own process group; output goes to a file.
class Process {
 public:
  Process(const std::string& exe, const std::map<std::string, std::string>& env, const std::string& log)
      : log_(log) {
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      FILE* f = std::fopen(log.c_str(), "w");
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
      std::vector<char*> ev;
      for (auto& e : envs) ev.push_back(e.data());
      ev.push_back(nullptr);
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      ::execve(exe.c_str(), argv, ev.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitOutput(const std::string& text, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      if (Exited()) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Output() const { return ReadFile(log_); }
  bool Exited() {
    if (exited_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited_;
  }
  // The exit status, or -1 when the process did not end within the limit.
  int WaitExit(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Exited()) return status_;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

class DemoServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "demosvc-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    fs::create_directories(root_ + "/etc/sysconf");
    port_ = FreePort();
    env_ = {{"APP_ROOT", root_},
            {"APP_NAME", "demoapp"},
            {"APP_VERSION", "2.1"},
            {"PROCESS_NAME", "demosvc"},
            {"PATH", std::getenv("PATH")},
            {"webappcfg.web.server.shutdowntimeoutms", "1500"},
            {"webappcfg.web.server.threads", "2"}};
  }
  void TearDown() override { fs::remove_all(root_); }
  void WriteSysConf(const std::string& protocol) {
    std::ofstream(root_ + "/etc/sysconf/demoapp-2.1.json")
        << R"({"processes":{"demosvc-0":{"local":{"ip":"127.0.0.1","port":)" << port_ << R"(,"protocol":")"
        << protocol << R"("},"IR":{"ip":"127.0.0.1","port":)" << port_
        << R"(}},"other":{"local":{"port":1}}}})";
  }
  std::string Exe() const { return BuildDir() + "/tests/demoservice/demoservice"; }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::string root_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(DemoServiceTest, HttpModeListensWhereConfiguredAndStopsOnSigterm) {
  WriteSysConf("http");
  Process p(Exe(), env_, root_ + "/out.log");
  ASSERT_TRUE(p.WaitOutput("⇨ http server started on 127.0.0.1:" + std::to_string(port_))) << p.Output();
  ASSERT_TRUE(p.WaitOutput("demo started"));
  std::string out;
  EXPECT_EQ(Shell("curl -sS " + Url("http", "/hello/e2e"), &out), 0);
  EXPECT_EQ(out, "hello e2e");
  EXPECT_EQ(Shell("curl -sS " + Url("http", "/selfcall"), &out), 0);
  EXPECT_EQ(out, "hello self");
  // Access lines (each I/O thread writes its own in batches).
  EXPECT_TRUE(p.WaitOutput("| 200 |")) << p.Output();
  EXPECT_TRUE(p.WaitOutput("GET     \"/hello/e2e\"")) << p.Output();
  EXPECT_TRUE(p.WaitOutput("GET     \"/selfcall\"")) << p.Output();

  // A request that waits for ever does not hold the stop beyond the shutdown time-out.
  std::thread waiter([&] { Shell("curl -sS -m 20 " + Url("http", "/wait")); });
  ASSERT_TRUE(p.WaitOutput("request waiting"));
  auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  waiter.join();
  std::string log = p.Output();
  EXPECT_NE(log.find("OnStopApplication demo"), std::string::npos) << log;
  EXPECT_NE(log.find("waiting request released"), std::string::npos) << log;
  EXPECT_NE(log.find("demo ended"), std::string::npos) << log;
}

TEST_F(DemoServiceTest, MissingEnvironmentOrBadConfigurationEndsNonZero) {
  WriteSysConf("http");
  auto env = env_;
  env.erase("APP_VERSION");
  {
    Process p(Exe(), env, root_ + "/noenv.log");
    EXPECT_EQ(p.WaitExit(15s), 1);
    EXPECT_EQ(p.Output(), "env variables are invalid\n");
  }
  std::ofstream(root_ + "/etc/sysconf/demoapp-2.1.json") << R"({"processes":{}})";
  {
    Process p(Exe(), env_, root_ + "/badcfg.log");
    EXPECT_EQ(p.WaitExit(15s), 1);
    EXPECT_EQ(p.Output(), "initiate webserver cfg error, invalid cfg\n");
  }
  // A protocol other than "http" and "https" is refused, never read as plain HTTP.
  for (const std::string protocol : {"HTTPS", "htps"}) {
    WriteSysConf(protocol);
    Process p(Exe(), env_, root_ + "/protocol.log");
    EXPECT_EQ(p.WaitExit(15s), 1);
    EXPECT_EQ(p.Output(), "unknown protocol \"" + protocol + "\" at processes.demosvc-0.local.protocol in " +
                              root_ + "/etc/sysconf/demoapp-2.1.json: use \"http\" or \"https\"\n");
  }
  // The configured port is taken: the program says so and ends.
  WriteSysConf("http");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  {
    Process p(Exe(), env_, root_ + "/busy.log");
    EXPECT_EQ(p.WaitExit(15s), 1);
    EXPECT_NE(p.Output().find("listen tcp 127.0.0.1:" + std::to_string(port_) + ": Address already in use"),
              std::string::npos)
        << p.Output();
  }
}

TEST_F(DemoServiceTest, HttpsModeWithMutualTls) {
  // Certificates by the openssl command line: a CA, and the program's certificate for 127.0.0.1.
  const std::string ssl = root_ + "/ssl/internal";
  const std::string keys = root_ + "/keys";
  fs::create_directories(ssl);
  std::string out;
  const std::string cd = "cd " + ssl + " && ";
  ASSERT_EQ(Shell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out trust.cer -days 2 "
                       "-subj /CN=demo-ca"),
            0);
  ASSERT_EQ(
      Shell(cd +
            "openssl req -newkey rsa:2048 -nodes -keyout server_key.pem -out server.csr -subj /CN=127.0.0.1"),
      0);
  std::ofstream(ssl + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n";
  ASSERT_EQ(Shell(cd + "openssl x509 -req -in server.csr -CA trust.cer -CAkey ca.key -set_serial 7 -days 2 "
                       "-extfile ext.cnf -out server.cer",
                  &out),
            0)
      << out;
  // The key store and the (unused for a plain key, but required) key password.
  const std::string keymat = BuildDir() + "/ormel/ssl/keymat";
  ASSERT_EQ(Shell(keymat + " setup " + keys, &out), 0) << out;
  ASSERT_EQ(Shell("printf unused | " + keymat + " encrypt --dir " + keys + " --mask " + keys +
                      "/mask.bin --out " + ssl + "/cert_pwd",
                  &out),
            0)
      << out;

  WriteSysConf("https");
  fs::permissions(ssl + "/server_key.pem",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto env = env_;
  env["SSL_ROOT"] = root_ + "/ssl";
  env["CIPHER_ROOT"] = keys;
  env["CIPHER_MASK_FILE"] = keys + "/mask.bin";
  env["SSL_SKIP_HOST_CHECK"] = "yes";
  // The log file: the mode, the certificate and what an operator should mend, at start.
  env["DEMO_LOG_CONFIG"] = root_ + "/log.json";
  env["TMPDIR"] = root_;
  std::ofstream(root_ + "/log.json")
      << R"({"loggers":[{"name":"demo","file_path":"demolog/demo.log","level":"info"}]})";
  Process p(Exe(), env, root_ + "/https.log");
  ASSERT_TRUE(p.WaitOutput("⇨ https server started on 127.0.0.1:" + std::to_string(port_))) << p.Output();
  EXPECT_EQ(p.Output().find("⇨ http server"), std::string::npos);
  const std::string logFile = root_ + "/demolog/demo.log";
  // A line of the log file at `level` that holds `text`.
  auto logged = [&](const std::string& level, const std::string& text) {
    std::istringstream lines(ReadFile(logFile));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\t" + level + "\t") != std::string::npos && line.find(text) != std::string::npos)
        return true;
    return false;
  };
  // Lines reach the file from the logger's writer thread: wait for the last start-up line.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !logged("WARN", "private key file") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logged("INFO", "web server mode: https (processes.demosvc-0.local.protocol in " + root_ +
                                 "/etc/sysconf/demoapp-2.1.json)"))
      << ReadFile(logFile);
  EXPECT_TRUE(
      logged("INFO", "TLS certificate " + ssl + "/server.cer: subject \"CN=127.0.0.1\", valid from "));
  EXPECT_TRUE(logged("WARN", "TLS certificate " + ssl + "/server.cer expires in ")) << ReadFile(logFile);
  EXPECT_TRUE(logged("WARN", "SSL_SKIP_HOST_CHECK is set"));
  EXPECT_TRUE(
      logged("WARN", "private key file " + ssl +
                         "/server_key.pem may be read by group or others (mode 0640); allow its owner "
                         "only (chmod 600)"));

  const std::string curl = "curl -sS --cacert " + ssl + "/trust.cer ";
  EXPECT_EQ(Shell(curl + "--cert " + ssl + "/server.cer --key " + ssl + "/server_key.pem " +
                      Url("https", "/hello/tls"),
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "hello tls");
  // Without a client certificate the handshake is refused, and so is plain HTTP: each logged at
  // info with the peer's address and the reason.
  EXPECT_NE(Shell(curl + Url("https", "/hello/tls"), &out), 0) << out;
  EXPECT_NE(Shell("curl -sS -m 5 " + Url("http", "/hello/plain"), &out), 0) << out;
  for (const std::string reason :
       {"peer did not return a certificate", "(the peer does not speak TLS: plain HTTP?)"}) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!logged("INFO", reason) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logged("INFO", "TLS handshake refused from 127.0.0.1:")) << ReadFile(logFile);
    EXPECT_TRUE(logged("INFO", reason)) << ReadFile(logFile);
  }
  // The program's own client call uses the client TLS settings (certificate and host check).
  EXPECT_EQ(Shell(curl + "--cert " + ssl + "/server.cer --key " + ssl + "/server_key.pem " +
                      Url("https", "/selfcall"),
                  &out),
            0);
  EXPECT_EQ(out, "hello self");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Output();
  EXPECT_NE(p.Output().find("OnStopApplication demo"), std::string::npos);
}
