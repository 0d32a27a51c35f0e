// The real `scheduler` program with its peers: a deployment agent over HTTPS (test CA made at
// test time), the data service's library receiver, and the internal routing forwarder.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "tests/scheduler/SchedulerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogLines.h"

using namespace schedtest;
using namespace std::chrono_literals;

TEST_F(SchedulerE2E, StartUpFetchRetriesAHangingOrFailingAgentThenServesTheStore) {
  WritePub("conf/application.yaml", "app:\n  Shop:\n" + Version("V1.0.0", "one") + Version("v1.10", "ten") +
                                        "  crm:\n" + Version("v2", "crm"));
  proc_->SetEnv("scheduler.deployagent.timeoutms", "300");
  proc_->SetEnv("TENANT_NAME", "t 1&x=y");
  agent_->Hold();
  proc_->Start();
  ASSERT_TRUE(proc_->WaitOutput("server started on")) << proc_->Output();
  auto before = Get(std::string(kConfig) + "?appName=shop");
  EXPECT_EQ(before.status, 500);
  EXPECT_EQ(before.body, "appcfg init not ok");
  // The held attempt times out and is asked again.
  ASSERT_TRUE(agent_->WaitRequests(2)) << proc_->Output();
  agent_->SetAnswer(500, "garbage");
  agent_->Release();
  ASSERT_TRUE(agent_->WaitRequests(4)) << proc_->Output();
  EXPECT_EQ(Get(std::string(kConfig) + "?appName=shop").status, 500);
  // The agent's status is not looked at: a body that decodes is the record, whatever the status.
  agent_->SetAnswer(503, Record({{"conf/application.yaml", "1"}, {"conf/other.yml", "1"}}));
  ASSERT_TRUE(WaitInitialised()) << proc_->Output();
  EXPECT_TRUE(proc_->WaitOutput("httpStatus: 503")) << proc_->Output();

  EXPECT_EQ(agent_->Targets().at(0),
            "/rest/plat/deploy-agent/v1/pub-files?project-name=t%201%26x%3Dy&stage-name=stage&service-name=" +
                app_ + "&process-type=scheduler");

  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"?appName=shop", R"({"AppConfig":[)" + ConfigJson("shop", "v1.10", "ten") + "]}"},
      {"?appName=shop&version=v1.0.0", R"({"AppConfig":[)" + ConfigJson("shop", "v1.0.0", "one") + "]}"},
      {"?appName=crm", R"({"AppConfig":[)" + ConfigJson("crm", "v2", "crm") + "]}"},
      {"?appName=Shop", R"({"AppConfig":[]})"},
      {"?appName=shop&version=v9", R"({"AppConfig":[]})"},
      {"", R"({"AppConfig":[]})"},
  };
  for (const auto& c : cases) {
    auto r = Get(kConfig + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8") << c.query;
  }
  EXPECT_EQ(Get("/").body, "Application scheduler is running.");
  auto health = Get("/rest/scheduler/v1/healthcheck");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");
  EXPECT_TRUE(proc_->WaitOutput("Failed to get pub file.")) << proc_->Output();
  EXPECT_NE(proc_->Output().find("initlog etc/log.json"), std::string::npos);
}

namespace {
// A deployment agent over HTTPS that answers the head of its answer and the start of the body,
// then sends nothing more (the connection stays open until the agent ends).
class StallingAgent {
 public:
  explicit StallingAgent(const TestCa& ca) : tls_(boost::asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(ca.certFile);
    tls_.use_private_key_file(ca.keyFile, boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        auto stream = std::make_shared<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(io_, tls_);
        boost::system::error_code ec;
        acceptor_.accept(stream->lowest_layer(), ec);
        if (ec || stop_) return;
        stream->handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) continue;
        boost::asio::streambuf head;
        boost::asio::read_until(*stream, head, "\r\n\r\n", ec);
        if (ec) continue;
        const std::string part =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"port\":";
        boost::asio::write(*stream, boost::asio::buffer(part), ec);
        held_.push_back(stream);
      }
    });
  }
  ~StallingAgent() {
    stop_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& s : held_) s->lowest_layer().close(ec);
  }
  int Port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int port_ = 0;
};
}  // namespace

// An agent answer whose body cannot be read whole (here it stops coming and the attempt times
// out) is reported as a failed body read, on standard output, not as a missing answer.
TEST_F(SchedulerE2E, AnAgentAnswerWhoseBodyStopsIsAFailedBodyRead) {
  StallingAgent agent(ca_);
  proc_->SetEnv("scheduler.deployagent.address", "127.0.0.1:" + std::to_string(agent.Port()));
  proc_->SetEnv("scheduler.deployagent.timeoutms", "500");
  proc_->Start();
  ASSERT_TRUE(proc_->WaitOutput("read body fail GET https://127.0.0.1:" + std::to_string(agent.Port()) +
                                "/rest/plat/deploy-agent/v1/pub-files"))
      << proc_->Output();
  EXPECT_TRUE(proc_->WaitOutput("Failed to get pub file.")) << proc_->Output();
  EXPECT_EQ(proc_->Count("not get deploy-agent response..."), 0u) << proc_->Output();
}

TEST_F(SchedulerE2E, WithoutStageNameEveryApplicationIsEmpty) {
  proc_->UnsetEnv("STAGE_NAME");
  proc_->Start();
  ASSERT_TRUE(WaitInitialised()) << proc_->Output();
  EXPECT_EQ(Get(std::string(kConfig) + "?appName=shop").body, R"({"AppConfig":[]})");
  EXPECT_TRUE(proc_->WaitOutput("TENANT_NAME env etc nil"));
  EXPECT_TRUE(proc_->WaitOutput("Failed to get pub file."));
  EXPECT_EQ(agent_->Requests(), 0u);
}

TEST_F(SchedulerE2E, UpgradeWakesAWaitingPollAtOnce) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  proc_->SetEnv("scheduler.longpoll.waitms", "30000");
  StartLoaded({{"conf/application.yaml", "1"}});
  const auto t0 = std::chrono::steady_clock::now();
  auto poll = PollAsync("shop");
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: shop")) << proc_->Output();
  auto up = Get(std::string(kUpgrade) + "?appname=shop");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "upgrading, get result on procwatch.");
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);  // far less than the 30 s wait
  auto r = poll.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(proc_->WaitOutput("recv a upgrading req."));
  EXPECT_TRUE(proc_->WaitOutput("return an upgrading request. for: shop"));
}

TEST_F(SchedulerE2E, StoredUpgradeGoesOnceToTheNextPollAndANewerOneReplacesIt) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one") + Version("v2", "two"));
  StartLoaded({{"conf/application.yaml", "1"}});
  auto missing = Get(std::string(kUpgrade) + "?appname=shop&version=v9");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "not find app configration.");
  EXPECT_EQ(Get(std::string(kUpgrade) + "?appname=shop&version=v1").status, 200);
  EXPECT_EQ(Get(std::string(kUpgrade) + "?appname=shop&version=v2").status, 200);
  auto first = PollAsync("shop").get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"AppConfig":[)" + ConfigJson("shop", "v2", "two") + "]}");
  auto second = PollAsync("shop").get();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "");
}

// With "scheduler.maxversionsperapp" the store keeps that many versions of an application: the
// lowest go as new ones are published, but never the one an operator's upgrade names.
TEST_F(SchedulerE2E, VersionsKeptPerApplicationAreBoundedButNeverTheOneAnUpgradeNames) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one") + Version("v2", "two"));
  proc_->SetEnv("scheduler.maxversionsperapp", "2");
  StartLoaded({{"conf/application.yaml", "1"}});
  ASSERT_EQ(Get(std::string(kUpgrade) + "?appname=shop&version=v1").status, 200);  // a rollback
  WritePub("conf/v3.yaml", "app:\n  shop:\n" + Version("v3", "three"));
  ASSERT_EQ(Post(Record({{"conf/v3.yaml", "1"}})).status, 200);
  const auto config = [&](const std::string& version) {
    return Get(std::string(kConfig) + "?appName=shop&version=" + version).body;
  };
  EXPECT_EQ(config("v1"), R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
  EXPECT_EQ(config("v2"), R"({"AppConfig":[]})");
  EXPECT_EQ(config("v3"), R"({"AppConfig":[)" + ConfigJson("shop", "v3", "three") + "]}");
  EXPECT_TRUE(proc_->WaitOutput("version dropped from the store (scheduler.maxversionsperapp): shop v2", 1))
      << proc_->Output();
}

TEST_F(SchedulerE2E, TwoPollsOneUpgradeOneGetsIt) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  proc_->SetEnv("scheduler.longpoll.waitms", "20000");
  StartLoaded({{"conf/application.yaml", "1"}});
  auto a = PollAsync("shop");
  auto b = PollAsync("shop");
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: shop", 2)) << proc_->Output();
  ASSERT_EQ(Get(std::string(kUpgrade) + "?appname=shop").status, 200);
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  EXPECT_EQ((ra.body.empty() ? 1 : 0) + (rb.body.empty() ? 1 : 0), 1) << ra.body << " | " << rb.body;
  EXPECT_EQ(ra.body + rb.body, R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
}

TEST_F(SchedulerE2E, WaitingPollsAreBoundedAndTheirSlotsComeBack) {
  proc_->SetEnv("scheduler.longpoll.maxwaiting", "20");
  proc_->SetEnv("scheduler.longpoll.waitms", "2000");
  StartLoaded({});
  std::vector<std::future<ormel::httpclient::Response>> polls;
  for (int i = 0; i < 20; ++i) polls.push_back(PollAsync("app" + std::to_string(i)));
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for:", 20)) << proc_->Output();
  auto refused = Get(std::string(kPoll) + "?appName=another", 10s);
  EXPECT_EQ(refused.status, 503);
  for (auto& p : polls) EXPECT_EQ(p.get().status, 200);
  // Every slot was given back: as many new polls, for other names, are accepted.
  polls.clear();
  for (int i = 0; i < 20; ++i) polls.push_back(PollAsync("other" + std::to_string(i)));
  for (auto& p : polls) EXPECT_EQ(p.get().status, 200);
}

// Waiting polls and connections that send nothing cannot lock other requests out: the polls'
// bound is lowered below the connection bound, and at that bound the idle connections make room.
TEST_F(SchedulerE2E, IdleConnectionsAndWaitingPollsLeaveRoomForOtherRequests) {
  proc_->SetEnv("webappcfg.web.server.maxconnections", "20");
  proc_->SetEnv("scheduler.longpoll.waitms", "8000");
  StartLoaded({});
  ASSERT_TRUE(proc_->WaitOutput(
      "scheduler.longpoll.maxwaiting lowered to nine tenths of the connection bound: 18", 1))
      << proc_->Output();
  std::vector<std::future<ormel::httpclient::Response>> polls;
  for (int i = 0; i < 18; ++i) polls.push_back(PollAsync("app" + std::to_string(i)));
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for:", 18)) << proc_->Output();
  // More connections that send nothing than the bound has room for.
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(proc_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/rest/scheduler/v1/healthcheck", 10s).status, 200);
  EXPECT_EQ(Get(std::string(kConfig) + "?appName=none", 10s).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not after a time-out of the idle ones
  for (int fd : idle) ::close(fd);
  for (auto& p : polls) EXPECT_EQ(p.get().status, 200);
}

namespace {
// Runs one test of this program again in a user and network namespace of its own, where it may
// add an address to the loopback device; gives the exit status and the output.
std::pair<int, std::string> RunInOwnNetworkNamespace(const std::string& test) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd =
      "SCHEDTEST_OWN_NETNS=1 unshare -rn sh -c 'ip link set lo up && exec \"$0\" "
      "--gtest_filter=\"$1\"' '" +
      self + "' '" + test + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {::pclose(p), out};
}
}  // namespace

TEST_F(SchedulerE2E, PublicationsAndUpgradesOnlyFromAuthenticatedPeers) {
  OutsideAddress address;
  const std::string outside = address.Address();
  if (outside.empty()) {
    // No address to send from, and none may be added here: the test runs in a network
    // namespace of its own.
    ASSERT_EQ(std::getenv("SCHEDTEST_OWN_NETNS"), nullptr) << "no address even in an own network namespace";
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const auto [status, out] =
        RunInOwnNetworkNamespace(std::string(info->test_suite_name()) + "." + info->name());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    return;
  }
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  WritePub("conf/v2.yaml", "app:\n  shop:\n" + Version("v2", "two"));
  StartLoaded({{"conf/application.yaml", "1"}});
  // An upgrade stored for the application's gateways, which an outside poll must not take.
  ASSERT_EQ(Get(std::string(kUpgrade) + "?appname=shop").status, 200);
  const std::string curl = "curl -sS -m 20 -o /dev/null -w '%{http_code}' --interface " + outside + " ";
  struct Case {
    std::string name, args;
  } cases[] = {
      {"publication", "-X POST -H 'Content-Type: application/json' --data '" +
                          Record({{"conf/v2.yaml", "1"}}) + "' " + proc_->Url(kPub)},
      {"upgrade", "'" + proc_->Url(std::string(kUpgrade) + "?appname=shop") + "'"},
      // A forwarding header does not make a peer local.
      {"upgrade with a forwarding header",
       "-H 'X-Forwarded-For: 127.0.0.1' '" + proc_->Url(std::string(kUpgrade) + "?appname=shop") + "'"},
      {"configuration", "'" + proc_->Url(std::string(kConfig) + "?appName=shop") + "'"},
      {"upgrade poll", "'" + proc_->Url(std::string(kPoll) + "?appName=shop") + "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shell(curl + c.args), "403") << c.name;
  EXPECT_EQ(proc_->Count("waiting upgrade. for: shop"), 0u) << "an outside poll never waits";
  EXPECT_EQ(LatestConfig("shop"), R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
  // The upgrade is still there for a local poll.
  EXPECT_EQ(PollAsync("shop").get().body, R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
  // The same through the local forwarder is accepted.
  ormel::httpclient::Client c;
  auto r = c.Post("http://127.0.0.1:" + std::to_string(forwarder_->Port()) + kPub,
                  Record({{"conf/v2.yaml", "1"}}), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(LatestConfig("shop"), R"({"AppConfig":[)" + ConfigJson("shop", "v2", "two") + "]}");
}

TEST_F(SchedulerE2E, NewPublicationReachesTheStoreTheDataServiceAndThePolls) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  StartLoaded({{"conf/application.yaml", "1"}});
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one") + Version("v2", "two"));
  WritePub("lib/DModelLib-shop-2.1.zip", "zip-one");
  WritePub("lib/DModelLib-crm-v1.0.zip", "zip-two");
  auto poll = PollAsync("shop");
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: shop")) << proc_->Output();
  auto r = Post(Record({{"conf/application.yaml", "1"},
                        {"lib/DModelLib-shop-2.1.zip", "1"},
                        {"lib/DModelLib-crm-v1.0.zip", "1"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  auto uploads = receiver_->Uploads();
  ASSERT_EQ(uploads.size(), 2u);  // every library, not only the first
  std::map<std::string, Upload> byTarget;
  for (auto& u : uploads) byTarget[u.target] = u;
  ASSERT_TRUE(byTarget.count("/dapo/pubschema?appname=shop&appver=v2.1"));
  ASSERT_TRUE(byTarget.count("/dapo/pubschema?appname=crm&appver=v1.0"));
  EXPECT_EQ(byTarget["/dapo/pubschema?appname=shop&appver=v2.1"].field, "files");
  EXPECT_EQ(byTarget["/dapo/pubschema?appname=shop&appver=v2.1"].filename, "DModelLib-shop-2.1.zip");
  EXPECT_EQ(byTarget["/dapo/pubschema?appname=shop&appver=v2.1"].content, "zip-one");
  auto got = poll.get();
  EXPECT_EQ(got.body, R"({"AppConfig":[)" + ConfigJson("shop", "v2", "two") + "]}");
  EXPECT_EQ(LatestConfig("shop"), R"({"AppConfig":[)" + ConfigJson("shop", "v2", "two") + "]}");
  // The same publication again changes nothing and stores no upgrade.
  EXPECT_EQ(Post(Record({{"conf/application.yaml", "1"}})).status, 200);
  EXPECT_EQ(PollAsync("shop").get().body, "");
}

TEST_F(SchedulerE2E, PublicationEditingV1AndAddingV2StoresV2InEitherOrder) {
  WritePub("conf/application.yaml", "app:\n  a:\n" + Version("v1", "old") + "  b:\n" + Version("v1", "old") +
                                        "  c:\n" + Version("v1", "old") + Version("v3", "three"));
  StartLoaded({{"conf/application.yaml", "1"}});
  WritePub("conf/application.yaml", "app:\n  a:\n" + Version("v1", "new") + Version("v2", "two") + "  b:\n" +
                                        Version("v2", "two") + Version("v1", "new") + "  c:\n" +
                                        Version("v1", "new") + Version("v3", "three"));
  EXPECT_EQ(Post(Record({{"conf/application.yaml", "1"}})).status, 200);
  EXPECT_EQ(PollAsync("a").get().body, R"({"AppConfig":[)" + ConfigJson("a", "v2", "two") + "]}");
  EXPECT_EQ(PollAsync("b").get().body, R"({"AppConfig":[)" + ConfigJson("b", "v2", "two") + "]}");
  // Only an older version changed: gateways on v3 are not pushed back to v1.
  EXPECT_EQ(PollAsync("c").get().body, "");
  EXPECT_EQ(Get(std::string(kConfig) + "?appName=c&version=v1").body,
            R"({"AppConfig":[)" + ConfigJson("c", "v1", "new") + "]}");
}

// A library larger than the data service takes (scheduler.upload.maxbytes, its bound) refuses
// the publication before any library is sent, naming the library, its size and the setting.
TEST_F(SchedulerE2E, ALibraryTheDataServiceCannotTakeIsRefusedBeforeAnyUpload) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  proc_->SetEnv("scheduler.upload.maxbytes", "1000");
  StartLoaded({{"conf/application.yaml", "1"}});
  const std::string before = LatestConfig("shop");
  WritePub("conf/v2.yaml", "app:\n  shop:\n" + Version("v2", "two"));
  WritePub("lib/DModelLib-shop-2.zip", "zip");
  WritePub("lib/DModelLib-crm-1.zip", std::string(2000, 'z'));
  auto r = Post(
      Record({{"conf/v2.yaml", "1"}, {"lib/DModelLib-shop-2.zip", "1"}, {"lib/DModelLib-crm-1.zip", "1"}}));
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(r.body.rfind("library DModelLib-crm-1.zip not uploaded: its upload is ", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(" bytes, more than the data service takes (1000 bytes, scheduler.upload.maxbytes)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(receiver_->Uploads().size(), 0u) << "no library is sent";
  EXPECT_EQ(LatestConfig("shop"), before);
  // Without it the publication goes through.
  EXPECT_EQ(Post(Record({{"conf/v2.yaml", "1"}, {"lib/DModelLib-shop-2.zip", "1"}})).status, 200);
  EXPECT_EQ(receiver_->Uploads().size(), 1u);
  EXPECT_EQ(LatestConfig("shop"), R"({"AppConfig":[)" + ConfigJson("shop", "v2", "two") + "]}");
}

TEST_F(SchedulerE2E, BadPublicationsAnswerAnErrorAndChangeNothing) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  StartLoaded({{"conf/application.yaml", "1"}});
  const std::string before = LatestConfig("shop");
  // Files outside the publication root, next to a base path inside it.
  fs::create_directories(proc_->Root() / "outside");
  std::ofstream(proc_->Root() / "outside/application.yaml") << "app:\n  shop:\n" + Version("v9", "evil");
  std::ofstream(proc_->Root() / "outside/DModelLib-shop-9.zip") << "evil";
  WritePub("conf/ok.yaml", "app:\n  shop:\n" + Version("v2", "two"));
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string text;  // part of the answer
  } cases[] = {
      {"not JSON", "{not json", 400, "invalid publication record"},
      {"not a publication record", R"({"files":["a"]})", 400, "\"files\" is not an object"},
      {"a file key leaving the root", Record({{"conf/ok.yaml", "1"}, {"../outside/application.yaml", "1"}}),
       403, "outside the configured root: ../outside/application.yaml"},
      {"a library leaving the root",
       Record({{"conf/ok.yaml", "1"}, {"../outside/DModelLib-shop-9.zip", "1"}}), 403,
       "outside the configured root"},
      {"a listed file that is missing", Record({{"conf/ok.yaml", "1"}, {"conf/missing.yaml", "1"}}), 422,
       "file not exist: conf/missing.yaml"},
      {"a listed file that is not YAML", Record({{"conf/ok.yaml", "1"}, {"conf/bad.yaml", "1"}}), 422,
       "Failed to load conf/bad.yaml"},
  };
  WritePub("conf/bad.yaml", "app: [\n");
  for (const auto& c : cases) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(LatestConfig("shop"), before) << c.name;
  }
  EXPECT_EQ(receiver_->Uploads().size(), 0u);
  EXPECT_EQ(PollAsync("shop").get().body, "");

  // A failed upload: a non-2xx status, the store unchanged; the same publication once the data
  // service is back goes through.
  WritePub("lib/DModelLib-shop-2.zip", "zip");
  receiver_->SetStatus(500);
  const std::string pub = Record({{"conf/ok.yaml", "1"}, {"lib/DModelLib-shop-2.zip", "1"}});
  auto failed = Post(pub);
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body.find("Failed to upload DModel lib"), std::string::npos) << failed.body;
  EXPECT_EQ(LatestConfig("shop"), before);
  receiver_->SetStatus(200);
  EXPECT_EQ(Post(pub).status, 200);
  EXPECT_EQ(LatestConfig("shop"), R"({"AppConfig":[)" + ConfigJson("shop", "v2", "two") + "]}");
}

TEST_F(SchedulerE2E, PublicationDuringTheStartUpLoadIsKept) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one") + Version("v2", "stale"));
  WritePub("conf/new.yaml", "app:\n  shop:\n" + Version("v2", "published"));
  proc_->SetEnv("scheduler.deployagent.timeoutms", "20000");
  agent_->Hold();
  agent_->SetAnswer(200, Record({{"conf/application.yaml", "1"}}));
  proc_->Start();
  ASSERT_TRUE(agent_->WaitRequests(1)) << proc_->Output();
  EXPECT_EQ(Post(Record({{"conf/new.yaml", "1"}})).status, 200);
  agent_->Release();
  ASSERT_TRUE(WaitInitialised()) << proc_->Output();
  EXPECT_EQ(LatestConfig("shop"), R"({"AppConfig":[)" + ConfigJson("shop", "v2", "published") + "]}");
  EXPECT_EQ(Get(std::string(kConfig) + "?appName=shop&version=v1").body,
            R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
  // The publication's upgrade is still there.
  EXPECT_EQ(PollAsync("shop").get().body, R"({"AppConfig":[)" + ConfigJson("shop", "v2", "published") + "]}");
}

TEST_F(SchedulerE2E, CommandLineStartUpFailuresAndStop) {
  for (const auto& [arg, status] : {std::pair<std::string, int>{"-bogus", 2}, {"-help", 0}}) {
    SCOPED_TRACE(arg);
    proc_->Start({arg});
    EXPECT_EQ(proc_->WaitExit(), status);
    EXPECT_NE(proc_->Output().find("usage: scheduler"), std::string::npos) << proc_->Output();
  }
  proc_->UnsetEnv("APP_VERSION");
  proc_->Start({"-log.dir=" + proc_->Root().string(), "-PRCN", "s1"});
  EXPECT_EQ(proc_->WaitExit(), 1);
  EXPECT_NE(proc_->Output().find("Failed to init web server config: env variables are invalid"),
            std::string::npos)
      << proc_->Output();
  proc_->SetEnv("APP_VERSION", "1.0");
  proc_->SetEnv("scheduler.longpoll.waitms", "60000");
  StartLoaded({});
  auto poll = PollAsync("shop");
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: shop")) << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(15s), 0) << proc_->Output();
  EXPECT_EQ(poll.wait_for(15s), std::future_status::ready);
}

// Percent-encoded control characters of a poll's application name reach the log lines escaped:
// every line of the log file is one log line.
TEST_F(SchedulerE2E, ControlCharactersOfPollNamesAreLoggedEscaped) {
  proc_->SetEnv("scheduler.longpoll.waitms", "60000");
  StartLoaded({});
  std::vector<std::future<ormel::httpclient::Response>> polls;
  for (const auto& c : testsupport::ControlTexts()) polls.push_back(PollAsync(c.encoded));
  for (const auto& c : testsupport::ControlTexts()) {
    ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: " + c.logged + "\n")) << proc_->Output();
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(15s), 0) << proc_->Output();
  for (auto& p : polls) EXPECT_EQ(p.wait_for(15s), std::future_status::ready);

  const std::string text = testsupport::ReadFileBelow(proc_->Root(), "scheduler.log");
  EXPECT_GT(testsupport::ExpectOnlyLogLines(text), testsupport::ControlTexts().size());
  for (const auto& c : testsupport::ControlTexts()) {
    EXPECT_NE(text.find("\twaiting upgrade. for: " + c.logged + "\n"), std::string::npos) << c.logged;
  }
}

TEST_F(SchedulerE2E, HttpsModeServesOnlyPeersWithACertificate) {
  // The program's TLS files: the test CA as the trusted authority, its 127.0.0.1 certificate
  // (server and client use), the key store made by keymat.
  const std::string ssl = proc_->Root().string() + "/ssl/internal", keys = proc_->Root().string() + "/keys";
  fs::create_directories(ssl);
  fs::copy_file(ca_.caFile, ssl + "/trust.cer");
  fs::copy_file(ca_.certFile, ssl + "/server.cer");
  fs::copy_file(ca_.keyFile, ssl + "/server_key.pem");
  const std::string keymat = KEYMAT_BIN;
  Shell(keymat + " setup " + keys);
  Shell("printf unused | " + keymat + " encrypt --dir " + keys + " --mask " + keys + "/mask.bin --out " +
        ssl + "/cert_pwd");
  ASSERT_TRUE(fs::exists(ssl + "/cert_pwd"));
  proc_->WriteSysConf("https");
  proc_->SetEnv("SSL_ROOT", proc_->Root().string() + "/ssl");
  proc_->SetEnv("CIPHER_ROOT", keys);
  proc_->SetEnv("CIPHER_MASK_FILE", keys + "/mask.bin");
  proc_->UnsetEnv(
      "scheduler.deployagent.cafile");  // the agent is checked with the program's own client settings
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  WritePub("conf/v2.yaml", "app:\n  shop:\n" + Version("v2", "two"));
  agent_->SetAnswer(200, Record({{"conf/application.yaml", "1"}}));
  proc_->Start();
  ASSERT_TRUE(proc_->WaitOutput("https server started on")) << proc_->Output();

  const std::string url = "https://127.0.0.1:" + std::to_string(proc_->Port());
  const std::string withCert =
      "curl -sS -m 10 --cacert " + ca_.caFile + " --cert " + ca_.certFile + " --key " + ca_.keyFile + " ";
  std::string out;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    out = Shell(withCert + "'" + url + kConfig + "?appName=shop'");
    if (out.rfind("{\"AppConfig\":[{", 0) == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(out, R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}") << proc_->Output();
  const std::string pub =
      "-X POST -H 'Content-Type: application/json' --data '" + Record({{"conf/v2.yaml", "1"}}) + "' ";
  // Without a client certificate the handshake fails (no HTTP answer at all, where the same call
  // with the certificate is answered): nothing is published, upgraded or given away.
  const std::string noCert = "curl -s -m 10 -o /dev/null -w '%{http_code}' --cacert " + ca_.caFile + " ";
  const std::string answered = "curl -s -m 10 -o /dev/null -w '%{http_code}' --cacert " + ca_.caFile +
                               " --cert " + ca_.certFile + " --key " + ca_.keyFile + " ";
  struct Case {
    std::string name, args;
  } cases[] = {
      {"configuration", "'" + url + kConfig + "?appName=shop'"},
      {"upgrade poll", "'" + url + kPoll + "?appName=shop'"},
      {"upgrade", "'" + url + kUpgrade + "?appname=shop&version=v1'"},
      {"publication", pub + url + kPub},
  };
  for (const auto& c : cases) EXPECT_EQ(Shell(noCert + c.args), "000") << c.name;
  // The log file names the mode and each refused handshake with the peer and the reason.
  std::string log;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    log = testsupport::ReadFileBelow(proc_->Root(), "scheduler.log");
    if (log.find("peer did not return a certificate") != std::string::npos) break;
  }
  EXPECT_NE(log.find("\tweb server mode: https (processes.scheduler-0.local.protocol in "), std::string::npos)
      << log;
  EXPECT_NE(log.find("\tTLS certificate " + ssl + "/server.cer: subject "), std::string::npos) << log;
  EXPECT_NE(log.find("\tTLS handshake refused from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("peer did not return a certificate"), std::string::npos) << log;
  EXPECT_EQ(Shell(answered + "'" + url + kConfig + "?appName=shop'"), "200");
  EXPECT_EQ(Shell(withCert + "'" + url + kConfig + "?appName=shop'"),
            R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
  EXPECT_EQ(Shell(withCert + "'" + url + kPoll + "?appName=shop'"), "") << "no upgrade was stored";
  EXPECT_EQ(Shell(withCert + "-o /dev/null -w '%{http_code}' " + pub + url + kPub), "200");
  EXPECT_EQ(Shell(withCert + "'" + url + kConfig + "?appName=shop'"),
            R"({"AppConfig":[)" + ConfigJson("shop", "v2", "two") + "]}");
}

// A poll whose client goes away gives its slot back at once and leaves the stored upgrade for
// the next poll.
TEST_F(SchedulerE2E, APollWhoseClientLeftGivesBackItsSlotAndLeavesTheUpgrade) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  proc_->SetEnv("scheduler.longpoll.maxwaiting", "1");
  proc_->SetEnv("scheduler.longpoll.waitms", "20000");
  StartLoaded({{"conf/application.yaml", "1"}});
  ASSERT_EQ(Get(std::string(kUpgrade) + "?appname=shop").status, 200);  // no poll waits: stored
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(std::string(kPoll) + "?appName=shop", 300ms).status, 0) << "the client gave up";
  // Its slot comes back long before its wait would have ended: a poll is accepted again.
  ormel::httpclient::Response next;
  while (std::chrono::steady_clock::now() - t0 < 15s) {
    next = Get(std::string(kPoll) + "?appName=shop", 60s);
    if (next.status != 503) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");
  // Each poll's "waiting upgrade" line is followed by its "return" line: the one whose client
  // left, those refused while its slot was held, and the one answered.
  // Both counted in one reading of the output, once the log writer has caught up with them.
  const auto count = [](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  std::size_t waiting = 0, returned = 0;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string out = proc_->Output();
        waiting = count(out, "waiting upgrade. for: shop");
        returned = count(out, "return an upgrading request. for: shop");
        return waiting >= 2 && returned == waiting;
      },
      10s))
      << proc_->Output();
  EXPECT_GE(waiting, 2u);
  EXPECT_EQ(returned, waiting);
}

// SIGTERM while the start-up fetch waits for the agent ends the program at once, not after
// the agent's time-out.
TEST_F(SchedulerE2E, StopDuringAnAgentCallEndsAtOnce) {
  proc_->SetEnv("scheduler.deployagent.timeoutms", "120000");
  agent_->Hold();
  proc_->Start();
  ASSERT_TRUE(agent_->WaitRequests(1)) << proc_->Output();
  ASSERT_TRUE(proc_->WaitOutput("server started on")) << proc_->Output();
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
  agent_->Release();
}

// The retry pause after a failed agent call grows and stops growing at its cap.
TEST_F(SchedulerE2E, StartUpFetchPauseGrowsUpToItsCap) {
  proc_->SetEnv("scheduler.startupfetch.retryms", "20");
  proc_->SetEnv("scheduler.startupfetch.maxretryms", "100");
  agent_->SetAnswer(500, "");  // an empty body: retried
  proc_->Start();
  ASSERT_TRUE(proc_->WaitOutput("asking the deploy-agent again in", 6)) << proc_->Output();
  const std::string out = proc_->Output();
  std::vector<std::string> pauses;
  for (std::size_t p = out.find("asking the deploy-agent again in "); p != std::string::npos;
       p = out.find("asking the deploy-agent again in ", p + 1)) {
    const std::size_t from = p + std::string("asking the deploy-agent again in ").size();
    pauses.push_back(out.substr(from, out.find(' ', from) - from));
  }
  ASSERT_GE(pauses.size(), 6u);
  pauses.resize(6);
  EXPECT_EQ(pauses, (std::vector<std::string>{"20", "40", "80", "100", "100", "100"}));
}

// Libraries: "DModelLib.zip" goes with an empty application name and v1.0.0; a library that is
// not a regular file (a FIFO) fails the publication at once and changes nothing.
TEST_F(SchedulerE2E, LibraryNamesAndLibrariesThatCannotBeRead) {
  WritePub("conf/application.yaml", "app:\n  shop:\n" + Version("v1", "one"));
  StartLoaded({{"conf/application.yaml", "1"}});
  WritePub("lib/DModelLib.zip", "zip");
  auto r = Post(Record({{"lib/DModelLib.zip", "1"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  auto uploads = receiver_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target, "/dapo/pubschema?appname=&appver=v1.0.0");
  EXPECT_EQ(uploads[0].filename, "DModelLib.zip");
  EXPECT_EQ(uploads[0].content, "zip");

  WritePub("conf/v2.yaml", "app:\n  shop:\n" + Version("v2", "two"));
  ASSERT_EQ(::mkfifo((proc_->PubDir() + "/lib/DModelLib-shop-2.zip").c_str(), 0600), 0);
  auto failed = Post(Record({{"conf/v2.yaml", "1"}, {"lib/DModelLib-shop-2.zip", "1"}}));
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body.find("Failed to open the file. file name: DModelLib-shop-2.zip"), std::string::npos)
      << failed.body;
  EXPECT_EQ(receiver_->Uploads().size(), 1u);
  EXPECT_EQ(LatestConfig("shop"), R"({"AppConfig":[)" + ConfigJson("shop", "v1", "one") + "]}");

  // Of a data service's long error body only 4 KiB are read and echoed.
  receiver_->SetStatus(500, std::string(4096, 'e') + std::string(60000, '#'));
  auto cut = Post(Record({{"lib/DModelLib.zip", "1"}}));
  EXPECT_EQ(cut.status, 502);
  EXPECT_NE(cut.body.find(std::string(4096, 'e') + "...(cut at 4096 bytes)"), std::string::npos)
      << cut.body.size();
  EXPECT_EQ(cut.body.find('#'), std::string::npos);
  EXPECT_LT(cut.body.size(), 5000u);
}

namespace {
// Whether the real gateway routes the path to a module: a path that no module of its
// configuration takes is answered 404 at once; a routed one waits for a container, which these
// tests do not start, so the call gives up.
bool Routed(int gatewayPort, const std::string& path) {
  ormel::httpclient::Options o;
  o.timeout = 700ms;
  ormel::httpclient::Client c(o);
  auto r = c.Get("http://127.0.0.1:" + std::to_string(gatewayPort) + path);
  if (r) return r->status != 404;
  return r.error().Text().find("Timeout") != std::string::npos;
}

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string TwoVersions(const std::string& app, bool withV2) {
  std::string text =
      "app:\n  " + app + ":\n    v1:\n      - description: one\n        mods:\n" + Module("one");
  if (withV2) text += "    v2:\n      - description: two\n        mods:\n" + Module("one") + Module("two");
  return text;
}
}  // namespace

// The operator rolls the gateway back to v1 with "upgradeapp"; the scheduler then restarts, so
// the gateway's poll fails and it reads the scheduler's latest configuration (v2) again: it keeps
// running v1.
TEST_F(SchedulerE2E, GatewayKeepsARollbackAcrossAFailedPoll) {
  const std::string gwApp = gwtest::UniqueAppName("schrb");
  WritePub("conf/application.yaml", TwoVersions(gwApp, true));
  StartLoaded({{"conf/application.yaml", "1"}});
  gwtest::GatewayProcess gw(gwApp, forwarder_->Port());
  gw.Start();
  ASSERT_TRUE(gw.WaitReady()) << gw.Output();
  // Loaded: an unknown path is answered 404 (before, every request waits).
  ASSERT_TRUE(Eventually([&] { return !Routed(gw.Port(), "/none/x"); })) << gw.Output();
  ASSERT_TRUE(Routed(gw.Port(), "/two/x")) << "v2 loaded at start";
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: " + gwApp)) << proc_->Output();
  ASSERT_EQ(Get(std::string(kUpgrade) + "?appname=" + gwApp + "&version=v1").status, 200);
  ASSERT_TRUE(Eventually([&] { return !Routed(gw.Port(), "/two/x"); })) << "rolled back to v1";

  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->WaitExit(30s), 0);
  proc_->Start();
  ASSERT_TRUE(WaitInitialised()) << proc_->Output();
  // The gateway polls the restarted scheduler: its resynchronisation has run before.
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: " + gwApp, 1, 30s)) << proc_->Output();
  EXPECT_FALSE(Routed(gw.Port(), "/two/x")) << "the rollback was undone";
  EXPECT_TRUE(Routed(gw.Port(), "/one/x"));
  gw.Signal(SIGTERM);
  EXPECT_TRUE(gw.Wait().has_value());
}

// v2 is published while the gateway cannot reach the scheduler, and the scheduler restarts
// before any poll takes the upgrade (it held it only in memory): once the gateway reaches the
// scheduler again it runs v2.
TEST_F(SchedulerE2E, GatewayGetsAnUpgradePublishedWhileItCouldNotPollAfterASchedulerRestart) {
  const std::string gwApp = gwtest::UniqueAppName("schpub");
  WritePub("conf/application.yaml", TwoVersions(gwApp, false));
  StartLoaded({{"conf/application.yaml", "1"}});
  gwtest::GatewayProcess gw(gwApp, forwarder_->Port());
  gw.Start();
  ASSERT_TRUE(gw.WaitReady()) << gw.Output();
  ASSERT_TRUE(Eventually([&] { return !Routed(gw.Port(), "/none/x"); })) << gw.Output();
  ASSERT_TRUE(Routed(gw.Port(), "/one/x")) << "v1 loaded at start";
  ASSERT_FALSE(Routed(gw.Port(), "/two/x"));
  ASSERT_TRUE(proc_->WaitOutput("waiting upgrade. for: " + gwApp)) << proc_->Output();

  // The gateway's way to the scheduler is cut (the poll in flight ends with the scheduler).
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->WaitExit(30s), 0);
  forwarder_->Route("/rest/scheduler/", gwtest::FreePort());
  proc_->Start();
  ASSERT_TRUE(WaitInitialised()) << proc_->Output();
  WritePub("conf/application.yaml", TwoVersions(gwApp, true));
  ASSERT_EQ(Post(Record({{"conf/application.yaml", "1"}})).status, 200);
  EXPECT_EQ(proc_->Count("waiting upgrade. for: " + gwApp), 0u);
  // The scheduler restarts before any poll took the upgrade; the way is open again.
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->WaitExit(30s), 0);
  proc_->Start();
  ASSERT_TRUE(WaitInitialised()) << proc_->Output();
  forwarder_->Route("/rest/scheduler/", proc_->Port());
  EXPECT_TRUE(Eventually([&] { return Routed(gw.Port(), "/two/x"); })) << gw.Output();
  gw.Signal(SIGTERM);
  EXPECT_TRUE(gw.Wait().has_value());
}
