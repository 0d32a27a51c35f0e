// Module answers held for clients that do not read them count in the gateway's bound on held
// bodies ("webappcfg.web.server.maxbodybytesheld"): an answer past it is answered 503 and the
// answers of clients that read are whole.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/gateway/FakeScheduler.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/gwharness/FakePeer.h"
#include "viviriridi/api/AppConfig.h"

namespace {

using gwharness::FakePeer;
using namespace std::chrono_literals;

// A client with a small receive window that sends one request and reads only when told.
class SlowClient {
 public:
  SlowClient(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // set before connecting: the window the gateway sees stays small
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      ADD_FAILURE() << "send failed";
  }
  ~SlowClient() { ::close(fd_); }
  // Whether the answer has begun to arrive within `timeout`.
  bool AnswerBegun(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  // Reads the whole answer (the gateway closes after it): its status line and body length.
  std::pair<std::string, std::size_t> ReadAll() {
    const int large = 1 << 20;  // reading now: the window may open (as far as it was agreed)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    std::string all;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    const auto head = all.find("\r\n\r\n");
    if (head == std::string::npos) return {all.substr(0, 40), 0};
    return {all.substr(0, all.find("\r\n")), all.size() - head - 4};
  }

 private:
  int fd_ = -1;
};

class HeldAnswersE2E : public ::testing::Test {
 protected:
  void StartGateway(const std::string& stem, const std::string& heldBound) {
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
    if (!heldBound.empty()) gw_->SetEnv("webappcfg.web.server.maxbodybytesheld", heldBound);
    gw_->Start();
    ASSERT_TRUE(gw_->WaitReady()) << gw_->Output();
    // Routed once a probe is no longer answered as unrouted (it leaves its queue when it gives up).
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
  // Pulls requests as the module's worker until the one for `target` (a routing probe whose
  // client has gone may still be queued: it is answered and passed over) and answers it with
  // `bytes` bytes.
  void AnswerNext(const std::string& target, std::size_t bytes) {
    for (;;) {
      worker_->Send({"pullreq", "big||1.0||4242"});
      auto m = worker_->Read(15s);
      ASSERT_TRUE(m && m->size() == 4 && (*m)[0] == "message") << worker_->LastError();
      const bool wanted = (*m)[3].rfind("GET " + target + " ", 0) == 0;
      reply_->Send(
          {"responsereq", "big||1.0||4242", (*m)[2], "200", std::string(wanted ? bytes : 1, 'a'), ""});
      if (wanted) return;
    }
  }

  gwtest::FakeScheduler sched_;
  std::unique_ptr<gwtest::GatewayProcess> gw_;
  std::unique_ptr<FakePeer> worker_, reply_;
};

TEST_F(HeldAnswersE2E, AnAnswerPastTheBoundOfHeldBodiesIs503AndReadAnswersAreWhole) {
  constexpr std::size_t kAnswer = 8u << 20;
  // Room for two answers held at once, not three.
  StartGateway("gwheld", std::to_string(2 * kAnswer + (kAnswer / 2)));
  std::vector<std::unique_ptr<SlowClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<SlowClient>(gw_->Port(), "/big/" + std::to_string(i)));
    AnswerNext("/big/" + std::to_string(i), kAnswer);
    // Once its first bytes arrive the answer is held (the client reads nothing yet).
    ASSERT_TRUE(clients.back()->AnswerBegun(15s)) << i;
  }
  const auto third = clients[2]->ReadAll();
  EXPECT_EQ(third.first, "HTTP/1.1 503 Service Unavailable");
  for (int i = 0; i < 2; ++i) {
    const auto whole = clients[i]->ReadAll();
    EXPECT_EQ(whole.first, "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(whole.second, kAnswer) << i;
  }
  // Written answers hold nothing any more: a fourth is whole.
  SlowClient fourth(gw_->Port(), "/big/3");
  AnswerNext("/big/3", kAnswer);
  const auto again = fourth.ReadAll();
  EXPECT_EQ(again.first, "HTTP/1.1 200 OK");
  EXPECT_EQ(again.second, kAnswer);
}

}  // namespace
