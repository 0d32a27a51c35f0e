// The synchronous Kafka producer: each send returns once the brokers acknowledged the message (as the
// acknowledgement mode asks) or it failed, at the latest after the message time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ormel/kafkabean/KafkaConfig.h"
#include "ormel/result/Result.h"

namespace ormel::kafkabean {

struct ProducerMessage {
  std::string Topic;
  std::string Key;  // empty: no key
  std::string Value;
  // Filled by SendMessages for each message delivered.
  std::int32_t Partition = -1;
  std::int64_t Offset = -1;
};

struct Delivered {
  std::int32_t Partition = 0;
  // The message's offset in its partition; -1 when the mode asks for no acknowledgement (0), since the
  // broker then tells nothing.
  std::int64_t Offset = 0;
};

class SyncProducer {
 public:
  virtual ~SyncProducer() = default;
  // Sends one message to a partition chosen at random and waits for its delivery.
  virtual Result<Delivered> SendMessage(const ProducerMessage& msg) = 0;
  // Sends all messages, then waits for all deliveries; fills Partition and Offset of each delivered one. Any
  // failure gives an error counting the failed messages and holding the first failure's text.
  virtual Status SendMessages(std::vector<ProducerMessage>& msgs) = 0;
  // Hands one message on without waiting for its delivery: `done` runs once with the outcome, on the
  // producer's own thread, or before this returns when the message cannot be queued (a full local queue is
  // not waited for). This default sends and waits.
  virtual void SendMessageNoWait(const ProducerMessage& msg, std::function<void(const Status&)> done) {
    auto r = SendMessage(msg);
    done(r ? Ok() : Status(Fail(r.error())));
  }
  // Waits for messages still in flight (up to the message time-out), then gives up what is left (its senders
  // get an error at once) and releases the connections. Sends after Close fail.
  virtual Status Close() = 0;
};

// The producer used when the configuration allows no real one: every operation fails with
// "invalid kafka producer, check your conf".
class InvalidKafkaProducer final : public SyncProducer {
 public:
  static constexpr const char* kError = "invalid kafka producer, check your conf";
  Result<Delivered> SendMessage(const ProducerMessage&) override { return Fail(kError); }
  Status SendMessages(std::vector<ProducerMessage>&) override { return Fail(kError); }
  Status Close() override { return Fail(kError); }
};

// Prints "new kafka producer: " and the host list on standard output. With hosts, makes a synchronous
// producer (acknowledgements from RequiredAcksMode, random partitions, MessageTimeoutMs per message); when
// that fails prints the error text. Without hosts, and after a failure, gives an InvalidKafkaProducer. Never
// null.
std::shared_ptr<SyncProducer> NewKafkaProducer(const KafkaConfig& config);

// The synchronous producer itself, for callers that want the error instead of a stand-in.
Result<std::shared_ptr<SyncProducer>> MakeSyncProducer(const KafkaConfig& config);

}  // namespace ormel::kafkabean
