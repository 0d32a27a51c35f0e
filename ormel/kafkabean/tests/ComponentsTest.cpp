// The Kafka components in a running application container, with properties from a property file and a
// kafka-mock process as the broker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "ormel/boot/Boot.h"
#include "ormel/kafkabean/Components.h"
#include "tests/tools/kafka-mock/KafkaMockProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace ormel;
using namespace ormel::kafkabean;

// Runs the application container on a thread of its own until Stop.
class RunningApp {
 public:
  // Waits up to 30 seconds for the container to report it is running. It stops early if
  // RunApplication already returned, for example after a start-up failure, checking every 10 ms.
  explicit RunningApp(std::string configDir) {
    result_ =
        std::async(std::launch::async, [dir = std::move(configDir)] { return boot::RunApplication({dir}); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!boot::Running() && std::chrono::steady_clock::now() < deadline) {
      if (result_.wait_for(10ms) == std::future_status::ready) break;
    }
  }
  ~RunningApp() { (void)Stop(); }
  Status Stop() {
    // get() leaves the future invalid, so after an explicit Stop the destructor's call does
    // nothing and returns Ok.
    if (!result_.valid()) return Ok();
    boot::Shutdown();
    return result_.get();
  }
  bool Running() const { return boot::Running(); }

 private:
  std::future<Status> result_;
};

class KafkaComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the container's state both before and after each test, so beans registered by one
    // test do not leak into the next.
    boot::ResetForTests();
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kafkabeans-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    boot::ResetForTests();
    std::filesystem::remove_all(dir_);
  }
  void Properties(const std::string& text) { std::ofstream(dir_ + "/application.properties") << text; }

  std::string dir_;
};

TEST_F(KafkaComponentsTest, WithoutHostsTheProducerIsInvalidAndThereIsNoConsumer) {
  Properties("kafkacfg.kafka.topic=orders\n");
  RegisterKafkaBeans();
  // Start-up prints the producer and consumer lines. Capturing around the start lets the test look
  // for them.
  testing::internal::CaptureStdout();
  RunningApp app(dir_);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(app.Running());
  EXPECT_NE(printed.find("new kafka producer: []\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("new kafka consumer []\n"), std::string::npos) << printed;

  std::shared_ptr<SyncProducer> producer;
  ASSERT_TRUE(boot::GetBean(producer));
  auto sent = producer->SendMessage({"orders", "", "v"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "invalid kafka producer, check your conf");

  std::shared_ptr<KafkaConsumerBean> consumer;
  ASSERT_TRUE(boot::GetBean(consumer, kConsumerFnBeanName));
  EXPECT_FALSE(consumer->Available());
  EXPECT_EQ(consumer->GetPartitionConsumer(), nullptr);
  EXPECT_TRUE(app.Stop().has_value());
}

TEST_F(KafkaComponentsTest, WithHostsMessagesGoThroughAndTheProducerClosesAtStop) {
  // The mock broker serves one topic, "orders", with a single partition. That is why the partition
  // consumer line reports 1.
  testtools::KafkaMockProcess kafka({"--topic", "orders:1"});
  Properties("kafkacfg.kafka.hosts=" + kafka.Bootstrap() +
             "\nkafkacfg.kafka.topic=orders\nkafkacfg.kafka.requiredacksmode=1\n"
             "kafkacfg.kafka.messagetimeoutms=5000\n");
  RegisterKafkaBeans();
  testing::internal::CaptureStdout();
  RunningApp app(dir_);
  // Ends the capture started before start-up; its text is not checked.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(app.Running());

  std::shared_ptr<KafkaConfigBean> cfg;
  ASSERT_TRUE(boot::GetBean(cfg));
  EXPECT_EQ(cfg->HostList, std::vector<std::string>{kafka.Bootstrap()});
  EXPECT_EQ(cfg->RequiredAcksMode, 1);
  EXPECT_EQ(cfg->MessageTimeoutMs, 5000);

  std::shared_ptr<KafkaConsumerIF> consumerFn;
  ASSERT_TRUE(boot::GetBean(consumerFn, kConsumerFnBeanName));
  testing::internal::CaptureStdout();
  // The partition consumer starts at the newest offset before the message is sent, so the message
  // sent below is the one it reads.
  auto pc = consumerFn->GetPartitionConsumer();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetPartitionConsumer: 1 orders\n");
  ASSERT_NE(pc, nullptr);

  std::shared_ptr<SyncProducer> producer;
  ASSERT_TRUE(boot::GetBean(producer));
  std::shared_ptr<SyncProducer> named;
  ASSERT_TRUE(boot::GetBean(named, kProducerBeanName));
  EXPECT_EQ(named, producer);
  auto sent = producer->SendMessage({"orders", "", R"({"TransID":"1","Data":{}})"});
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // The first message in a fresh partition gets offset 0.
  EXPECT_EQ(sent->Offset, 0);

  std::optional<ConsumerMessage> got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Next returns no message on each 200 ms time-out, so the loop retries until a message arrives
  // or 30 seconds pass.
  while (!got && std::chrono::steady_clock::now() < deadline) {
    auto m = pc->Next(200ms);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    got = *m;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Value, R"({"TransID":"1","Data":{}})");

  ASSERT_TRUE(app.Stop().has_value());
  // After the container stops, the producer bean is expected to answer with the invalid-producer
  // text.
  auto late = producer->SendMessage({"orders", "", "late"});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "invalid kafka producer, check your conf");
}

}  // namespace
