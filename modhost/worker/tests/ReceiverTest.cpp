// A C module's receiver against the gateway's real socket server: the pull it
// keeps outstanding, the requests it hands on, refusing, stopping,
// reconnecting, and a peer that breaks the framing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "modhost/common/ParseUtil.h"
#include "modhost/worker/CModuleRequestReceiver.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "modhost/worker/tests/InProcessGateway.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Framing written by hand.
std::string Frame(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  }
  return out;
}

class FakeHost : public ICModuleHost {
 public:
  int32_t CheckAndLoadModule(const ModuleKey& /*key*/) override {
    ++checks;
    return loadCode.load();
  }
  void IncreRef(const ModuleKey& /*key*/) override { ++refs; }
  void QueueRequest(RequestPojo request) override {
    if (beforeQueue) {
      beforeQueue();
    }
    std::lock_guard<std::mutex> g(mutex_);
    queued_.push_back(request);
  }
  void RefuseRequest(const RequestPojo& request, uint32_t status, const std::string& body) override {
    std::lock_guard<std::mutex> g(mutex_);
    refused_.push_back({request, status, body});
  }
  std::vector<RequestPojo> Queued() {
    std::lock_guard<std::mutex> g(mutex_);
    return queued_;
  }
  struct Refusal {
    RequestPojo request;
    uint32_t status;
    std::string body;
  };
  std::vector<Refusal> Refused() {
    std::lock_guard<std::mutex> g(mutex_);
    return refused_;
  }

  std::function<void()> beforeQueue;  // runs on the receiver's thread before each request is queued
  std::atomic<int32_t> loadCode{0};
  std::atomic<int> checks{0};
  std::atomic<int> refs{0};

 private:
  std::mutex mutex_;
  std::vector<RequestPojo> queued_;
  std::vector<Refusal> refused_;
};

class ModhostReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetWorkerStateForTest();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& r : receivers_) {
      r->stop();
    }
    receivers_.clear();
    work_.reset();
    io_.stop();
    thread_.join();
    ResetWorkerStateForTest();
  }
  std::shared_ptr<CModuleRequestReceiver> Make(const std::string& path, const ModuleKey& key) {
    auto r = CModuleRequestReceiver::create(path, key, &host_, io_);
    r->SetConnectRetryDelay(20ms);
    receivers_.push_back(r);
    return r;
  }
  std::string SocketPath() const { return log_.home().dir() / "gw.sock"; }
  // Returns once the I/O thread has run everything posted before the call
  // (a receiver's start, stop or reconnect does its socket work there).
  void DrainIO() {
    std::promise<void> ran;
    boost::asio::post(io_, [&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }

  test::InProcessLog log_;
  FakeHost host_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<CModuleRequestReceiver>> receivers_;
};

TEST_F(ModhostReceiver, PullFramesTheWorkerKey) {
  auto r = Make("/tmp/unused", ModuleKey("echo", "1.0"));
  const std::string key = "echo||1.0||" + std::to_string(getpid());
  EXPECT_EQ(r->PullRequest(),
            "*2\r\n$7\r\npullreq\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n");
  EXPECT_EQ(r->GetStatus(), CModuleRequestReceiver::kReceiving);
}

TEST_F(ModhostReceiver, KeepsOnePullOutstandingAndQueuesEachRequest) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  ASSERT_EQ(r->start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));

  std::vector<std::string> serials;
  const std::string body = "line one\r\n*3\r\n$5\r\nhello\r\n";
  for (int i = 0; i < 5; ++i) {
    serials.push_back(gw.SerialOf(gw.Submit("POST", "/echo/" + std::to_string(i), body)));
  }
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 5; }));
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  EXPECT_EQ(gw.Connections(), 1u);
  const auto queued = host_.Queued();
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].getSerialNo(), serials[i]);
    EXPECT_EQ(queued[i].getModuleName(), "echo");
    EXPECT_EQ(queued[i].getVersion(), "1.0");
    const std::string& text = queued[i].getRequestStr();
    EXPECT_EQ(text.rfind("POST /echo/" + std::to_string(i) + " HTTP/1.1\r\n", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - body.size()), body);
    // What reaches the module is read from that text later.
    EXPECT_TRUE(queued[i].getReqUrl().empty());
  }
  EXPECT_EQ(host_.refs.load(), 5);
  EXPECT_EQ(host_.checks.load(), 5);
  EXPECT_TRUE(host_.Refused().empty());
}

// The receiver takes the largest request the gateway hands a worker; a request one byte larger is
// answered 413 by the gateway and never reaches a worker (which would have to refuse it).
TEST_F(ModhostReceiver, TakesTheLargestRequestTheGatewayHandsOut) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  ASSERT_EQ(r->start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  // The HTTP text's head as the gateway writes it for a body of nine digits' length.
  gateway::core::HttpRequest probe;
  probe.method = "POST";
  probe.target = "/echo/big";
  probe.headers = {{"Host", "gw"}, {"Content-Length", "100000000"}};
  const auto head = gateway::core::DumpRequest(probe);
  ASSERT_TRUE(head.has_value());
  const size_t largest = gateway::core::kMaxMessageFrameBytes - gateway::core::kMessageFrameOverhead -
                         std::string("echo1.0").size() - head->size();
  ASSERT_EQ(std::to_string(largest).size(), 9u);

  std::string body(largest, 'x');
  const std::string taken = gw.Submit("POST", "/echo/big", body);
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }, 60s));
  EXPECT_EQ(host_.Queued()[0].getSerialNo(), gw.SerialOf(taken));
  EXPECT_EQ(host_.Queued()[0].getRequestStr().size(), head->size() + largest);
  EXPECT_FALSE(gw.Answer(taken, 0ms).has_value());

  body.push_back('x');
  const std::string refused = gw.Submit("POST", "/echo/big", body);
  const auto answer = gw.Answer(refused);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ErrCode, 413);
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  EXPECT_EQ(host_.Queued().size(), 1u);
  EXPECT_EQ(gw.Connections(), 1u) << "the receiver kept its connection";
}

// The receiver's log lines for one long answer: text, level and call site. The
// request's body and the value's CR make one line of 30,701 bytes: it is taken in
// two whole pieces of 10,240 bytes and a shorter last one (10,221 bytes, so the
// lines before it must not count), however the reads split it.
TEST_F(ModhostReceiver, LogLinesOfALongAnswer) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  ASSERT_EQ(r->start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  const std::string serial =
      gw.SerialOf(gw.Submit("POST", "/echo/long", std::string(30700, 'b')));  // no line feed in the body
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }));
  const std::string unit = "CModuleRequestReceiver";
  struct Case {
    test::SiteLine line;
    size_t count;
  };
  const Case cases[] = {
      {{"Info ", "create " + gw.Path() + ":echo:1.0", "create", unit}, 1},
      {{"Info ", "onConnect", "onConnect", unit}, 1},
      {{"Info ", "ArrayReply:*4\\r\\n:4", "ParseOneMsg", unit}, 1},
      {{"Info ", "Receiv:message", "ParseOneMsg", unit}, 1},
      {{"Info ", "Receiv:echo||1.0", "ParseOneMsg", unit}, 1},
      {{"Info ", "Receiv:" + serial, "ParseOneMsg", unit}, 1},
      {{"Info ", "CModuleRequestReceiver::parseRequest, echo||1.0", "parseRequest", unit}, 1},
      {{"Info ", "reach max msg", "readComplete", unit}, 2},
      {{"Info ", "msg trunc, 1024010240", "onRead", unit}, 2},
  };
  const std::vector<test::LogLine> lines = log_.Lines();
  for (const Case& c : cases) {
    EXPECT_EQ(test::CountLines(lines, c.line), c.count) << test::Describe(c.line);
  }
  // The request text (the fourth value) is not logged.
  EXPECT_EQ(log_.Count("Receiv:POST"), 0u);
}

// The next pull leaves before a request is handed on: while the handing on is held up, the
// gateway already has the receiver's next pull.
TEST_F(ModhostReceiver, PullsAgainBeforeHandingTheRequestOn) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {  // the receiver's thread is never left waiting, whatever fails below
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) {
        done = true;
        p.set_value();
      }
    }
    ~Release() { (*this)(); }
  } releaseOnce{release};
  std::atomic<bool> inQueue{false};
  host_.beforeQueue = [&] {
    inQueue = true;
    released.wait();
  };
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  ASSERT_EQ(r->start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  gw.Submit("GET", "/echo/held", "");
  ASSERT_TRUE(WaitUntil([&] { return inQueue.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  EXPECT_TRUE(host_.Queued().empty());
  releaseOnce();
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }));
  EXPECT_EQ(gw.PullWaiters(), 1u);
}

TEST_F(ModhostReceiver, UnloadableModuleIsAnswered503) {
  test::InProcessGateway gw(SocketPath(), {{"initfail", "1", "/f"}});
  host_.loadCode = 6;
  auto r = Make(gw.Path(), ModuleKey("initfail", "1"));
  r->start();
  gw.Submit("GET", "/f/a");
  gw.Submit("GET", "/f/b");
  ASSERT_TRUE(WaitUntil([&] { return host_.Refused().size() == 2; }));
  for (const auto& refusal : host_.Refused()) {
    EXPECT_EQ(refusal.status, 503u);
    EXPECT_EQ(refusal.body, CModuleRequestReceiver::kUnavailableBody);
    EXPECT_EQ(refusal.request.getModuleName(), "initfail");
    EXPECT_FALSE(refusal.request.getSerialNo().empty());
  }
  EXPECT_TRUE(host_.Queued().empty());
  EXPECT_EQ(host_.refs.load(), 0);
  EXPECT_EQ(host_.checks.load(), 2) << "each request tries the load again";
  EXPECT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
}

TEST_F(ModhostReceiver, RefusingReceiverFinishesItsPullThenStopsPulling) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  r->start();
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  r->SetNotReceive();
  EXPECT_TRUE(r->IsNotReceiving());
  EXPECT_FALSE(r->IsStopped());
  gw.Submit("GET", "/echo/1");
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }));
  gw.Submit("GET", "/echo/2");
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("not start, exiting status:0"); }));
  EXPECT_EQ(gw.PullWaiters(), 0u);
  EXPECT_EQ(gw.State().QueueLength({"echo", "1.0"}), 1u);
  EXPECT_EQ(host_.Queued().size(), 1u);
  // A refusing receiver is not revived by reconect.
  r->reconect();
  EXPECT_TRUE(log_.WaitFor("reconnect skipped, receiver status:1"));
}

TEST_F(ModhostReceiver, StopClosesTheConnectionOnItsIOThread) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  r->start();
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1 && gw.Connections() == 1; }));
  r->stop();
  EXPECT_TRUE(r->IsStopped());
  EXPECT_TRUE(r->IsNotReceiving());
  ASSERT_TRUE(WaitUntil([&] { return gw.Connections() == 0 && gw.PullWaiters() == 0; }));
  r->stop();  // again: nothing
  r->start();
  r->reconect();
  // Nothing connects again.
  gw.Submit("GET", "/echo/x");
  EXPECT_TRUE(log_.WaitFor("reconnect skipped, receiver status:0"));
  DrainIO();
  EXPECT_EQ(gw.Connections(), 0u);
  EXPECT_TRUE(host_.Queued().empty());
}

// A stop can meet a request whose bytes the receiver's read has just taken from the socket: the
// gateway saw them taken, so the receiver hands that request on; one still unread in the socket
// goes back to the gateway's queue. Every request ends at the host or in that queue, once.
TEST_F(ModhostReceiver, ARequestMeetingTheStopIsHandedOnOrGivenBackNeverLost) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  constexpr int kRounds = 150;
  std::vector<std::string> ids, serials;
  for (int i = 0; i < kRounds; ++i) {
    auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
    r->start();
    ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; })) << i;
    // The I/O thread is held while the request is written and the stop is posted, so that the
    // read of its bytes and the stop come to it together.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    boost::asio::post(io_, [released] { released.wait(); });
    ids.push_back(gw.Submit("GET", "/echo/" + std::to_string(i)));
    serials.push_back(gw.SerialOf(ids.back()));
    if (i % 2 == 1) std::this_thread::sleep_for(1ms);  // now and then the bytes arrive first
    r->stop();
    go.set_value();
    DrainIO();
    ASSERT_TRUE(WaitUntil([&] { return gw.Connections() == 0; })) << i;
  }
  // What went back is taken by one more receiver. (A request given back twice is answered 502
  // by the gateway, which counts it too.)
  auto last = Make(gw.Path(), ModuleKey("echo", "1.0"));
  last->start();
  const auto handled = [&] { return host_.Queued().size() + host_.Refused().size() + gw.AnswerCount(); };
  EXPECT_TRUE(WaitUntil([&] { return handled() >= kRounds; }, 10s))
      << handled() << " handled, " << gw.State().QueueLength({"echo", "1.0"}) << " queued at the gateway";
  std::multiset<std::string> got;
  for (const auto& q : host_.Queued()) got.insert(q.getSerialNo());
  for (const auto& f : host_.Refused()) got.insert(f.request.getSerialNo());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto a = gw.Answer(ids[i], 0ms)) {
      EXPECT_EQ(a->ErrCode, 502) << a->RetData;
      got.insert(serials[i]);
    }
  }
  EXPECT_EQ(got, std::multiset<std::string>(serials.begin(), serials.end()));
}

TEST_F(ModhostReceiver, ReconnectsAfterTheGatewayRestarts) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  r->start();
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  gw.StopSocket();
  ASSERT_TRUE(log_.WaitFor("onRead fails:"));
  // The read's end is logged by the read's completion test, then as an error of onRead.
  const std::vector<test::LogLine> lines = log_.Lines();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const test::LogLine& l) {
    return l.message.find("onRead fails:") != std::string::npos;
  });
  ASSERT_NE(failed, lines.end());
  const std::string why = failed->message.substr(failed->message.find("onRead fails:") + 13);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(failed->level, "Error");
  EXPECT_EQ(failed->message.rfind("ErrorCode:", 0), 0u) << failed->message;
  EXPECT_EQ(failed->function, "onRead");
  EXPECT_EQ(failed->unit, "CModuleRequestReceiver");
  const test::SiteLine readEnd{"Info ", "readComplete err:" + why, "readComplete", "CModuleRequestReceiver"};
  EXPECT_EQ(test::CountLines(lines, readEnd), 1u) << test::Describe(readEnd);
  ASSERT_TRUE(gw.StartSocket());
  gw.Submit("GET", "/echo/after");
  // Idle until told to reconnect ("modifyModule").
  DrainIO();
  EXPECT_EQ(gw.PullWaiters(), 0u);
  r->reconect();
  const test::SiteLine reconnect{"Info ", "reconnect", "reconect", "CModuleRequestReceiver"};
  EXPECT_TRUE(WaitUntil([&] { return test::CountLines(log_.Lines(), reconnect) == 1; }))
      << test::Describe(reconnect);
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }));
  EXPECT_EQ(host_.Queued()[0].getRequestStr().rfind("GET /echo/after ", 0), 0u);
  EXPECT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
}

// "modifyModule" of an unchanged module asks for a reconnect while the link is up: the
// gateway may have written a request on it that the receiver has not read yet (here its I/O
// thread is busy). The link is kept and that request is handed on.
TEST_F(ModhostReceiver, ReconnectKeepsALiveLinkAndTheRequestWrittenOnIt) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  r->start();
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1 && gw.Connections() == 1; }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(io_, [released] { released.wait(); });
  gw.Submit("GET", "/echo/inflight");
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 0; }));
  r->reconect();
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }));
  EXPECT_EQ(host_.Queued()[0].getRequestStr().rfind("GET /echo/inflight ", 0), 0u);
  EXPECT_TRUE(log_.WaitFor("reconnect skipped, link up, echo:1.0"));
  const test::SiteLine skipped{"Info ", "reconnect skipped, link up, echo:1.0", "reconect",
                               "CModuleRequestReceiver"};
  EXPECT_EQ(test::CountLines(log_.Lines(), skipped), 1u) << test::Describe(skipped);
  EXPECT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  EXPECT_EQ(gw.Connections(), 1u);
}

TEST_F(ModhostReceiver, ReconnectWhileExitingOnlyLogs) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1.0", "/echo"}});
  auto r = Make(gw.Path(), ModuleKey("echo", "1.0"));
  r->start();
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  vandWorkerExiting.store(1);
  r->reconect();
  EXPECT_TRUE(log_.Contains("reconnect, exiting status:1"));
  DrainIO();
  EXPECT_EQ(gw.Connections(), 1u);
  EXPECT_EQ(gw.PullWaiters(), 1u);
}

TEST_F(ModhostReceiver, FailedConnectIsTriedAgain) {
  const std::string path = SocketPath();
  auto r = Make(path, ModuleKey("echo", "1.0"));
  r->start();
  ASSERT_TRUE(log_.WaitFor("connect fail,"));
  EXPECT_FALSE(r->IsStopped());
  test::InProcessGateway gw(path, {{"echo", "1.0", "/echo"}});
  ASSERT_TRUE(WaitUntil([&] { return gw.PullWaiters() == 1; }));
  gw.Submit("GET", "/echo/late");
  EXPECT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }));
}

TEST_F(ModhostReceiver, PathTooLongLeavesTheReceiverIdle) {
  auto r = Make("/tmp/" + std::string(200, 'p'), ModuleKey("echo", "1.0"));
  r->start();
  EXPECT_TRUE(log_.WaitFor("gateway path not usable"));
  EXPECT_FALSE(r->IsStopped());
}

// A listener that accepts every connection and hands each to a script.
class RawListener {
 public:
  explicit RawListener(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    unlink(path_.c_str());
    bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
  }
  ~RawListener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    for (int c : clients_) {
      close(c);
    }
    unlink(path_.c_str());
  }
  // The next connection (-1 after the limit).
  int Accept() {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (poll(&p, 1, 15000) != 1) {
      return -1;
    }
    const int c = accept(fd_, nullptr, nullptr);
    clients_.push_back(c);
    return c;
  }

 private:
  std::string path_;
  int fd_;
  std::vector<int> clients_;
};

std::string ReadSome(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (poll(&p, 1, 15000) != 1) {
      break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(ModhostReceiver, BrokenAnswerReconnectsWithOneFreshPull) {
  RawListener listener(SocketPath());
  auto r = Make(SocketPath(), ModuleKey("echo", "1.0"));
  r->start();
  const int first = listener.Accept();
  ASSERT_GE(first, 0);
  EXPECT_EQ(ReadSome(first, r->PullRequest().size()), r->PullRequest());
  // A value whose length is not a number, then the rest of a frame.
  const std::string broken = "*4\r\n$7\r\nmessage\r\n$x\r\nabc\r\n$1\r\n1\r\n";
  ASSERT_EQ(write(first, broken.data(), broken.size()), static_cast<ssize_t>(broken.size()));
  const int second = listener.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(ReadSome(second, r->PullRequest().size()), r->PullRequest());
  EXPECT_TRUE(log_.Contains("parseOneMsg fail,-1"));
  // The old connection is closed, with no further pull on it.
  char c = 0;
  EXPECT_EQ(read(first, &c, 1), 0);
  // The fresh connection works.
  const std::string answer = Frame({"message", "echo||1.0", "77", "GET /echo HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(write(second, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  ASSERT_TRUE(WaitUntil([&] { return host_.Queued().size() == 1; }));
  EXPECT_EQ(host_.Queued()[0].getSerialNo(), "77");
  EXPECT_EQ(ReadSome(second, r->PullRequest().size()), r->PullRequest());
}

}  // namespace
}  // namespace modhost
