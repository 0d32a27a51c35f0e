// Request dispatch and the reply channel: the dispatcher with its seams, the
// reply channel against the gateway's real socket server (resend after a
// broken connection), and the whole road inside one process: the gateway's
// state and socket, a receiver, the dispatcher, 16 handler threads, the
// sample modules and the answers the HTTP front gets.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "modhost/common/ParseUtil.h"
#include "modhost/common/UDSClient.h"
#include "modhost/worker/CModuleMgt.h"
#include "modhost/worker/ReqHandlerMgt.h"
#include "modhost/worker/ReqReceiverMgt.h"
#include "modhost/worker/RequestHandler.h"
#include "modhost/worker/RequestReply.h"
#include "modhost/worker/VandWorkerProcessCycle.h"
#include "modhost/worker/tests/InProcessGateway.h"
#include "tests/modhost/TestSupport.h"

#ifndef CMOD_SAMPLE_MODULE_DIR
#error "CMOD_SAMPLE_MODULE_DIR names the directory of the sample modules"
#endif

namespace modhost {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Tests tell requests apart and check their order by the serial number. The version is always "1".
RequestPojo Request(const std::string& name, const std::string& serial) {
  RequestPojo r;
  r.setModuleName(name);
  r.setVersion("1");
  r.setSerialNo(serial);
  return r;
}

class ModhostDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ResetWorkerStateForTest(); }
  void TearDown() override { ResetWorkerStateForTest(); }
  // Captures log lines for the checks. Its home directory also hosts the socket of the
  // ModhostReply tests.
  test::InProcessLog log_;
};

// Forty requests go to kHandlerThreads threads, and each handler holds until 16 run at once.
// Reaching 16 shows that sixteen run concurrently, and a peak of exactly 16 shows that no more
// ever do.
TEST_F(ModhostDispatch, SixteenHandlerThreadsAtMost) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  std::atomic<int> done{0};
  std::atomic<int> idleCalls{0};
  ReqHandlerMgt::Ops ops;
  ops.connect = [] { return 0; };
  ops.handle = [&](const DispatchItem&) {
    std::unique_lock<std::mutex> lk(m);
    ++running;
    peak = std::max(peak, running);
    cv.notify_all();
    // Hold the thread until 16 run at once (or the wait gives up).
    cv.wait_for(lk, 10s, [&] { return peak >= 16; });
    --running;
    ++done;
  };
  ReqHandlerMgt mgt(ReqHandlerMgt::kHandlerThreads, ops);
  mgt.SetIdleCallback([&] { ++idleCalls; });
  for (int i = 0; i < 40; ++i) {
    mgt.addToMsgQueue(Request("slow", std::to_string(i)));
  }
  // Queued work counts as not idle even before the dispatcher starts.
  EXPECT_FALSE(mgt.Idle());
  std::thread dispatcher([&] { mgt.run(); });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 40; }, 30s));
  EXPECT_EQ(peak, 16);
  EXPECT_TRUE(WaitUntil([&] { return mgt.Idle(); }));
  EXPECT_GE(idleCalls.load(), 1);
  mgt.Wake();
  dispatcher.join();
  EXPECT_TRUE(log_.Contains("handler exist 0:true"));
}

// Failures start at 2. fetch_sub returns 2, then 1 (refused), then 0 (connected). Request 1 meets
// the first refusal and goes to the tail, giving 2,3,1. Request 2 meets the second, giving 3,1,2.
// Every later connect succeeds, so the handler order is 3,1,2.
TEST_F(ModhostDispatch, UnreachableGatewayMovesTheRequestToTheTail) {
  std::atomic<int> failures{2};
  std::mutex m;
  std::vector<std::string> order;
  ReqHandlerMgt::Ops ops;
  ops.connect = [&] { return failures.fetch_sub(1) > 0 ? ECONNREFUSED : 0; };
  ops.handle = [&](const DispatchItem& item) {
    std::lock_guard<std::mutex> g(m);
    order.push_back(item.request.getSerialNo());
  };
  ops.retryDelayMs = [] { return int64_t{1}; };
  ReqHandlerMgt mgt(1, ops);
  mgt.addToMsgQueue(Request("a", "1"));
  mgt.addToMsgQueue(Request("a", "2"));
  mgt.addToMsgQueue(Request("a", "3"));
  std::thread dispatcher([&] { mgt.run(); });
  ASSERT_TRUE(WaitUntil([&] { return mgt.Idle(); }));
  mgt.Wake();
  dispatcher.join();
  EXPECT_EQ(order, (std::vector<std::string>{"3", "1", "2"}));
}

// A failed connect of the real reply channel is logged once, by the channel.
TEST_F(ModhostDispatch, FailedConnectIsLoggedOncePerAttempt) {
  test::TempDir dir;
  // A path in a fresh temporary directory, where nothing listens, so every connect fails.
  RequestReply reply(dir / "nobody-listens");
  std::atomic<int> attempts{0};
  ReqHandlerMgt::Ops ops;
  ops.connect = [&] {
    ++attempts;
    return reply.ConnectToGW();
  };
  ops.handle = [](const DispatchItem&) {};
  ops.retryDelayMs = [] { return int64_t{1}; };
  ReqHandlerMgt mgt(1, ops);
  mgt.addToMsgQueue(Request("a", "1"));
  std::thread dispatcher([&] { mgt.run(); });
  ASSERT_TRUE(WaitUntil([&] { return attempts.load() >= 3; }));
  // The exiting flag and Wake end the retry loop; the one request still queued is dropped, with
  // exactly one line.
  vandWorkerExiting.store(1);
  mgt.Wake();
  dispatcher.join();
  // The dispatcher adds no "connectGateway fail" line of its own: one per attempt, all from the
  // channel.
  EXPECT_EQ(log_.Count("connectGateway fail"), static_cast<size_t>(attempts.load()));
  EXPECT_EQ(log_.Count("worker exiting, request dropped"), 1u);
}

// Work that arrives after the dispatcher has left (a request read while the
// worker stops) is still run, so its client is answered.
TEST_F(ModhostDispatch, WorkQueuedAfterTheDispatcherLeftIsStillRun) {
  std::mutex m;
  std::vector<std::string> handled;
  ReqHandlerMgt::Ops ops;
  ops.connect = [] { return 0; };
  ops.connected = [] { return false; };  // nothing skips the queue
  ops.handle = [&](const DispatchItem& item) {
    std::lock_guard<std::mutex> g(m);
    handled.push_back(item.request.getSerialNo() + ":" + std::to_string(item.refuseStatus));
  };
  ReqHandlerMgt mgt(2, ops);
  // The dispatcher is stopped and joined before anything is queued, so the later work runs without
  // it.
  std::thread dispatcher([&] { mgt.run(); });
  vandWorkerExiting.store(1);
  mgt.Wake();
  dispatcher.join();
  mgt.addToMsgQueue(Request("a", "late"));
  mgt.addRefusalToMsgQueue(Request("a", "refused"), 503, "module not available");
  ASSERT_TRUE(WaitUntil([&] { return mgt.Idle(); }, 10s));
  EXPECT_TRUE(mgt.Empty());
  std::lock_guard<std::mutex> g(m);
  // Two handler threads may finish in either order, so the list is sorted. A plain request carries
  // refuseStatus 0 and the refusal its 503.
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<std::string>{"late:0", "refused:503"}));
}

// With the reply channel connected and nothing waiting, a request goes to the handler
// threads without the dispatcher; otherwise it waits for the dispatcher behind the others.
TEST_F(ModhostDispatch, ConnectedChannelSkipsTheDispatcherOnlyWhenNothingWaits) {
  std::atomic<bool> connected{false};
  std::mutex m;
  std::vector<std::string> order;
  ReqHandlerMgt::Ops ops;
  ops.connect = [] { return 0; };
  ops.connected = [&] { return connected.load(); };
  ops.handle = [&](const DispatchItem& item) {
    std::lock_guard<std::mutex> g(m);
    order.push_back(item.request.getSerialNo());
  };
  auto handled = [&] {
    std::lock_guard<std::mutex> g(m);
    return order;
  };
  // One handler thread, so the handled order is the order in which requests leave the queue.
  ReqHandlerMgt mgt(1, ops);
  // Not connected: queued for the dispatcher, which is not running yet.
  mgt.addToMsgQueue(Request("a", "1"));
  // Connected, but "1" waits in the queue: "2" and the refusal keep their turn behind it.
  connected = true;
  mgt.addToMsgQueue(Request("a", "2"));
  mgt.addRefusalToMsgQueue(Request("a", "3"), 503, "no");
  // All three wait in the queue, because no dispatcher runs and "1" was already waiting when "2"
  // and "3" came.
  EXPECT_EQ(mgt.Queue().Size(), 3u);
  EXPECT_TRUE(handled().empty());
  std::thread dispatcher([&] { mgt.run(); });
  ASSERT_TRUE(WaitUntil([&] { return mgt.Idle(); }));
  EXPECT_EQ(handled(), (std::vector<std::string>{"1", "2", "3"}));
  mgt.Wake();
  dispatcher.join();
  // Connected with an empty queue: handled with no dispatcher running, and counted as work.
  mgt.addToMsgQueue(Request("a", "4"));
  mgt.addRefusalToMsgQueue(Request("a", "5"), 503, "no");
  ASSERT_TRUE(WaitUntil([&] { return handled().size() == 5 && mgt.Idle(); }));
  EXPECT_EQ(mgt.Queue().Size(), 0u);
  EXPECT_EQ(handled(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // An exiting worker whose dispatcher has left still runs what arrives.
  vandWorkerExiting.store(1);
  mgt.addToMsgQueue(Request("a", "6"));
  ASSERT_TRUE(WaitUntil([&] { return handled().size() == 6 && mgt.Idle(); }));
  EXPECT_EQ(mgt.Queue().Size(), 0u);
}

// Five requests are queued and the worker is marked exiting before run is called, with no separate
// thread and no Wake.
TEST_F(ModhostDispatch, ExitingWorkerPostsWhatIsQueuedAndEnds) {
  std::atomic<int> handled{0};
  ReqHandlerMgt::Ops ops;
  ops.connect = [] { return 0; };
  ops.handle = [&](const DispatchItem&) { ++handled; };
  ReqHandlerMgt mgt(2, ops);
  for (int i = 0; i < 5; ++i) {
    mgt.addToMsgQueue(Request("a", std::to_string(i)));
  }
  vandWorkerExiting.store(1);
  mgt.run();  // not woken: returns once the queue is empty
  EXPECT_TRUE(WaitUntil([&] { return handled.load() == 5 && mgt.Idle(); }));
  // The log line differs from the woken case ("0:true") seen elsewhere.
  EXPECT_TRUE(log_.Contains("handler exist 1:false"));
}

// Connect is always refused and the retry pause is 60 s. The test ends well before that only
// because exiting plus Wake cut the pause short.
TEST_F(ModhostDispatch, ExitingWorkerDropsWhatCannotBeAnswered) {
  std::atomic<int> handled{0};
  std::atomic<int> attempts{0};
  ReqHandlerMgt::Ops ops;
  ops.connect = [&] {
    ++attempts;
    return ECONNREFUSED;
  };
  ops.handle = [&](const DispatchItem&) { ++handled; };
  ops.retryDelayMs = [] { return int64_t{60000}; };
  ReqHandlerMgt mgt(1, ops);
  mgt.addToMsgQueue(Request("a", "1"));
  mgt.addToMsgQueue(Request("a", "2"));
  std::thread dispatcher([&] { mgt.run(); });
  ASSERT_TRUE(WaitUntil([&] { return attempts.load() >= 1; }));
  // The pause (60 s) ends when the worker stops.
  vandWorkerExiting.store(1);
  mgt.Wake();
  dispatcher.join();
  EXPECT_EQ(handled.load(), 0);
  // Both requests were dropped, each with its own line, and none reached a handler.
  EXPECT_TRUE(mgt.Idle());
  EXPECT_TRUE(mgt.Empty());
  EXPECT_EQ(log_.Count("worker exiting, request dropped"), 2u);
}

TEST_F(ModhostDispatch, WakeOnAnEmptyQueueEndsTheLoop) {
  ReqHandlerMgt::Ops ops;
  ops.connect = [] { return 0; };
  ops.handle = [](const DispatchItem&) {};
  ReqHandlerMgt mgt(1, ops);
  std::thread dispatcher([&] { mgt.run(); });
  mgt.Wake();
  dispatcher.join();  // returns: whether it was waiting already or not
  EXPECT_TRUE(log_.Contains("handler exist 0:true"));
}

// The reply channel against the gateway's socket server.
class ModhostReply : public ModhostDispatch {
 protected:
  // A socket path under the log's home directory, so each test has its own.
  std::string SocketPath() const { return log_.home().dir() / "gw.sock"; }
  // A request the gateway has handed out (as to a worker of this process).
  std::string Pulled(test::InProcessGateway& gw, const std::string& target) {
    // The gateway takes a request and hands it out as if to a worker pulling for "echo||1"; the
    // returned id is later used to read the answer.
    const std::string id = gw.Submit("GET", target);
    EXPECT_TRUE(gw.PullAsWorker("echo||1"));
    return id;
  }
};

// The channel reports not connected until ConnectToGW. The framed 201 and "made" reach the gateway
// as ErrCode and RetData of the pulled request.
TEST_F(ModhostReply, ReplyReachesTheWaitingRequest) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1", "/echo"}});
  RequestReply reply(gw.Path());
  EXPECT_FALSE(reply.IsConnected());
  ASSERT_EQ(reply.ConnectToGW(), 0);
  const std::string id = Pulled(gw, "/echo/x");
  // SerialOf gives the serial the reply must carry for the gateway to match it to the waiting
  // request.
  RequestPojo r = Request("echo", gw.SerialOf(id));
  ASSERT_EQ(reply.ReturnToGW(RequestHandler::FrameReply(r, 201, "made")), 0);
  const auto answer = gw.Answer(id);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ErrCode, 201);
  EXPECT_EQ(answer->RetData, "made");
}

// A gateway that stops reading: the reply's send gives up after the send
// time-out, once on the first connection and once after the reconnect.
TEST_F(ModhostReply, GatewayThatDoesNotReadEndsTheSendByItsDeadline) {
  // A 200 ms send time-out, so the blocked sends end quickly.
  log_.SetContainerJson(R"({"gatewaySendTimeoutMs":200})");
  const std::string path = SocketPath();
  // A bare listener that never accepts or reads. The 4 MiB reply below is far more than a local
  // socket's buffers normally hold, so the send must wait on the peer.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);  // connections wait unaccepted, never read

  RequestReply reply(path);
  ASSERT_EQ(reply.ConnectToGW(), 0);
  const std::string framed =
      RequestHandler::FrameReply(Request("echo", "1"), 200, std::string(4u * 1024 * 1024, 'b'));
  // Run on another thread so the test can bound its wait at 20 s instead of hanging.
  auto sent = std::async(std::launch::async, [&] { return reply.ReturnToGW(framed); });
  const bool ended = sent.wait_for(20s) == std::future_status::ready;
  close(listener);  // frees a send still blocked (the fault), so the test ends
  ASSERT_TRUE(ended) << "the send waited without a deadline";
  // EAGAIN after two time-outs: one on the first connection and one after the reconnect, which
  // also fails.
  EXPECT_EQ(sent.get(), EAGAIN);
  EXPECT_EQ(log_.Count("send time-out, the peer did not read for 200 ms"), 2u);
  EXPECT_TRUE(log_.Contains("UDSClient::sendTo fails again"));
}

// OpenChannel connects at once, and Connections reaches 1. The socket restart breaks that
// connection, so the first send meets a broken pipe, reconnects, and the single resend succeeds
// without a "fails again" line.
TEST_F(ModhostReply, BrokenConnectionIsResentOnce) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1", "/echo"}});
  RequestReply reply(gw.Path());
  ASSERT_EQ(reply.OpenChannel(), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw.Connections() == 1; }));
  // The gateway's socket restarts (its state stays): the old connection is gone.
  gw.StopSocket();
  ASSERT_TRUE(gw.StartSocket());
  const std::string id = Pulled(gw, "/echo/x");
  EXPECT_EQ(reply.ReturnToGW(RequestHandler::FrameReply(Request("echo", gw.SerialOf(id)), 200, "again")), 0);
  const auto answer = gw.Answer(id);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->RetData, "again");
  EXPECT_TRUE(log_.Contains("sendTo fails, retry:Broken pipe"));
  EXPECT_FALSE(log_.Contains("UDSClient::sendTo fails again"));
}

// The static counter is shared by the whole test program: only the very first call fails with EIO,
// and later calls pass to the real send.
ssize_t FailOnceSend(int fd, const void* buf, size_t len, int flags) {
  static std::atomic<int> calls{0};
  if (calls.fetch_add(1) == 0) {
    errno = EIO;
    return -1;
  }
  return ::send(fd, buf, len, flags);
}

TEST_F(ModhostReply, AnyFailedSendIsResentOnce) {
  test::InProcessGateway gw(SocketPath(), {{"echo", "1", "/echo"}});
  RequestReply reply(gw.Path());
  ASSERT_EQ(reply.OpenChannel(), 0);
  // Installed after OpenChannel, so the failing call is the reply's own send.
  reply.SetSendFnForTest(&FailOnceSend);
  const std::string id = Pulled(gw, "/echo/x");
  EXPECT_EQ(reply.ReturnToGW(RequestHandler::FrameReply(Request("echo", gw.SerialOf(id)), 200, "resent")), 0);
  const auto answer = gw.Answer(id);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->RetData, "resent");
  EXPECT_TRUE(log_.Contains("sendTo fails, retry:Input/output error"));
}

// No gateway at the path. ReturnToGW tries to reconnect, fails, and returns a nonzero code.
TEST_F(ModhostReply, UnreachableGatewayLosesTheReplyWithItsCode) {
  const std::string path = SocketPath();
  RequestReply reply(path);
  EXPECT_NE(reply.ConnectToGW(), 0);
  EXPECT_TRUE(log_.Contains("connectGateway fail"));
  EXPECT_NE(reply.ReturnToGW(RequestHandler::FrameReply(Request("echo", "1"), 200, "x")), 0);
  EXPECT_TRUE(log_.Contains("reconnect fails"));
}

// The whole road in one process.
class ModhostCModuleRoad : public ModhostDispatch {
 protected:
  // A unique APP_NAME and a gateway at /tmp/udsgateway-<name>. The reply channel is built without
  // a path, so it must reach the gateway through that name.
  void SetUp() override {
    ModhostDispatch::SetUp();
    setenv("CMOD_SAMPLE_DIR", samples_.path().c_str(), 1);
    appName_ = test::UniqueAppName("cmroad");
    setenv("APP_NAME", appName_.c_str(), 1);
    gw_ = std::make_unique<test::InProcessGateway>("/tmp/udsgateway-" + appName_,
                                                   std::vector<test::GwModule>{{"echo", "1", "/echo"},
                                                                               {"nullret", "1", "/nullret"},
                                                                               {"initfail", "1", "/initfail"},
                                                                               {"huge", "1", "/huge"},
                                                                               {"big", "1", "/big"}});
    reply_ = std::make_unique<RequestReply>();
    ReqHandlerMgt::Ops ops;
    ops.connect = [this] { return reply_->ConnectToGW(); };
    // handle captures this. mgt_ is only assigned after handlers_ is built, but before the
    // dispatcher starts, so no handler can see it null.
    ops.handle = [this](DispatchItem& item) { RequestHandler(mgt_.get(), reply_.get()).run(item); };
    ops.retryDelayMs = [] { return int64_t{10}; };
    handlers_ = std::make_unique<ReqHandlerMgt>(ReqHandlerMgt::kHandlerThreads, ops);
    // The manager's receivers use this test's io_, run by ioThread_, rather than the worker's
    // shared context.
    mgt_ = std::make_unique<CModuleMgt>(handlers_.get(), &receivers_, &io_);
    ioThread_ = std::thread([this] { io_.run(); });
    dispatcher_ = std::thread([this] { handlers_->run(); });
  }
  // TearDown order: stop the receivers, end and join the dispatcher, drop the work guard, stop and
  // join the I/O thread, then free the handlers. The manager and gateway are destroyed afterwards
  // as members.
  void TearDown() override {
    receivers_.StopAll();
    handlers_->Wake();
    dispatcher_.join();
    work_.reset();
    io_.stop();
    ioThread_.join();
    handlers_.reset();
    unsetenv("CMOD_SAMPLE_DIR");
    unsetenv("APP_NAME");
    ModhostDispatch::TearDown();
  }
  ModulePojo Sample(const std::string& name) {
    return ModulePojo(name, "1", CMOD_SAMPLE_MODULE_DIR, "C_MODULE", "");
  }

  // The I/O context outlives everything that has sockets on it.
  boost::asio::io_context io_;
  // Keeps io_.run from returning while no socket work is pending; reset in TearDown.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  test::TempDir samples_;
  std::string appName_;
  std::unique_ptr<test::InProcessGateway> gw_;
  std::unique_ptr<RequestReply> reply_;
  std::unique_ptr<ReqHandlerMgt> handlers_;
  ReqReceiverMgt receivers_;
  std::unique_ptr<CModuleMgt> mgt_;
  std::thread ioThread_;
  std::thread dispatcher_;
};

// Two requests at once. The POST body mixes CR LF text with 200 KiB of 'b', and its query uses '+'
// for a space.
TEST_F(ModhostCModuleRoad, EchoAnswersThroughTheGateway) {
  ASSERT_EQ(mgt_->LoadModule(Sample("echo")), 0);
  const std::string body = "first\r\n*3\r\n$5\r\nhello\r\n$-1\r\n" + std::string(200 * 1024, 'b');
  const std::string post = gw_->Submit("POST", "/echo/a/b?x=1&y=two+words", body);
  const std::string get = gw_->Submit("GET", "/echo");
  const auto postAnswer = gw_->Answer(post);
  ASSERT_TRUE(postAnswer.has_value());
  EXPECT_EQ(postAnswer->ErrCode, 200);
  const std::string& text = postAnswer->RetData;
  // A prefix check: the URL arrives without its query, and the method is POST.
  EXPECT_EQ(text.rfind("init=echo@1\nurl=/echo/a/b\nmethod=POST\njson={", 0), 0u) << text.substr(0, 200);
  // The query comes back decoded, so "two+words" becomes "two words".
  EXPECT_NE(text.find(R"("moduleName":"echo","version":"1","reqQuery":{"x":"1","y":"two words"}})"),
            std::string::npos)
      << text.substr(0, 300);
  const size_t at = text.find("\nbody=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(text.substr(at + 6) == body) << "the body comes back unchanged";
  const auto getAnswer = gw_->Answer(get);
  ASSERT_TRUE(getAnswer.has_value());
  EXPECT_NE(getAnswer->RetData.find("\nmethod=GET\n"), std::string::npos);
}

// A second LoadModule initialises the library again, giving two .init lines, but logs that the
// receiver already runs and keeps one. PullWaiters of 1 means that receiver has one pull pending.
TEST_F(ModhostCModuleRoad, SecondAddModuleKeepsOneReceiver) {
  ASSERT_EQ(mgt_->LoadModule(Sample("echo")), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw_->PullWaiters() == 1; }));
  ASSERT_EQ(mgt_->LoadModule(Sample("echo")), 0);
  EXPECT_TRUE(log_.Contains("receiver already started, echo:1"));
  EXPECT_EQ(receivers_.Size(), 1u);
  EXPECT_EQ(test::SplitLines(test::ReadFile(samples_ / "echo.init")).size(), 2u) << "initialised again";
  // Three requests, each answered once, with one pull at a time.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(gw_->Submit("GET", "/echo/" + std::to_string(i)));
  }
  for (const auto& id : ids) {
    ASSERT_TRUE(gw_->Answer(id).has_value());
  }
  // Two connections to the gateway: the single receiver and the reply channel.
  EXPECT_EQ(gw_->Connections(), 2u) << "one receiver and the reply channel";
  EXPECT_TRUE(WaitUntil([&] { return gw_->PullWaiters() == 1; }));

  // "deleteModule", then "addModule" again: a fresh receiver serves it.
  mgt_->UnLoadModule(Sample("echo"));
  ASSERT_TRUE(WaitUntil([&] { return gw_->PullWaiters() == 0; }));
  ASSERT_EQ(mgt_->LoadModule(Sample("echo")), 0);
  ASSERT_TRUE(WaitUntil([&] { return gw_->PullWaiters() == 1; }));
  const auto answer = gw_->Answer(gw_->Submit("GET", "/echo/back"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ErrCode, 200);
}

TEST_F(ModhostCModuleRoad, RefusedAndFailedAnswers) {
  ASSERT_EQ(mgt_->LoadModule(Sample("nullret")), 0);
  ASSERT_EQ(mgt_->LoadModule(Sample("initfail")), 0);
  ASSERT_EQ(mgt_->LoadModule(Sample("big")), 0);
  // A module answering more than one send may carry.
  static const std::string huge(UDSClient::kMaxSendSize + 1, 'h');
  // Its library path leads nowhere. The record is therefore set by hand to kModuleLoaded with a
  // null handle and a lambda entry, and its receiver is started directly.
  const ModulePojo hugeModule("huge", "1", "/nowhere", "C_MODULE", "");
  mgt_->AddModule(hugeModule);
  mgt_->UpdateModuleHandler(ModuleKey(hugeModule),
                            ModuleHandler(
                                nullptr, [](const char*, const char*, const char*) { return huge.c_str(); },
                                0, kModuleLoaded, hugeModule));
  ASSERT_EQ(mgt_->StartReceiver(hugeModule), 0);

  const std::string nul = gw_->Submit("GET", "/nullret");
  const std::string fail1 = gw_->Submit("GET", "/initfail/1");
  const std::string hugeId = gw_->Submit("GET", "/huge");
  const std::string big = gw_->Submit("GET", "/big");
  auto a = gw_->Answer(nul);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ErrCode, 500);
  EXPECT_EQ(a->RetData, "");
  a = gw_->Answer(fail1);
  ASSERT_TRUE(a.has_value());
  // initfail's library fails on every request, so the answer is 503 with the text "module not
  // available".
  EXPECT_EQ(a->ErrCode, 503);
  EXPECT_EQ(a->RetData, "module not available");
  a = gw_->Answer(hugeId);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ErrCode, 500);
  EXPECT_EQ(a->RetData, "");
  a = gw_->Answer(big);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ErrCode, 200);
  // Byte i of big's answer is 'a' + i%26. For the last index, 204799 = 26*7876 + 23, so the byte
  // is 'x'.
  ASSERT_EQ(a->RetData.size(), 204800u);
  EXPECT_EQ(a->RetData.substr(0, 3), "abc");
  EXPECT_EQ(a->RetData[204799], static_cast<char>('a' + 204799 % 26));

  // initfail: once at "addModule", once per request.
  const auto second = gw_->Answer(gw_->Submit("GET", "/initfail/2"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ErrCode, 503);
  // Three init attempts: one at LoadModule and one for each of the two requests.
  EXPECT_EQ(test::SplitLines(test::ReadFile(samples_ / "initfail.init")).size(), 3u);
  EXPECT_TRUE(log_.Contains("answer too large to send"));
}

// The receiver notices the socket stop ("onRead fails:") before the restart. After
// ReconnectReceiver the reply channel's first send meets the broken pipe and is resent, so the
// answer arrives without a "ReturnToGW fails." line.
TEST_F(ModhostCModuleRoad, GatewayRestartReconnectsAndResendsTheFirstReply) {
  ASSERT_EQ(mgt_->LoadModule(Sample("echo")), 0);
  auto a = gw_->Answer(gw_->Submit("GET", "/echo/before"));
  ASSERT_TRUE(a.has_value());
  gw_->StopSocket();
  ASSERT_TRUE(log_.WaitFor("onRead fails:"));
  ASSERT_TRUE(gw_->StartSocket());
  const std::string id = gw_->Submit("GET", "/echo/after");
  receivers_.ReconnectReceiver(ModuleKey("echo", "1"));  // what "modifyModule" does
  a = gw_->Answer(id);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ErrCode, 200);
  EXPECT_NE(a->RetData.find("url=/echo/after"), std::string::npos);
  EXPECT_TRUE(log_.Contains("sendTo fails, retry:Broken pipe"));
  EXPECT_FALSE(log_.Contains("ReturnToGW fails."));
}

// A module whose record is there but whose library is not loaded (status 3) when its request
// runs is answered 500 "can't find RequestFP"; an unknown module the same; the module is not run.
TEST_F(ModhostCModuleRoad, RegisteredButNotLoadedAnswers500CantFindRequestFP) {
  const ModulePojo registered = Sample("echo");
  ASSERT_EQ(mgt_->AddModule(registered), 0);
  for (const std::string name : {"echo", "nobody"}) {
    SCOPED_TRACE(name);
    RequestPojo request;
    request.setModuleName(name);
    request.setVersion("1");
    request.setSerialNo("77");
    request.setRequestStr("GET /echo/x HTTP/1.1\r\nHost: h\r\n\r\n");
    WordList words;
    RequestHandler(mgt_.get(), reply_.get()).execFunc(request, words);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[0], "responsereq");
    EXPECT_EQ(words[2], "77");
    EXPECT_EQ(words[3], "500");
    EXPECT_EQ(words[4], "can't find RequestFP");
  }
  // The empty .init file shows that neither request tried to load the library.
  EXPECT_EQ(test::ReadFile(samples_ / "echo.init"), "") << "the library was never loaded";
}

}  // namespace
}  // namespace modhost
