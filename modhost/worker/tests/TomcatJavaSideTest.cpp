// The Java side of Tomcat modules behind the worker's receiver, with a real
// JVM in a forked child and the gateway's real state and socket server: the
// health check, requests replayed to a local HTTP server and answered through
// the gateway (body, status, headers, hop-by-hop headers dropped, a body the
// gateway hands on chunked arrives whole), a backend
// that is down (502), a clear (the gateway's waiting pull goes away) and a
// reconnect.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "modhost/common/Log.h"
#include "modhost/worker/JvmMgt.h"
#include "modhost/worker/TomcatRequestReceiver.h"
#include "modhost/worker/tests/ForkedChild.h"
#include "modhost/worker/tests/InProcessGateway.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using Report = test::ChildReport;

// A one-connection-at-a-time HTTP server on the loopback address that
// answers every request with its body, its method and path in headers, and
// hop-by-hop headers the Java side must drop.
class EchoBackend {
 public:
  EchoBackend() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoBackend() { Close(); }
  void Close() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
      fd_ = -1;
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int Port() const { return port_; }
  int Served() const { return served_.load(); }

 private:
  void Loop() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      std::string in;
      char buf[65536];
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      if (end == std::string::npos) {
        close(c);
        continue;
      }
      size_t length = 0;
      std::istringstream head(in.substr(0, end));
      std::string line;
      std::getline(head, line);
      const std::string method = line.substr(0, line.find(' '));
      const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      while (std::getline(head, line)) {
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
          length = std::stoul(line.substr(15));
        }
      }
      std::string body = in.substr(end + 4);
      while (body.size() < length) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        body.append(buf, static_cast<size_t>(n));
      }
      const int status = path.find("/missing") != std::string::npos ? 404 : 200;
      const std::string out = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nX-Method: " + method + "\r\nX-Path: " + path +
                              "\r\nKeep-Alive: timeout=5\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, out.data(), out.size());
      close(c);
      ++served_;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

std::string HeaderOf(const gateway::core::RetRspResult& r, const std::string& name) {
  auto it = r.Header.find(name);
  return it == r.Header.end() || it->second.empty() ? "<none>" : it->second.front();
}

TEST(TomcatJavaSideTest, RequestsReplayedAnsweredAndCleared) {
  test::InProcessLog log;
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        EchoBackend backend;
        test::InProcessGateway gw("/tmp/udsgateway-jside-" + std::to_string(getpid()),
                                  {{"jm", "1.0", "/jm"}});
        JvmMgt& jvm = JvmMgt::Instance();
        std::thread([&jvm] { jvm.Run(); }).detach();
        jvm.PushCmd(
            {"createJvm", std::string("-Xmx64m -Dtomcatuds.home=") + TOMCATUDS_HOME +
                              " -Dtomcatuds.retryMs=50 -Dtomcatuds.port=" + std::to_string(backend.Port())});
        out["jvm"] = std::to_string(jvm.WaitForJvmStart());
        TomcatRequestReceiver receiver(gw.Path(), ModuleKey("jm", "1.0"));
        out["health"] = receiver.ModuleHealthCheck() ? "up" : "down";
        out["start"] = std::to_string(receiver.start());
        out["waiting"] = test::WaitUntil([&] { return gw.PullWaiters() == 1; }) ? "yes" : "no";

        std::string big(64 * 1024, 'x');
        for (size_t i = 0; i < big.size(); i += 97) {
          big[i] = static_cast<char>(i & 0xff);
        }
        const std::string post = gw.Submit("POST", "/jm/a/b?q=1", big);
        const std::string chunked =
            gw.Submit("POST", "/jm/chunked", big, {{"Host", "gw"}, {"Transfer-Encoding", "chunked"}});
        const std::string missing = gw.Submit("GET", "/jm/missing");
        if (auto a = gw.Answer(post)) {
          out["postStatus"] = std::to_string(a->ErrCode);
          out["postBodySame"] = a->RetData == big ? "yes" : "no";
          out["postMethod"] = HeaderOf(*a, "x-method");
          out["postPath"] = HeaderOf(*a, "x-path");
          out["postKeepAlive"] = HeaderOf(*a, "keep-alive");
          out["postConnection"] = HeaderOf(*a, "connection");
        }
        if (auto a = gw.Answer(chunked)) {
          out["chunkedStatus"] = std::to_string(a->ErrCode);
          out["chunkedBodySame"] = a->RetData == big ? "yes" : "no";
        }
        if (auto a = gw.Answer(missing)) {
          out["missingStatus"] = std::to_string(a->ErrCode);
        }
        // The Java side counts a request finished just after its answer is written, so the
        // gateway may hold the answer a moment before the count reaches zero.
        out["stopOver"] = test::WaitUntil([&] { return receiver.CheckStopOver(); }) ? "yes" : "no";

        // A fresh link: the waiting pull is renewed.
        receiver.reconect();
        const std::string afterReconnect = gw.Submit("GET", "/jm/again");
        if (auto a = gw.Answer(afterReconnect)) {
          out["reconnectStatus"] = std::to_string(a->ErrCode);
        }

        // The backend goes away: the request is answered 502.
        backend.Close();
        const std::string down = gw.Submit("GET", "/jm/down");
        if (auto a = gw.Answer(down)) {
          out["downStatus"] = std::to_string(a->ErrCode);
        }

        // Cleared: the gateway's waiting pull goes away.
        receiver.SetNotReceive();
        receiver.stop();
        out["waitersAfterClear"] = test::WaitUntil([&] { return gw.PullWaiters() == 0; }) ? "0" : "left";
        out["stopOverAfterClear"] = test::WaitUntil([&] { return receiver.CheckStopOver(); }) ? "yes" : "no";
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["jvm"], "0");
  EXPECT_EQ(r["health"], "up");
  EXPECT_EQ(r["start"], "0");
  EXPECT_EQ(r["waiting"], "yes");
  EXPECT_EQ(r["postStatus"], "200");
  EXPECT_EQ(r["postBodySame"], "yes");
  EXPECT_EQ(r["postMethod"], "POST");
  EXPECT_EQ(r["postPath"], "/jm/a/b?q=1");
  EXPECT_EQ(r["postKeepAlive"], "<none>");
  EXPECT_EQ(r["postConnection"], "<none>");
  EXPECT_EQ(r["chunkedStatus"], "200");
  EXPECT_EQ(r["chunkedBodySame"], "yes");
  EXPECT_EQ(r["missingStatus"], "404");
  EXPECT_EQ(r["stopOver"], "yes");
  EXPECT_EQ(r["reconnectStatus"], "200");
  EXPECT_EQ(r["downStatus"], "502");
  EXPECT_EQ(r["waitersAfterClear"], "0");
  EXPECT_EQ(r["stopOverAfterClear"], "yes");
}

}  // namespace
}  // namespace modhost
