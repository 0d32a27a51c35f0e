// Request bodies against the gateway's bound on held bodies ("webappcfg.web.server.maxbodybytesheld")
// and connections against its bound on connections: clients that announce bodies and send
// nothing, or keep a next request's header unfinished, lock no one out; bodies queued for a worker
// that does not pull hold about the bound in memory, not a multiple of it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/FakeScheduler.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/gwharness/FakePeer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostileClients.h"
#include "viviriridi/api/AppConfig.h"

namespace {

using gwharness::FakePeer;
using namespace std::chrono_literals;

using testsupport::ResidentBytes;

// The first request each held connection has answered before it holds the server.
constexpr const char* kNowhere = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";

std::string Post(const std::string& target, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class HeldBodiesE2E : public ::testing::Test {
 protected:
  void StartGateway(const std::string& stem, const std::map<std::string, std::string>& env) {
    viviriridi::api::AppModuleCfgData m;
    m.Name = "big";
    m.Version = "1.0";
    m.Location = "/opt/mods/big";
    m.Type = "C_MODULE";
    m.UrlPatterns = std::vector<std::string>{"/big"};
    viviriridi::api::AppConfigData c;
    c.Name = "shop";
    c.Version = "1";
    c.Description = "e2e";
    c.Modules = std::vector<viviriridi::api::AppModuleCfgData>{m};
    sched_.SetConfigAnswers({{200, viviriridi::api::ToJSON(viviriridi::api::AllAppConfig{
                                       std::vector<viviriridi::api::AppConfigData>{c}})}});
    gw_ = std::make_unique<gwtest::GatewayProcess>(gwtest::UniqueAppName(stem), sched_.Port());
    for (const auto& [k, v] : env) gw_->SetEnv(k, v);
    gw_->Start();
    ASSERT_TRUE(gw_->WaitReady()) << gw_->Output();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          const auto r =
              gwtest::HttpSendRouted(gw_->Port(), "GET /big/probe HTTP/1.1\r\nHost: x\r\n\r\n", 300ms);
          return !(r.ok && gwtest::Unrouted(r.status, r.body));
        },
        15s));
    worker_ = std::make_unique<FakePeer>(gw_->SocketPath());
    reply_ = std::make_unique<FakePeer>(gw_->SocketPath());
  }
  // Sends `raw` on a new connection while this thread answers as the module's worker (routing
  // probes still queued are answered and passed over); the client's answer and how long it took.
  std::pair<gwtest::HttpResponse, std::chrono::steady_clock::duration> CallModule(const std::string& raw,
                                                                                  const std::string& target) {
    const auto t0 = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return gwtest::HttpSend(gw_->Port(), raw, 20s); });
    for (;;) {
      worker_->Send({"pullreq", "big||1.0||4242"});
      auto m = worker_->Read(15s);
      if (!(m && m->size() == 4 && (*m)[0] == "message")) {
        ADD_FAILURE() << "no request pulled: " << worker_->LastError();
        break;
      }
      const bool wanted = (*m)[3].find(" " + target + " ") != std::string::npos;
      reply_->Send({"responsereq", "big||1.0||4242", (*m)[2], "200", wanted ? "done" : "x", ""});
      if (wanted) break;
    }
    auto r = call.get();
    return {r, std::chrono::steady_clock::now() - t0};
  }

  gwtest::FakeScheduler sched_;
  std::unique_ptr<gwtest::GatewayProcess> gw_;
  std::unique_ptr<FakePeer> worker_, reply_;
};

// 11 connections each answered once, then announcing bodies that together pass the bound and
// sending nothing: other clients' module requests are answered 200 at once.
TEST_F(HeldBodiesE2E, ClientsAnnouncingBodiesAndSendingNothingLockNoOneOut) {
  constexpr std::size_t kEach = 6u << 20;  // the 11 take the whole bound
  StartGateway("gwannounce", {{"webappcfg.web.server.maxbodybytesheld", std::to_string(11 * kEach)}});
  const auto announcing = hostile::AnnounceBodies(gw_->Port(), kNowhere, "/big/up", 11, kEach);
  const std::string body(1u << 20, 'b');
  for (const auto& [raw, target] : std::vector<std::pair<std::string, std::string>>{
           {Post("/big/post", body.size()) + body, "/big/post"},
           {"GET /big/get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "/big/get"}}) {
    const auto [r, took] = CallModule(raw, target);
    EXPECT_EQ(r.status, 200) << target << " " << r.error << r.body;
    EXPECT_EQ(r.body, "done");
    EXPECT_LT(took, 5s) << target;  // at once: well within the time-outs that free held room
  }
}

// The bound on connections full of connections between two requests, each with part of its next
// header: new clients are answered, the connections waiting longest make room.
TEST_F(HeldBodiesE2E, ConnectionsWithAnUnfinishedNextHeaderMakeRoom) {
  constexpr int kBound = 200;
  StartGateway("gwpartial", {{"webappcfg.web.server.maxconnections", std::to_string(kBound)}});
  const auto partial = hostile::UnfinishedNextHeaders(gw_->Port(), kNowhere, kBound);
  for (int i = 0; i < 5; ++i) {
    const std::string target = "/big/new" + std::to_string(i);
    const auto [r, took] =
        CallModule("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", target);
    EXPECT_EQ(r.status, 200) << i << " " << r.error << r.body;
    EXPECT_EQ(r.body, "done");
  }
}

// Large bodies queued for a worker that does not pull: the gateway holds one copy of each, so its
// resident size grows by about the bound, not by a multiple of it; requests past it are 503. The
// margin covers what the C library's heap keeps of freed buffers (a body's growth, the request's
// text made from it) on each of the two HTTP threads.
TEST_F(HeldBodiesE2E, BodiesQueuedForAWorkerThatDoesNotPullHoldAboutTheBound) {
  constexpr std::size_t kBound = 128u << 20, kBody = 8u << 20, kSlack = 48u << 20;
  constexpr int kOffered = 24;  // 192 MiB
  StartGateway("gwqueued", {{"webappcfg.web.server.maxbodybytesheld", std::to_string(kBound)},
                            {"webappcfg.web.server.threads", "2"}});
  const pid_t pid = gw_->Pid();
  const std::size_t start = ResidentBytes(pid);
  ASSERT_GT(start, 0u);
  const std::string body(kBody, 'q');
  std::vector<std::unique_ptr<gwtest::HttpConnection>> queued;
  for (int i = 0; i < kOffered; ++i) {
    queued.push_back(std::make_unique<gwtest::HttpConnection>(gw_->Port()));
    try {
      queued.back()->Write(Post("/big/q" + std::to_string(i), kBody) + body);
    } catch (const std::exception&) {
      // refused while sending
    }
  }
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, ResidentBytes(pid));
    std::this_thread::sleep_for(100ms);
  }
  int refused = 0;
  for (auto& q : queued) {
    const auto r = q->Read(300ms);
    if (r.status == 503) ++refused;
  }
  EXPECT_GE(refused, 1);              // the bound was reached
  EXPECT_LE(refused, kOffered - 12);  // most of the bound was taken
  EXPECT_LE(most, start + kBound + kSlack) << "resident size at start " << start << ", at most " << most;
}

}  // namespace
