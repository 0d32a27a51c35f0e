/*
 * Reads Kafka messages through librdkafka's simple consumer, one partition at a time.
 * KafkaConsumer::New builds the client and wraps it in a shared detail::Handle. Partitions asks
 * the brokers for a topic's partition ids. ConsumePartition claims a (topic, partition) pair in
 * the Handle's reading set and starts a PartitionConsumer, which keeps the Handle alive and gives
 * the pair back in Close. KafkaConsumerProxy and NewKafkaComsumerProxy wrap all of this for the
 * component: they print failures and return null instead of errors.
 */
#include "ormel/kafkabean/Consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cerrno>

#include "ormel/kafkabean/RdKafka.h"

namespace ormel::kafkabean {

namespace {

// Destroys a librdkafka topic object when it leaves scope, so every return path in Partitions
// releases it.
struct TopicHandle {
  explicit TopicHandle(rd_kafka_topic_t* t) : rkt(t) {}
  TopicHandle(const TopicHandle&) = delete;
  TopicHandle& operator=(const TopicHandle&) = delete;
  ~TopicHandle() {
    if (rkt != nullptr) rd_kafka_topic_destroy(rkt);
  }
  rd_kafka_topic_t* rkt;
};

// Turns a librdkafka error code into its library text for the "kafka: ..." messages.
std::string ErrText(rd_kafka_resp_err_t err) { return rd_kafka_err2str(err); }

}  // namespace

// rkt is null once the reader is closed; Next and Close both test that. started tells Close
// whether consumption has to be stopped before the topic is destroyed.
struct PartitionConsumer::Impl {
  std::shared_ptr<detail::Handle> h;  // keeps the client alive as long as this reader
  rd_kafka_topic_t* rkt = nullptr;
  std::string topic;
  std::int32_t partition = 0;
  bool started = false;
};

struct KafkaConsumer::Impl {
  std::shared_ptr<detail::Handle> h;
  Options opts;
};

PartitionConsumer::PartitionConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close runs here, while impl_->h still holds the client, so the topic is stopped and destroyed
// before the last owner of the Handle can destroy the client.
PartitionConsumer::~PartitionConsumer() { Close(); }

const std::string& PartitionConsumer::Topic() const { return impl_->topic; }

std::int32_t PartitionConsumer::Partition() const { return impl_->partition; }

// Returns at once if the reader is already closed, so a second call, or the destructor after an
// explicit Close, does nothing.
void PartitionConsumer::Close() {
  if (impl_->rkt == nullptr) return;
  if (impl_->started) rd_kafka_consume_stop(impl_->rkt, impl_->partition);
  rd_kafka_topic_destroy(impl_->rkt);
  {
    std::lock_guard lock(impl_->h->mu);
    // Removing the pair lets a later ConsumePartition on the same client claim this partition
    // again.
    impl_->h->reading.erase({impl_->topic, impl_->partition});
  }
  impl_->rkt = nullptr;
  impl_->started = false;
}

Result<std::optional<ConsumerMessage>> PartitionConsumer::Next(std::chrono::milliseconds wait) {
  if (impl_->rkt == nullptr) return Fail("kafka: partition consumer is closed");
  // Limits the wait to the range 0 to 24 hours so it fits librdkafka's int milliseconds. For
  // example, -5 ms becomes 0 (no waiting), and 2 days becomes 86 400 000 ms.
  const int ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 24 * 3600 * 1000));
  rd_kafka_message_t* m = rd_kafka_consume(impl_->rkt, impl_->partition, ms);
  // A null message carries no error of its own. A time-out, or no error at all, means nothing
  // arrived, which is not a failure.
  if (m == nullptr) {
    const rd_kafka_resp_err_t err = rd_kafka_last_error();
    if (err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR_NO_ERROR) return std::nullopt;
    return Fail("kafka: consume " + impl_->topic + "/" + std::to_string(impl_->partition) + ": " +
                ErrText(err));
  }
  // Frees the message on every return below, including the error and end-of-partition paths.
  struct Destroy {
    rd_kafka_message_t* m;
    ~Destroy() { rd_kafka_message_destroy(m); }
  } destroy{m};
  // Reaching the end of the partition is reported like a time-out: no message, no error.
  if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) return std::nullopt;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Fail("kafka: consume " + impl_->topic + "/" + std::to_string(impl_->partition) + ": " +
                rd_kafka_message_errstr(m));
  }
  ConsumerMessage out;
  // The topic comes from this reader rather than the message; the partition and offset come from
  // the message.
  out.Topic = impl_->topic;
  out.Partition = m->partition;
  out.Offset = m->offset;
  if (m->key != nullptr) out.Key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) out.Value.assign(static_cast<const char*>(m->payload), m->len);
  rd_kafka_timestamp_type_t tstype = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
  const std::int64_t ts = rd_kafka_message_timestamp(m, &tstype);
  out.TimestampMs = tstype == RD_KAFKA_TIMESTAMP_NOT_AVAILABLE ? -1 : ts;
  return out;
}

Result<std::shared_ptr<KafkaConsumer>> KafkaConsumer::New(const std::vector<std::string>& hosts,
                                                          Options opts) {
  if (hosts.empty()) return Fail("kafka: no hosts");
  // The hosts are joined with commas, for example {"a:9092", "b:9092"} becomes "a:9092,b:9092".
  auto conf = detail::MakeConf({{"bootstrap.servers", detail::JoinHosts(hosts)}});
  if (!conf) return Fail(conf.error());
  char errstr[512];
  // On success librdkafka takes ownership of the configuration. Only on failure must it be
  // destroyed here.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, *conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(*conf);
    return Fail(std::string("kafka: ") + errstr);
  }
  auto impl = std::make_unique<Impl>();
  impl->h = std::make_shared<detail::Handle>(rk);
  impl->opts = opts;
  return std::make_shared<KafkaConsumer>(std::move(impl));
}

KafkaConsumer::KafkaConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KafkaConsumer::~KafkaConsumer() = default;

Result<std::vector<std::int32_t>> KafkaConsumer::Partitions(const std::string& topic) {
  TopicHandle t(rd_kafka_topic_new(impl_->h->rk, topic.c_str(), nullptr));
  if (t.rkt == nullptr) return Fail("kafka: topic " + topic + ": " + ErrText(rd_kafka_last_error()));
  const rd_kafka_metadata_t* md = nullptr;
  const int ms = static_cast<int>(impl_->opts.requestTimeout.count());
  // Passing 0 together with the topic object asks for metadata of this topic only, within the
  // request time-out.
  const rd_kafka_resp_err_t err = rd_kafka_metadata(impl_->h->rk, 0, t.rkt, &md, ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Fail("kafka: partitions of " + topic + ": " + ErrText(err));
  // Frees the metadata on every return once the request has succeeded.
  struct Destroy {
    const rd_kafka_metadata_t* md;
    ~Destroy() { rd_kafka_metadata_destroy(md); }
  } destroy{md};
  for (int i = 0; i < md->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& mt = md->topics[i];
    // The reply is matched by name. If no entry matches, the loop ends in the unknown-topic error
    // below.
    if (topic != mt.topic) continue;
    if (mt.err != RD_KAFKA_RESP_ERR_NO_ERROR)
      return Fail("kafka: partitions of " + topic + ": " + ErrText(mt.err));
    std::vector<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(mt.partition_cnt));
    for (int p = 0; p < mt.partition_cnt; ++p) ids.push_back(mt.partitions[p].id);
    // Sorted so callers get ascending ids: a reply listing 2, 0, 1 is returned as 0, 1, 2.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  return Fail("kafka: partitions of " + topic + ": " + ErrText(RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART));
}

Result<std::unique_ptr<PartitionConsumer>> KafkaConsumer::ConsumePartition(const std::string& topic,
                                                                           std::int32_t partition,
                                                                           std::int64_t offset) {
  const std::string what = topic + "/" + std::to_string(partition);
  if (partition < 0) return Fail("kafka: consume " + what + ": invalid partition");
  {
    std::lock_guard lock(impl_->h->mu);
    // The insert fails when the pair is already present. That keeps each partition of this client
    // with one PartitionConsumer at a time.
    if (!impl_->h->reading.insert({topic, partition}).second) {
      return Fail("kafka: consume " + what + ": the partition is already being read");
    }
  }
  // Until a PartitionConsumer owns the partition, a failure gives it back.
  struct Claim {
    detail::Handle& h;
    std::pair<std::string, std::int32_t> key;
    bool kept = false;
    ~Claim() {
      if (kept) return;
      std::lock_guard lock(h.mu);
      h.reading.erase(key);
    }
  } claim{*impl_->h, {topic, partition}};
  std::int64_t start = offset;
  if (offset == OffsetNewest) {
    // Resolved now, not when the first fetch happens: a message produced after this returns is read.
    std::int64_t low = 0;
    std::int64_t high = 0;
    const rd_kafka_resp_err_t err =
        rd_kafka_query_watermark_offsets(impl_->h->rk, topic.c_str(), partition, &low, &high,
                                         static_cast<int>(impl_->opts.requestTimeout.count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
      return Fail("kafka: newest offset of " + what + ": " + ErrText(err));
    // The high watermark is the offset the next produced message will get. With low 3 and high 10,
    // reading starts at offset 10.
    start = high;
  } else if (offset == OffsetOldest) {
    start = RD_KAFKA_OFFSET_BEGINNING;
  } else if (offset < 0) {
    return Fail("kafka: consume " + what + ": invalid offset " + std::to_string(offset));
  }
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(impl_->h->rk, topic.c_str(), nullptr);
  if (rkt == nullptr) return Fail("kafka: topic " + topic + ": " + ErrText(rd_kafka_last_error()));
  if (rd_kafka_consume_start(rkt, partition, start) != 0) {
    const rd_kafka_resp_err_t err = rd_kafka_last_error();
    rd_kafka_topic_destroy(rkt);
    return Fail("kafka: consume " + what + ": " + ErrText(err));
  }
  auto impl = std::make_unique<PartitionConsumer::Impl>();
  impl->h = impl_->h;
  impl->rkt = rkt;
  impl->topic = topic;
  impl->partition = partition;
  impl->started = true;
  claim.kept = true;
  return std::make_unique<PartitionConsumer>(std::move(impl));
}

std::unique_ptr<PartitionConsumer> KafkaConsumerProxy::GetPartitionConsumer() {
  if (!Consumer) {
    detail::PrintLine("kafka consumer is not available for topic " + Topic);
    return nullptr;
  }
  auto parts = Consumer->Partitions(Topic);
  if (!parts) {
    detail::PrintLine(parts.error().Text());
    return nullptr;
  }
  if (parts->empty()) {
    detail::PrintLine("not find partitions: " + Topic);
    return nullptr;
  }
  detail::PrintLine("GetPartitionConsumer: " + std::to_string(parts->size()) + " " + Topic);
  // Takes the lowest partition id, because Partitions returns them sorted.
  auto pc = Consumer->ConsumePartition(Topic, parts->front(), OffsetNewest);
  if (!pc) {
    detail::PrintLine(pc.error().Text());
    return nullptr;
  }
  return std::move(*pc);
}

std::shared_ptr<KafkaConsumerIF> NewKafkaComsumerProxy(const KafkaConsumerConfig& config) {
  detail::PrintLine("new kafka consumer " + detail::ShowHosts(config.HostList));
  // The host list is printed before this check, so an empty list shows as "[]". Once hosts are
  // given, a proxy is returned even when the consumer could not be made. Its GetPartitionConsumer
  // then prints that no consumer is available.
  if (config.HostList.empty()) return nullptr;
  auto proxy = std::make_shared<KafkaConsumerProxy>();
  proxy->Topic = config.Topic;
  auto c = KafkaConsumer::New(config.HostList);
  if (c) {
    proxy->Consumer = *c;
  } else {
    detail::PrintLine(c.error().Text());
  }
  return proxy;
}

}  // namespace ormel::kafkabean
