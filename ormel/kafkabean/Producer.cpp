#include "ormel/kafkabean/Producer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "ormel/kafkabean/RdKafka.h"

namespace ormel::kafkabean {

namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one message, filled by the delivery-report callback.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::int32_t partition = -1;
  std::int64_t offset = -1;
  // A message handed on without waiting: told its outcome instead of a waiting sender.
  std::function<void(const Status&)> then;
  std::string topic;
};

Status Outcome(const std::string& topic, rd_kafka_resp_err_t err) {
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return Ok();
  return Fail("kafka: send to topic " + topic + ": " + rd_kafka_err2str(err));
}

// Runs on the poll thread for every message: hands the outcome to the waiting sender.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* holder = static_cast<std::shared_ptr<Delivery>*>(m->_private);
  if (holder == nullptr) return;
  if ((*holder)->then) {
    (*holder)->then(Outcome((*holder)->topic, m->err));
    delete holder;
    return;
  }
  {
    std::lock_guard lock((*holder)->mu);
    (*holder)->err = m->err;
    (*holder)->partition = m->partition;
    (*holder)->offset = m->offset;
    (*holder)->done = true;
  }
  (*holder)->cv.notify_all();
  delete holder;
}

class RdSyncProducer final : public SyncProducer {
 public:
  RdSyncProducer(rd_kafka_t* rk, int timeoutMs) : rk_(rk), timeoutMs_(timeoutMs) {
    poller_ = std::thread([this] {
      while (!stop_.load(std::memory_order_acquire)) rd_kafka_poll(rk_, 100);
    });
  }
  ~RdSyncProducer() override { (void)Close(); }

  Result<Delivered> SendMessage(const ProducerMessage& msg) override {
    std::shared_lock lock(closeMu_);
    if (closing_.load(std::memory_order_acquire)) return Fail("kafka producer is closed");
    auto d = Produce(msg);
    if (!d) return Fail(d.error());
    return Wait(msg.Topic, **d);
  }

  void SendMessageNoWait(const ProducerMessage& msg, std::function<void(const Status&)> done) override {
    Status queued = Ok();
    {
      std::shared_lock lock(closeMu_);
      if (closing_.load(std::memory_order_acquire)) {
        queued = Fail("kafka producer is closed");
      } else {
        auto d = std::make_shared<Delivery>();
        d->then = std::move(done);
        d->topic = msg.Topic;
        auto p = Produce(msg, d, /*waitForRoom=*/false);
        if (p) return;  // the poll thread tells the outcome
        done = std::move(d->then);
        queued = Fail(p.error());
      }
    }
    done(queued);
  }

  Status SendMessages(std::vector<ProducerMessage>& msgs) override {
    std::shared_lock lock(closeMu_);
    if (closing_.load(std::memory_order_acquire)) return Fail("kafka producer is closed");
    std::vector<std::shared_ptr<Delivery>> pending(msgs.size());
    std::size_t failed = 0;
    std::optional<Error> first;
    auto note = [&](const Error& e) {
      ++failed;
      if (!first) first = e;
    };
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      auto d = Produce(msgs[i]);
      if (d) {
        pending[i] = *d;
      } else {
        note(d.error());
      }
    }
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (!pending[i]) continue;
      auto r = Wait(msgs[i].Topic, *pending[i]);
      if (r) {
        msgs[i].Partition = r->Partition;
        msgs[i].Offset = r->Offset;
      } else {
        note(r.error());
      }
    }
    if (failed == 0) return Ok();
    return Fail(first->Wrap("kafka: failed to deliver " + std::to_string(failed) + " of " +
                            std::to_string(msgs.size()) + " messages"));
  }

  Status Close() override {
    std::lock_guard once(closeOnce_);
    if (closing_.exchange(true, std::memory_order_acq_rel)) return Ok();
    // New sends fail from here on. Messages in flight get up to the message time-out; what is left then is
    // given up, so that its senders (waiting under the shared lock) return at once with an error.
    const rd_kafka_resp_err_t err = rd_kafka_flush(rk_, timeoutMs_);
    while (!closeMu_.try_lock_for(std::chrono::milliseconds(50)))
      rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    std::unique_lock lock(closeMu_, std::adopt_lock);
    stop_.store(true, std::memory_order_release);
    poller_.join();
    rd_kafka_destroy(rk_);  // serves the last delivery reports
    rk_ = nullptr;
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Fail(std::string("kafka: close: ") + rd_kafka_err2str(err));
    return Ok();
  }

 private:
  Result<std::shared_ptr<Delivery>> Produce(const ProducerMessage& msg) {
    return Produce(msg, std::make_shared<Delivery>(), /*waitForRoom=*/true);
  }

  Result<std::shared_ptr<Delivery>> Produce(const ProducerMessage& msg, std::shared_ptr<Delivery> d,
                                            bool waitForRoom) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
      auto* holder = new std::shared_ptr<Delivery>(d);
      const rd_kafka_resp_err_t err = rd_kafka_producev(
          rk_, RD_KAFKA_V_TOPIC(msg.Topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(const_cast<char*>(msg.Value.data()), msg.Value.size()),
          RD_KAFKA_V_KEY(msg.Key.empty() ? nullptr : msg.Key.data(), msg.Key.size()),
          RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return d;
      delete holder;
      // A full local queue drains as the poll thread serves delivery reports.
      if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL && waitForRoom && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Fail("kafka: send to topic " + msg.Topic + ": " + rd_kafka_err2str(err));
    }
  }

  Result<Delivered> Wait(const std::string& topic, Delivery& d) {
    // librdkafka reports every message by its time-out; the margin only guards against a report never coming.
    const auto limit = std::chrono::milliseconds(timeoutMs_) + std::chrono::seconds(10);
    std::unique_lock lock(d.mu);
    if (!d.cv.wait_for(lock, limit, [&d] { return d.done; })) {
      return Fail("kafka: send to topic " + topic + ": no delivery report");
    }
    if (d.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Fail("kafka: send to topic " + topic + ": " + rd_kafka_err2str(d.err));
    }
    // Without acknowledgement librdkafka has no offset (RD_KAFKA_OFFSET_INVALID): reported as -1.
    return Delivered{d.partition, d.offset < 0 ? -1 : d.offset};
  }

  rd_kafka_t* rk_;
  const int timeoutMs_;
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::shared_timed_mutex closeMu_;
  std::mutex closeOnce_;
  std::atomic<bool> closing_{false};
};

}  // namespace

Result<std::shared_ptr<SyncProducer>> MakeSyncProducer(const KafkaConfig& config) {
  if (config.HostList.empty()) return Fail("kafka: no hosts");
  if (config.MessageTimeoutMs <= 0) {
    return Fail("kafka: message time-out must be positive, got " + std::to_string(config.MessageTimeoutMs));
  }
  const std::string timeout = std::to_string(config.MessageTimeoutMs);
  // A broker that was away is tried again several times within one message's time-out.
  const std::string backoffMax = std::to_string(std::clamp(config.MessageTimeoutMs / 3, 100, 10000));
  auto conf = detail::MakeConf({
      {"bootstrap.servers", detail::JoinHosts(config.HostList)},
      {"acks", std::to_string(config.RequiredAcksMode)},
      {"partitioner", "random"},
      {"message.timeout.ms", timeout},
      // A request never outlives the message it carries.
      {"request.timeout.ms", timeout},
      // Each send waits for its report: nothing to gain from holding messages back for a batch.
      {"linger.ms", "0"},
      {"reconnect.backoff.max.ms", backoffMax},
      // Messages waiting for a broker hold at most 64 MiB: past it a send waits for room (or, not waiting,
      // fails), so a broker that is away never makes the process grow without bound.
      {"queue.buffering.max.kbytes", "65536"},
  });
  if (!conf) return Fail(conf.error());
  rd_kafka_conf_set_dr_msg_cb(*conf, OnDelivery);
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, *conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(*conf);
    return Fail(std::string("kafka: ") + errstr);
  }
  return std::shared_ptr<SyncProducer>(std::make_shared<RdSyncProducer>(rk, config.MessageTimeoutMs));
}

std::shared_ptr<SyncProducer> NewKafkaProducer(const KafkaConfig& config) {
  detail::PrintLine("new kafka producer: " + detail::ShowHosts(config.HostList));
  if (!config.HostList.empty()) {
    auto p = MakeSyncProducer(config);
    if (p) return *p;
    detail::PrintLine(p.error().Text());
  }
  return std::make_shared<InvalidKafkaProducer>();
}

}  // namespace ormel::kafkabean
