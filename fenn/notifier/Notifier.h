// The change notifier: sends the notification text of a successful request to the Kafka topic
// "kafkacfg.kafka.topic" when the property "datanotifier.kind" is "kafka". Sends leave one at a
// time, in the order of the calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ormel/kafkabean/Producer.h"
#include "ormel/result/Result.h"

namespace notifier {

class dataNotifierIF {
 public:
  virtual ~dataNotifierIF() = default;
  virtual ormel::Status sendMessage(const std::string& text) = 0;
};

// Sends through the framework's synchronous Kafka producer component, found by its type on
// the first send; the topic is read when the producer is found.
class kafkaAgent final : public dataNotifierIF {
 public:
  ormel::Status sendMessage(const std::string& text) override;

 private:
  std::shared_ptr<ormel::kafkabean::SyncProducer> kafkaProducer_;
  std::string topic_;
};

class dataNotifierAgent {
 public:
  // Makes the agent on the first call that finds "datanotifier.kind" = "kafka"; without an
  // agent: "data notifier has not interface".
  ormel::Status SendDataNotification(const std::string& text);
  // Whether a send would reach an agent (making it as SendDataNotification does), so that a
  // caller builds a notification's text only when it can be sent.
  bool Enabled();

 private:
  bool MakeAgentLocked();
  std::mutex mu_;
  std::unique_ptr<dataNotifierIF> agent_;
};

// The process's one notifier.
dataNotifierAgent& dataNotifier();
inline ormel::Status SendDataNotification(const std::string& text) {
  return dataNotifier().SendDataNotification(text);
}

}  // namespace notifier
