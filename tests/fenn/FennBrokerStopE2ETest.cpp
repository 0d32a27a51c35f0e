// fennservice with a broker that is away and a database that does not answer: requests that
// notify nothing of their own do not wait for the broker, mutations wait for their own within
// bounds, every notification that could not be sent is logged with its transaction id, and
// SIGTERM ends the process within its deadline.
#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include "tests/fenn/FennFixture.h"
#include "tests/support/LogLines.h"

namespace fenntest {
namespace {

class FennBrokerE2E : public FennE2E {
 protected:
  void StartWithBrokerDown(const char* messageTimeoutMs) {
    WithKafka();
    env_["kafkacfg.kafka.messagetimeoutms"] = messageTimeoutMs;
    Start();
    ASSERT_EQ(Publish(app_, "v", Library("fenn_fixture_company")).body, "") << Output();
    // A first query reaches the broker while it is up (the producer is made and connected).
    Gql(app_, "{ dept { data { id } } }");
    ASSERT_EQ(kafka_->Command("down all"), "ok down all");
  }
  // A mutation creating department `id`, run on its own thread.
  std::future<json> CreateLater(int id) {
    return std::async(std::launch::async, [this, id] {
      return Gql(app_, "mutation { dept { create(id: " + std::to_string(id) + ", name: \"d\") { id } } }");
    });
  }
  bool Committed(int id) {
    return Sql("select count(*) from dept where id = " + std::to_string(id)) == json::parse(R"([["1"]])");
  }
};

TEST_F(FennBrokerE2E, QueriesDoNotWaitForABrokerThatIsAwayAndLostNotificationsAreLogged) {
  env_["fennservice.notifywaitms"] = "60000";  // the mutation waits for its delivery's outcome
  StartWithBrokerDown("15000");
  auto mutation = CreateLater(41);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Committed(41); }, 20s));
  // The mutation now waits for its notification; 32 queries at once answer meanwhile.
  std::vector<std::future<json>> queries;
  for (int i = 0; i < 32; ++i)
    queries.push_back(
        std::async(std::launch::async, [this] { return Gql(app_, "{ dept { data { id } } }"); }));
  for (auto& q : queries) {
    const json r = q.get();
    EXPECT_EQ(r["data"]["dept"]["data"], json::parse(R"([{"id":41}])")) << r.dump();
  }
  EXPECT_EQ(mutation.wait_for(0s), std::future_status::timeout)
      << "the queries waited for the mutation's notification";
  // The mutation's reply is unchanged; its lost notification is logged with its transaction id.
  const json m = mutation.get();
  EXPECT_EQ(m["data"]["dept"]["create"]["id"], 41) << m.dump();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string log = Log();
        std::size_t n = 0;
        for (auto at = log.find("notification of TransID ["); at != std::string::npos;
             at = log.find("notification of TransID [", at + 1))
          ++n;
        return n >= 33;  // the mutation's and every query's
      },
      60s))
      << Log();
  const std::string log = Log();
  const auto at = log.find("notification of TransID [");
  const auto line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  EXPECT_NE(log.find("notification of TransID [] not sent: kafka: send to topic fenndata"),
            std::string::npos);
  // Exactly one line names a transaction: the mutation's (a query has none).
  const std::regex named(R"(notification of TransID \[[0-9]+\] not sent: kafka: )");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), named), std::sregex_iterator()), 1)
      << log;
}

// Mutations during an outage cannot hold the handler threads: past the most that wait for their
// delivery, or after a short wait, a mutation answers with its data; queries keep their speed, and
// every lost notification is logged with its transaction id once the broker's time-out ends it.
TEST_F(FennBrokerE2E, MutationsDuringAnOutageCannotHoldTheHandlerThreads) {
  StartWithBrokerDown("8000");
  std::vector<std::future<json>> mutations;
  for (int i = 0; i < 64; ++i) mutations.push_back(CreateLater(100 + i));
  // More mutations have committed than the 32 handler threads hold: they did not all wait.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return Sql("select count(*) from dept where id >= 100") == json::parse(R"([["64"]])"); }, 20s))
      << Sql("select count(*) from dept where id >= 100");
  std::vector<std::future<std::pair<json, std::chrono::steady_clock::duration>>> queries;
  for (int i = 0; i < 32; ++i)
    queries.push_back(std::async(std::launch::async, [this] {
      const auto start = std::chrono::steady_clock::now();
      json r = Gql(app_, "{ dept(id: 100) { data { id } } }");
      return std::make_pair(r, std::chrono::steady_clock::now() - start);
    }));
  for (auto& q : queries) {
    const auto [r, took] = q.get();
    EXPECT_EQ(r["data"]["dept"]["data"], json::parse(R"([{"id":100}])")) << r.dump();
    EXPECT_LT(took, 4s) << "a query waited for the broker";  // its time-out is 8 s
  }
  for (int i = 0; i < 64; ++i) {
    const json m = mutations[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(m["data"]["dept"]["create"]["id"], 100 + i) << m.dump();
  }
  const std::regex named(R"(notification of TransID \[[0-9]+\] not sent: kafka: )");
  const auto lost = [&] {
    const std::string log = Log();
    return std::distance(std::sregex_iterator(log.begin(), log.end(), named), std::sregex_iterator());
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return lost() >= 64; }, 60s)) << Log();
  EXPECT_EQ(lost(), 64) << Log();
  EXPECT_NE(Log().find("answers without waiting for its notification"), std::string::npos);
}

TEST_F(FennBrokerE2E, SigtermEndsWithinTheDeadlineWhateverTheBrokerAndTheDatabaseDo) {
  StartWithBrokerDown("120000");
  auto mutation = std::async(std::launch::async, [this] {
    return PostRaw(app_, R"({"query":"mutation { dept { create(id: 42, name: \"d\") { id } } }"})");
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Committed(42); }, 20s));
  // A query that waits for the database: the test holds its write lock.
  ASSERT_EQ(Sql("begin exclusive"), json::array());
  auto blocked = std::async(std::launch::async,
                            [this] { return PostRaw(app_, R"({"query":"{ emp { data { id } } }"})"); });
  std::this_thread::sleep_for(300ms);  // only lets the query reach the database; nothing rests on it
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(proc_.Pid(), SIGTERM), 0);
  // The web server's stop deadline is 2 s (the fixture's setting), then 5 s of grace at most.
  const auto st = proc_.Wait(40s);
  ASSERT_TRUE(st.has_value()) << "still running 40 s after SIGTERM\n" << Output();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
  EXPECT_TRUE(WIFEXITED(*st)) << *st;
  EXPECT_EQ(WEXITSTATUS(*st), 0) << Output();
  Sql("rollback");
  (void)blocked.get();
  (void)mutation.get();
}

}  // namespace
}  // namespace fenntest
