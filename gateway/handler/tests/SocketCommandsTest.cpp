// The five socket commands over a real Unix-domain socket, with fake container peers that
// frame their messages themselves (tests/gwharness/FakePeer.h).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "gateway/gateway/tests/LogCapture.h"
#include "gateway/handler/GatewaySocket.h"
#include "tests/gwharness/FakePeer.h"

namespace gateway::handler {
namespace {

using namespace std::chrono_literals;
using gwharness::FakePeer;
using gwharness::Reply;
using gwharness::WaitFor;
using viviriridi::api::AppModuleCfgData;

struct Mod {
  std::string name, version;
  std::vector<std::string> patterns;
};

core::AppConfigData Config(const std::vector<Mod>& mods) {
  core::AppConfigData c;
  c.Name = "shop";
  c.Version = "1";
  c.Description = "<test>";
  c.Modules = std::vector<AppModuleCfgData>{};
  for (const auto& m : mods) {
    AppModuleCfgData d;
    d.Name = m.name;
    d.Version = m.version;
    d.UrlPatterns = m.patterns;
    c.Modules->push_back(d);
  }
  return c;
}

// Answers given to the HTTP side, by tag.
class Answers {
 public:
  core::ResultCallback For(const std::string& tag) {
    return [this, tag](core::RetRspResult r) {
      std::lock_guard lk(m_);
      got_[tag].push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // The first answer of `tag`, waiting for it.
  std::optional<core::RetRspResult> Wait(const std::string& tag, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, t, [&] { return !got_[tag].empty(); })) return std::nullopt;
    return got_[tag].front();
  }
  std::size_t Count(const std::string& tag) {
    std::lock_guard lk(m_);
    return got_[tag].size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<core::RetRspResult>> got_;
};

class SocketCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = std::make_shared<core::Gateway>();
    sock_ = std::make_unique<GatewaySocket>(io_.get_executor(), gw_, dir_.File("gw.sock"), options_);
    ASSERT_TRUE(sock_->Start().has_value());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    sock_->Stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  FakePeer Peer() { return FakePeer(sock_->Path()); }

  std::string Submit(const std::string& target, const std::string& tag, const std::string& method = "GET",
                     const std::string& body = "") {
    core::HttpRequest r;
    r.method = method;
    r.target = target;
    r.headers = {{"Host", "gw"}};
    if (!body.empty()) r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.body = body;
    return gw_->SubmitRequest(r, answers_.For(tag)).Text();
  }

  static std::string Dump(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: gw\r\n\r\n";
  }

  // Sends "pullappcfg" and reads the next frame: it must be its "appcfg" reply, which proves
  // that everything sent before on this connection was handled without a reply of its own.
  void ExpectNoEarlierReply(FakePeer& p) {
    p.Send({"pullappcfg"});
    auto r = p.Read();
    ASSERT_TRUE(r.has_value()) << p.LastError();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0], "appcfg");
  }

  bool WaitStats(std::function<bool(const core::Gateway::Stats&)> cond) {
    return WaitFor([&] { return cond(gw_->GetStats()); });
  }

  SocketOptions options_;
  gwharness::TempDir dir_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::shared_ptr<core::Gateway> gw_;
  std::unique_ptr<GatewaySocket> sock_;
  std::vector<std::thread> threads_;
  Answers answers_;
};

TEST_F(SocketCommandsTest, PullAppCfgAnswersTheCurrentConfigurationAndUnknownWordsGetNothing) {
  FakePeer p = Peer();
  p.Send({"pullappcfg", "container"});
  EXPECT_EQ(p.Read(), (Reply{"appcfg", R"({"Name":"","Version":"","Description":"","Modules":null})"}));

  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  p.Send({"PULLAPPCFG", "container"});
  p.Send({"pullappcfg", "container"});
  EXPECT_EQ(p.Read(),
            (Reply{"appcfg", R"({"Name":"shop","Version":"1","Description":"\u003ctest\u003e","Modules":[)"
                             R"({"Name":"m","Version":"1.0","Location":"","Type":"","VmArgs":"",)"
                             R"("UrlPatterns":["/m"],"Dependencies":null}]})"}));

  // Shapes that are no command are skipped; the connection is still served.
  p.SendRaw("$3\r\nabc\r\n");                   // not an array
  p.SendRaw("*0\r\n");                          // empty
  p.SendRaw("*1\r\n*0\r\n");                    // element 0 is no text
  p.Send({"pullreq"});                          // no worker key
  p.Send({"pullreq", "m||1.0"});                // worker key of two parts
  p.Send({"responsereq", "m||1.0||1", "5"});    // too short
  p.SendRaw("*2\r\n$7\r\npullreq\r\n$-1\r\n");  // worker key is nil
  ExpectNoEarlierReply(p);
  EXPECT_EQ(gw_->GetStats().pullWaiters, 0u);
}

TEST_F(SocketCommandsTest, PullReqDeliversOneRequestPerPullInOrder) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  const std::string s1 = Submit("/m/1", "1"), s2 = Submit("/m/2", "2"), s3 = Submit("/m/3?q=x", "3");
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||4242"});
  EXPECT_EQ(w.Read(), (Reply{"message", "m||1.0", s1, Dump("/m/1")}));
  ExpectNoEarlierReply(w);  // one pull, one message
  w.Send({"pullreq", "m||1.0||4242"});
  w.Send({"pullreq", "m||1.0||4242||more"});  // pieces after the process id are ignored
  EXPECT_EQ(w.Read(), (Reply{"message", "m||1.0", s2, Dump("/m/2")}));
  EXPECT_EQ(w.Read(), (Reply{"message", "m||1.0", s3, Dump("/m/3?q=x")}));
  EXPECT_EQ(gw_->GetStats().sent, 3u);
}

TEST_F(SocketCommandsTest, PullReqForAnUnknownModuleGetsNoReply) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Submit("/m/1", "1");
  FakePeer w = Peer();
  w.Send({"pullreq", "zz||1.0||4242"});
  w.Send({"pullreq", "m||2.0||4242"});
  ExpectNoEarlierReply(w);
  EXPECT_EQ(gw_->GetStats().pullWaiters, 0u);
  EXPECT_EQ(gw_->GetStats().queued, 1u);
}

TEST_F(SocketCommandsTest, WakeupKeysCoalesceAndTwoPullsGetTwoModules) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}, {"n", "2", {"/n"}}}));
  for (int i = 0; i < 3; ++i) Submit("/m/" + std::to_string(i), "m" + std::to_string(i));
  Submit("/n/1", "n");
  using Keys = std::vector<std::pair<core::ModuleKeyPair, std::int64_t>>;
  EXPECT_EQ(gw_->WakeupKeys(), (Keys{{{"m", "1.0"}, 2}, {{"n", "2"}, 0}}));

  FakePeer master = Peer();
  master.Send({"pullmodloadreq", "container"});
  master.Send({"pullmodloadreq", "container"});
  EXPECT_EQ(master.Read(), (Reply{"pullmodloadrsp", "m||1.0"}));
  EXPECT_EQ(master.Read(), (Reply{"pullmodloadrsp", "n||2"}));
  // A third waits until a module has a new request.
  master.Send({"pullmodloadreq", "container"});
  ASSERT_TRUE(WaitStats([](auto& s) { return s.keyWaiters == 1; }));
  Submit("/n/2", "n2");
  EXPECT_EQ(master.Read(), (Reply{"pullmodloadrsp", "n||2"}));
  EXPECT_TRUE(gw_->WakeupKeys().empty());
}

TEST_F(SocketCommandsTest, ResponsesOutOfOrderReachTheirRequests) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  FakePeer puller = Peer(), replier = Peer();
  for (int i = 0; i < 3; ++i) puller.Send({"pullreq", "m||1.0||77"});
  ASSERT_TRUE(WaitStats([](auto& s) { return s.pullWaiters == 3; }));
  const std::string s1 = Submit("/m/1", "1"), s2 = Submit("/m/2", "2"), s3 = Submit("/m/3", "3");
  std::vector<std::string> serials;
  for (int i = 0; i < 3; ++i) {
    auto r = puller.Read();
    ASSERT_TRUE(r.has_value()) << puller.LastError();
    serials.push_back((*r)[2]);
  }
  EXPECT_EQ(serials, (std::vector<std::string>{s1, s2, s3}));

  replier.Send({"responsereq", "m||1.0||77", s3, "201", "three", "X-A%1|X-B%2"});
  replier.Send({"responsereq", "m||1.0||77", s1, "200", "one"});
  replier.Send({"responsereq", "m||1.0||77", s2, "abc", "two", "X-C%3"});
  auto a3 = answers_.Wait("3"), a1 = answers_.Wait("1"), a2 = answers_.Wait("2");
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_EQ(a3->ErrCode, 201);
  EXPECT_EQ(a3->RetData, "three");
  EXPECT_EQ(a3->Header, (gateway::core::AnswerHeaders{{"X-A", "1"}, {"X-B", "2"}}));
  EXPECT_EQ(a1->ErrCode, 200);
  EXPECT_EQ(a1->RetData, "one");
  EXPECT_TRUE(a1->Header.empty());
  EXPECT_EQ(a2->ErrCode, 500);  // the status is not a number
  EXPECT_EQ(a2->RetData, "two");
  EXPECT_EQ(a2->Header.Find("X-C"), "3");

  // A repeated or unknown serial number is ignored.
  replier.Send({"responsereq", "m||1.0||77", s1, "200", "again"});
  replier.Send({"responsereq", "m||1.0||77", "12345", "200", "nobody"});
  ExpectNoEarlierReply(replier);
  EXPECT_EQ(answers_.Count("1"), 1u);
  EXPECT_EQ(gw_->GetStats().sent, 0u);

  // A status that is a number but no HTTP status is answered 502.
  const std::string s4 = Submit("/m/4", "4");
  puller.Send({"pullreq", "m||1.0||77"});
  ASSERT_TRUE(puller.Read().has_value());
  replier.Send({"responsereq", "m||1.0||77", s4, "42", "odd", "X-D%4"});
  auto a4 = answers_.Wait("4");
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->ErrCode, 502);
  EXPECT_TRUE(a4->Header.empty());
}

// Another process on the socket cannot answer requests it never pulled: neither one handed to
// this process nor one still queued. Its answers are dropped with a line and the requests keep
// waiting for their rightful answers.
TEST_F(SocketCommandsTest, AnswersFromAProcessThatDidNotPullAreDropped) {
  gwtest::LogCapture logs;
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  FakePeer puller = Peer();
  const std::string handed = Submit("/m/1", "1"), queued = Submit("/m/2", "2");
  puller.Send({"pullreq", "m||1.0||77"});
  auto r = puller.Read();
  ASSERT_TRUE(r.has_value()) << puller.LastError();
  ASSERT_EQ((*r)[2], handed);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    FakePeer other(sock_->Path());
    for (const auto& serial : {handed, queued})
      other.Send({"responsereq", "m||1.0||" + std::to_string(getpid()), serial, "200", "forged"});
    other.Send({"pullappcfg"});  // its reply shows that both answers were handled
    auto reply = other.Read();
    _exit(reply.has_value() && !reply->empty() && (*reply)[0] == "appcfg" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const auto& serial : {handed, queued})
    EXPECT_TRUE(logs->WaitCount(
        "answer dropped, serialNo: " + serial + ": the request was not handed to the answering process", 1));
  EXPECT_EQ(answers_.Count("1") + answers_.Count("2"), 0u);
  EXPECT_EQ(gw_->GetStats().sent, 1u);
  EXPECT_EQ(gw_->QueuedSerials({"m", "1.0"}), (std::vector<core::SerialNo>{core::SerialNo::Parse(queued)}));

  puller.Send({"responsereq", "m||1.0||77", handed, "200", "mine"});
  auto a1 = answers_.Wait("1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->RetData, "mine");
}

TEST_F(SocketCommandsTest, SeveralPullsOnOneConnectionGetWholeFrames) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  FakePeer w = Peer();
  constexpr int kN = 8;
  for (int i = 0; i < kN; ++i) w.Send({"pullreq", "m||1.0||9"});
  w.Send({"pullappcfgchg", "container"});
  w.Send({"pullmodloadreq", "container"});
  ASSERT_TRUE(
      WaitStats([](auto& s) { return s.pullWaiters == kN && s.keyWaiters == 1 && s.changeWaiters == 1; }));
  std::vector<std::thread> submitters;
  for (int i = 0; i < kN; ++i)
    submitters.emplace_back([&, i] {
      Submit("/m/" + std::to_string(i), std::to_string(i), "POST",
             std::string(50000 + i, static_cast<char>('a' + i)));
    });
  std::thread notifier([&] { gw_->NotifyAppConfigDataChangeAndWait(Config({{"m", "1.0", {"/m"}}})); });
  for (auto& t : submitters) t.join();
  notifier.join();
  int messages = 0, keys = 0, configs = 0;
  for (int i = 0; i < kN + 2; ++i) {
    auto r = w.Read();
    ASSERT_TRUE(r.has_value()) << w.LastError();
    if ((*r)[0] == "message") {
      ++messages;
      ASSERT_EQ(r->size(), 4u);
      const std::string& dump = (*r)[3];
      const auto bodyAt = dump.find("\r\n\r\n");
      ASSERT_NE(bodyAt, std::string::npos);
      const std::string body = dump.substr(bodyAt + 4);
      ASSERT_GE(body.size(), 50000u);
      EXPECT_EQ(body, std::string(body.size(), body[0]));
    } else if ((*r)[0] == "pullmodloadrsp") {
      ++keys;
      EXPECT_EQ((*r)[1], "m||1.0");
    } else {
      ++configs;
      EXPECT_EQ((*r)[0], "appcfg");
    }
  }
  EXPECT_EQ(messages, kN);
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(configs, 1);
}

TEST_F(SocketCommandsTest, PeerClosingWhilePullReqWaitsLosesNothing) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  {
    FakePeer gone = Peer();
    gone.Send({"pullreq", "m||1.0||1"});
    ASSERT_TRUE(WaitStats([](auto& s) { return s.pullWaiters == 1; }));
  }
  // The request may arrive before or after the gateway noticed the close: either way the
  // dead pull takes nothing.
  const std::string s = Submit("/m/x", "x");
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||2"});
  EXPECT_EQ(w.Read(), (Reply{"message", "m||1.0", s, Dump("/m/x")}));
  ASSERT_TRUE(WaitStats([](auto& s) { return s.pullWaiters == 0 && s.queued == 0 && s.sent == 1; }));
}

// Pullers that close at once, each racing a request: one may still get a request written into
// its socket before it closes, and leave it unread. Every request ends exactly once: at the live
// peer, or answered 502 after it was left unread by two of them; none is lost or sent twice.
TEST_F(SocketCommandsTest, ManyClosingPullersLoseNoRequest) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  constexpr int kRounds = 30;
  std::vector<std::string> serials;
  for (int i = 0; i < kRounds; ++i) {
    FakePeer gone = Peer();
    gone.Send({"pullreq", "m||1.0||1"});
    gone.Close();
    serials.push_back(Submit("/m/" + std::to_string(i), std::to_string(i)));
  }
  // Nothing is in flight to a closed peer any more: from here no request can be refused again
  // (a peer that is gone takes no byte), so the answers counted now are all there will be.
  ASSERT_TRUE(WaitStats([](auto& s) { return s.sent == 0; }));
  std::set<std::string> refused;
  for (int i = 0; i < kRounds; ++i) {
    if (answers_.Count(std::to_string(i)) == 0) continue;
    const auto a = answers_.Wait(std::to_string(i));
    EXPECT_EQ(a->ErrCode, 502);
    EXPECT_EQ(a->RetData, core::kRefusedTwiceText);
    refused.insert(serials[i]);
  }
  FakePeer w = Peer();
  std::multiset<std::string> got;
  for (std::size_t i = 0; i < kRounds - refused.size(); ++i) {
    w.Send({"pullreq", "m||1.0||2"});
    auto r = w.Read();
    ASSERT_TRUE(r.has_value()) << w.LastError() << " (" << got.size() << " delivered, " << refused.size()
                               << " answered 502)";
    got.insert((*r)[2]);
  }
  got.insert(refused.begin(), refused.end());
  EXPECT_EQ(got, std::multiset<std::string>(serials.begin(), serials.end()));
  ASSERT_TRUE(WaitStats([](auto& s) { return s.queued == 0; }));
}

// A peer that closes its connection with a reply unread never got it: whatever the reply
// carried goes to the next peer that asks. (A queue left without a pull is not woken again during
// these tests, so only the give-back can bring a wake-up key.)
class UnreadReplyTest : public SocketCommandsTest {
 protected:
  UnreadReplyTest() { options_.stalledWakeAfter = std::chrono::hours(1); }
};

TEST_F(UnreadReplyTest, ReplyLeftUnreadByAClosingPeerGoesToTheNextOne) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}, {"k", "1.0", {"/k"}}}));
  struct Case {
    const char* label;
    Reply pull;                                              // what the closing peer and the next one send
    std::function<bool(const core::Gateway::Stats&)> waits;  // the pull is stored
    std::function<std::string()> bring;                      // hands the pull its reply; what to expect
    std::function<void(const Reply&, const std::string&)> check;
  };
  // In this order each pull finds nothing left by an earlier case and waits.
  const std::vector<Case> cases = {
      {"configuration change",
       {"pullappcfgchg", "container"},
       [](const auto& s) { return s.changeWaiters == 1; },
       [&] {
         gw_->NotifyAppConfigDataChange(Config({{"m", "1.0", {"/m", "/unread"}}}));
         return std::string();
       },
       [](const Reply& r, const std::string&) {
         ASSERT_EQ(r.size(), 2u);
         EXPECT_EQ(r[0], "appcfg");
         EXPECT_NE(r[1].find("/unread"), std::string::npos) << r[1];
       }},
      {"wake-up key",
       {"pullmodloadreq", "container"},
       [](const auto& s) { return s.keyWaiters == 1; },
       [&] {
         Submit("/k/key", "key");
         return std::string();
       },
       [](const Reply& r, const std::string&) {
         EXPECT_EQ(r, (Reply{"pullmodloadrsp", "k||1.0"}));
       }},
      {"message",
       {"pullreq", "m||1.0||1"},
       [](const auto& s) { return s.pullWaiters == 1; },
       [&] { return Submit("/m/unread", "unread"); },
       [](const Reply& r, const std::string& serial) {
         EXPECT_EQ(r, (Reply{"message", "m||1.0", serial, Dump("/m/unread")}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePeer gone = Peer();
    gone.Send(c.pull);
    ASSERT_TRUE(WaitStats(c.waits));
    // The reply is written to the peer's socket before the hand-over returns.
    const std::string expected = c.bring();
    gone.Close();
    FakePeer next = Peer();
    next.Send(c.pull);
    auto r = next.Read();
    ASSERT_TRUE(r.has_value()) << next.LastError();
    c.check(*r, expected);
  }
}

// A worker that takes part of a "message" and closes its connection (as a receiver does with a
// frame it will not take) refuses the request: it goes back to its queue once, and at the second
// refusal it is answered 502 and dropped, so it cannot go back and forth between the gateway and
// its workers. A peer that had closed before anything was written never saw the request: that
// does not count.
TEST_F(UnreadReplyTest, ARequestRefusedTwiceIsAnswered502AndDropped) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  // Larger than a socket takes at once: the peer reads the frame's first bytes only.
  const std::string body(8u << 20, 'x');
  // A peer that pulls, reads the first bytes of the message and closes.
  auto refuse = [&] {
    FakePeer p = Peer();
    p.Send({"pullreq", "m||1.0||1"});
    char head[64];
    const ssize_t n = ::recv(p.Fd(), head, sizeof head, MSG_WAITALL);
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, 4), "*4\r\n");
    p.Close();
  };
  // A peer that pulls and closes before anything is written to it.
  auto gone = [&] {
    FakePeer p = Peer();
    p.Send({"pullreq", "m||1.0||1"});
    ASSERT_TRUE(WaitStats([](auto& s) { return s.pullWaiters == 1; }));
    p.Close();
  };
  // The request goes to the pull of a peer that has closed, or to its queue: not a refusal.
  gone();
  const std::string serial = Submit("/m/big", "big", "POST", body);
  ASSERT_TRUE(WaitStats([](auto& s) { return s.queued == 1 && s.sent == 0; }));
  refuse();
  ASSERT_TRUE(WaitStats([](auto& s) { return s.queued == 1 && s.sent == 0; }));
  EXPECT_EQ(answers_.Count("big"), 0u);
  refuse();
  const auto answer = answers_.Wait("big");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ErrCode, 502);
  EXPECT_EQ(answer->RetData, core::kRefusedTwiceText);
  ASSERT_TRUE(WaitStats([](auto& s) { return s.queued == 0 && s.sent == 0; }));
  // The next puller gets the next request, not the dropped one.
  const std::string next = Submit("/m/next", "next");
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||2"});
  auto r = w.Read();
  ASSERT_TRUE(r.has_value()) << w.LastError();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[2], next);
  EXPECT_NE((*r)[2], serial);
}

// Of two requests written to a peer, it read the first and closed with the second unread: only
// the second goes to the next puller; the first stays the peer's.
TEST_F(UnreadReplyTest, OnlyTheUnreadRequestGoesBack) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  FakePeer gone = Peer();
  gone.Send({"pullreq", "m||1.0||1"});
  gone.Send({"pullreq", "m||1.0||1"});
  ASSERT_TRUE(WaitStats([](auto& s) { return s.pullWaiters == 2; }));
  const std::string s1 = Submit("/m/read", "read"), s2 = Submit("/m/unread", "unread");
  // Exactly the first frame's bytes leave the peer's socket.
  const std::string first = gwharness::Frame({"message", "m||1.0", s1, Dump("/m/read")});
  std::string got(first.size(), '\0');
  ASSERT_EQ(::recv(gone.Fd(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, first);
  gone.Close();
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||2"});
  EXPECT_EQ(w.Read(), (Reply{"message", "m||1.0", s2, Dump("/m/unread")}));
  w.Send({"pullreq", "m||1.0||2"});
  ExpectNoEarlierReply(w);
  const auto st = gw_->GetStats();
  EXPECT_EQ(st.sent, 2u);
  EXPECT_EQ(st.queued, 0u);
}

TEST_F(SocketCommandsTest, PeerClosingWhilePullModLoadReqWaitsLosesNothing) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  {
    FakePeer gone = Peer();
    gone.Send({"pullmodloadreq", "container"});
    ASSERT_TRUE(WaitStats([](auto& s) { return s.keyWaiters == 1; }));
  }
  Submit("/m/x", "x");
  FakePeer master = Peer();
  master.Send({"pullmodloadreq", "container"});
  EXPECT_EQ(master.Read(), (Reply{"pullmodloadrsp", "m||1.0"}));
}

TEST_F(SocketCommandsTest, PeerClosingWhilePullAppCfgChgWaitsLosesNothing) {
  {
    FakePeer gone = Peer();
    gone.Send({"pullappcfgchg", "container"});
    ASSERT_TRUE(WaitStats([](auto& s) { return s.changeWaiters == 1; }));
  }
  gw_->NotifyAppConfigDataChange(Config({{"m", "2.0", {"/m"}}}));
  FakePeer master = Peer();
  master.Send({"pullappcfgchg", "container"});
  auto r = master.Read();
  ASSERT_TRUE(r.has_value()) << master.LastError();
  EXPECT_EQ((*r)[0], "appcfg");
  EXPECT_NE((*r)[1].find(R"("Version":"2.0")"), std::string::npos) << (*r)[1];
}

TEST_F(SocketCommandsTest, ChangeWithNoWaiterGoesToTheNextOne) {
  gw_->NotifyAppConfigDataChange(Config({{"m", "3.0", {"/m"}}}));
  FakePeer master = Peer();
  master.Send({"pullappcfgchg", "container"});
  auto r = master.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE((*r)[1].find(R"("Version":"3.0")"), std::string::npos);
  // The next change waits for the next pull.
  master.Send({"pullappcfgchg", "container"});
  ExpectNoEarlierReply(master);
  gw_->NotifyAppConfigDataChange(Config({{"m", "4.0", {"/m"}}}));
  r = master.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE((*r)[1].find(R"("Version":"4.0")"), std::string::npos);
}

TEST_F(SocketCommandsTest, PeerClosingMidFrameLosesNothing) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  {
    FakePeer gone = Peer();
    gone.Send({"pullreq", "m||1.0||1"});
    gone.SendRaw("*3\r\n$11\r\nresponsereq\r\n$5\r\nm||1.");
    ASSERT_TRUE(WaitStats([](auto& s) { return s.pullWaiters == 1; }));
  }
  ASSERT_TRUE(WaitStats([](auto& s) { return s.pullWaiters == 0; }));
  const std::string s = Submit("/m/y", "y");
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||2"});
  EXPECT_EQ(w.Read(), (Reply{"message", "m||1.0", s, Dump("/m/y")}));
  ASSERT_TRUE(WaitFor([&] { return sock_->ConnectionCount() == 1; }));
}

TEST_F(SocketCommandsTest, RebuildWhileQueuedDeliversEachRequestOnce) {
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  std::set<std::string> serials;
  for (int i = 0; i < 5; ++i) serials.insert(Submit("/m/" + std::to_string(i), std::to_string(i)));
  gw_->ApplyAppConfig(Config({{"m", "2.0", {"/m"}}}));
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||1"});  // the old version is gone: no reply
  ExpectNoEarlierReply(w);
  std::set<std::string> got;
  for (int i = 0; i < 5; ++i) {
    w.Send({"pullreq", "m||2.0||1"});
    auto r = w.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[1], "m||2.0");
    EXPECT_TRUE(got.insert((*r)[2]).second);
  }
  EXPECT_EQ(got, serials);
  w.Send({"pullreq", "m||2.0||1"});
  ExpectNoEarlierReply(w);
  EXPECT_EQ(gw_->GetStats().pullWaiters, 1u);
}

// ---- pieces without a socket ---------------------------------------------------------------

// The lines an operator searches for: a peer's command word and status text are logged as they
// are (no quotes), on one line; control characters are escaped. Where a fixed text ending in a
// blank is joined with the peer's text, two blanks stand. A peer's text is cut to a bound in
// every line that carries it (a frame element may be hundreds of MiB): the command word, the
// parts of a worker key and a serial number.
TEST_F(SocketCommandsTest, UnknownWordsAndBadStatusesAreLoggedBare) {
  gwtest::LogCapture logs;
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  struct Case {
    std::vector<std::string> frame;
    std::string line;
    ormel::ulog::Level level;
    std::string function;
  };
  const std::string serial = Submit("/m/a", "a");
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||1"});
  ASSERT_TRUE(w.Read().has_value());
  const std::vector<Case> cases = {
      {{"PULLAPPCFG", "container"},
       "dispatchMessage, unsupported eventId:  PULLAPPCFG",
       ormel::ulog::Level::Error,
       "dispatch"},
      {{"odd\nword"},
       "dispatchMessage, unsupported eventId:  odd\\nword",
       ormel::ulog::Level::Error,
       "dispatch"},
      {{"odd\nword"}, "begin dispatch requestGenCmd:  odd\\nword", ormel::ulog::Level::Info, "HandleValue"},
      {{std::string(300000, 'w')},
       "dispatchMessage, unsupported eventId:  " + std::string(256, 'w') + "... (300000 bytes)",
       ormel::ulog::Level::Error,
       "dispatch"},
      {{std::string(300000, 'w')},
       "begin dispatch requestGenCmd:  " + std::string(256, 'w') + "... (300000 bytes)",
       ormel::ulog::Level::Info,
       "HandleValue"},
      {{"pullreq", std::string(5000, 'n') + "||" + std::string(4000, 'v') + "||" + std::string(3000, '9')},
       "pull a message: " + std::string(256, 'n') + "... (5000 bytes) " + std::string(256, 'v') +
           "... (4000 bytes) " + std::string(256, '9') + "... (3000 bytes)",
       ormel::ulog::Level::Info,
       "Handler"},
      {{"responsereq", "m||1.0||1", std::string(5000, '7'), "200", "body"},
       "find nil module request. " + std::string(512, '7') + "... (5000 bytes)",
       ormel::ulog::Level::Error,
       "DeliverResponse"},
      {{"responsereq", "m||1.0||1", serial, "abc", "body"},
       "ParseInt fail,  abc",
       ormel::ulog::Level::Error,
       "ParseModuleStatus"},
      {{"responsereq", "m||1.0||1", serial, std::string(2000, '4'), "body"},
       "ParseInt fail,  " + std::string(256, '4') + "... (2000 bytes)",
       ormel::ulog::Level::Error,
       "ParseModuleStatus"},
  };
  FakePeer p = Peer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logs->Clear();
    p.Send(c.frame);
    ExpectNoEarlierReply(p);
    ASSERT_TRUE(logs->WaitCount(c.line, 1));
    bool found = false;
    for (const auto& e : logs->Entries())
      if (e.text == c.line) {
        found = true;
        EXPECT_EQ(e.level, c.level);
        EXPECT_NE(e.function.find(c.function), std::string::npos) << e.function;
      }
    EXPECT_TRUE(found);
  }
  auto a = answers_.Wait("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ErrCode, 500);
}

// The lines an operator follows a module's request by, from its wake-up key to its answer,
// with their levels.
TEST_F(SocketCommandsTest, CommandStepsAreLoggedWithTheirLevels) {
  gwtest::LogCapture logs;
  gw_->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  const std::string serial = Submit("/m/a", "a");
  FakePeer master = Peer();
  master.Send({"pullmodloadreq", "container"});
  ASSERT_EQ(master.Read(), (Reply{"pullmodloadrsp", "m||1.0"}));
  FakePeer w = Peer();
  w.Send({"pullreq", "m||1.0||4242"});
  ASSERT_TRUE(w.Read().has_value());
  w.Send({"responsereq", "m||1.0||4242", serial, "200", "ok"});
  ASSERT_TRUE(answers_.Wait("a").has_value());
  w.Send({"responsereq", "m||1.0||4242", serial, "200", "again"});
  w.Send({"pullreq", "zz||1.0||4242"});
  ExpectNoEarlierReply(w);
  using ormel::ulog::Level;
  struct Case {
    std::string text;
    Level level;
  };
  const std::vector<Case> cases = {
      {"begin dispatch requestGenCmd:  pullmodloadreq", Level::Info},
      {"WaitWakeupReqConsumerHandler begin", Level::Info},
      {"returnReqConsumerRequest begin", Level::Info},
      {"WaitWakeupReqConsumerHandler end", Level::Info},
      {"pull a message: m 1.0 4242", Level::Info},
      {"Start to process request, serialNo: " + serial + ", subProcess id: 4242", Level::Info},
      {"begin returnPullRequest.", Level::Info},
      {"end returnPullRequest.", Level::Info},
      {"Return response data, url: /m/a, serialNo: " + serial, Level::Info},
      {"find nil module request. " + serial, Level::Error},
      {"pull a message: zz 1.0 4242", Level::Info},
      {"module down", Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(logs->WaitCount(c.text, 1));
    std::size_t exact = 0;
    for (const auto& e : logs->Entries()) {
      if (e.text == c.text) {
        ++exact;
        EXPECT_EQ(e.level, c.level);
      }
    }
    EXPECT_EQ(exact, 1u);
  }
}

TEST(HeaderListTest, Table) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, H>> rows = {
      {"", {}},
      {"X-B%2|X-A%1", {{"X-B", "2"}, {"X-A", "1"}}},  // in the module's order
      {"X-A%1|X-B%2|X-A%3", {{"X-A", "3"}, {"X-B", "2"}}},
      {"X-A%1%2%3", {{"X-A", "1"}}},
      {"noPercent|X-B%", {{"X-B", ""}}},
      {"%v|Bad Name%x|X-C%ok", {{"X-C", "ok"}}},
      {"X-S%a\r\nSet-Cookie: x|X-T%t", {{"X-T", "t"}}},
      {std::string("X-N%a\0b|X-L%a\nb", 15), {}},
      {"Content-Type%text/html", {{"Content-Type", "text/html"}}},
      {"A%1|B%2|C%3|D%4|E%5|F%6|G%7|H%8|I%9|J%10",
       {{"A", "1"},
        {"B", "2"},
        {"C", "3"},
        {"D", "4"},
        {"E", "5"},
        {"F", "6"},
        {"G", "7"},
        {"H", "8"},
        {"I", "9"},
        {"J", "10"}}},
  };
  for (const auto& [in, want] : rows) {
    const auto got = ParseHeaderList(in);
    H flat;
    for (const auto [name, value] : got) flat.emplace_back(name, value);
    EXPECT_EQ(flat, want) << in;
    EXPECT_TRUE(got.Checked()) << in;  // what it kept is sent without a second check
  }
}

TEST(ModuleStatusTest, Table) {
  using K = ModuleStatus::Kind;
  const std::vector<std::tuple<std::string, int, K>> rows = {
      {"200", 200, K::Ok},          {"599", 599, K::Ok},         {"100", 100, K::Ok},
      {"+204", 204, K::Ok},         {"abc", 500, K::NotANumber}, {"", 500, K::NotANumber},
      {" 200", 500, K::NotANumber}, {"2e2", 500, K::NotANumber}, {"42", 502, K::NotHttp},
      {"600", 502, K::NotHttp},     {"-1", 502, K::NotHttp},     {"99999999999999999999", 500, K::NotANumber},
  };
  for (const auto& [in, status, kind] : rows) {
    auto got = ParseModuleStatus(in);
    EXPECT_EQ(got.status, status) << in;
    EXPECT_EQ(got.kind, kind) << in;
  }
}

TEST(MessageWriteFailureTest, ByErrorAndWorkerProcess) {
  auto gw = std::make_shared<core::Gateway>();
  gw->ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  auto submit = [&](const std::string& tag) {
    core::HttpRequest r;
    r.target = "/m/" + tag;
    return gw->SubmitRequest(r, answers.For(tag));
  };
  auto take = [&] {
    std::shared_ptr<core::AppModuleReq> got;
    gw->PullRequest({1, {}}, {"m", "1.0"}, [&](std::shared_ptr<core::AppModuleReq> r) { got = r; });
    return got;
  };
  const uds::ErrorCode otherError = boost::system::errc::make_error_code(boost::system::errc::io_error);

  // The connection has gone: back to the front.
  submit("a");
  const core::SerialNo b = submit("b");
  auto ra = take();
  HandleMessageWriteFailure(*gw, ra, "123", boost::asio::error::broken_pipe);
  EXPECT_EQ(gw->QueuedSerials({"m", "1.0"}), (std::vector<core::SerialNo>{ra->SerialNo, b}));
  // Ended by the gateway because its peer did not read (queued output past its bound): the
  // same.
  ra = take();
  HandleMessageWriteFailure(*gw, ra, "123", boost::asio::error::no_buffer_space);
  EXPECT_EQ(gw->QueuedSerials({"m", "1.0"}), (std::vector<core::SerialNo>{ra->SerialNo, b}));

  // Another failure and a process id that is no (usable) number.
  ra = take();
  HandleMessageWriteFailure(*gw, ra, "99999999999999999999", otherError);
  ASSERT_TRUE(answers.Wait("a"));
  EXPECT_EQ(answers.Wait("a")->ErrCode, 500);
  EXPECT_EQ(answers.Wait("a")->RetData, "returnPullRequest, reqFlag err");

  // b goes back once more; b, then two more requests meet process ids "abc", "0" and "-5".
  auto rz = take();
  ASSERT_EQ(rz->SerialNo, b);
  gw->ReturnRequest(rz);
  submit("y");
  submit("z");
  for (const char* bad : {"abc", "0", "-5"}) {
    auto r = take();
    ASSERT_NE(r, nullptr);
    HandleMessageWriteFailure(*gw, r, bad, otherError);
  }
  for (const char* tag : {"b", "y", "z"}) {
    ASSERT_TRUE(answers.Wait(tag));
    EXPECT_EQ(answers.Count(tag), 1u);
    EXPECT_EQ(answers.Wait(tag)->RetData, "returnPullRequest, reqFlag err");
  }
  const core::SerialNo b2 = submit("b2");

  // The worker process lives: answered 500.
  auto rb = take();
  ASSERT_EQ(rb->SerialNo, b2);
  HandleMessageWriteFailure(*gw, rb, std::to_string(::getpid()), otherError);
  ASSERT_TRUE(answers.Wait("b2"));
  EXPECT_EQ(answers.Wait("b2")->RetData, "request handler is wrong.");

  // No such process (process ids stay below pid_max): back to the queue.
  long pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0);
  const core::SerialNo c = submit("c");
  auto rc = take();
  HandleMessageWriteFailure(*gw, rc, std::to_string(pidMax), otherError);
  EXPECT_EQ(gw->QueuedSerials({"m", "1.0"}), std::vector<core::SerialNo>{c});
  EXPECT_EQ(answers.Count("c"), 0u);
}

TEST(SocketPathTest, SuffixFromAppName) {
  const char* old = std::getenv("APP_NAME");
  const std::string saved = old ? old : "";
  ::setenv("APP_NAME", "MyApp", 1);
  EXPECT_EQ(UdsGatewayPath("/tmp/udsgateway"), "/tmp/udsgateway-myapp");
  ::setenv("APP_NAME", "", 1);
  EXPECT_EQ(UdsGatewayPath("/tmp/udsgateway"), "/tmp/udsgateway");
  ::unsetenv("APP_NAME");
  EXPECT_EQ(UdsGatewayPath("/tmp/udsgateway"), "/tmp/udsgateway");
  if (old) ::setenv("APP_NAME", saved.c_str(), 1);
}

}  // namespace
}  // namespace gateway::handler
