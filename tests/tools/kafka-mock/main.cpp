// kafka-mock: runs a Kafka-protocol broker cluster on the loopback interface until SIGTERM or SIGINT.
//
//   kafka-mock [--brokers N] [--topic NAME:PARTITIONS]...
//
// The first line on standard output is the bootstrap address list ("127.0.0.1:port,..."). Commands are read
// from standard input, one per line, each answered by one line that starts with "ok" or "error":
//   down <broker id|all>            the broker(s) close their connections and refuse new ones
//   up <broker id|all>              the broker(s) accept connections again
//   topic <name> <partitions>       creates a topic
// Standard input may be closed or /dev/null: the cluster then simply runs until it is signalled.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Topic {
  std::string name;
  int partitions = 1;
};

struct Options {
  int brokers = 1;
  std::vector<Topic> topics;
};

void Usage() { std::fputs("usage: kafka-mock [--brokers N] [--topic NAME:PARTITIONS]...\n", stderr); }

bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoi(s);
  return out >= lo && out <= hi;
}

bool ParseTopic(const std::string& spec, Topic& t) {
  const auto colon = spec.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  t.name = spec.substr(0, colon);
  return ParseInt(spec.substr(colon + 1), 1, 1000, t.partitions);
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--brokers" && i + 1 < argc) {
      if (!ParseInt(argv[++i], 1, 16, o.brokers)) return false;
    } else if (a == "--topic" && i + 1 < argc) {
      Topic t;
      if (!ParseTopic(argv[++i], t)) return false;
      o.topics.push_back(t);
    } else {
      return false;
    }
  }
  return true;
}

class Cluster {
 public:
  Cluster(rd_kafka_mock_cluster_t* mc, int brokers) : mc_(mc), brokers_(brokers) {}

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::lock_guard lock(mu_);
    if (mc_ == nullptr) return "error stopping";
    if (cmd == "down" || cmd == "up") {
      std::string which;
      in >> which;
      std::vector<int> ids;
      int id = 0;
      if (which == "all") {
        for (int b = 1; b <= brokers_; ++b) ids.push_back(b);
      } else if (ParseInt(which, 1, brokers_, id)) {
        ids.push_back(id);
      } else {
        return "error no broker " + which;
      }
      for (int b : ids) {
        rd_kafka_resp_err_t err =
            cmd == "down" ? rd_kafka_mock_broker_set_down(mc_, b) : rd_kafka_mock_broker_set_up(mc_, b);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return "error " + std::string(rd_kafka_err2str(err));
      }
      return "ok " + cmd + " " + which;
    }
    if (cmd == "topic") {
      std::string name, parts;
      in >> name >> parts;
      int n = 0;
      if (name.empty() || !ParseInt(parts, 1, 1000, n)) return "error usage: topic <name> <partitions>";
      rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(mc_, name.c_str(), n, std::min(brokers_, 3));
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return "error " + std::string(rd_kafka_err2str(err));
      return "ok topic " + name + " " + parts;
    }
    return "error unknown command " + cmd;
  }

  // Takes the cluster away from the command reader; the caller destroys it.
  rd_kafka_mock_cluster_t* Take() {
    std::lock_guard lock(mu_);
    rd_kafka_mock_cluster_t* mc = mc_;
    mc_ = nullptr;
    return mc;
  }

 private:
  std::mutex mu_;
  rd_kafka_mock_cluster_t* mc_;
  int brokers_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseArgs(argc, argv, opts)) {
    Usage();
    return 2;
  }

  // Every thread, librdkafka's included, inherits the blocked set: only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "client.id", "kafka-mock", errstr, sizeof errstr) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(conf, "log_level", "4", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "kafka-mock: %s\n", errstr);
    return 1;
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka-mock: rd_kafka_new failed: %s\n", errstr);
    return 1;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, opts.brokers);
  if (mc == nullptr) {
    std::fputs("kafka-mock: rd_kafka_mock_cluster_new failed\n", stderr);
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const Topic& t : opts.topics) {
    rd_kafka_resp_err_t err =
        rd_kafka_mock_topic_create(mc, t.name.c_str(), t.partitions, std::min(opts.brokers, 3));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kafka-mock: topic %s: %s\n", t.name.c_str(), rd_kafka_err2str(err));
      rd_kafka_mock_cluster_destroy(mc);
      rd_kafka_destroy(rk);
      return 1;
    }
  }

  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(mc));
  std::fflush(stdout);
  std::fprintf(stderr, "kafka-mock: %d broker(s) at %s\n", opts.brokers,
               rd_kafka_mock_cluster_bootstraps(mc));

  Cluster cluster(mc, opts.brokers);
  std::thread reader([&cluster] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      const std::string answer = cluster.Run(line);
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
  });
  reader.detach();  // may stay blocked reading standard input until the process ends

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "kafka-mock: %s received, stopping\n", strsignal(sig));
  rd_kafka_mock_cluster_destroy(cluster.Take());
  rd_kafka_destroy(rk);
  std::fflush(stdout);
  std::_Exit(0);  // the detached reader may still be inside std::cin
}
