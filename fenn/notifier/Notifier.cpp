#include "fenn/notifier/Notifier.h"

#include "fenn/common/Common.h"
#include "ormel/boot/Boot.h"
#include "ormel/kafkabean/KafkaConfig.h"

namespace notifier {

ormel::Status kafkaAgent::sendMessage(const std::string& text) {
  if (!kafkaProducer_) {
    std::shared_ptr<ormel::kafkabean::SyncProducer> p;
    if (!ormel::boot::GetBean(p) || !p) return ormel::Fail(fenn::common::ERR_CODE_GET_BEAN_FAILED);
    kafkaProducer_ = std::move(p);
    if (auto topic = ormel::boot::GetProperty(ormel::kafkabean::kTopicProperty)) {
      if (const auto* s = std::get_if<std::string>(&*topic)) {
        topic_ = *s;
      } else {
        topic_.clear();
        return ormel::Fail(fenn::common::ERR_TYPE_MISMATCHED);
      }
    }
  }
  auto sent = kafkaProducer_->SendMessage({topic_, "", text});
  if (!sent) return ormel::Fail(sent.error());
  return ormel::Ok();
}

bool dataNotifierAgent::MakeAgentLocked() {
  if (!agent_ && ormel::boot::GetStringProperty("datanotifier.kind") == "kafka")
    agent_ = std::make_unique<kafkaAgent>();
  return agent_ != nullptr;
}

ormel::Status dataNotifierAgent::SendDataNotification(const std::string& text) {
  std::lock_guard lk(mu_);
  if (!MakeAgentLocked()) return ormel::Fail(fenn::common::ERR_CODE_DATA_NOTIFIER_NULL_IF);
  return agent_->sendMessage(text);
}

bool dataNotifierAgent::Enabled() {
  std::lock_guard lk(mu_);
  return MakeAgentLocked();
}

dataNotifierAgent& dataNotifier() {
  static dataNotifierAgent n;
  return n;
}

}  // namespace notifier
