// The Java side of Tomcat modules behind the worker's receiver, with a real
// JVM in a forked child and the gateway's real state and socket server: the
// health check, requests replayed to a local HTTP server and answered through
// the gateway (body, status, headers, hop-by-hop headers dropped, a body the
// gateway hands on chunked arrives whole), a backend
// that is down (502), a clear (the gateway's waiting pull goes away) and a
// reconnect.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "gateway/uds/Codec.h"
#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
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
  // requestsPerConnection 0: one request per connection, answered with "Connection: close";
  // otherwise a kept-alive connection that the backend closes without notice after that many.
  explicit EchoBackend(int requestsPerConnection = 0) : perConnection_(requestsPerConnection) {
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
    // A kept-alive connection the backend is waiting on ends too.
    const int c = current_.load();
    if (c >= 0) {
      shutdown(c, SHUT_RDWR);
    }
    Release();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int Port() const { return port_; }
  // Lets a request to a path with "/hold" be answered (it waits until then).
  void Release() {
    std::lock_guard<std::mutex> g(holdMutex_);
    released_ = true;
    holdCv_.notify_all();
  }
  int Served() const { return served_.load(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Loop() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      ++accepted_;
      current_.store(c);
      for (int served = 0; ServeOne(c) && ++served != perConnection_;) {
      }
      current_.store(-1);
      close(c);
    }
  }

  // Reads one request from c and answers it; false when the connection is to end.
  bool ServeOne(int c) {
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
      return false;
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
    if (path.find("/hold") != std::string::npos) {
      std::unique_lock<std::mutex> g(holdMutex_);
      holdCv_.wait_for(g, std::chrono::seconds(30), [this] { return released_; });
    }
    const int status = path.find("/missing") != std::string::npos ? 404 : 200;
    std::string out;
    bool keep = perConnection_ != 0;
    if (path.find("/chunked-answer") != std::string::npos) {
      // The body in chunks (an extension on one), then a trailer.
      out =
          "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n4\r\ndefg\r\n0\r\n"
          "X-Trailer: t\r\n\r\n";
    } else if (path.find("/until-close") != std::string::npos) {
      // Neither a length nor chunks: the body ends with the connection.
      out = "HTTP/1.1 200 X\r\n\r\nup to the close";
      keep = false;
    } else {
      out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nX-Method: " + method + "\r\nX-Path: " + path +
            "\r\nX-Accent: caf\xe9\r\nKeep-Alive: timeout=5\r\n" +
            (perConnection_ == 0 ? "Connection: close\r\n" : "") + "\r\n" + body;
    }
    (void)!write(c, out.data(), out.size());
    ++served_;
    return keep;
  }

  const int perConnection_;
  std::mutex holdMutex_;
  std::condition_variable holdCv_;
  bool released_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> current_{-1};
  std::thread thread_;
};

std::string HeaderOf(const gateway::core::RetRspResult& r, const std::string& name) {
  return std::string(r.Header.Find(name).value_or("<none>"));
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
        // The pull thread polls its link before it blocks: the clear and the reconnect below
        // must work the same on a link read without blocking.
        jvm.PushCmd({"createJvm", std::string("-Xmx64m -Dtomcatuds.home=") + TOMCATUDS_HOME +
                                      " -Dtomcatuds.retryMs=50 -Dtomcatuds.pullSpinUs=200 -Dtomcatuds.port=" +
                                      std::to_string(backend.Port())});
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

        // "modifyModule" with the link up: the waiting pull stays and serves the next request
        // (the kept link itself is observed in AReconnectRenewsADownLinkAtOnceAndKeepsALiveOne).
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

// The gateway's end of the Java side's links, scripted by the test: it accepts
// the pull link and the reply link on a Unix socket, reads their frames with
// the gateway's own frame reader and writes frames on them.
class ScriptedGatewaySocket {
 public:
  explicit ScriptedGatewaySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    unlink(path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
  }
  ~ScriptedGatewaySocket() {
    close(fd_);
    for (const auto& [c, parser] : links_) {
      close(c);
    }
    unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

  // The next link; -1 when none comes within waitMs (15 s).
  int Accept(int waitMs = 15000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) {
      return -1;
    }
    const int c = accept(fd_, nullptr, nullptr);
    links_[c];
    return c;
  }

  // The words of the next frame on link c; {"<end>"} at the end of the stream,
  // {"<none>"} when nothing whole comes within waitMs (15 s).
  std::vector<std::string> Next(int c, int waitMs = 15000) {
    gateway::uds::FrameParser& parser = links_[c];
    for (;;) {
      auto v = parser.Next();
      if (!v) {
        return {"<bad frame>"};
      }
      if (*v) {
        std::vector<std::string> words;
        for (const gateway::uds::Value& e : (*v)->AsList()) {
          words.push_back(e.IsText() ? e.AsText() : "<nil>");
        }
        return words;
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, waitMs) != 1) {
        return {"<none>"};
      }
      char buf[65536];
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        return {"<end>"};
      }
      parser.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  void Send(int c, const std::vector<std::string>& words) { SendRaw(c, ToArrayReply(words)); }
  // Ends link c from the gateway's side.
  void Close(int c) {
    links_.erase(c);
    close(c);
  }
  void SendRaw(int c, const std::string& bytes) { (void)!write(c, bytes.data(), bytes.size()); }

 private:
  std::string path_;
  int fd_ = -1;
  std::map<int, gateway::uds::FrameParser> links_;
};

// A forked child with a JVM whose Java side replays to backend, receiving
// module "jm" from a scripted gateway socket; the body runs with the pull
// link accepted and its first "pullreq" read. With vmArgs the JVM gets them
// too, and the Java side's lines about its settings on standard error are
// reported ("settingLines").
Report WithScriptedGateway(int requestsPerConnection,
                           const std::function<void(Report&, ScriptedGatewaySocket&, int pull,
                                                    TomcatRequestReceiver&, EchoBackend&)>& body,
                           int& status, const std::string& vmArgs = "") {
  return test::RunInForkedChild(
      [&] {
        Report out;
        std::string errFile;
        if (!vmArgs.empty()) {
          errFile = "/tmp/jside-err-" + std::to_string(getpid());
          const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
          }
        }
        EchoBackend backend(requestsPerConnection);
        ScriptedGatewaySocket gw("/tmp/udsgateway-jscript-" + std::to_string(getpid()));
        JvmMgt& jvm = JvmMgt::Instance();
        std::thread([&jvm] { jvm.Run(); }).detach();
        jvm.PushCmd({"createJvm", std::string("-Xmx64m -Dtomcatuds.home=") + TOMCATUDS_HOME +
                                      " -Dtomcatuds.port=" + std::to_string(backend.Port()) + " " + vmArgs});
        out["jvm"] = std::to_string(jvm.WaitForJvmStart());
        TomcatRequestReceiver receiver(gw.Path(), ModuleKey("jm", "1.0"));
        out["start"] = std::to_string(receiver.start());
        const int pull = gw.Accept();
        out["firstPull"] = pull < 0 ? "<no link>" : gw.Next(pull)[0];
        if (pull >= 0) {
          body(out, gw, pull, receiver, backend);
        }
        receiver.stop();
        if (!errFile.empty()) {
          std::ifstream err(errFile);
          for (std::string line; std::getline(err, line);)
            if (line.rfind("[tomcatuds] tomcatuds.", 0) == 0) out["settingLines"] += line + ";";
          ::unlink(errFile.c_str());
        }
        return out;
      },
      status);
}

// CPU time (clock ticks, user and system) of this process's thread named name; -1 when none.
long ThreadTicks(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    if (!std::getline(comm, n) || n != name) {
      continue;
    }
    std::ifstream stat(task.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3..15: state is the first after the name; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  return -1;
}

// Sends one "message" on the pull link and gives the word that follows on it
// ("pullreq" when the link goes on) and the answer's status and body.
struct Exchange {
  std::string after;
  std::string status;
  std::string body;
  std::string headers;
};
Exchange Serve(ScriptedGatewaySocket& gw, int pull, int& reply, const std::string& serial,
               const std::string& text) {
  Exchange x;
  gw.Send(pull, {"message", "jm||1.0", serial, text});
  x.after = gw.Next(pull)[0];
  if (reply < 0) {
    reply = gw.Accept();
  }
  const std::vector<std::string> a = reply < 0 ? std::vector<std::string>{} : gw.Next(reply);
  if (a.size() == 6 && a[0] == "responsereq" && a[2] == serial) {
    x.status = a[3];
    x.body = a[4];
    x.headers = a[5];
  } else {
    x.status = "<no answer: " + (a.empty() ? std::string("no reply link") : a[0]) + ">";
  }
  return x;
}

// Request texts the replay must refuse (400, nothing sent to the connector)
// or send with their chunked body decoded, and answers in chunks or up to the
// close, one after another on one pull link.
TEST(TomcatJavaSideTest, RequestTextsRefusedOrReplayedAndAReconnectKeepsTheLiveLink) {
  test::InProcessLog log;
  struct Case {
    const char* name;
    std::string text;
    const char* status;
    std::string body;  // compared when the status is 200
    std::string path;  // when set: the target the connector saw (its "x-path" header)
  };
  const std::string post = "POST /jm/c HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"chunked body decoded", post + "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\n\r\n", "200", "abcdefg"},
      {"chunk size at the int limit (overflows an offset sum)", post + "7fffffff\r\nabc\r\n0\r\n\r\n", "400",
       ""},
      {"chunk size beyond 64 bits", post + "ffffffffffffffffff\r\nabc\r\n0\r\n\r\n", "400", ""},
      {"chunk size beyond 32 bits", post + "100000000\r\nabc\r\n0\r\n\r\n", "400", ""},
      {"chunk sizes with leading zeros", post + "0000000003\r\nabc\r\n000000000000\r\n\r\n", "200", "abc"},
      {"chunk size not hexadecimal", post + "zz\r\nabc\r\n0\r\n\r\n", "400", ""},
      {"chunk longer than the text", post + "10\r\nabc\r\n0\r\n\r\n", "400", ""},
      {"chunk not ended by CRLF", post + "3\r\nabcX\r\n0\r\n\r\n", "400", ""},
      {"no end of chunks", post + "3\r\nabc\r\n", "400", ""},
      {"no end of the head", "GET /jm/x HTTP/1.1\r\nHost: gw\r\n", "400", ""},
      {"request line of two words", "GET /jm/x\r\n\r\n", "400", ""},
      {"target not a path", "GET jm/x HTTP/1.1\r\n\r\n", "400", ""},
      {"method not a token", "G(T /jm/x HTTP/1.1\r\n\r\n", "400", ""},
      {"plain body after the refusals", "PUT /jm/p HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", "200", "ok"},
      {"chunked answer decoded", "GET /jm/chunked-answer HTTP/1.1\r\n\r\n", "200", "abcdefg"},
      {"answer up to the close", "GET /jm/until-close HTTP/1.1\r\n\r\n", "200", "up to the close"},
      {"origin-form target as it is", "GET /jm/o%20x?q=1&r=%7C HTTP/1.1\r\n\r\n", "200", "",
       "/jm/o%20x?q=1&r=%7C"},
      {"absolute target reduced to its path", "GET http://gw.example:8080/jm/a?b=2 HTTP/1.1\r\n\r\n", "200",
       "", "/jm/a?b=2"},
      {"absolute target without a path", "GET https://gw.example HTTP/1.1\r\n\r\n", "200", "", "/"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", "200", "", "*"},
      {"target with a control byte", "GET /jm/a\x01b HTTP/1.1\r\n\r\n", "400", ""},
  };
  // A header value beyond ASCII (ISO-8859-1 from the connector) is answered in UTF-8.
  const std::string accent = "|x-accent%caf\xc3\xa9|";
  int status = -1;
  Report r = WithScriptedGateway(
      0,
      [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver& receiver, EchoBackend&) {
        int reply = -1;
        for (size_t i = 0; i < cases.size(); ++i) {
          const Exchange x = Serve(gw, pull, reply, std::to_string(100 + i), cases[i].text);
          out[std::string(cases[i].name) + ".after"] = x.after;
          out[std::string(cases[i].name) + ".status"] = x.status;
          out[std::string(cases[i].name) + ".body"] = x.body;
          out[std::string(cases[i].name) + ".headers"] = x.headers;
        }
        // "modifyModule" while the pull is outstanding and a request is being written
        // on the link: the link is kept (the next pull follows on it) and the request served.
        receiver.reconect();
        const Exchange x = Serve(gw, pull, reply, "200", "GET /jm/after HTTP/1.1\r\n\r\n");
        out["reconnect.after"] = x.after;
        out["reconnect.status"] = x.status;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["jvm"], "0");
  EXPECT_EQ(r["start"], "0");
  EXPECT_EQ(r["firstPull"], "pullreq");
  for (const Case& c : cases) {
    const std::string n = c.name;
    EXPECT_EQ(r[n + ".after"], "pullreq") << n;
    EXPECT_EQ(r[n + ".status"], c.status) << n;
    if (std::string(c.status) == "200") {
      EXPECT_EQ(r[n + ".body"], c.body) << n;
    }
    if (!c.path.empty()) {
      const std::string h = "|" + r[n + ".headers"] + "|";
      EXPECT_NE(h.find("|x-path%" + c.path + "|"), std::string::npos) << n << ": " << h;
      EXPECT_NE(h.find(accent), std::string::npos) << n << ": " << h;
    }
  }
  EXPECT_EQ(r["reconnect.after"], "pullreq");
  EXPECT_EQ(r["reconnect.status"], "200");
}

// The connector's connections are kept alive and used again; one that the
// connector closed after its last answer is replaced and the request sent
// again. Small requests go on the connections with a reader of their own,
// large ones on those of the request threads: both kinds are kept and replaced.
TEST(TomcatJavaSideTest, ConnectionsToTheConnectorAreKeptAndAClosedOneReplaced) {
  test::InProcessLog log;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string large(20 * 1024, 'b');
  const std::vector<Case> cases = {
      {"small GET", "GET /jm/k HTTP/1.1\r\n\r\n"},
      {"large PUT",
       "PUT /jm/k HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large},
  };
  for (const Case& c : cases) {
    int status = -1;
    Report r = WithScriptedGateway(
        2,
        [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver&, EchoBackend& backend) {
          int reply = -1;
          std::string statuses;
          for (int i = 0; i < 5; ++i) {
            statuses += Serve(gw, pull, reply, std::to_string(i), c.text).status + " ";
          }
          out["statuses"] = statuses;
          out["served"] = std::to_string(backend.Served());
          out["accepted"] = std::to_string(backend.Accepted());
        },
        status);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << " " << status;
    EXPECT_EQ(r["firstPull"], "pullreq") << c.name;
    EXPECT_EQ(r["statuses"], "200 200 200 200 200 ") << c.name;
    EXPECT_EQ(r["served"], "5") << c.name;
    // Two requests on each connection: five requests, three connections.
    EXPECT_EQ(r["accepted"], "3") << c.name;
  }
}

// The pull thread's poll: giving its core away between looks (tomcatuds.pullYield=true, the
// default) or pausing on it (false), short or long (tomcatuds.pullSpinUs, 60 by default, bounded
// to 0–1000): every "message" is read and the pull goes on; a value that is not one is reported
// and the default used. A long poll (1000 µs) makes the "message"s come while the thread polls.
TEST(TomcatJavaSideTest, ThePullThreadsPollSettings) {
  test::InProcessLog log;
  struct Case {
    const char* vmArgs;
    const char* line;  // reported on standard error
  };
  const Case cases[] = {
      {"-Dtomcatuds.pullSpinUs=1000 -Dtomcatuds.pullYield=true", ""},
      {"-Dtomcatuds.pullSpinUs=1000 -Dtomcatuds.pullYield=FALSE", ""},
      {"-Dtomcatuds.pullSpinUs=1000 -Dtomcatuds.pullYield=sometimes",
       "[tomcatuds] tomcatuds.pullYield: neither true nor false: sometimes, true used;"},
      {"-Dtomcatuds.pullSpinUs=lots",
       "[tomcatuds] tomcatuds.pullSpinUs: not a number of microseconds: lots, 60 used;"},
      {"-Dtomcatuds.pullSpinUs=-5", ""},                                   // no poll: blocks at once
      {"-Dtomcatuds.pullSpinUs=5000000 -Dtomcatuds.pullYield=false", ""},  // polls 1000 µs
  };
  for (const Case& c : cases) {
    int status = -1;
    Report r = WithScriptedGateway(
        100,
        [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver&, EchoBackend&) {
          int reply = -1;
          std::string seen;
          for (int i = 0; i < 20; ++i) {
            const Exchange x = Serve(gw, pull, reply, std::to_string(i), "GET /jm/p HTTP/1.1\r\n\r\n");
            seen += x.after + " " + x.status + ";";
          }
          out["seen"] = seen;
          // Idle for 2 s: a poll bounded to at most 1000 µs after each read leaves the pull
          // thread asleep in its read; an unbounded one would spin through the whole time.
          const long before = ThreadTicks("tomcatuds-jm||1");
          usleep(2000 * 1000);
          out["idleTicks"] = std::to_string(ThreadTicks("tomcatuds-jm||1") - before);
        },
        status, c.vmArgs);
    ASSERT_TRUE(WIFEXITED(status)) << c.vmArgs << " " << status;
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "pullreq 200;";
    EXPECT_EQ(r["seen"], expected) << c.vmArgs;
    EXPECT_EQ(r["settingLines"], c.line) << c.vmArgs;
    EXPECT_LT(std::stol(r["idleTicks"]), 20) << c.vmArgs;
  }
}

// "modifyModule" renews the module's link only when it is down: a live link is kept (no new
// link, the next request served on it); a link the gateway ended is made again at once instead
// of after the retry pause (a minute here).
TEST(TomcatJavaSideTest, AReconnectRenewsADownLinkAtOnceAndKeepsALiveOne) {
  test::InProcessLog log;
  int status = -1;
  Report r = WithScriptedGateway(
      0,
      [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver& receiver, EchoBackend&) {
        receiver.reconect();
        out["linkWhileUp"] = gw.Accept(1000) < 0 ? "none" : "new";
        int reply = -1;
        const Exchange x = Serve(gw, pull, reply, "1", "GET /jm/a HTTP/1.1\r\n\r\n");
        out["keptLink"] = x.after + " " + x.status;
        gw.Close(pull);
        // Once the Java side has seen the link end, it waits out its retry pause.
        const std::string errFile = "/tmp/jside-err-" + std::to_string(getpid());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
          std::ifstream err(errFile);
          const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
          if (text.find("pull link of jm||1.0 lost") != std::string::npos ||
              std::chrono::steady_clock::now() > deadline) {
            break;
          }
          usleep(10 * 1000);
        }
        receiver.reconect();
        const int again = gw.Accept();
        out["renewed"] = again < 0 ? "<no link>" : gw.Next(again)[0];
      },
      status, "-Dtomcatuds.retryMs=60000");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["linkWhileUp"], "none");
  EXPECT_EQ(r["keptLink"], "pullreq 200");
  EXPECT_EQ(r["renewed"], "pullreq");
}

// A request Tomcat does not answer within tomcatuds.replayTimeoutMs is answered 504, no longer
// counts as in progress (a graceful stop is not held by it), is not sent again, and its
// connection is given up: the next request is served on another.
TEST(TomcatJavaSideTest, AReplayPastItsDeadlineIsAnswered504AndItsConnectionFreed) {
  test::InProcessLog log;
  int status = -1;
  Report r = WithScriptedGateway(
      100,
      [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver& receiver,
          EchoBackend& backend) {
        int reply = -1;
        const Exchange held = Serve(gw, pull, reply, "1", "GET /jm/hold HTTP/1.1\r\n\r\n");
        out["held"] = held.after + " " + held.status + " " + held.body;
        out["stopOver"] = test::WaitUntil([&] { return receiver.CheckStopOver(); }) ? "yes" : "no";
        backend.Release();
        const Exchange next = Serve(gw, pull, reply, "2", "GET /jm/next HTTP/1.1\r\n\r\n");
        out["next"] = next.after + " " + next.status;
        out["served"] = std::to_string(backend.Served());
        out["accepted"] = std::to_string(backend.Accepted());
      },
      status, "-Dtomcatuds.replayTimeoutMs=1000");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["held"], "pullreq 504 request replay timed out");
  EXPECT_EQ(r["stopOver"], "yes");
  EXPECT_EQ(r["next"], "pullreq 200");
  EXPECT_EQ(r["served"], "2");
  EXPECT_EQ(r["accepted"], "2");
}

// A gateway that stops reading the reply link: the write of an answer ends at its deadline
// (tomcatuds.replyWriteMs), the link is closed, and the answer is written again on a new one.
// (Request and answer of 8 MiB each are held together: the bound is raised to hold both.)
TEST(TomcatJavaSideTest, AReplyWriteThatDoesNotEndRenewsTheLink) {
  test::InProcessLog log;
  const std::string big(8 * 1024 * 1024, 'r');
  int status = -1;
  Report r = WithScriptedGateway(
      100,
      [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver&, EchoBackend&) {
        gw.Send(pull, {"message", "jm||1.0", "7",
                       "POST /jm/big HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                           big});
        out["after"] = gw.Next(pull)[0];
        // The first reply link is accepted and never read.
        const int stalled = gw.Accept();
        out["stalled"] = stalled < 0 ? "<no link>" : "link";
        const int renewed = gw.Accept();
        const std::vector<std::string> a = renewed < 0 ? std::vector<std::string>{} : gw.Next(renewed);
        out["renewed"] = a.size() == 6 ? a[2] + " " + a[3] + " " + (a[4] == big ? "whole" : "cut") : "<none>";
      },
      status, "-Dtomcatuds.replyWriteMs=1000 -Dtomcatuds.maxHeldBytes=33554432");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["after"], "pullreq");
  EXPECT_EQ(r["stalled"], "link");
  EXPECT_EQ(r["renewed"], "7 200 whole");
}

// A reply link the gateway does not accept (its listen queue full): the connect is cut at the
// write deadline (tomcatuds.replyWriteMs) like a write, the answer given up after a second try,
// and the next answer goes out once the gateway accepts again.
TEST(TomcatJavaSideTest, AReplyConnectThatDoesNotEndIsCutAtTheDeadline) {
  test::InProcessLog log;
  int status = -1;
  Report r = WithScriptedGateway(
      0,
      [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver&, EchoBackend&) {
        // Fill the listen queue: further connects wait.
        std::vector<int> queued;
        for (int i = 0; i < 64; ++i) {
          const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::strncpy(a.sun_path, gw.Path().c_str(), sizeof a.sun_path - 1);
          if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            break;
          }
          queued.push_back(c);
        }
        out["queueFull"] = queued.size() < 64 ? "yes" : "no";
        gw.Send(pull, {"message", "jm||1.0", "1", "GET /jm/one HTTP/1.1\r\n\r\n"});
        out["after"] = gw.Next(pull)[0];
        const std::string errFile = "/tmp/jside-err-" + std::to_string(getpid());
        out["givenUp"] =
            test::WaitUntil(
                [&] {
                  std::ifstream err(errFile);
                  const std::string all((std::istreambuf_iterator<char>(err)),
                                        std::istreambuf_iterator<char>());
                  return all.find("answer of jm||1.0 serial 1 not delivered") != std::string::npos;
                },
                std::chrono::seconds(20))
                ? "yes"
                : "no";
        // The gateway accepts again: the queued links go, the next answer comes on a new one.
        for (int i = 0; i < static_cast<int>(queued.size()); ++i) {
          const int c = gw.Accept(1000);
          if (c >= 0) {
            gw.Close(c);
          }
        }
        for (const int c : queued) {
          close(c);
        }
        gw.Send(pull, {"message", "jm||1.0", "2", "GET /jm/two HTTP/1.1\r\n\r\n"});
        const int reply = gw.Accept();
        const std::vector<std::string> a = reply < 0 ? std::vector<std::string>{} : gw.Next(reply);
        out["next"] = a.size() == 6 ? a[2] + " " + a[3] : "<none>";
      },
      status, "-Dtomcatuds.replyWriteMs=1000");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["queueFull"], "yes");
  EXPECT_EQ(r["after"], "pullreq");
  EXPECT_EQ(r["givenUp"], "yes");
  EXPECT_EQ(r["next"], "2 200");
}

// Frame headers are read as whole 64-bit numbers: a count or length beyond
// the bound (however many digits it has, also one that wraps to a small
// number in 32 bits) ends the link instead of being read as another number;
// the Java side links up again and pulls.
TEST(TomcatJavaSideTest, FrameHeadersBeyondTheBoundEndTheLink) {
  test::InProcessLog log;
  const std::string text = "GET /jm/x HTTP/1.1\r\n\r\n";
  const std::string tail = "$3\r\n101\r\n$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      // 2^32 + 7: a 32-bit reading takes it as 7, the length of "jm||1.0".
      {"length wrapping in 32 bits", "*4\r\n$7\r\nmessage\r\n$4294967303\r\njm||1.0\r\n" + tail},
      // 2^32 + 4: a 32-bit reading takes it as a count of 4.
      {"count wrapping in 32 bits", "*4294967300\r\n$7\r\nmessage\r\n$7\r\njm||1.0\r\n" + tail},
      {"length beyond 64 bits", "*4\r\n$7\r\nmessage\r\n$99999999999999999999\r\njm||1.0\r\n" + tail},
      {"length beyond the frame bound",
       "*4\r\n$7\r\nmessage\r\n$7\r\njm||1.0\r\n$3\r\n101\r\n$999999999\r\n"},
  };
  for (const Case& c : cases) {
    int status = -1;
    Report r = WithScriptedGateway(
        0,
        [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver&, EchoBackend&) {
          gw.SendRaw(pull, c.frame);
          out["after"] = gw.Next(pull)[0];
          const int again = gw.Accept();
          out["again"] = again < 0 ? "<no link>" : gw.Next(again)[0];
        },
        status, "-Dtomcatuds.retryMs=50");
    ASSERT_TRUE(WIFEXITED(status)) << c.name << " " << status;
    EXPECT_EQ(r["after"], "<end>") << c.name;
    EXPECT_EQ(r["again"], "pullreq") << c.name;
  }
}

// Requests in progress are bounded (tomcatuds.maxRequests, tomcatuds.maxHeldBytes): at the
// bound the next pull waits until an answer is written, so a further request waits in the
// gateway; below it the pull follows the request at once.
TEST(TomcatJavaSideTest, AtTheBoundThePullWaitsForAnAnswer) {
  test::InProcessLog log;
  struct Case {
    const char* vmArgs;
    const char* pullWhileHeld;
  };
  const Case cases[] = {
      {"-Dtomcatuds.maxRequests=1", "<none>"},
      {"-Dtomcatuds.maxHeldBytes=10", "<none>"},
      {"-Dtomcatuds.maxRequests=2", "pullreq"},
  };
  for (const Case& c : cases) {
    int status = -1;
    Report r = WithScriptedGateway(
        100,
        [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver& receiver,
            EchoBackend& backend) {
          gw.Send(pull, {"message", "jm||1.0", "1", "GET /jm/hold HTTP/1.1\r\n\r\n"});
          // No later than this a pull sent at once has arrived.
          out["pullWhileHeld"] = gw.Next(pull, 1500)[0];
          out["stopOverWhileHeld"] = receiver.CheckStopOver() ? "yes" : "no";
          backend.Release();
          const int reply = gw.Accept();
          const std::vector<std::string> a = reply < 0 ? std::vector<std::string>{} : gw.Next(reply);
          out["answer"] = a.size() == 6 ? a[2] + " " + a[3] : "<none>";
          if (out["pullWhileHeld"] == "<none>") {
            out["pullAfter"] = gw.Next(pull)[0];
          }
        },
        status, c.vmArgs);
    ASSERT_TRUE(WIFEXITED(status)) << c.vmArgs << " " << status;
    EXPECT_EQ(r["pullWhileHeld"], c.pullWhileHeld) << c.vmArgs;
    EXPECT_EQ(r["stopOverWhileHeld"], "no") << c.vmArgs;
    EXPECT_EQ(r["answer"], "1 200") << c.vmArgs;
    if (std::string(c.pullWhileHeld) == "<none>") {
      EXPECT_EQ(r["pullAfter"], "pullreq") << c.vmArgs;
    }
  }
}

// One request never ends the worker: a request text longer than the Java side may hold (here
// 200 MB against a heap of 64 MiB) is read past without being kept and answered 413 at once,
// naming the bound; the same link pulls again and the next request is answered by the same
// process. A frame whose serial is longer than a name may be is read past as unexpected.
TEST(TomcatJavaSideTest, ARequestLargerThanTheHeapIsRefusedAndTheWorkerServesOn) {
  test::InProcessLog log;
  int status = -1;
  Report r = WithScriptedGateway(
      0,
      [&](Report& out, ScriptedGatewaySocket& gw, int pull, TomcatRequestReceiver&, EchoBackend&) {
        constexpr size_t kHuge = 200 * 1000 * 1000;
        gw.SendRaw(pull,
                   "*4\r\n$7\r\nmessage\r\n$7\r\njm||1.0\r\n$1\r\n1\r\n$" + std::to_string(kHuge) + "\r\n");
        const std::string chunk(1 << 20, 'z');
        for (size_t sent = 0; sent < kHuge; sent += chunk.size()) {
          gw.SendRaw(pull, chunk.substr(0, std::min(chunk.size(), kHuge - sent)));
        }
        gw.SendRaw(pull, "\r\n");
        out["after"] = gw.Next(pull, 60000)[0];
        const int reply = gw.Accept();
        std::vector<std::string> a = reply < 0 ? std::vector<std::string>{} : gw.Next(reply);
        out["refused"] = a.size() == 6 ? a[2] + " " + a[3] : "<none>";
        out["refusedBody"] = a.size() == 6 ? a[4] : "";
        // A serial beyond what a name may be: read past, pulled again.
        gw.SendRaw(pull, "*4\r\n$7\r\nmessage\r\n$7\r\njm||1.0\r\n$70000\r\n" + std::string(70000, '9') +
                             "\r\n$4\r\nGET \r\n");
        out["afterLongSerial"] = gw.Next(pull)[0];
        gw.Send(pull, {"message", "jm||1.0", "2", "GET /jm/next HTTP/1.1\r\n\r\n"});
        a = reply < 0 ? std::vector<std::string>{} : gw.Next(reply);
        out["next"] = a.size() == 6 ? a[2] + " " + a[3] : "<none>";
      },
      status);
  // The forked worker ended normally, not halted.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(r["after"], "pullreq");
  EXPECT_EQ(r["refused"], "1 413");
  EXPECT_NE(r["refusedBody"].find("tomcatuds.maxHeldBytes"), std::string::npos) << r["refusedBody"];
  EXPECT_EQ(r["afterLongSerial"], "pullreq");
  EXPECT_EQ(r["next"], "2 200");
}

// The peer rule every module type follows (the worker's udsAllowedPeerUids, in the environment):
// the listed user ids add to our own, so a listener of our own pulls whatever is listed (a
// malformed entry is ignored); with our own counted as another user's (the test property: no
// second user needed), the listener gets two links closed before a byte unless its id is listed.
TEST(TomcatJavaSideTest, AllowedPeerUidsAddToOurOwn) {
  test::InProcessLog log;
  const std::string own = std::to_string(geteuid());
  const std::string other = std::to_string(geteuid() + 4242);
  const std::string elsewhere = std::to_string(geteuid() + 4243);
  struct Case {
    std::string allowed;
    std::string ownForTest;
    bool pulls;
  };
  const Case cases[] = {{other, "", true},
                        {other + ",x," + own, "", true},
                        {other, elsewhere, false},
                        {other + "," + own, elsewhere, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed + " / " + c.ownForTest);
    int status = -1;
    Report r = test::RunInForkedChild(
        [&] {
          Report out;
          setenv("udsAllowedPeerUids", c.allowed.c_str(), 1);
          ScriptedGatewaySocket gw("/tmp/udsgateway-jallow-" + std::to_string(getpid()));
          JvmMgt& jvm = JvmMgt::Instance();
          std::thread([&jvm] { jvm.Run(); }).detach();
          std::string options =
              std::string("-Xmx64m -Dtomcatuds.retryMs=50 -Dtomcatuds.home=") + TOMCATUDS_HOME;
          if (!c.ownForTest.empty()) options += " -Dtomcatuds.ownUidForTest=" + c.ownForTest;
          jvm.PushCmd({"createJvm", options});
          out["jvm"] = std::to_string(jvm.WaitForJvmStart());
          TomcatRequestReceiver receiver(gw.Path(), ModuleKey("jm", "1.0"));
          out["start"] = std::to_string(receiver.start());
          // A refused link is closed and tried again; an allowed one pulls.
          for (const char* link : {"first", "second"}) {
            const int conn = gw.Accept();
            out[link] = conn < 0 ? "<no link>" : gw.Next(conn)[0];
            if (out[link] == "pullreq") {
              break;
            }
          }
          receiver.stop();
          return out;
        },
        status);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(r["jvm"], "0");
    EXPECT_EQ(r["first"], c.pulls ? "pullreq" : "<end>");
    if (!c.pulls) {
      EXPECT_EQ(r["second"], "<end>");
    }
  }
}

// The listener of the gateway socket must run under our own user or a listed one: one of
// another user id gets links that are closed before a byte is written (no pull).
TEST(TomcatJavaSideTest, ListenerOfAnotherUserGetsNoPull) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a listener under another user id";
  }
  test::InProcessLog log;
  int status = -1;
  Report r = test::RunInForkedChild(
      [] {
        Report out;
        test::TempDir dir;
        chown(dir.path().c_str(), 65534, 65534);
        const std::string path = dir.path() + "/udsgateway-jpeer";
        const std::string errFile = dir.path() + "/err";
        const pid_t listener = fork();
        if (listener == 0) {
          // Two links must come and go without a byte.
          if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
          const int l = socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un a{};
          a.sun_family = AF_UNIX;
          std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
          if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0) _exit(4);
          for (int i = 0; i < 2; ++i) {
            pollfd p{l, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) _exit(5);
            const int c = accept(l, nullptr, nullptr);
            char b;
            if (read(c, &b, 1) != 0) _exit(1);
            close(c);
          }
          _exit(0);
        }
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        for (int i = 0; i < 2000 && access(path.c_str(), F_OK) != 0; ++i) {
          usleep(1000);
        }
        JvmMgt& jvm = JvmMgt::Instance();
        std::thread([&jvm] { jvm.Run(); }).detach();
        jvm.PushCmd(
            {"createJvm", std::string("-Xmx64m -Dtomcatuds.retryMs=50 -Dtomcatuds.home=") + TOMCATUDS_HOME});
        out["jvm"] = std::to_string(jvm.WaitForJvmStart());
        TomcatRequestReceiver receiver(path, ModuleKey("jm", "1.0"));
        out["start"] = std::to_string(receiver.start());
        int st = -1;
        waitpid(listener, &st, 0);
        out["listener"] = WIFEXITED(st) ? std::to_string(WEXITSTATUS(st)) : "signal";
        receiver.stop();
        std::ifstream err(errFile);
        for (std::string line; std::getline(err, line);) {
          if (line.find("connect refused, listener runs as user nobody") != std::string::npos) {
            out["refusedLine"] = "yes";
          }
        }
        return out;
      },
      status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(r["jvm"], "0");
  EXPECT_EQ(r["start"], "0");
  EXPECT_EQ(r["listener"], "0");
  EXPECT_EQ(r["refusedLine"], "yes");
}

}  // namespace
}  // namespace modhost
