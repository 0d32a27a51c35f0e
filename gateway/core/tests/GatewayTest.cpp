// The gateway's shared state: serial numbers, routing, queues, wake-up keys, the sent table,
// the change channel, table rebuilds and the HTTP front's entry point.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <set>
#include <thread>

#include "gateway/core/AsyncRoundTrip.h"
#include "gateway/core/Gateway.h"
#include "gateway/core/Log.h"
#include "gateway/gateway/tests/LogCapture.h"

namespace gateway::core {
namespace {

using namespace std::chrono_literals;
using viviriridi::api::AppModuleCfgData;

struct Mod {
  std::string name, version;
  std::vector<std::string> patterns;
};

AppConfigData Config(const std::vector<Mod>& mods) {
  AppConfigData c;
  c.Name = "app";
  c.Version = "1";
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

HttpRequest Get(const std::string& target) {
  HttpRequest r;
  r.target = target;
  r.headers = {{"Host", "h"}};
  return r;
}

// Collects the answers given to submitted requests.
class Answers {
 public:
  ResultCallback For(const std::string& tag) {
    return [this, tag](RetRspResult r) {
      std::lock_guard lk(m_);
      got_[tag].push_back(std::move(r));
      cv_.notify_all();
    };
  }
  std::size_t Count(const std::string& tag) {
    std::lock_guard lk(m_);
    return got_[tag].size();
  }
  RetRspResult First(const std::string& tag) {
    std::lock_guard lk(m_);
    return got_[tag].empty() ? RetRspResult{-1, "<none>", {}} : got_[tag].front();
  }
  bool WaitTotal(std::size_t n, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, t, [&] {
      std::size_t total = 0;
      for (auto& [k, v] : got_) total += v.size();
      return total >= n;
    });
  }
  std::map<std::string, std::vector<RetRspResult>> All() {
    std::lock_guard lk(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<RetRspResult>> got_;
};

// Takes requests handed to a pull.
struct Taken {
  std::vector<std::shared_ptr<AppModuleReq>> reqs;
  Gateway::RequestFn Fn() {
    return [this](std::shared_ptr<AppModuleReq> r) { reqs.push_back(std::move(r)); };
  }
};

const ModuleKeyPair kM10{"m", "1.0"};

TEST(GatewaySerialTest, UniqueAndIncreasingWhenTheClockStepsBack) {
  std::vector<std::int64_t> ticks{1000, 1000, 500, 2000, 1999};
  std::size_t i = 0;
  Gateway gw(GatewayOptions{[&] { return ticks[i++]; }, 1024});
  std::vector<std::string> got;
  for (std::size_t k = 0; k < ticks.size(); ++k) got.push_back(gw.NewSerial().Text());
  EXPECT_EQ(got, (std::vector<std::string>{"1000", "1001", "1002", "2000", "2001"}));
}

TEST(GatewaySerialTest, TextOfAPeerIsReadOnlyInItsOneDecimalForm) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"1", 1},
      {"1765765432123456789", 1765765432123456789u},
      {"9223372036854775807", 9223372036854775807u},  // the largest serial the clock gives
      {"9223372036854775808", 0},                     // one more
      {"99999999999999999999", 0},
      {"0", 0},
      {"01", 0},  // another text of 1 must not answer request 1
      {"+1", 0},
      {"-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1x", 0},
      {"", 0},
      {"0x10", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(SerialNo::Parse(text).Value(), want) << "\"" << text << "\"";
    if (want) EXPECT_EQ(SerialNo::Parse(text).Text(), text);
  }
}

TEST(GatewaySerialTest, AnAnswerFindsItsRequestOnlyByTheExactText) {
  std::int64_t tick = 7;
  Gateway gw(GatewayOptions{[&] { return tick; }, 1024});
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  int answered = 0;
  const SerialNo s = gw.SubmitRequest(Get("/m/a"), [&](RetRspResult r) {
    ++answered;
    EXPECT_EQ(r.RetData, "right");
  });
  ASSERT_EQ(s.Text(), "7");
  ASSERT_EQ(gw.PullRequest({1, {}, 3}, kM10, [](std::shared_ptr<AppModuleReq>) {}), WaitStatus::Delivered);
  for (const char* wrong : {"07", "+7", "7 ", "x"})
    EXPECT_FALSE(gw.DeliverResponse(std::string_view(wrong), {200, "wrong", {}}, 3)) << wrong;
  EXPECT_EQ(gw.PendingCount(), 1u);
  EXPECT_TRUE(gw.DeliverResponse(std::string_view("7"), {200, "right", {}}, 3));
  EXPECT_EQ(answered, 1);
}

TEST(GatewaySerialTest, UniqueAcrossThreads) {
  Gateway gw;
  std::vector<std::vector<std::string>> per(8);
  std::vector<std::thread> ts;
  for (auto& v : per)
    ts.emplace_back([&gw, &v] {
      for (int k = 0; k < 5000; ++k) v.push_back(gw.NewSerial().Text());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : per) {
    for (std::size_t k = 1; k < v.size(); ++k) EXPECT_LT(std::stoll(v[k - 1]), std::stoll(v[k]));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 8u * 5000u);
}

// A pattern covers a path at a segment boundary only, and the longest covering pattern wins
// whatever the list order; equal patterns go to the first module listed.
TEST(GatewayRoutingTest, LongestPatternAtASegmentBoundary) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"A", "1", {"/a"}},
                            {"B", "1", {"/a/b"}},
                            {"C", "2", {"/x", "/ab"}},
                            {"echo", "1", {"/e"}},
                            {"eb", "1", {"/eb"}},
                            {"T", "1", {"/t/"}},
                            {"twin1", "1", {"/twin"}},
                            {"twin2", "1", {"/twin"}}}));
  using P = std::pair<std::string, std::string>;
  const std::vector<std::pair<std::string, P>> cases = {
      {"/a", {"A", "1"}},
      {"/a/", {"A", "1"}},
      {"/a/x", {"A", "1"}},
      {"/a/b", {"B", "1"}},
      {"/a/b/c", {"B", "1"}},
      {"/a/bc", {"A", "1"}},
      {"/abc", {}},
      {"/ab", {"C", "2"}},
      {"/ab/c", {"C", "2"}},
      {"/x/1", {"C", "2"}},
      {"/xy", {}},
      {"/e/x", {"echo", "1"}},
      {"/eb/x", {"eb", "1"}},
      {"/eb", {"eb", "1"}},
      {"/ebx", {}},
      {"/t/", {"T", "1"}},
      {"/t/1", {"T", "1"}},
      {"/t", {}},
      {"/twin/1", {"twin1", "1"}},
      {"/nothing", {}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(gw.GetModuleIDAndVerByUrl(path), want) << path;
  EXPECT_EQ(gw.GetModuleStatusByIDAndVer("C", "2"), 1);
  EXPECT_EQ(gw.GetModuleStatusByIDAndVer("C", "1"), kModuleAbsent);
  EXPECT_EQ(gw.GetAppConfigData().Modules->size(), 8u);

  // The same whichever order the modules are listed in.
  gw.ApplyAppConfig(
      Config({{"eb", "1", {"/eb"}}, {"B", "1", {"/a/b"}}, {"echo", "1", {"/e"}}, {"A", "1", {"/a"}}}));
  EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/eb/x"), (P{"eb", "1"}));
  EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/e/x"), (P{"echo", "1"}));
  EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/a/b/c"), (P{"B", "1"}));
  EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/a/c"), (P{"A", "1"}));

  // An empty pattern covers every path, but any longer covering pattern wins over it.
  gw.ApplyAppConfig(Config({{"E", "1", {""}}, {"A", "1", {"/a"}}}));
  EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/a"), (P{"A", "1"}));
  EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/ab"), (P{"E", "1"}));
  EXPECT_EQ(gw.GetModuleIDAndVerByUrl("/"), (P{"E", "1"}));

  Answers answers;
  Gateway empty;
  EXPECT_TRUE(empty.SubmitRequest(Get("/a"), answers.For("x")).Empty());
  EXPECT_EQ(answers.First("x").ErrCode, 404);
  EXPECT_EQ(answers.First("x").RetData, "invalid url request");
}

TEST(GatewayQueueTest, OnePullTakesTheOldestAndAnswersReachTheirRequests) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  const SerialNo s1 = gw.SubmitRequest(Get("/m/1"), answers.For("1"));
  const SerialNo s2 = gw.SubmitRequest(Get("/m/2"), answers.For("2"));
  const SerialNo s3 = gw.SubmitRequest(Get("/m/3"), answers.For("3"));
  EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{s1, s2, s3}));

  Taken t;
  EXPECT_EQ(gw.PullRequest({1, {}}, kM10, t.Fn()), WaitStatus::Delivered);
  ASSERT_EQ(t.reqs.size(), 1u);
  EXPECT_EQ(t.reqs[0]->SerialNo, s1);
  EXPECT_EQ(t.reqs[0]->Dump, "GET /m/1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(t.reqs[0]->ReqUrl, "/m/1");
  EXPECT_EQ(gw.GetStats().sent, 1u);
  EXPECT_EQ(gw.PullRequest({1, {}}, kM10, t.Fn()), WaitStatus::Delivered);
  EXPECT_EQ(gw.PullRequest({1, {}}, kM10, t.Fn()), WaitStatus::Delivered);
  EXPECT_EQ(t.reqs[1]->SerialNo, s2);
  EXPECT_EQ(t.reqs[2]->SerialNo, s3);

  // Answers out of order reach the right requests; a repeat or an unknown serial does nothing.
  EXPECT_TRUE(gw.DeliverResponse(s3, {201, "three", {{"X-A", "1"}}}));
  EXPECT_TRUE(gw.DeliverResponse(s1, {200, "one", {}}));
  EXPECT_FALSE(gw.DeliverResponse(s1, {500, "again", {}}));
  EXPECT_FALSE(gw.DeliverResponse("42", {500, "unknown", {}}, 0));
  EXPECT_EQ(answers.First("3").RetData, "three");
  EXPECT_EQ(answers.First("3").Header.Find("X-A"), "1");
  EXPECT_EQ(answers.First("1").RetData, "one");
  EXPECT_EQ(answers.Count("1"), 1u);
  EXPECT_EQ(answers.Count("2"), 0u);
  EXPECT_EQ(gw.GetStats().sent, 1u);

  EXPECT_EQ(gw.PullRequest({1, {}}, ModuleKeyPair{"other", "1"}, t.Fn()), WaitStatus::ModuleDown);
}

TEST(GatewayQueueTest, WaitingPullsAreServedInOrderAndDeadOnesAreSkipped) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  Taken dead, live1, live2, cancelled;
  EXPECT_EQ(gw.PullRequest({1, [] { return false; }}, kM10, dead.Fn()), WaitStatus::Waiting);
  EXPECT_EQ(gw.PullRequest({2, [] { return true; }}, kM10, live1.Fn()), WaitStatus::Waiting);
  EXPECT_EQ(gw.PullRequest({3, {}}, kM10, cancelled.Fn()), WaitStatus::Waiting);
  EXPECT_EQ(gw.PullRequest({4, {}}, kM10, live2.Fn()), WaitStatus::Waiting);
  gw.CancelWaits(3);
  EXPECT_EQ(gw.GetStats().pullWaiters, 3u);

  const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  const SerialNo b = gw.SubmitRequest(Get("/m/b"), answers.For("b"));
  EXPECT_TRUE(dead.reqs.empty());
  EXPECT_TRUE(cancelled.reqs.empty());
  ASSERT_EQ(live1.reqs.size(), 1u);
  ASSERT_EQ(live2.reqs.size(), 1u);
  EXPECT_EQ(live1.reqs[0]->SerialNo, a);
  EXPECT_EQ(live2.reqs[0]->SerialNo, b);
  EXPECT_EQ(gw.GetStats().pullWaiters, 0u);
  EXPECT_EQ(gw.GetStats().sent, 2u);
}

TEST(GatewayQueueTest, FailedDeliveryGoesBackToTheFront) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  const SerialNo b = gw.SubmitRequest(Get("/m/b"), answers.For("b"));
  Taken t;
  gw.PullRequest({1, {}}, kM10, t.Fn());
  gw.ReturnRequest(t.reqs[0]);
  EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{a, b}));
  EXPECT_EQ(gw.GetStats().sent, 0u);
  gw.ReturnRequest(t.reqs[0]);  // not sent any more: nothing happens
  EXPECT_EQ(gw.QueueLength(kM10), 2u);

  // A late answer for a request back in its queue still answers it and takes it out.
  EXPECT_TRUE(gw.DeliverResponse(a, {200, "late", {}}));
  EXPECT_EQ(answers.First("a").RetData, "late");
  EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{b}));

  // A returned request goes straight to a waiting pull.
  Taken t2, waiting;
  gw.PullRequest({1, {}}, kM10, t2.Fn());
  EXPECT_EQ(gw.PullRequest({2, {}}, kM10, waiting.Fn()), WaitStatus::Waiting);
  gw.ReturnRequest(t2.reqs[0]);
  ASSERT_EQ(waiting.reqs.size(), 1u);
  EXPECT_EQ(waiting.reqs[0]->SerialNo, b);
}

// A request that its workers refuse (close their connection, or end, before taking it whole) is
// given back once; at its second refusal it is answered 502 and dropped, with one error line
// naming its serial number. A pull whose connection had closed before anything was written
// does not count, and a late answer for a dropped request changes nothing.
TEST(GatewayQueueTest, ARequestRefusedTwiceIsAnswered502AndNotGivenBackAgain) {
  using C = ReturnCause;
  struct Case {
    const char* label;
    std::vector<ReturnCause> returns;  // each after a pull took the request
    bool dropped;                      // answered 502 after the last return
  };
  const std::vector<Case> cases = {
      {"refused once: given back", {C::Refused}, false},
      {"refused twice: dropped", {C::Refused, C::Refused}, true},
      {"never written: not counted", {C::NotWritten, C::NotWritten, C::NotWritten, C::Refused}, false},
      {"refused twice among returns never written",
       {C::NotWritten, C::Refused, C::NotWritten, C::Refused},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gwtest::LogCapture logs;
    Gateway gw;
    gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
    Answers answers;
    const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
    const SerialNo b = gw.SubmitRequest(Get("/m/b"), answers.For("b"));
    for (const ReturnCause cause : c.returns) {
      Taken t;
      ASSERT_EQ(gw.PullRequest({1, {}, 7}, kM10, t.Fn()), WaitStatus::Delivered);
      ASSERT_EQ(t.reqs.size(), 1u);
      ASSERT_EQ(t.reqs[0]->SerialNo, a);
      gw.ReturnRequest(t.reqs[0], cause);
    }
    EXPECT_EQ(gw.GetStats().sent, 0u);
    if (c.dropped) {
      ASSERT_EQ(answers.Count("a"), 1u);
      EXPECT_EQ(answers.First("a").ErrCode, 502);
      EXPECT_EQ(answers.First("a").RetData, kRefusedTwiceText);
      EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{b}));
      EXPECT_EQ(gw.PendingCount(), 1u);
      EXPECT_EQ(logs->Count("request refused by its worker twice, serialNo: " + a.Text()), 1u);
      EXPECT_FALSE(gw.DeliverResponse(a, {200, "late", {}}, 7));
      EXPECT_EQ(answers.Count("a"), 1u);
    } else {
      EXPECT_EQ(answers.Count("a"), 0u);
      EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{a, b}));
      EXPECT_EQ(logs->Count("refused by its worker twice"), 0u);
    }
    EXPECT_EQ(answers.Count("b"), 0u);
  }
}

// A request whose "message" would be larger than every worker reads is answered 413 at once
// and never queued; one exactly at the bound is queued.
TEST(GatewayFrontTest, ARequestLargerThanWorkersReadIsAnswered413) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  HttpRequest probe = Get("/m/big");
  probe.method = "POST";
  auto head = DumpRequest(probe);
  ASSERT_TRUE(head.has_value());
  // The body that makes the frame exactly as large as workers read.
  const std::size_t atBound = kMaxMessageFrameBytes - kMessageFrameOverhead - kM10.ModuleID.size() -
                              kM10.ModuleVersion.size() - head->size();
  struct Case {
    const char* label;
    std::size_t body;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"at the bound", atBound, true},
      {"one byte over", atBound + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Answers answers;
    HttpRequest r = probe;
    r.body.assign(c.body, 'x');
    ASSERT_EQ(DumpRequest(r)->size(), head->size() + c.body);
    const SerialNo s = gw.SubmitRequest(r, answers.For("r"));
    if (c.queued) {
      EXPECT_FALSE(s.Empty());
      EXPECT_EQ(answers.Count("r"), 0u);
      EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{s}));
      ASSERT_TRUE(gw.ReleaseRequest(s));
    } else {
      EXPECT_TRUE(s.Empty());
      ASSERT_EQ(answers.Count("r"), 1u);
      EXPECT_EQ(answers.First("r").ErrCode, 413);
      EXPECT_EQ(answers.First("r").RetData, kTooLargeText);
      EXPECT_EQ(gw.QueueLength(kM10), 0u);
    }
  }
  EXPECT_EQ(gw.PendingCount(), 0u);
}

// Table rebuilds and requests put back follow the same rule as routing.
TEST(GatewayRoutingTest, RebuildsAndReturnsPickTheLongestPattern) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"old", "1", {"/eb"}}}));
  Answers answers;
  const SerialNo a = gw.SubmitRequest(Get("/eb/x"), answers.For("a"));
  const SerialNo b = gw.SubmitRequest(Get("/eb/y"), answers.For("b"));
  Taken t;
  gw.PullRequest({1, {}}, ModuleKeyPair{"old", "1"}, t.Fn());  // b stays queued, a is sent
  ASSERT_EQ(t.reqs.size(), 1u);
  // "old" leaves; echo on /e comes first in the list, eb on /eb after it.
  gw.ApplyAppConfig(Config({{"echo", "1", {"/e"}}, {"eb", "1", {"/eb"}}}));
  EXPECT_EQ(gw.QueuedSerials(ModuleKeyPair{"eb", "1"}), (std::vector<SerialNo>{b}));
  EXPECT_EQ(gw.QueueLength(ModuleKeyPair{"echo", "1"}), 0u);
  gw.ReturnRequest(t.reqs[0]);
  EXPECT_EQ(gw.QueuedSerials(ModuleKeyPair{"eb", "1"}), (std::vector<SerialNo>{a, b}));
  EXPECT_EQ(gw.QueueLength(ModuleKeyPair{"echo", "1"}), 0u);
}

// A request put back in its queue (its worker's connection died) records its module's
// wake-up key: the container's next load request names the module and it is placed again.
TEST(GatewayQueueTest, ARequestPutBackRecordsItsWakeupKey) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  bool took = false;
  gw.GetConsumerReq({9, {}}, [&](ModuleKeyPair, std::int64_t) { took = true; });
  ASSERT_TRUE(took);
  ASSERT_TRUE(gw.WakeupKeys().empty());
  Taken t;
  gw.PullRequest({1, {}}, kM10, t.Fn());
  gw.ReturnRequest(t.reqs[0]);
  EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{a}));
  EXPECT_EQ(gw.WakeupKeys(), (std::vector<std::pair<ModuleKeyPair, std::int64_t>>{{kM10, 0}}));
}

// A worker's answer is taken only from the process that pulled the request last: an answer
// for a request still queued (a guessed serial number), one handed to another process, or
// answered already changes nothing, and the rightful answer still arrives.
TEST(GatewayQueueTest, AnswersAreTakenOnlyFromTheProcessThatPulledTheRequest) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}, {"n", "1.0", {"/n"}}}));
  Answers answers;
  const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  const SerialNo b = gw.SubmitRequest(Get("/m/b"), answers.For("b"));
  const SerialNo c = gw.SubmitRequest(Get("/n/c"), answers.For("c"));
  Taken p7;
  ASSERT_EQ(gw.PullRequest({1, {}, 7}, kM10, p7.Fn()), WaitStatus::Delivered);  // process 7 takes a
  ASSERT_EQ(p7.reqs.size(), 1u);

  struct Case {
    const char* what;
    SerialNo serial;
    std::uint64_t from;
  };
  const Case refused[] = {
      {"queued, never handed out", b, 7},
      {"another module's queued request", c, 7},
      {"handed to process 7, answered by 8", a, 8},
      {"handed to process 7, answered by an unwatched peer", a, 0},
  };
  for (const auto& k : refused) {
    EXPECT_FALSE(gw.DeliverResponse(k.serial.Text(), {200, "forged", {}}, k.from)) << k.what;
  }
  EXPECT_EQ(answers.Count("a") + answers.Count("b") + answers.Count("c"), 0u);
  EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{b}));
  EXPECT_EQ(gw.GetStats().sent, 1u);

  // Put back in its queue after a failed delivery, the request still takes the late answer of
  // the process that had it; once answered, a second answer is dropped.
  gw.ReturnRequest(p7.reqs[0]);
  EXPECT_FALSE(gw.DeliverResponse(a.Text(), {200, "forged", {}}, 8));
  EXPECT_TRUE(gw.DeliverResponse(a.Text(), {200, "from 7", {}}, 7));
  EXPECT_EQ(answers.First("a").RetData, "from 7");
  EXPECT_FALSE(gw.DeliverResponse(a.Text(), {200, "again", {}}, 7));
  EXPECT_EQ(answers.Count("a"), 1u);

  // The queued requests are still served as usual.
  Taken p8;
  ASSERT_EQ(gw.PullRequest({2, {}, 8}, kM10, p8.Fn()), WaitStatus::Delivered);
  ASSERT_EQ(p8.reqs.size(), 1u);
  EXPECT_EQ(p8.reqs[0]->SerialNo, b);
  EXPECT_TRUE(gw.DeliverResponse(b.Text(), {202, "from 8", {}}, 8));
  EXPECT_EQ(answers.First("b").ErrCode, 202);
  EXPECT_EQ(gw.QueuedSerials({"n", "1.0"}), (std::vector<SerialNo>{c}));
}

// Requests held by a worker process that ended are answered at once; one that waits past the
// delivered-request time-out is answered 504 and its late answer dropped; requests queued with
// nobody pulling get their key again.
TEST(GatewayDeliveredTest, EndedWorkersAndTimeOutsAnswerWhatTheyHeld) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  const SerialNo b = gw.SubmitRequest(Get("/m/b"), answers.For("b"));
  const SerialNo c = gw.SubmitRequest(Get("/m/c"), answers.For("c"));
  gw.GetConsumerReq({9, {}}, [](ModuleKeyPair, std::int64_t) {});
  Taken p7, p8;
  gw.PullRequest({1, {}, 7}, kM10, p7.Fn());  // process 7 takes a
  gw.PullRequest({2, {}, 8}, kM10, p8.Fn());  // process 8 takes b; c stays queued
  ASSERT_EQ(p7.reqs.size(), 1u);
  ASSERT_EQ(p8.reqs.size(), 1u);

  EXPECT_EQ(gw.AnswerDeliveredTo(0, {502, "x", {}}), 0u);  // unknown process: nothing
  EXPECT_EQ(gw.AnswerDeliveredTo(7, {502, "module process ended", {}}), 1u);
  EXPECT_EQ(answers.First("a").ErrCode, 502);
  EXPECT_EQ(answers.Count("b"), 0u);
  // The queued request's module is named again for the container.
  EXPECT_EQ(gw.WakeupKeys(), (std::vector<std::pair<ModuleKeyPair, std::int64_t>>{{kM10, 0}}));
  EXPECT_FALSE(gw.DeliverResponse(a, {200, "late", {}}));
  EXPECT_EQ(answers.Count("a"), 1u);

  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(gw.ExpireDelivered(now, 10s, {504, "t", {}}), 0u);
  EXPECT_EQ(gw.ExpireDelivered(now + 11s, 10s, {504, "module answer timed out", {}}), 1u);
  EXPECT_EQ(answers.First("b").ErrCode, 504);
  EXPECT_FALSE(gw.DeliverResponse(b, {200, "late", {}}));
  EXPECT_EQ(answers.Count("b"), 1u);
  EXPECT_EQ(gw.GetStats().sent, 0u);
  EXPECT_EQ(gw.QueuedSerials(kM10), (std::vector<SerialNo>{c}));

  // Stalled queue: c waits and no pull is there.
  gw.GetConsumerReq({9, {}}, [](ModuleKeyPair, std::int64_t) {});
  ASSERT_TRUE(gw.WakeupKeys().empty());
  EXPECT_EQ(gw.WakeStalledQueues(now, 5s), 0u);  // first seen
  EXPECT_EQ(gw.WakeStalledQueues(now + 4s, 5s), 0u);
  EXPECT_EQ(gw.WakeStalledQueues(now + 5s, 5s), 1u);
  EXPECT_EQ(gw.WakeupKeys().size(), 1u);
  EXPECT_EQ(gw.WakeStalledQueues(now + 20s, 5s), 0u);  // its key still waits to be taken
  gw.GetConsumerReq({9, {}}, [](ModuleKeyPair, std::int64_t) {});
  EXPECT_EQ(gw.WakeStalledQueues(now + 21s, 5s), 1u);
  // A waiting pull means the module is served: no key.
  gw.GetConsumerReq({9, {}}, [](ModuleKeyPair, std::int64_t) {});
  Taken late;
  gw.PullRequest({3, {}, 9}, kM10, late.Fn());
  ASSERT_EQ(late.reqs.size(), 1u);
  EXPECT_EQ(gw.WakeStalledQueues(now + 60s, 5s), 0u);
  EXPECT_TRUE(gw.DeliverResponse(c, {200, "ok", {}}));
  EXPECT_EQ(answers.First("c").RetData, "ok");
}

TEST(GatewayQueueTest, WaitLimitPerOwner) {
  Gateway gw(GatewayOptions{{}, 2});
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Taken t;
  EXPECT_EQ(gw.PullRequest({1, {}}, kM10, t.Fn()), WaitStatus::Waiting);
  EXPECT_EQ(gw.GetConsumerReq({1, {}}, [](ModuleKeyPair, std::int64_t) {}), WaitStatus::Waiting);
  EXPECT_EQ(gw.PullRequest({1, {}}, kM10, t.Fn()), WaitStatus::TooManyWaits);
  EXPECT_EQ(gw.PullRequest({2, {}}, kM10, t.Fn()), WaitStatus::Waiting);
  gw.CancelWaits(1);
  EXPECT_EQ(gw.PullRequest({1, {}}, kM10, t.Fn()), WaitStatus::Waiting);
}

TEST(GatewayWakeupTest, KeysCoalesceWithACountAndWaitersGetThem) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}, {"n", "2", {"/n"}}}));
  Answers answers;
  for (int i = 0; i < 3; ++i) gw.SubmitRequest(Get("/m/x"), answers.For("m"));
  gw.SubmitRequest(Get("/n"), answers.For("n"));
  using Keys = std::vector<std::pair<ModuleKeyPair, std::int64_t>>;
  EXPECT_EQ(gw.WakeupKeys(), (Keys{{kM10, 2}, {{"n", "2"}, 0}}));

  std::vector<std::pair<ModuleKeyPair, std::int64_t>> got;
  auto take = [&](ModuleKeyPair k, std::int64_t c) { got.emplace_back(std::move(k), c); };
  EXPECT_EQ(gw.GetConsumerReq({1, {}}, take), WaitStatus::Delivered);
  EXPECT_EQ(gw.GetConsumerReq({1, {}}, take), WaitStatus::Delivered);
  EXPECT_EQ(got, (Keys{{kM10, 2}, {{"n", "2"}, 0}}));

  // Put back: to the front, counts added; -1 does nothing.
  gw.SubmitRequest(Get("/n"), answers.For("n"));
  gw.UpdateReqConsumerReqs(kM10, 2);
  gw.UpdateReqConsumerReqs(ModuleKeyPair{"n", "2"}, 5);
  gw.UpdateReqConsumerReqs(ModuleKeyPair{"z", "1"}, -1);
  EXPECT_EQ(gw.WakeupKeys(), (Keys{{{"n", "2"}, 5}, {kM10, 2}}));

  // An empty map: the taker waits until a key is recorded.
  gw.GetConsumerReq({1, {}}, take);
  gw.GetConsumerReq({1, {}}, take);
  got.clear();
  EXPECT_EQ(gw.GetConsumerReq({7, [] { return false; }}, take), WaitStatus::Waiting);  // dead
  EXPECT_EQ(gw.GetConsumerReq({8, {}}, take), WaitStatus::Waiting);
  EXPECT_TRUE(got.empty());
  gw.SubmitRequest(Get("/m/y"), answers.For("m"));
  EXPECT_EQ(got, (Keys{{kM10, 0}}));
  EXPECT_TRUE(gw.WakeupKeys().empty());
  EXPECT_EQ(gw.GetStats().keyWaiters, 0u);
}

TEST(GatewayChangeTest, RoomForOneAndDeliveredToTheNextLiveWaiter) {
  Gateway gw;
  auto cfg = [](const std::string& v) {
    AppConfigData c;
    c.Name = "app";
    c.Version = v;
    return c;
  };
  std::vector<std::string> placed;
  gw.NotifyAppConfigDataChange(cfg("1"), [&] { placed.push_back("1"); });
  gw.NotifyAppConfigDataChange(cfg("2"), [&] { placed.push_back("2"); });
  EXPECT_EQ(placed, std::vector<std::string>{"1"});
  EXPECT_EQ(gw.GetStats().pendingChanges, 1u);
  EXPECT_EQ(gw.GetStats().blockedNotifiers, 1u);

  std::vector<std::string> got;
  auto take = [&](std::shared_ptr<const AppConfigData> c) { got.push_back(c->Version); };
  EXPECT_EQ(gw.GetAppConfigChangeData({1, {}}, take), WaitStatus::Delivered);
  EXPECT_EQ(got, std::vector<std::string>{"1"});
  EXPECT_EQ(placed, (std::vector<std::string>{"1", "2"}));

  // A change whose delivery failed goes back ahead of the one waiting in the slot.
  gw.ReturnAppConfigChange(std::make_shared<const AppConfigData>(cfg("1")));
  gw.GetAppConfigChangeData({1, {}}, take);
  gw.GetAppConfigChangeData({1, {}}, take);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "1", "2"}));

  // No live waiter: the change stays for the next one.
  EXPECT_EQ(gw.GetAppConfigChangeData({5, [] { return false; }}, take), WaitStatus::Waiting);
  EXPECT_EQ(gw.GetAppConfigChangeData({6, {}}, take), WaitStatus::Waiting);
  gw.CancelWaits(6);
  gw.NotifyAppConfigDataChange(cfg("3"));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(gw.GetAppConfigChangeData({7, {}}, take), WaitStatus::Delivered);
  EXPECT_EQ(got.back(), "3");

  // A waiting pull gets the change at once; the notifier that waits for room is released then.
  EXPECT_EQ(gw.GetAppConfigChangeData({7, {}}, take), WaitStatus::Waiting);
  gw.NotifyAppConfigDataChangeAndWait(cfg("4"));
  EXPECT_EQ(got.back(), "4");
  gw.NotifyAppConfigDataChangeAndWait(cfg("5"));
  std::thread blocked([&] { gw.NotifyAppConfigDataChangeAndWait(cfg("6")); });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 10000 && gw.GetStats().blockedNotifiers == 0; ++i) std::this_thread::sleep_for(1ms);
    return gw.GetStats().blockedNotifiers == 1;
  }());
  gw.GetAppConfigChangeData({7, {}}, take);
  blocked.join();
  EXPECT_EQ(got.back(), "5");
  EXPECT_EQ(gw.GetStats().pendingChanges, 1u);
}

TEST(GatewayRebuildTest, EachQueuedRequestStaysExactlyOnce) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}, {"gone", "1", {"/g"}}, {"renamed", "1", {"/r"}}}));
  Answers answers;
  const SerialNo m1 = gw.SubmitRequest(Get("/m/1"), answers.For("m1"));
  const SerialNo m2 = gw.SubmitRequest(Get("/m/2"), answers.For("m2"));
  gw.SubmitRequest(Get("/g/1"), answers.For("g"));
  const SerialNo r1 = gw.SubmitRequest(Get("/r/1"), answers.For("r"));
  while (!gw.WakeupKeys().empty()) gw.GetConsumerReq({1, {}}, [](ModuleKeyPair, std::int64_t) {});

  // m changes version (and is listed twice), "gone" is dropped, "renamed" becomes "fresh" with its pattern.
  Taken waiting;
  gw.ApplyAppConfig(Config({{"m", "2.0", {"/m"}}, {"m", "3.0", {"/m3"}}, {"fresh", "1", {"/r"}}}));
  const ModuleKeyPair m20{"m", "2.0"}, m30{"m", "3.0"}, fresh{"fresh", "1"};
  EXPECT_EQ(gw.QueuedSerials(m20), (std::vector<SerialNo>{m1, m2}));
  EXPECT_EQ(gw.QueueLength(m30), 0u);
  EXPECT_EQ(gw.QueuedSerials(fresh), (std::vector<SerialNo>{r1}));
  EXPECT_EQ(answers.Count("g"), 1u);
  EXPECT_EQ(answers.First("g").ErrCode, 404);
  EXPECT_EQ(gw.GetStats().queued, 3u);
  using Keys = std::vector<std::pair<ModuleKeyPair, std::int64_t>>;
  EXPECT_EQ(gw.WakeupKeys(), (Keys{{m20, 0}, {fresh, 0}}));

  // A pull already waiting for the new key receives what moved there.
  EXPECT_EQ(gw.PullRequest({1, {}}, m30, waiting.Fn()), WaitStatus::Waiting);
  gw.ApplyAppConfig(Config({{"m", "3.0", {"/m"}}, {"fresh", "1", {"/r"}}}));
  ASSERT_EQ(waiting.reqs.size(), 1u);
  EXPECT_EQ(waiting.reqs[0]->SerialNo, m1);
  EXPECT_EQ(gw.QueuedSerials(m30), (std::vector<SerialNo>{m2}));
  EXPECT_EQ(gw.GetStats().queued + gw.GetStats().sent, 3u);
}

TEST(GatewayRebuildTest, RebuildsDuringSubmissionsLoseAndDuplicateNothing) {
  Gateway gw;
  const auto v1 = Config({{"m", "1.0", {"/m"}}, {"n", "1", {"/n"}}});
  const auto v2 = Config({{"n", "1", {"/n"}}, {"m", "2.0", {"/m"}}});
  gw.ApplyAppConfig(v1);
  Answers answers;
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> stop{false};
  std::thread rebuilder([&] {
    for (int i = 0; !stop.load(); ++i) gw.ApplyAppConfig(i % 2 ? v1 : v2);
  });
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        gw.SubmitRequest(Get((i % 2 ? "/m/" : "/n/") + std::to_string(t) + "-" + std::to_string(i)),
                         answers.For(std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& s : submitters) s.join();
  stop = true;
  rebuilder.join();
  EXPECT_EQ(gw.GetStats().queued, static_cast<std::size_t>(kThreads * kEach));
  // Drain every module of the final table and answer each request.
  for (const ModuleKeyPair& key :
       {ModuleKeyPair{"m", "1.0"}, ModuleKeyPair{"m", "2.0"}, ModuleKeyPair{"n", "1"}}) {
    for (;;) {
      Taken t;
      if (gw.PullRequest({9, {}}, key, t.Fn()) != WaitStatus::Delivered) break;
      EXPECT_TRUE(gw.DeliverResponse(t.reqs[0]->SerialNo, {200, t.reqs[0]->ReqUrl, {}}));
    }
    gw.CancelWaits(9);
  }
  auto all = answers.All();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& [tag, list] : all) {
    ASSERT_EQ(list.size(), 1u) << tag;
    EXPECT_EQ(list[0].ErrCode, 200);
    EXPECT_NE(list[0].RetData.find(tag), std::string::npos);
  }
}

TEST(GatewayFrontTest, ReleasedRequestsLeaveQueueAndSentTable) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  const SerialNo b = gw.SubmitRequest(Get("/m/b"), answers.For("b"));
  const SerialNo c = gw.SubmitRequest(Get("/m/c"), answers.For("c"));
  Taken t;
  gw.PullRequest({1, {}}, kM10, t.Fn());  // a is sent
  EXPECT_TRUE(gw.ReleaseRequest(a));
  EXPECT_TRUE(gw.ReleaseRequest(c));
  EXPECT_FALSE(gw.ReleaseRequest(c));
  EXPECT_EQ(gw.QueuedSerials(kM10), std::vector<SerialNo>{b});
  EXPECT_EQ(gw.GetStats().sent, 0u);
  EXPECT_FALSE(gw.DeliverResponse(a, {200, "late", {}}));
  gw.ReturnRequest(t.reqs[0]);  // a failed write of a released request: not queued again
  EXPECT_EQ(gw.QueuedSerials(kM10), std::vector<SerialNo>{b});
  EXPECT_EQ(answers.Count("a") + answers.Count("c"), 0u);
}

TEST(GatewayFrontTest, AnswerAllPendingAnswersQueuedAndSentOnce) {
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  Answers answers;
  const SerialNo a = gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  gw.SubmitRequest(Get("/m/b"), answers.For("b"));
  Taken t;
  gw.PullRequest({1, {}}, kM10, t.Fn());
  EXPECT_EQ(gw.PendingCount(), 2u);
  EXPECT_EQ(gw.AnswerAllPending({503, "gateway stopping", {}}), 2u);
  EXPECT_EQ(gw.PendingCount(), 0u);
  EXPECT_EQ(answers.First("a").ErrCode, 503);
  EXPECT_EQ(answers.First("b").ErrCode, 503);
  EXPECT_EQ(gw.GetStats().queued + gw.GetStats().sent, 0u);
  EXPECT_FALSE(gw.DeliverResponse(a, {200, "late", {}}));
  EXPECT_EQ(answers.Count("a"), 1u);
}

TEST(GatewayFrontTest, AsyncRoundTripCompletesAndCancellationReleases) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  Gateway gw;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  asio::io_context io;

  // A worker on another thread answers the first request.
  std::thread worker([&] {
    std::promise<std::shared_ptr<AppModuleReq>> got;
    gw.PullRequest({1, {}}, kM10, [&](std::shared_ptr<AppModuleReq> r) { got.set_value(r); });
    auto r = got.get_future().get();
    gw.DeliverResponse(r->SerialNo, {202, "from worker " + r->ReqUrl, {}});
  });
  auto answered = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<RetRspResult> {
        auto [ec, r] = co_await AsyncRoundTrip(gw, Get("/m/async"), asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        co_return r;
      },
      asio::use_future);
  auto unrouted = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<RetRspResult> {
        auto [ec, r] = co_await AsyncRoundTrip(gw, Get("/nowhere"), asio::as_tuple(asio::use_awaitable));
        co_return r;
      },
      asio::use_future);
  io.run();  // returns only when both operations completed
  worker.join();
  EXPECT_EQ(answered.get().RetData, "from worker /m/async");
  EXPECT_EQ(unrouted.get().ErrCode, 404);

  // The client goes away (here: a timer wins the race): the request is released.
  io.restart();
  auto gone = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer clientGone(io, 20ms);
        auto which = co_await (AsyncRoundTrip(gw, Get("/m/slow"), asio::as_tuple(asio::use_awaitable)) ||
                               clientGone.async_wait(asio::use_awaitable));
        co_return which.index();
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(gone.get(), 1u);
  EXPECT_EQ(gw.QueueLength(kM10), 0u);
  EXPECT_EQ(gw.GetStats().sent, 0u);
  Taken t;
  EXPECT_EQ(gw.PullRequest({2, {}}, kM10, t.Fn()), WaitStatus::Waiting);
}

}  // namespace
}  // namespace gateway::core

namespace gateway::core {
namespace {

// A request's path comes from outside: its control characters (decoded from the target) are
// written escaped in every line that names it, held or built.
TEST(GatewayLogTest, ControlCharactersOfThePathAreWrittenEscaped) {
  gwtest::LogCapture logs;
  Gateway gw(GatewayOptions{[] { return std::int64_t{201}; }});
  Answers answers;
  const ModuleKeyPair key{"m", "1.0"};
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  ASSERT_EQ(gw.PullRequest({8, {}, 9}, key, [](std::shared_ptr<AppModuleReq>) {}), WaitStatus::Waiting);
  gw.SubmitRequest(Get("/m/a%0d%0aFAKE%09%1b%7f%00%C3%A9"), answers.For("a"));  // 201: to process 9
  ASSERT_EQ(gw.AnswerDeliveredTo(9, {502, "gone", {}}), 1u);

  const std::string path = "/m/a\\r\\nFAKE\\t\\x1b\\x7f\\x00\xC3\xA9";
  std::vector<std::string> naming;
  for (const auto& e : logs->Entries()) {
    if (e.text.find("/m/a") != std::string::npos) naming.push_back(e.text);
  }
  EXPECT_EQ(naming, (std::vector<std::string>{
                        "save moduleReq, url: " + path + ", serial: 201",
                        "request 201, url: " + path + ": its worker process has ended, answered 502",
                    }));
}

// The lines the shared state writes along requests' roads: their texts with the values put in,
// their levels, the functions that wrote them and their order among the callbacks the steps run.
TEST(GatewayLogTest, LinesOfEachStepInOrderWithLevelAndCaller) {
  gwtest::LogCapture logs;
  Gateway gw(GatewayOptions{[] { return std::int64_t{101}; }});
  Answers answers;
  const ModuleKeyPair key{"m", "1.0"};
  auto pulled = [](std::shared_ptr<AppModuleReq> r) { Logger()->Info("pulled", r->SerialNo.Value()); };
  auto keyed = [](ModuleKeyPair k, std::int64_t n) { Logger()->Info("key", k.Text(), n); };

  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  ASSERT_EQ(gw.PullRequest({1, {}, 0}, key, pulled), WaitStatus::Waiting);
  gw.SubmitRequest(Get("/m/a"), answers.For("a"));  // 101: to the waiting pull
  ASSERT_EQ(gw.GetConsumerReq({2, {}, 0}, keyed), WaitStatus::Delivered);
  ASSERT_TRUE(gw.DeliverResponse(SerialNo(101), {200, "ok", {}}));
  ASSERT_FALSE(gw.DeliverResponse(SerialNo(101), {200, "again", {}}));
  gw.SubmitRequest(Get("/m/b"), answers.For("b"));  // 102: queued
  ASSERT_TRUE(gw.ReleaseRequest(SerialNo(102)));
  ASSERT_EQ(gw.GetConsumerReq({2, {}, 0}, keyed), WaitStatus::Delivered);
  ASSERT_EQ(gw.GetConsumerReq({2, {}, 0}, keyed), WaitStatus::Waiting);
  gw.SubmitRequest(Get("/m/c"), answers.For("c"));  // 103: queued, its key to the waiting take
  gw.ApplyAppConfig(Config({}));                    // 103 has nowhere to go: 404
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  ASSERT_EQ(gw.PullRequest({7, {}, 9}, key, pulled), WaitStatus::Waiting);
  gw.CancelWaits(7);
  ASSERT_EQ(gw.PullRequest({8, {}, 9}, key, pulled), WaitStatus::Waiting);
  gw.SubmitRequest(Get("/m/d"), answers.For("d"));  // 104: to process 9
  ASSERT_EQ(gw.AnswerDeliveredTo(9, {502, "gone", {}}), 1u);
  ASSERT_FALSE(gw.DeliverResponse(SerialNo(104), {200, "late", {}}));
  gw.SubmitRequest(Get("/m/e"), answers.For("e"));  // 105: queued
  ASSERT_EQ(gw.AnswerAllPending({503, "stop", {}}), 1u);

  using ormel::ulog::Level;
  struct Want {
    std::string text;
    Level level;
    std::string function;
  };
  const std::vector<Want> judge = {
      {"judgeAndWakeupRequestConsumer begin", Level::Info, "RecordKeyLocked"},
      {"putConsumerReq begin", Level::Info, "RecordKeyLocked"},
  };
  const std::vector<Want> judgeEnd = {
      {"putConsumerReq end", Level::Info, "RecordKeyLocked"},
      {"judgeAndWakeupRequestConsumer end", Level::Info, "RecordKeyLocked"},
  };
  std::vector<Want> want;
  auto add = [&](std::vector<Want> part) { want.insert(want.end(), part.begin(), part.end()); };
  add({{"load all modules: 1 modules", Level::Info, "LoadAllModulesLocked"},
       {"no request, waiting...", Level::Info, "PullRequest"},
       {"new a module request: 101", Level::Info, "SubmitRequest"},
       {"come on, there are some requests.", Level::Info, "EnqueueLocked"},
       {"save moduleReq, url: /m/a, serial: 101", Level::Info, "EnqueueLocked"},
       {"pulled 101", Level::Info, "<lambda"}});
  add(judge);
  add(judgeEnd);
  add({{"getConsumerReq m||1.0", Level::Info, "GetConsumerReq"},
       {"key m||1.0 0", Level::Info, "<lambda"},
       {"find moduleReq, url: /m/a, serialNo: 101", Level::Info, "DeliverResponse"},
       {"Return response data, url: /m/a, serialNo: 101", Level::Info, "DeliverResponse"},
       {"find nil module request. 101", Level::Error, "DeliverResponse"},
       {"new a module request: 102", Level::Info, "SubmitRequest"},
       {"moduleData.reqBuffer 1", Level::Info, "EnqueueLocked"}});
  add(judge);
  add(judgeEnd);
  add({{"release request 102, url: /m/b: its client went away", Level::Info, "ReleaseRequest"},
       {"getConsumerReq m||1.0", Level::Info, "GetConsumerReq"},
       {"key m||1.0 0", Level::Info, "<lambda"},
       {"new a module request: 103", Level::Info, "SubmitRequest"},
       {"moduleData.reqBuffer 1", Level::Info, "EnqueueLocked"}});
  add(judge);
  add({{"wait and getConsumerReq m||1.0", Level::Info, "RecordKeyLocked"},
       {"key m||1.0 0", Level::Info, "<lambda"}});
  add(judgeEnd);
  add({{"application app 1 -> 1: the new configuration removes routes that were live: /m", Level::Warn,
        "ApplyAppConfig"},
       {"module m||1.0 left the configuration, answer request 103 with 404", Level::Info,
        "LoadAllModulesLocked"},
       {"load all modules: 0 modules", Level::Info, "LoadAllModulesLocked"},
       {"load all modules: 1 modules", Level::Info, "LoadAllModulesLocked"},
       {"no request, waiting...", Level::Info, "PullRequest"},
       {"connection 7 ended: dropped 1 waiting commands", Level::Info, "CancelWaits"},
       {"no request, waiting...", Level::Info, "PullRequest"},
       {"new a module request: 104", Level::Info, "SubmitRequest"},
       {"come on, there are some requests.", Level::Info, "EnqueueLocked"},
       {"save moduleReq, url: /m/d, serial: 104", Level::Info, "EnqueueLocked"},
       {"pulled 104", Level::Info, "<lambda"}});
  add(judge);
  add(judgeEnd);
  add({{"request 104, url: /m/d: its worker process has ended, answered 502", Level::Warn,
        "AnswerDeliveredTo"},
       {"late answer dropped, serialNo: 104: the gateway answered it 502 already", Level::Warn,
        "DeliverResponse"},
       {"new a module request: 105", Level::Info, "SubmitRequest"},
       {"moduleData.reqBuffer 1", Level::Info, "EnqueueLocked"}});
  add(judge);
  add(judgeEnd);
  add({{"answered 1 pending requests with 503", Level::Info, "AnswerAllPending"}});

  const auto got = logs->Entries();
  ASSERT_EQ(got.size(), want.size());
  std::map<std::string, int> lineOf;  // one call site writes each text
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].level, want[i].level) << want[i].text;
    EXPECT_NE(got[i].function.find(want[i].function), std::string::npos) << got[i].function;
    EXPECT_GT(got[i].line, 0);
    auto [it, first] = lineOf.emplace(got[i].text, got[i].line);
    if (!first) EXPECT_EQ(it->second, got[i].line) << got[i].text;
  }
}

}  // namespace
}  // namespace gateway::core

namespace gateway::core {
namespace {

// A new configuration that drops URL patterns the current one routes is named at warn, with every
// dropped pattern; one that keeps (or only adds to) them says nothing of the kind.
TEST(GatewayLogTest, ConfigurationThatRemovesLiveRoutesIsWarned) {
  struct Case {
    const char* name;
    std::vector<Mod> before, after;
    std::string warned;  // empty: no such line
  } cases[] = {
      {"a module dropped", {{"a", "1", {"/a"}}, {"b", "1", {"/b"}}}, {{"a", "1", {"/a"}}}, " /b"},
      {"a pattern renamed", {{"a", "1", {"/a", "/x"}}}, {{"a", "2", {"/a", "/y"}}}, " /x"},
      {"every pattern gone", {{"a", "1", {"/a"}}, {"b", "1", {"/b"}}}, {{"a", "1", {}}}, " /a /b"},
      {"a pattern moved to another module", {{"a", "1", {"/a"}}}, {{"b", "1", {"/a"}}}, ""},
      {"patterns added", {{"a", "1", {"/a"}}}, {{"a", "2", {"/a", "/b"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(GatewayOptions{[] { return std::int64_t{1}; }});
    gw.ApplyAppConfig(Config(c.before));
    gwtest::LogCapture logs;
    gw.ApplyAppConfig(Config(c.after));
    std::vector<std::string> warned;
    for (const auto& e : logs->Entries())
      if (e.level == ormel::ulog::Level::Warn &&
          e.text.find("removes routes that were live") != std::string::npos)
        warned.push_back(e.text);
    if (c.warned.empty()) {
      EXPECT_TRUE(warned.empty()) << warned.front();
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned.front(),
                "application app 1 -> 1: the new configuration removes routes that were live:" + c.warned);
    }
  }
}

}  // namespace
}  // namespace gateway::core

namespace gateway::core {
namespace {

// Requests that wait while no container pulls anything are named at warn with their module and
// the time of the last pull, at most once a minute; a container's waiting pull silences it.
TEST(GatewayLogTest, RequestsWaitingWithoutAContainerAreWarnedOncePerMinute) {
  const auto warnings = [](gwtest::LogCapture& logs) {
    std::size_t n = 0;
    for (const auto& e : logs->Entries())
      if (e.level == ormel::ulog::Level::Warn &&
          e.text.find("no container has pulled since") != std::string::npos)
        ++n;
    return n;
  };
  gwtest::LogCapture logs;
  Gateway gw(GatewayOptions{[] { return std::int64_t{301}; }});
  Answers answers;
  gw.ApplyAppConfig(Config({{"m", "1.0", {"/m"}}}));
  gw.SubmitRequest(Get("/m/a"), answers.For("a"));
  const auto now = std::chrono::steady_clock::now();
  struct Step {
    std::chrono::seconds at;
    std::size_t warned;  // warnings so far
  } steps[] = {{0s, 1}, {30s, 1}, {59s, 1}, {60s, 2}, {100s, 2}};
  for (const auto& s : steps) {
    gw.WakeStalledQueues(now + s.at, 5s);
    EXPECT_EQ(warnings(logs), s.warned) << "at " << s.at.count() << " s";
  }
  bool named = false;
  for (const auto& e : logs->Entries())
    named =
        named ||
        e.text.rfind("requests of module m 1.0 (1 queued) wait and no container has pulled since ", 0) == 0;
  EXPECT_TRUE(named);

  // A container's load-request pull waits: the requests wait for it, not for a container.
  // (The first pull takes the key the request left; the next one waits, is handed the key the
  // sweep records again, and the container pulls once more.)
  gw.GetConsumerReq({9, {}}, [](ModuleKeyPair, std::int64_t) {});
  gw.GetConsumerReq({9, {}}, [](ModuleKeyPair, std::int64_t) {});
  gw.WakeStalledQueues(now + 200s, 5s);
  gw.GetConsumerReq({9, {}}, [](ModuleKeyPair, std::int64_t) {});
  gw.WakeStalledQueues(now + 300s, 5s);
  EXPECT_EQ(warnings(logs), 2u);
  // The container is gone (its pulls cancelled): the next sweep without a pull warns again.
  gw.CancelWaits(9);
  gw.WakeStalledQueues(now + 400s, 5s);
  gw.WakeStalledQueues(now + 401s, 5s);
  EXPECT_EQ(warnings(logs), 3u);
}

}  // namespace
}  // namespace gateway::core
