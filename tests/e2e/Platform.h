#pragma once
// The whole platform with real processes: the deployment agent (HTTPS, test CA) and the
// internal-routing forwarder as peers in the test process; the `scheduler` serving the
// applications' publication files; per application a `gateway` in scheduler mode (through the
// forwarder) and a `modhost` hosting C modules (the samples), loader-library modules (a reply
// file each) and Tomcat modules (the fixture web application); `fennservice` with the stand-in
// database and a kafka-mock cluster, its libraries published through the scheduler and its
// GraphQL reached through the forwarder.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fenn/FennFixture.h"
#include "tests/gateway/GatewayProcess.h"
#include "tests/gateway/HttpClient.h"
#include "tests/modhost/ModhostHarness.h"
#include "tests/scheduler/Peers.h"
#include "tests/scheduler/SchedulerProcess.h"

namespace platform::test {

enum class Kind { C, Go, Tomcat };

struct Mod {
  std::string name;  // also its URL pattern "/<name>"; a C module's name is a sample's
  std::string version;
  Kind kind;
  std::string jvmOptions = {};  // a Tomcat module's further JVM options (blank-separated)
};

struct AppVersion {
  std::string version;  // "v1", "v2", ...
  std::vector<Mod> mods;
};

// One application's gateway and container.
struct AppRun {
  std::string app;
  std::string root;  // APP_ROOT of the container (Tomcat configuration)
  std::unique_ptr<gwtest::GatewayProcess> gateway;
  std::unique_ptr<modhost::test::ModhostRun> modhost;
};

// Answers counted by a load run: every request either gets a whole HTTP answer or counts as
// unanswered.
struct Counts {
  std::map<int, int> byStatus;
  int unanswered = 0;
  std::vector<std::string> odd;  // the first few distinct answers other than 200 ("status body") and errors
  int Answered() const;
  int Of(int status) const;
  std::string Text() const;  // "answered=… 200=… 502=… unanswered=…", then the odd answers
};

// Client threads sending `request()` to a port again and again until stopped; each answer is
// counted and handed to `seen` (under the load's lock).
class Load {
 public:
  using Seen = std::function<void(const gwtest::HttpResponse&)>;
  Load(int port, int clients, std::function<std::string()> request, Seen seen = {});
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  // Waits until `n` more answers with `status` than when called arrived (false after `limit`).
  bool WaitMore(int status, int n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  Counts Stop();
  Counts Now();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Counts counts_;
  Seen seen_;
  std::vector<std::thread> threads_;
};

class PlatformE2E : public fenntest::FennE2E {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes the application's publication file ("conf/<app>.yaml") with all `versions`; once the
  // scheduler runs, the deployment agent's "pubfiles" for it is posted (expects 200).
  void Publish(const std::string& app, const std::vector<AppVersion>& versions);
  // Starts the scheduler and waits until its configuration store is loaded.
  void StartScheduler();
  // Starts the gateway (waits for its HTTP port and socket) and then modhost of `app`.
  AppRun& Launch(const std::string& app);

  // One request through the gateway of `run`; sent again while its module routes are missing.
  gwtest::HttpResponse Call(const AppRun& run, const std::string& method, const std::string& target,
                            const std::string& body = "");
  // Sends GETs of `target` until the answer's body begins with `prefix` (the last answer).
  gwtest::HttpResponse GetUntil(const AppRun& run, const std::string& target, const std::string& prefix,
                                std::chrono::milliseconds limit = std::chrono::seconds(45));
  // The pid of the worker whose log holds `piece` the `nth` time (waits for it).
  pid_t WorkerLogging(const AppRun& run, const std::string& piece, size_t nth = 1);
  // The gateway's, the container's and the scheduler's output, for failure messages.
  std::string Outputs(const AppRun& run) const;

  // fennservice with kafka-mock, reachable through the forwarder at "/dapo/", the scheduler,
  // the fixture library for app_ published through it ("lib/DModelLib-<app>-1.0.zip"), and
  // `notifications_` reading the notification topic from its end.
  void StartDataService();
  // Posts a GraphQL request through the forwarder.
  ormel::httpclient::Response GqlThroughForwarder(const std::string& query);
  std::string GqlRequest(const std::string& query) const;

  static inline std::string caDir_;
  static inline schedtest::TestCa ca_;
  modhost::test::TempDir dirs_;
  std::unique_ptr<schedtest::FakeDeployAgent> agent_;
  std::unique_ptr<schedtest::IrForwarder> forwarder_;
  std::unique_ptr<schedtest::SchedulerProcess> sched_;
  std::map<std::string, std::string> pubFiles_;  // publication files the agent lists
  std::map<std::string, int> tomcatPorts_;       // module name → its connector port
  std::vector<std::unique_ptr<AppRun>> runs_;
  std::shared_ptr<ormel::kafkabean::KafkaConsumer> consumer_;
  std::unique_ptr<ormel::kafkabean::PartitionConsumer> notifications_;

 private:
  std::string Record() const;
  // Lists the file in the agent's answer and posts "pubfiles" naming it (expects 200).
  void PostPublication(const std::string& key);
  std::string ModuleYaml(const Mod& m);
};

}  // namespace platform::test
