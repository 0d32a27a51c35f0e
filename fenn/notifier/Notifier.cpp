/*
 * Sends notification text to Kafka through an agent made on demand. dataNotifierAgent makes a
 * kafkaAgent only once the property datanotifier.kind reads "kafka", and publishes it through an
 * atomic pointer so later calls skip the lock. kafkaAgent finds the producer component and the
 * topic under its own lock on first use, then sends without holding that lock. A failure at either
 * step comes back as a Status, or through the done callback.
 */
#include "fenn/notifier/Notifier.h"

#include "fenn/common/Common.h"
#include "ormel/boot/Boot.h"
#include "ormel/kafkabean/KafkaConfig.h"

namespace notifier {

ormel::Status kafkaAgent::Find(std::shared_ptr<ormel::kafkabean::SyncProducer>& producer,
                               std::string& topic) {
  std::lock_guard lk(mu_);
  if (!kafkaProducer_) {
    std::shared_ptr<ormel::kafkabean::SyncProducer> p;
    if (!ormel::boot::GetBean(p) || !p) return ormel::Fail(fenn::common::ERR_CODE_GET_BEAN_FAILED);
    kafkaProducer_ = std::move(p);
    if (auto t = ormel::boot::GetProperty(ormel::kafkabean::kTopicProperty)) {
      if (const auto* s = std::get_if<std::string>(&*t)) {
        topic_ = *s;
      } else {
        topic_.clear();
        return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
      }
    }
  }
  // The copies are taken under the lock, so the send itself runs on locals after the lock is
  // released; the shared_ptr copy keeps the producer alive for the whole send.
  producer = kafkaProducer_;
  topic = topic_;
  return ormel::Ok();
}

ormel::Status kafkaAgent::sendMessage(const std::string& text) {
  std::shared_ptr<ormel::kafkabean::SyncProducer> producer;
  std::string topic;
  if (auto st = Find(producer, topic); !st) return st;
  auto sent = producer->SendMessage({topic, "", text});
  if (!sent) return ormel::Fail(sent.error());
  return ormel::Ok();
}

void kafkaAgent::sendMessageNoWait(const std::string& text, Delivered done) {
  std::shared_ptr<ormel::kafkabean::SyncProducer> producer;
  std::string topic;
  if (auto st = Find(producer, topic); !st) {
    done(st);
    return;
  }
  producer->SendMessageNoWait({topic, "", text}, std::move(done));
}

dataNotifierIF* dataNotifierAgent::Agent() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees a fully made agent.
  if (dataNotifierIF* a = made_.load(std::memory_order_acquire)) return a;
  std::lock_guard lk(mu_);
  // While the kind is not "kafka", nothing is stored, so every later call reads the property
  // again.
  if (!agent_ && ormel::boot::GetStringProperty("datanotifier.kind") == "kafka") {
    agent_ = std::make_unique<kafkaAgent>();
    made_.store(agent_.get(), std::memory_order_release);
  }
  return agent_.get();
}

ormel::Status dataNotifierAgent::SendDataNotification(const std::string& text) {
  dataNotifierIF* a = Agent();
  if (!a) return ormel::Fail(fenn::common::ERR_CODE_DATA_NOTIFIER_NULL_IF);
  return a->sendMessage(text);
}

void dataNotifierAgent::SendDataNotificationNoWait(const std::string& text, Delivered done) {
  dataNotifierIF* a = Agent();
  if (!a) {
    done(ormel::Fail(fenn::common::ERR_CODE_DATA_NOTIFIER_NULL_IF));
    return;
  }
  a->sendMessageNoWait(text, std::move(done));
}

bool dataNotifierAgent::Enabled() { return Agent() != nullptr; }

dataNotifierAgent& dataNotifier() {
  static dataNotifierAgent n;
  return n;
}

}  // namespace notifier
