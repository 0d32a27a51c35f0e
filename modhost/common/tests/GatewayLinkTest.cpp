// The gateway-link client and codec against the gateway's real socket server:
// configuration pull, load-request pull, and a worker's pull and answer.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "gateway/handler/GatewaySocket.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/ResponsePojo.h"
#include "modhost/common/UDSClient.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using namespace std::chrono_literals;

// Builds one application, "shop", with a single C_MODULE "orders" 1.0 served under /orders; each
// test applies it before talking to the socket.
gateway::core::AppConfigData Config() {
  gateway::core::AppConfigData c;
  c.Name = "shop";
  c.Version = "1";
  c.Description = "test";
  c.Modules = std::vector<viviriridi::api::AppModuleCfgData>{};
  viviriridi::api::AppModuleCfgData m;
  m.Name = "orders";
  m.Version = "1.0";
  m.Location = "/opt/app/orders";
  m.Type = "C_MODULE";
  m.UrlPatterns = std::vector<std::string>{"/orders"};
  c.Modules->push_back(m);
  return c;
}

class ModhostGatewayLink : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = std::make_shared<gateway::core::Gateway>();
    // The socket lives in the log directory of the test, so each test gets its own path.
    sock_ =
        std::make_unique<gateway::handler::GatewaySocket>(io_.get_executor(), gw_, log_.dir() / "gw.sock");
    ASSERT_TRUE(sock_->Start().has_value());
    // Two threads run the io_context so that a pull waiting in the gateway does not stop other
    // connections from being served.
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  void TearDown() override {
    // Stop the server, drop the work guard and stop io_ before joining; while the guard is held,
    // io_.run never returns and the joins would hang.
    sock_->Stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  // Submits an HTTP request as the gateway's front would; its answer is kept.
  std::string Submit(const std::string& target) {
    // The answer callback runs on a gateway thread, so answer_ is written under mutex_, and cv_
    // wakes WaitAnswer.
    gateway::core::HttpRequest r;
    r.method = "GET";
    r.target = target;
    r.headers = {{"Host", "gw"}};
    return gw_
        ->SubmitRequest(r,
                        [this](gateway::core::RetRspResult result) {
                          std::lock_guard<std::mutex> g(mutex_);
                          answer_ = std::move(result);
                          cv_.notify_all();
                        })
        .Text();
  }
  std::optional<gateway::core::RetRspResult> WaitAnswer() {
    std::unique_lock<std::mutex> g(mutex_);
    // The predicate covers an answer that arrived before the wait began. After 20 seconds without
    // one, the empty optional is returned.
    cv_.wait_for(g, 20s, [this] { return answer_.has_value(); });
    return answer_;
  }

  test::LogSetup log_;
  boost::asio::io_context io_;
  // The guard is held in an optional only so that TearDown can reset it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::shared_ptr<gateway::core::Gateway> gw_;
  std::unique_ptr<gateway::handler::GatewaySocket> sock_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<gateway::core::RetRspResult> answer_;
};

TEST_F(ModhostGatewayLink, PullAppCfgIsAnsweredWithAppCfg) {
  gw_->ApplyAppConfig(Config());
  UDSClient client;
  ASSERT_EQ(client.Connect(sock_->Path()), 0);
  ASSERT_EQ(client.SendToGW({"pullappcfg", "container"}), 0);
  WordList words;
  ASSERT_EQ(client.RecvFromGW(words), 0);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], "appcfg");
  EXPECT_NE(words[1].find("\"Name\":\"orders\""), std::string::npos) << words[1];
  EXPECT_NE(words[1].find("\"Location\":\"/opt/app/orders\""), std::string::npos) << words[1];
  EXPECT_NE(words[1].find("\"Type\":\"C_MODULE\""), std::string::npos) << words[1];
  // The link stays usable for the next pull.
  WordList again;
  ASSERT_EQ(client.SendToGW({"pullappcfg", "container"}), 0);
  ASSERT_EQ(client.RecvFromGW(again), 0);
  EXPECT_EQ(again, words);
  client.CloseAll();
}

TEST_F(ModhostGatewayLink, PullModLoadReqIsAnsweredOnceAKeyIsRecorded) {
  gw_->ApplyAppConfig(Config());
  UDSClient client;
  ASSERT_EQ(client.Connect(sock_->Path()), 0);
  ASSERT_EQ(client.SendToGW({"pullmodloadreq", "container"}), 0);
  // The request is submitted only once the gateway counts one key waiter, so it can only be
  // answered through the pending pull; the 20-second deadline keeps a stuck wait from blocking
  // forever.
  std::thread front([this] {
    // The pull waits in the gateway until a request for the module arrives.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (gw_->GetStats().keyWaiters != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    Submit("/orders/list");
  });
  WordList words;
  ASSERT_EQ(client.RecvFromGW(words), 0);
  front.join();
  EXPECT_EQ(words, (WordList{"pullmodloadrsp", "orders||1.0"}));
  // The key word "orders||1.0" parses back into the module's name and version.
  const ModuleKey key = StringToKey(words[1]);
  EXPECT_EQ(key, ModuleKey("orders", "1.0"));
  client.CloseAll();
}

TEST_F(ModhostGatewayLink, WorkerPullsARequestAndItsAnswerReachesTheClient) {
  gw_->ApplyAppConfig(Config());
  // The request is queued before any worker connects; the puller later picks it up from the queue.
  Submit("/orders/42?x=1");
  UDSClient puller;
  UDSClient replier;
  ASSERT_EQ(puller.Connect(sock_->Path()), 0);
  ASSERT_EQ(replier.Connect(sock_->Path()), 0);
  WordList pull;
  BuildPullReq(ModuleKey("orders", "1.0"), pull);
  ASSERT_EQ(puller.SendToGW(pull), 0);
  WordList message;
  ASSERT_EQ(puller.RecvFromGW(message), 0);
  ASSERT_GE(message.size(), 4u);
  EXPECT_EQ(message[0], "message");
  EXPECT_EQ(message[1], "orders||1.0");
  EXPECT_EQ(message[3].rfind("GET /orders/42?x=1 HTTP/1.1", 0), 0u) << message[3];

  WordList reply;
  // The third word of the pulled message is carried into the response. The header text
  // "X-Order%42" reaches the client as header X-Order with value 42.
  BuildResponseReq(ResponsePojo("orders", "1.0", message[2], 201, "made", "X-Order%42"), reply);
  ASSERT_EQ(replier.SendToGW(reply), 0);
  const auto answer = WaitAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->ErrCode, 201);
  EXPECT_EQ(answer->RetData, "made");
  ASSERT_EQ(answer->Header.size(), 1u);
  EXPECT_EQ(answer->Header.Find("X-Order"), "42");
  puller.CloseAll();
  replier.CloseAll();
}

}  // namespace
}  // namespace modhost
