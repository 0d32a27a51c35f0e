// The Kafka consumer with per-partition consumers, and the consumer component's proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ormel/kafkabean/KafkaConfig.h"
#include "ormel/result/Result.h"

namespace ormel::kafkabean {

// Start offsets besides an explicit one.
inline constexpr std::int64_t OffsetNewest = -1;  // the next message produced after the consumer started
inline constexpr std::int64_t OffsetOldest = -2;  // the oldest message the partition still holds

struct ConsumerMessage {
  std::string Topic;
  std::int32_t Partition = 0;
  std::int64_t Offset = 0;
  std::string Key;
  std::string Value;
  std::int64_t TimestampMs = -1;  // -1 when the message carries none
};

// Reads one partition of one topic, in order. One thread at a time.
class PartitionConsumer {
 public:
  struct Impl;
  explicit PartitionConsumer(std::unique_ptr<Impl> impl);
  PartitionConsumer(const PartitionConsumer&) = delete;
  PartitionConsumer& operator=(const PartitionConsumer&) = delete;
  ~PartitionConsumer();

  // The next message, waiting up to `wait`; nothing when none arrived in that time.
  Result<std::optional<ConsumerMessage>> Next(std::chrono::milliseconds wait);
  // Stops reading; called by the destructor.
  void Close();

  const std::string& Topic() const;
  std::int32_t Partition() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A Kafka consumer for a list of brokers: the partitions of a topic, and a consumer per partition. Its
// methods may be called from any thread.
class KafkaConsumer {
 public:
  struct Options {
    std::chrono::milliseconds requestTimeout{10000};  // metadata and offset look-ups
  };

  static Result<std::shared_ptr<KafkaConsumer>> New(const std::vector<std::string>& hosts, Options opts);
  static Result<std::shared_ptr<KafkaConsumer>> New(const std::vector<std::string>& hosts) {
    return New(hosts, Options{});
  }

  struct Impl;
  explicit KafkaConsumer(std::unique_ptr<Impl> impl);
  KafkaConsumer(const KafkaConsumer&) = delete;
  KafkaConsumer& operator=(const KafkaConsumer&) = delete;
  ~KafkaConsumer();

  // The partition ids of `topic`, in ascending order; an error for a topic the brokers do not know.
  Result<std::vector<std::int32_t>> Partitions(const std::string& topic);
  // Starts reading `partition` of `topic` at `offset` (OffsetNewest, OffsetOldest or an offset). OffsetNewest
  // is resolved before this returns, so every message produced afterwards is read. A partition is read by one
  // PartitionConsumer at a time. The PartitionConsumer may outlive this object.
  Result<std::unique_ptr<PartitionConsumer>> ConsumePartition(const std::string& topic,
                                                              std::int32_t partition, std::int64_t offset);

 private:
  std::unique_ptr<Impl> impl_;
};

// The interface of the consumer component ("kafkaconsumerfn").
class KafkaConsumerIF {
 public:
  virtual ~KafkaConsumerIF() = default;
  // A consumer of the first partition of the configured topic from the newest offset; null on any failure
  // (printed on standard output).
  virtual std::unique_ptr<PartitionConsumer> GetPartitionConsumer() = 0;
};

struct KafkaConsumerProxy final : KafkaConsumerIF {
  std::shared_ptr<KafkaConsumer> Consumer;  // null when it could not be made
  std::string Topic;

  std::unique_ptr<PartitionConsumer> GetPartitionConsumer() override;
};

// Prints "new kafka consumer" and the host list on standard output. Without hosts gives null. Otherwise a
// proxy for the topic, whose consumer is null when it could not be made (the error is printed).
std::shared_ptr<KafkaConsumerIF> NewKafkaComsumerProxy(const KafkaConsumerConfig& config);

}  // namespace ormel::kafkabean
