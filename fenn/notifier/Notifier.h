// The change notifier: sends the notification text of a successful request to the Kafka topic
// "kafkacfg.kafka.topic" when the property "datanotifier.kind" is "kafka". No lock is held while
// a message travels: each sender waits only for its own message, and a request that notifies
// nothing never waits for the broker.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ormel/kafkabean/Producer.h"
#include "ormel/result/Result.h"

namespace notifier {

// The outcome of a message handed on without waiting.
using Delivered = std::function<void(const ormel::Status&)>;

class dataNotifierIF {
 public:
  virtual ~dataNotifierIF() = default;
  // Sends and waits for the delivery.
  virtual ormel::Status sendMessage(const std::string& text) = 0;
  // Hands the text on and returns; `done` runs once with the outcome (maybe before this returns).
  virtual void sendMessageNoWait(const std::string& text, Delivered done) { done(sendMessage(text)); }
};

// Sends through the framework's synchronous Kafka producer component, found by its type on
// the first send; the topic is read when the producer is found.
class kafkaAgent final : public dataNotifierIF {
 public:
  ormel::Status sendMessage(const std::string& text) override;
  void sendMessageNoWait(const std::string& text, Delivered done) override;

 private:
  // The producer and the topic, found once (the look-up holds the lock; a send does not).
  ormel::Status Find(std::shared_ptr<ormel::kafkabean::SyncProducer>& producer, std::string& topic);
  std::mutex mu_;
  std::shared_ptr<ormel::kafkabean::SyncProducer> kafkaProducer_;
  std::string topic_;
};

class dataNotifierAgent {
 public:
  // Makes the agent on the first call that finds "datanotifier.kind" = "kafka"; without an
  // agent: "data notifier has not interface".
  ormel::Status SendDataNotification(const std::string& text);
  // The same without waiting for the delivery: `done` gets the outcome.
  void SendDataNotificationNoWait(const std::string& text, Delivered done);
  // Whether a send would reach an agent (making it as SendDataNotification does), so that a
  // caller builds a notification's text only when it can be sent. Never waits for a send.
  bool Enabled();

 private:
  dataNotifierIF* Agent();
  std::mutex mu_;  // guards the making of the agent only
  std::unique_ptr<dataNotifierIF> agent_;
  std::atomic<dataNotifierIF*> made_{nullptr};
};

// The process's one notifier.
dataNotifierAgent& dataNotifier();
inline ormel::Status SendDataNotification(const std::string& text) {
  return dataNotifier().SendDataNotification(text);
}

}  // namespace notifier
