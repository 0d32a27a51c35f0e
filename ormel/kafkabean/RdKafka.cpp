/*
 * Small helpers for the kafkabean clients. They join a host list for bootstrap.servers or show it
 * in brackets for start-up lines, print one flushed line on standard output, and build a
 * librdkafka configuration from name/value pairs.
 */
#include "ormel/kafkabean/RdKafka.h"

#include <cstdio>

namespace ormel::kafkabean::detail {

// An empty list gives an empty string.
std::string JoinHosts(const std::vector<std::string>& hosts) {
  std::string s;
  for (const auto& h : hosts) {
    if (!s.empty()) s.push_back(',');
    s += h;
  }
  return s;
}

// An empty list gives "[]".
std::string ShowHosts(const std::vector<std::string>& hosts) {
  std::string s = "[";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += hosts[i];
  }
  s.push_back(']');
  return s;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushing at once lets the line appear immediately, including when standard output is captured.
  std::fflush(stdout);
}

// The caller owns the configuration only on success. On the first refused setting it is destroyed
// here and the library's text is returned.
Result<rd_kafka_conf_t*> MakeConf(const std::vector<std::pair<std::string, std::string>>& settings) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Fail(std::string("kafka: ") + errstr);
    }
  }
  return conf;
}

}  // namespace ormel::kafkabean::detail
