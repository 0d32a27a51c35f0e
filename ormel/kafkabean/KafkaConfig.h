// Settings of the Kafka components, each bound from a property of the application.
#pragma once

#include <string>
#include <vector>

namespace ormel::kafkabean {

// Properties of the producer component.
inline constexpr const char* kHostsProperty = "kafkacfg.kafka.hosts";
inline constexpr const char* kTopicProperty = "kafkacfg.kafka.topic";
inline constexpr const char* kRequiredAcksProperty = "kafkacfg.kafka.requiredacksmode";
inline constexpr const char* kMessageTimeoutProperty = "kafkacfg.kafka.messagetimeoutms";

// The producer's settings.
struct KafkaConfig {
  std::vector<std::string> HostList;  // "kafkacfg.kafka.hosts", "host:port" each
  // "kafkacfg.kafka.requiredacksmode": -1 all in-sync replicas, 0 none, 1 the leader.
  int RequiredAcksMode = -1;
  // "kafkacfg.kafka.messagetimeoutms": how long one send may take before it fails, retries included.
  int MessageTimeoutMs = 30000;
};

// The consumer component's settings ("kafkaconsumercfg").
struct KafkaConsumerConfig {
  std::vector<std::string> HostList;  // "kafkacfg.kafka.hosts"
  std::string Topic;                  // "kafkacfg.kafka.topic"
};

}  // namespace ormel::kafkabean
