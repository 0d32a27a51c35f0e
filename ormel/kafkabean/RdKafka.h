// Internal to kafkabean: the librdkafka client handle shared by a consumer and its partition consumers, and
// small helpers. Not for other packages.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ormel/result/Result.h"

namespace ormel::kafkabean::detail {

struct Handle {
  explicit Handle(rd_kafka_t* k) : rk(k) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
  rd_kafka_t* rk;
  // Partitions being read by a PartitionConsumer of this client (topic, partition).
  std::mutex mu;
  std::set<std::pair<std::string, std::int32_t>> reading;
};

// "h1,h2" for bootstrap.servers.
std::string JoinHosts(const std::vector<std::string>& hosts);
// "[h1 h2]" for the start-up lines.
std::string ShowHosts(const std::vector<std::string>& hosts);
// One line on standard output, flushed.
void PrintLine(const std::string& line);
// Sets each name=value on a new configuration; the configuration or the error of the first refused setting.
Result<rd_kafka_conf_t*> MakeConf(const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace ormel::kafkabean::detail
