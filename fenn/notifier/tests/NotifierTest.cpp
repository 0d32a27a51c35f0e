// The change notifier against a kafka-mock process: the messages a consumer reads, each sender's
// in its order, and the failures before a producer or a notifier kind exists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenn/notifier/Notifier.h"
#include "ormel/boot/Boot.h"
#include "ormel/kafkabean/Consumer.h"
#include "ormel/kafkabean/Producer.h"
#include "tests/tools/kafka-mock/KafkaMockProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace ormel;
using namespace ormel::kafkabean;

// Both hooks reset the framework's registered components and properties, so one test's producer or
// notifier kind is not seen by the next.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { boot::ResetForTests(); }
  void TearDown() override { boot::ResetForTests(); }
};

// No agent is made while the kind is not "kafka", so the same notifier reads the property again on
// every call and picks up the later change.
TEST_F(NotifierTest, WithoutTheKafkaKindEveryCallFailsAndTheKindIsReadAgain) {
  notifier::dataNotifierAgent n;
  EXPECT_FALSE(n.Enabled());
  auto r = n.SendDataNotification("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "data notifier has not interface");
  boot::SetProperty("datanotifier.kind", "Kafka");  // case matters
  EXPECT_FALSE(n.Enabled());
  ASSERT_FALSE(n.SendDataNotification("{}"));
  boot::SetProperty("datanotifier.kind", "kafka");
  EXPECT_TRUE(n.Enabled());
  // The agent now exists, but no SyncProducer is registered, so the look-up of the producer fails.
  auto noBean = n.SendDataNotification("{}");
  ASSERT_FALSE(noBean);
  EXPECT_EQ(noBean.error().Text(), "get bean failed");
}

TEST_F(NotifierTest, TopicThatIsNoTextFailsThatCall) {
  testtools::KafkaMockProcess kafka({"--topic", "notify:1"});
  KafkaConfig cfg;
  cfg.HostList = {kafka.Bootstrap()};
  cfg.MessageTimeoutMs = 5000;
  auto producer = MakeSyncProducer(cfg);
  ASSERT_TRUE(producer) << producer.error().Text();
  boot::RegisterBean(*producer);
  boot::SetProperty("datanotifier.kind", "kafka");
  // A number where the topic text belongs: the producer is found, then the topic's type check
  // refuses the send.
  boot::SetProperty("kafkacfg.kafka.topic", 7);
  notifier::dataNotifierAgent n;
  auto r = n.SendDataNotification("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mismatched type");
  (*producer)->Close();
}

// Requests notify from threads of their own at once: every message reaches the topic exactly once,
// each sender's messages in the order it sent them (a sender waits for each delivery), whatever the
// others do; the topic is read once, on the first send.
TEST_F(NotifierTest, ConcurrentSendersEachReachTheTopicOnceInTheirOwnOrder) {
  // A second real topic, so that moving the property to it would still deliver somewhere; the
  // consumer reads only notify.
  testtools::KafkaMockProcess kafka({"--topic", "notify:1", "--topic", "other:1"});
  KafkaConfig cfg;
  cfg.HostList = {kafka.Bootstrap()};
  cfg.MessageTimeoutMs = 10000;
  auto producer = MakeSyncProducer(cfg);
  ASSERT_TRUE(producer) << producer.error().Text();
  boot::RegisterBean(*producer);
  boot::SetProperty("datanotifier.kind", "kafka");
  boot::SetProperty("kafkacfg.kafka.topic", "notify");

  auto consumer = KafkaConsumer::New({kafka.Bootstrap()});
  ASSERT_TRUE(consumer) << consumer.error().Text();
  // Starts at the newest offset, so only the messages sent from here on are read.
  auto pc = (*consumer)->ConsumePartition("notify", 0, OffsetNewest);
  ASSERT_TRUE(pc) << pc.error().Text();

  notifier::dataNotifierAgent n;
  // Each text starts with TransID "sender-i", the prefix by which each sender's messages are
  // picked out below.
  const auto text = [](int sender, int i) {
    return R"({"TransID":")" + std::to_string(sender) + "-" + std::to_string(i) +
           R"(","Data":{"dept":[{"id":)" + std::to_string(i) + "}]}}";
  };
  // Sent before the threads start, so the producer and the topic are found here, and every later
  // message must still reach notify.
  ASSERT_TRUE(n.SendDataNotification(text(0, 0)));
  boot::SetProperty("kafkacfg.kafka.topic", "other");  // read once: no effect
  constexpr int kSenders = 4, kEach = 5;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 1; t <= kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!n.SendDataNotification(text(t, i))) ++failed;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::vector<std::string> got;
  // 1 + 4 × 5 = 21 messages.
  const std::size_t expected = 1 + kSenders * kEach;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls in 200 ms steps until all 21 messages arrive or 30 s pass; an empty result means that a
  // step passed with no message.
  while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
    auto m = (*pc)->Next(200ms);
    ASSERT_TRUE(m) << m.error().Text();
    if (*m) {
      // The notifier sends every message with an empty key.
      EXPECT_EQ((*m)->Key, "");
      got.push_back((*m)->Value);
    }
  }
  ASSERT_EQ(got.size(), expected);
  EXPECT_EQ(got[0], text(0, 0));
  for (int t = 1; t <= kSenders; ++t) {
    std::vector<std::string> mine;
    for (const auto& g : got)
      if (g.rfind(R"({"TransID":")" + std::to_string(t) + "-", 0) == 0) mine.push_back(g);
    std::vector<std::string> sent;
    for (int i = 0; i < kEach; ++i) sent.push_back(text(t, i));
    // Equal vectors mean that nothing of this sender's was lost, doubled or reordered.
    EXPECT_EQ(mine, sent) << "sender " << t;
  }
  (*producer)->Close();
}

// Handed on without waiting: delivered when the broker is there, and when it is away the call
// returns at once and the failure is told later.
TEST_F(NotifierTest, AMessageHandedOnWithoutWaitingIsToldItsOutcome) {
  testtools::KafkaMockProcess kafka({"--topic", "notify:1"});
  KafkaConfig cfg;
  cfg.HostList = {kafka.Bootstrap()};
  cfg.MessageTimeoutMs = 3000;
  auto producer = MakeSyncProducer(cfg);
  ASSERT_TRUE(producer) << producer.error().Text();
  boot::RegisterBean(*producer);
  boot::SetProperty("datanotifier.kind", "kafka");
  boot::SetProperty("kafkacfg.kafka.topic", "notify");
  auto consumer = KafkaConsumer::New({kafka.Bootstrap()});
  ASSERT_TRUE(consumer) << consumer.error().Text();
  auto pc = (*consumer)->ConsumePartition("notify", 0, OffsetNewest);
  ASSERT_TRUE(pc) << pc.error().Text();

  notifier::dataNotifierAgent n;
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ormel::Status> st;
  };
  // Shared with the callback through a shared_ptr, so the outcome stays alive whichever thread
  // reports it, and whenever it does.
  auto told = std::make_shared<Outcome>();
  auto tell = [told](const ormel::Status& st) {
    std::lock_guard lk(told->mu);
    told->st = st;
    told->cv.notify_all();
  };
  // Waits up to 30 s for an outcome, takes it and clears it for the next send; a missing outcome
  // turns into a "not told" failure.
  auto wait = [&] {
    std::unique_lock lk(told->mu);
    EXPECT_TRUE(told->cv.wait_for(lk, 30s, [&] { return told->st.has_value(); }));
    auto st = told->st.value_or(ormel::Status(ormel::Fail("not told")));
    told->st.reset();
    return st;
  };
  n.SendDataNotificationNoWait("up", tell);
  EXPECT_TRUE(wait());
  auto m = (*pc)->Next(20s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Value, "up");

  // The mock stops its brokers and answers with the command echoed.
  ASSERT_EQ(kafka.Command("down all"), "ok down all");
  n.SendDataNotificationNoWait("down", tell);
  {
    std::lock_guard lk(told->mu);
    EXPECT_FALSE(told->st.has_value());  // the broker cannot have answered yet
  }
  auto st = wait();
  ASSERT_FALSE(st);
  // The failure names the topic the message was sent to.
  EXPECT_NE(st.error().Text().find("kafka: send to topic notify"), std::string::npos) << st.error().Text();
  (*producer)->Close();
}

}  // namespace
