// The producer and consumer against kafka-mock, a real Kafka-protocol broker cluster on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ormel/kafkabean/Consumer.h"
#include "ormel/kafkabean/Producer.h"
#include "tests/tools/kafka-mock/KafkaMockProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace ormel::kafkabean;

// Reads from `pc` until a message arrives or `limit` passes.
std::optional<ConsumerMessage> NextWithin(PartitionConsumer& pc, std::chrono::milliseconds limit = 30s) {
  // Polls in 200 ms slices until the deadline. An error from Next stops the wait at once and marks
  // the test failed, while an empty poll simply tries again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = pc.Next(200ms);
    if (!m) {
      // ADD_FAILURE is used rather than an ASSERT because this helper returns a value; the caller
      // sees nullopt and stops on its own assertion.
      ADD_FAILURE() << m.error().Text();
      return std::nullopt;
    }
    // The Result wraps an optional message, and only a present message ends the loop.
    if (*m) return *m;
  }
  return std::nullopt;
}

// One kafka-mock process serves every test in the suite, so each test uses its own topic names to
// avoid collisions on the shared broker.
class KafkaTest : public ::testing::Test {
 protected:
  // The broker starts once per suite, so topics created by one test remain for the tests after it.
  static void SetUpTestSuite() { kafka_ = std::make_unique<testtools::KafkaMockProcess>(); }
  static void TearDownTestSuite() { kafka_.reset(); }

  static void CreateTopic(const std::string& name, int partitions) {
    // The mock replies "ok topic <name> <n>" to "topic <name> <n>"; any other reply stops the
    // calling test.
    ASSERT_EQ(kafka_->Command("topic " + name + " " + std::to_string(partitions)),
              "ok topic " + name + " " + std::to_string(partitions));
  }
  static std::vector<std::string> Hosts() { return {kafka_->Bootstrap()}; }

  static std::unique_ptr<testtools::KafkaMockProcess> kafka_;
};
std::unique_ptr<testtools::KafkaMockProcess> KafkaTest::kafka_;

TEST_F(KafkaTest, EachAcksModeDeliversAMessageThatIsConsumedBack) {
  CreateTopic("acks", 1);
  // Capturing covers both proxy creation and GetPartitionConsumer, because each prints a line that
  // is checked below.
  testing::internal::CaptureStdout();
  auto proxy = NewKafkaComsumerProxy({Hosts(), "acks"});
  ASSERT_NE(proxy, nullptr);
  auto pc = proxy->GetPartitionConsumer();
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(pc, nullptr) << printed;
  // The second line gives the partition count and topic that GetPartitionConsumer found.
  EXPECT_EQ(printed, "new kafka consumer [" + kafka_->Bootstrap() + "]\nGetPartitionConsumer: 1 acks\n");
  EXPECT_EQ(pc->Topic(), "acks");
  EXPECT_EQ(pc->Partition(), 0);

  std::int64_t expectedOffset = 0;  // the consumer started at the newest offset of an empty partition
  // Each acks mode sends and consumes exactly one message, so the expected offset on partition 0
  // rises by one per iteration, including for acks 0.
  for (int acks : {-1, 0, 1}) {
    SCOPED_TRACE("acks " + std::to_string(acks));
    testing::internal::CaptureStdout();
    auto producer = NewKafkaProducer({Hosts(), acks, 10000});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "new kafka producer: [" + kafka_->Bootstrap() + "]\n");
    // Bad settings give an InvalidKafkaProducer instead of null, so this type check is what
    // detects a failed setup.
    ASSERT_EQ(dynamic_cast<InvalidKafkaProducer*>(producer.get()), nullptr);

    const std::string value = "value with acks " + std::to_string(acks);
    auto sent = producer->SendMessage({"acks", "key" + std::to_string(acks), value});
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_EQ(sent->Partition, 0);
    if (acks == 0) {
      EXPECT_EQ(sent->Offset, -1);  // no acknowledgement, no offset
    } else {
      EXPECT_EQ(sent->Offset, expectedOffset);
    }

    // The consumer keeps reading from where it left off, so each iteration receives exactly the
    // message it just sent.
    auto got = NextWithin(*pc);
    ASSERT_TRUE(got.has_value()) << "message not consumed back";
    EXPECT_EQ(got->Value, value);
    EXPECT_EQ(got->Key, "key" + std::to_string(acks));
    EXPECT_EQ(got->Offset, expectedOffset);
    EXPECT_GT(got->TimestampMs, 0);
    ++expectedOffset;
    // Each producer is closed before the next acks mode makes a new one.
    EXPECT_TRUE(producer->Close().has_value());
  }
}

TEST_F(KafkaTest, RandomPartitionsAreReadByPerPartitionConsumers) {
  CreateTopic("spread", 3);
  auto consumer = KafkaConsumer::New(Hosts());
  ASSERT_TRUE(consumer.has_value()) << consumer.error().Text();
  auto parts = (*consumer)->Partitions("spread");
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  ASSERT_EQ(*parts, (std::vector<std::int32_t>{0, 1, 2}));
  std::map<std::int32_t, std::unique_ptr<PartitionConsumer>> readers;
  for (auto p : *parts) {
    // OffsetNewest is taken before anything is sent, so each reader sees only the 30 messages
    // produced below.
    auto pc = (*consumer)->ConsumePartition("spread", p, OffsetNewest);
    ASSERT_TRUE(pc.has_value()) << pc.error().Text();
    readers[p] = std::move(*pc);
  }
  // A partition already being read cannot be read twice.
  auto twice = (*consumer)->ConsumePartition("spread", 0, OffsetNewest);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "kafka: consume spread/0: the partition is already being read");

  auto producer = NewKafkaProducer({Hosts(), 1, 10000});
  std::vector<ProducerMessage> msgs;
  // Empty keys leave the choice of partition to the producer, which the spread check below relies
  // on.
  for (int i = 0; i < 30; ++i) msgs.push_back({"spread", "", "m" + std::to_string(i)});
  // SendMessages fills in each message's Partition and Offset in place, and the loop below reads
  // them.
  auto sent = producer->SendMessages(msgs);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();

  // Holds pointers into msgs, which is not resized afterwards; within each partition they stay in
  // send order.
  std::map<std::int32_t, std::vector<const ProducerMessage*>> byPartition;
  for (const auto& m : msgs) {
    ASSERT_GE(m.Partition, 0);
    ASSERT_GE(m.Offset, 0);
    byPartition[m.Partition].push_back(&m);
  }
  // 30 messages all on one of three partitions would mean no random choice (odds 3^-29).
  EXPECT_GT(byPartition.size(), 1u);
  for (auto& [p, list] : byPartition) {
    for (const ProducerMessage* m : list) {
      // Reads this partition's messages in send order and expects the offsets the producer
      // reported.
      auto got = NextWithin(*readers[p]);
      ASSERT_TRUE(got.has_value()) << "partition " << p << " lacks " << m->Value;
      EXPECT_EQ(got->Value, m->Value);
      EXPECT_EQ(got->Offset, m->Offset);
      EXPECT_EQ(got->Partition, p);
    }
  }
  // The oldest offset reads the partition from its start.
  readers.erase(byPartition.begin()->first);  // gives the partition back
  // The lowest partition that received a message; the topic was created empty in this test, so its
  // oldest record is the first message sent to it.
  auto again = (*consumer)->ConsumePartition("spread", byPartition.begin()->first, OffsetOldest);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto first = NextWithin(**again);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Value, byPartition.begin()->second.front()->Value);

  ASSERT_TRUE(producer->Close().has_value());
  // Sending after Close fails with a fixed error text.
  auto late = producer->SendMessage({"spread", "", "late"});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "kafka producer is closed");
}

TEST_F(KafkaTest, WithoutHostsOrWithABadSettingTheProducerIsTheInvalidOne) {
  struct Case {
    const char* label;
    KafkaConfig config;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"hosts unset", {}, "new kafka producer: []\n"},
      {"acks out of range",
       {Hosts(), 5000, 10000},
       "new kafka producer: [" + kafka_->Bootstrap() + "]\nkafka: "},
      {"time-out not positive",
       {Hosts(), 1, 0},
       "new kafka producer: [" + kafka_->Bootstrap() + "]\nkafka: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStdout();
    auto producer = NewKafkaProducer(c.config);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(producer, nullptr);
    // Only a prefix is compared, so the error text printed after "kafka: " is free to vary.
    EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed) << printed;
    ASSERT_NE(dynamic_cast<InvalidKafkaProducer*>(producer.get()), nullptr);
    auto one = producer->SendMessage({"t", "", "v"});
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().Text(), "invalid kafka producer, check your conf");
    std::vector<ProducerMessage> msgs{{"t", "", "v"}};
    auto many = producer->SendMessages(msgs);
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().Text(), "invalid kafka producer, check your conf");
    auto closed = producer->Close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Text(), "invalid kafka producer, check your conf");
  }

  testing::internal::CaptureStdout();
  // An empty host list gives a null consumer proxy, while a producer with an empty list gives the
  // invalid object.
  EXPECT_EQ(NewKafkaComsumerProxy({{}, "t"}), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "new kafka consumer []\n");
}

// A loopback port that nothing listens on.
std::string ClosedAddress() {
  // Binds to port 0 so the kernel picks a free loopback port, reads that port back, then closes
  // the socket so nothing is left listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST_F(KafkaTest, ConsumerFailuresGiveNoPartitionConsumer) {
  CreateTopic("single", 1);

  // No broker answers: the partition look-up fails, the failure is printed, nothing is returned.
  KafkaConsumerProxy unreachable;
  unreachable.Topic = "single";
  // The one-second request time-out keeps the failing partition look-up short.
  auto c = KafkaConsumer::New({ClosedAddress()}, {.requestTimeout = 1s});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // Setting the proxy's fields directly lets this test install a consumer that cannot reach any
  // broker.
  unreachable.Consumer = *c;
  testing::internal::CaptureStdout();
  EXPECT_EQ(unreachable.GetPartitionConsumer(), nullptr);
  std::string printed = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix; the client's error text follows it.
  EXPECT_EQ(printed.rfind("kafka: partitions of single: ", 0), 0u) << printed;

  // A proxy whose consumer could not be made.
  KafkaConsumerProxy noConsumer;
  noConsumer.Topic = "single";
  testing::internal::CaptureStdout();
  EXPECT_EQ(noConsumer.GetPartitionConsumer(), nullptr);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "kafka consumer is not available for topic single\n");

  auto consumer = KafkaConsumer::New(Hosts());
  ASSERT_TRUE(consumer.has_value());
  // Partition 7 does not exist on the one-partition topic "single".
  auto missing = (*consumer)->ConsumePartition("single", 7, OffsetNewest);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("single/7"), std::string::npos) << missing.error().Text();
  // The failed attempt does not keep the partition: a later one on a real partition works, twice in a row.
  for (int i = 0; i < 2; ++i) {
    auto pc = (*consumer)->ConsumePartition("single", 0, OffsetOldest);
    EXPECT_TRUE(pc.has_value()) << pc.error().Text();
  }
}

TEST(KafkaBrokerDownTest, SendFailsWithinTheMessageTimeOutAndRecovers) {
  // A separate mock process is used because this test takes every broker down; "down:1" creates
  // the topic with one partition at start.
  testtools::KafkaMockProcess kafka({"--topic", "down:1"});
  constexpr int kTimeoutMs = 1500;
  auto producer = NewKafkaProducer({{kafka.Bootstrap()}, -1, kTimeoutMs});
  auto ok = producer->SendMessage({"down", "", "before"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // From here on, all brokers of this mock refuse service until "up all".
  ASSERT_EQ(kafka.Command("down all"), "ok down all");
  const auto start = std::chrono::steady_clock::now();
  auto failed = producer->SendMessage({"down", "", "while down"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("kafka: send to topic down: "), std::string::npos)
      << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("timed out"), std::string::npos) << failed.error().Text();
  // Generous upper bound: the time-out plus librdkafka's one-second time-out scan plus scheduling.
  EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs) + 5s);

  // Back up, sends succeed again once the client has reconnected (its reconnect back-off grew meanwhile).
  ASSERT_EQ(kafka.Command("up all"), "ok up all");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Starts as a failure so the retry loop runs at least once.
  ormel::Result<Delivered> after = ormel::Fail("not sent");
  // Retries with no pause until a send succeeds or 30 s pass; each attempt can itself wait up to
  // the message time-out.
  while (!after && std::chrono::steady_clock::now() < deadline)
    after = producer->SendMessage({"down", "", "after"});
  EXPECT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_TRUE(producer->Close().has_value());
  EXPECT_EQ(kafka.Stop(), 0);  // exit status 0 on SIGTERM
}

}  // namespace
