// A fake scheduler for the gateway's tests: a small HTTP server on 127.0.0.1 (port 0) with
//   GET /rest/scheduler/v1/current-app-config?appName=…   scripted answers, the last one repeats
//   GET /rest/scheduler/v1/queryappupgrade?appName=…      a long-poll: held until an upgrade is
//       stored (then 200 with it) or the hold time passes (then 200 with an empty body); an
//       upgrade stored while no poll waits is taken by the next poll; scripted answers go first.
// Every request is recorded. A silenced path stands for a scheduler that accepts and never
// answers: its requests are read, counted and left unanswered until the client gives up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace gwtest {

struct SchedulerAnswer {
  int status = 200;
  std::string body;
};

struct SchedulerRequest {
  std::string target;  // path and query as sent
  std::chrono::steady_clock::time_point at;
};

class FakeScheduler {
 public:
  static constexpr const char* kConfigPath = "/rest/scheduler/v1/current-app-config";
  static constexpr const char* kUpgradePath = "/rest/scheduler/v1/queryappupgrade";

  explicit FakeScheduler(std::chrono::milliseconds hold = std::chrono::seconds(60));
  ~FakeScheduler();
  FakeScheduler(const FakeScheduler&) = delete;
  FakeScheduler& operator=(const FakeScheduler&) = delete;

  int Port() const { return port_; }

  // Answers of the configuration endpoint, in order; the last one repeats.
  void SetConfigAnswers(std::vector<SchedulerAnswer> answers);
  // Stores an upgrade (the body of the answer); replaces one nobody has taken yet.
  void StoreUpgrade(std::string body);
  // The next poll gets this answer at once.
  void ScriptPoll(SchedulerAnswer answer);

  // While `on`, requests to `path` (kConfigPath, kUpgradePath) get no answer: the connection
  // stays open until the client closes it (counted as abandoned) or the scheduler ends.
  void Silence(const std::string& path, bool on);
  std::size_t SilentRequests();
  bool WaitSilentRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitSilentAbandoned(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<SchedulerRequest> ConfigRequests();
  std::vector<SchedulerRequest> PollRequests();
  // Polls waiting now, and upgrades handed out so far.
  std::size_t WaitingPolls();
  std::size_t UpgradesTaken();

  bool WaitConfigRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitPollRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitWaitingPolls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitUpgradesTaken(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  SchedulerAnswer Handle(const std::string& target);
  // True when the request to `target` is silenced: then it has been held until the client or
  // the scheduler ended the connection.
  bool HoldIfSilenced(int fd, const std::string& target);
  void Serve(int fd);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::chrono::milliseconds hold_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<SchedulerAnswer> configAnswers_{{500, "appcfg init not ok"}};
  std::size_t configServed_ = 0;
  std::deque<SchedulerAnswer> scripted_;
  bool hasUpgrade_ = false;
  std::string upgrade_;
  std::size_t waiting_ = 0;
  std::size_t taken_ = 0;
  std::set<std::string> silenced_;
  std::size_t silentRequests_ = 0;
  std::size_t silentAbandoned_ = 0;
  std::vector<SchedulerRequest> configRequests_;
  std::vector<SchedulerRequest> pollRequests_;
};

}  // namespace gwtest
