/*
 * Defines the container components that hold Kafka settings, a producer and a consumer proxy, and
 * registers them when the program starts. Each Wire reads properties or looks up a settings
 * component, then builds its client from it. Producer and proxy are replaced under a mutex and
 * read back as shared_ptr copies, so a caller keeps a working object even when it is replaced. A
 * replaced producer is closed, and on application stop an InvalidKafkaProducer takes its place.
 */
#include "ormel/kafkabean/Components.h"

namespace ormel::kafkabean {

void KafkaConfigBean::Wire(boot::Binder& b) {
  // Defaults used when a property is absent: no hosts, acks -1, a 30000 ms message timeout.
  b.Property(HostList, kHostsProperty, std::vector<std::string>{});
  b.Property(RequiredAcksMode, kRequiredAcksProperty, -1);
  b.Property(MessageTimeoutMs, kMessageTimeoutProperty, 30000);
}

void KafkaConsumerConfigBean::Wire(boot::Binder& b) {
  b.Property(HostList, kHostsProperty, std::vector<std::string>{});
  b.Property(Topic, kTopicProperty, std::string());
}

void KafkaProducerBean::Wire(boot::Binder& b) {
  b.Bean(config_);
  // Without settings, the current producer stays in place.
  if (!config_) return;  // the container reports the missing component
  std::shared_ptr<SyncProducer> made = NewKafkaProducer(*config_);
  std::shared_ptr<SyncProducer> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(producer_, std::move(made));
  }
  // Closed outside the lock so a slow Close does not block Current; the InvalidKafkaProducer
  // placeholder is never closed.
  if (dynamic_cast<InvalidKafkaProducer*>(old.get()) == nullptr) (void)old->Close();
}

void KafkaProducerBean::OnStopApplication(boot::ApplicationContext&) {
  std::shared_ptr<SyncProducer> old;
  {
    std::lock_guard lock(mu_);
    // Later calls go to the placeholder, so each send after stop goes to it and not to the closed
    // producer.
    old = std::exchange(producer_, std::make_shared<InvalidKafkaProducer>());
  }
  if (dynamic_cast<InvalidKafkaProducer*>(old.get()) == nullptr) (void)old->Close();
}

std::shared_ptr<SyncProducer> KafkaProducerBean::Current() const {
  std::lock_guard lock(mu_);
  // A copy under the lock lets the caller use the producer after the lock is released, even if
  // Wire or stop replaces it.
  return producer_;
}

void KafkaConsumerBean::Wire(boot::Binder& b) {
  // Found by name, unlike the producer's settings.
  b.Bean(config_, kConsumerConfigBeanName);
  if (!config_) return;
  std::shared_ptr<KafkaConsumerIF> made = NewKafkaComsumerProxy(*config_);
  std::lock_guard lock(mu_);
  proxy_ = std::move(made);
}

std::shared_ptr<KafkaConsumerIF> KafkaConsumerBean::Proxy() const {
  std::lock_guard lock(mu_);
  return proxy_;
}

std::unique_ptr<PartitionConsumer> KafkaConsumerBean::GetPartitionConsumer() {
  auto proxy = Proxy();
  return proxy ? proxy->GetPartitionConsumer() : nullptr;
}

void RegisterKafkaBeans() {
  boot::RegisterBean(std::make_shared<KafkaConfigBean>());
  boot::RegisterBean(std::make_shared<KafkaProducerBean>()).Name(kProducerBeanName).Export<SyncProducer>();
  boot::RegisterBean(std::make_shared<KafkaConsumerConfigBean>()).Name(kConsumerConfigBeanName);
  boot::RegisterBean(std::make_shared<KafkaConsumerBean>())
      .Name(kConsumerFnBeanName)
      .Export<KafkaConsumerIF>();
}

}  // namespace ormel::kafkabean

// Program start: the Kafka components are registered before the main routine.
extern "C" {
// The initializer of this global runs when the program's globals are set up, so every program
// linking this file registers the components.
int ormel_kafkabean_registered = (ormel::kafkabean::RegisterKafkaBeans(), 1);
}
