// The Kafka components of the application container (ormel/boot).
//
// The package registers them at program start (every program that links it; the web starter
// links it, so every framework program has them); RegisterKafkaBeans() registers them again after
// boot::ResetForTests().
//
//   std::shared_ptr<kafkabean::SyncProducer> p;
//   boot::GetBean(p);                           // the producer, found by its type
//   std::shared_ptr<kafkabean::KafkaConsumerBean> c;
//   boot::GetBean(c, kafkabean::kConsumerFnBeanName);
//
// Properties: "kafkacfg.kafka.hosts" (list of host:port, or a text "h1:p1,h2:p2"), "kafkacfg.kafka.topic",
// "kafkacfg.kafka.requiredacksmode" (default -1), "kafkacfg.kafka.messagetimeoutms" (default 30000).
#pragma once

#include <memory>
#include <mutex>

#include "ormel/boot/Boot.h"
#include "ormel/kafkabean/Consumer.h"
#include "ormel/kafkabean/KafkaConfig.h"
#include "ormel/kafkabean/Producer.h"

namespace ormel::kafkabean {

inline constexpr const char* kProducerBeanName = "kafkaproducer";
inline constexpr const char* kConsumerConfigBeanName = "kafkaconsumercfg";
inline constexpr const char* kConsumerFnBeanName = "kafkaconsumerfn";

// The producer's settings (a component without a name).
struct KafkaConfigBean : KafkaConfig {
  void Wire(boot::Binder& b);
};

// The consumer's settings ("kafkaconsumercfg").
struct KafkaConsumerConfigBean : KafkaConsumerConfig {
  void Wire(boot::Binder& b);
};

// The producer component (named kProducerBeanName, found as SyncProducer): when the container wires it, it
// makes its producer with NewKafkaProducer from the KafkaConfigBean; it passes every call to that producer
// (an InvalidKafkaProducer before wiring and after the application stopped) and closes it when the
// application stops.
class KafkaProducerBean final : public SyncProducer, public boot::LifecycleListener {
 public:
  void Wire(boot::Binder& b);
  Status OnStartApplication(boot::ApplicationContext&) override { return Ok(); }
  void OnStopApplication(boot::ApplicationContext&) override;

  Result<Delivered> SendMessage(const ProducerMessage& msg) override { return Current()->SendMessage(msg); }
  void SendMessageNoWait(const ProducerMessage& msg, std::function<void(const Status&)> done) override {
    Current()->SendMessageNoWait(msg, std::move(done));
  }
  Status SendMessages(std::vector<ProducerMessage>& msgs) override { return Current()->SendMessages(msgs); }
  Status Close() override { return Current()->Close(); }

  // The producer made at wiring (an InvalidKafkaProducer when none could be made).
  std::shared_ptr<SyncProducer> Current() const;

 private:
  std::shared_ptr<KafkaConfigBean> config_;
  mutable std::mutex mu_;
  std::shared_ptr<SyncProducer> producer_ = std::make_shared<InvalidKafkaProducer>();
};

// The consumer component ("kafkaconsumerfn"): when the container wires it, it makes its proxy with
// NewKafkaComsumerProxy from "kafkaconsumercfg"; without hosts there is none.
class KafkaConsumerBean final : public KafkaConsumerIF {
 public:
  void Wire(boot::Binder& b);
  // Whether a proxy was made (hosts were configured).
  bool Available() const { return Proxy() != nullptr; }
  // The proxy, or null without hosts.
  std::shared_ptr<KafkaConsumerIF> Proxy() const;
  // The proxy's partition consumer; null without a proxy or on any failure.
  std::unique_ptr<PartitionConsumer> GetPartitionConsumer() override;

 private:
  std::shared_ptr<KafkaConsumerConfigBean> config_;
  mutable std::mutex mu_;
  std::shared_ptr<KafkaConsumerIF> proxy_;
};

// Registers KafkaConfigBean, KafkaProducerBean, KafkaConsumerConfigBean and KafkaConsumerBean, in this order.
void RegisterKafkaBeans();

}  // namespace ormel::kafkabean
