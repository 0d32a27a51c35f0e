/*
 * Helpers for the platform end-to-end fixture. Counts tallies answers by status. Load runs client
 * threads that send raw requests to one port until stopped. PlatformE2E creates one test CA per
 * suite and, for each test, a deploy agent, a forwarder and a scheduler routed through that
 * forwarder. Publish writes an application's YAML and announces it, either at once or through the
 * agent's answer when the scheduler starts later. Launch then starts a gateway and a modhost for
 * an application, and TearDown kills any master still running before it destroys the processes in
 * reverse order of creation.
 */
#include "tests/e2e/Platform.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/MainRoad.h"  // SampleModuleDir
#include "tests/support/TomcatWebApp.h"

namespace platform::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only answers with a status are summed; `unanswered` stays out of this total.
int Counts::Answered() const {
  int n = 0;
  for (const auto& [status, count] : byStatus) n += count;
  return n;
}

// Looks up with find, so asking for a status never seen returns 0 and adds no entry to the map.
int Counts::Of(int status) const {
  auto it = byStatus.find(status);
  return it == byStatus.end() ? 0 : it->second;
}

// For byStatus {200:5, 503:1} and unanswered 2 this gives "answered=6 200=5 503=1 unanswered=2",
// followed by each odd sample on its own indented line.
std::string Counts::Text() const {
  std::string t = "answered=" + std::to_string(Answered());
  for (const auto& [status, count] : byStatus)
    t += " " + std::to_string(status) + "=" + std::to_string(count);
  t += " unanswered=" + std::to_string(unanswered);
  for (const std::string& o : odd) t += "\n  " + o;
  return t;
}

// `request` is called again for every send, so each request may differ. All threads share
// `counts_` under `mu_`.
Load::Load(int port, int clients, std::function<std::string()> request, Seen seen) : seen_(std::move(seen)) {
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back([this, port, request] {
      while (!stop_) {
        const gwtest::HttpResponse r = gwtest::HttpSend(port, request(), 60s);
        std::lock_guard lk(mu_);
        if (r.ok) {
          ++counts_.byStatus[r.status];
        } else {
          ++counts_.unanswered;
        }
        // Keeps at most five distinct samples of failed or non-200 answers, with each body cut to
        // 200 characters.
        const std::string odd =
            r.ok ? std::to_string(r.status) + " " + r.body.substr(0, 200) : "error " + r.error;
        if ((!r.ok || r.status != 200) && counts_.odd.size() < 5 &&
            std::find(counts_.odd.begin(), counts_.odd.end(), odd) == counts_.odd.end()) {
          counts_.odd.push_back(odd);
        }
        // `seen_` runs while `mu_` is held, so it must not call Now or WaitMore; the mutex is not
        // recursive and the thread would deadlock.
        if (seen_) seen_(r);
      }
    });
  }
}

Load::~Load() { Stop(); }

// Counts from the total at the moment of the call, so answers that arrived earlier do not count
// toward `n`.
bool Load::WaitMore(int status, int n, std::chrono::milliseconds limit) {
  const int from = Now().Of(status);
  return testsupport::WaitUntil([&] { return Now().Of(status) >= from + n; }, limit);
}

// The threads vector is cleared after the join, so the second Stop made by the destructor joins
// nothing. The counts returned are final.
Counts Load::Stop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
  return Now();
}

// Returns a copy taken under the lock, which callers can read without holding `mu_`.
Counts Load::Now() {
  std::lock_guard lk(mu_);
  return counts_;
}

// mkdtemp fills in the XXXXXX part. The CA made in that directory is shared by every test in the
// suite.
void PlatformE2E::SetUpTestSuite() {
  char tmpl[] = "/tmp/platca-XXXXXX";
  caDir_ = ::mkdtemp(tmpl);
  ca_ = schedtest::TestCa::Make(caDir_);
}

void PlatformE2E::TearDownTestSuite() { fs::remove_all(caDir_); }

// The forwarder must exist before the scheduler, which is given the forwarder's port. The agent
// first answers with the publications known so far.
void PlatformE2E::SetUp() {
  fenntest::FennE2E::SetUp();
  agent_ = std::make_unique<schedtest::FakeDeployAgent>(ca_);
  forwarder_ = std::make_unique<schedtest::IrForwarder>();
  sched_ =
      std::make_unique<schedtest::SchedulerProcess>(gwtest::UniqueAppName("plsched"), forwarder_->Port());
  forwarder_->Route("/rest/scheduler/", sched_->Port());
  sched_->SetEnv("scheduler.deployagent.address", "127.0.0.1:" + std::to_string(agent_->Port()));
  sched_->SetEnv("scheduler.deployagent.cafile", ca_.caFile);
  sched_->SetEnv("scheduler.longpoll.waitms", "1500");
  agent_->SetAnswer(200, Record());
}

// The SIGKILL goes to the process group led by the master, so its workers die with it before the
// run objects are destroyed.
void PlatformE2E::TearDown() {
  if (HasFailure()) {
    for (const auto& run : runs_) ADD_FAILURE() << Outputs(*run);
  }
  for (auto& run : runs_) {
    if (run->modhost && run->modhost->Running()) ::kill(-run->modhost->MasterPid(), SIGKILL);
  }
  runs_.clear();
  notifications_.reset();
  consumer_.reset();
  sched_.reset();
  forwarder_.reset();
  agent_.reset();
  fenntest::FennE2E::TearDown();
}

std::string PlatformE2E::Record() const {
  return schedtest::FakeDeployAgent::Record(sched_->PubDir(), pubFiles_);
}

// Builds one entry indented to sit under `mods:` in Publish. C modules share the sample directory.
// Go modules get a directory per name@version, holding reply.txt.
std::string PlatformE2E::ModuleYaml(const Mod& m) {
  std::string location, vmArgs;
  switch (m.kind) {
    case Kind::C:
      location = mainroad::test::SampleModuleDir();
      break;
    case Kind::Go: {
      location = dirs_.path() + "/go/" + m.name + "@" + m.version;
      fs::create_directories(location);
      std::ofstream(location + "/reply.txt") << m.name << "@" << m.version << "\n";
      break;
    }
    case Kind::Tomcat: {
      location = dirs_.path() + "/tomcat";
      testsupport::WriteTomcatWebApp(location, m.name, m.version, TOMCAT_FIXTURE_JAR);
      // The first version of a Tomcat module picks the port; later versions with the same name
      // reuse it.
      if (!tomcatPorts_.count(m.name)) tomcatPorts_[m.name] = testsupport::FreePort();
      vmArgs = testsupport::TomcatVmArgs(TOMCATUDS_HOME, tomcatPorts_[m.name], m.jvmOptions);
      break;
    }
  }
  const char* type = m.kind == Kind::C ? "C_MODULE" : m.kind == Kind::Go ? "GO" : "TOMCAT";
  std::string y = "          " + m.name + ":\n            urlpatterns: [/" + m.name +
                  "]\n            version: \"" + m.version + "\"\n            location: " + location +
                  "\n            type: " + type + "\n";
  if (!vmArgs.empty()) y += "            vmArgs: \"" + vmArgs + "\"\n";
  return y;
}

// For app "shop" with version "1.0", this gives "app:\n  shop:\n    1.0:\n      - description:
// platform 1.0" followed by the module entries. Pid() > 0 means the scheduler is running and is
// told now. Otherwise only the agent's answer lists the file, which the scheduler reads when it
// starts.
void PlatformE2E::Publish(const std::string& app, const std::vector<AppVersion>& versions) {
  std::string y = "app:\n  " + app + ":\n";
  for (const AppVersion& v : versions) {
    y += "    " + v.version + ":\n      - description: platform " + v.version + "\n        mods:\n";
    for (const Mod& m : v.mods) y += ModuleYaml(m);
  }
  const std::string key = "conf/" + app + ".yaml";
  fs::create_directories(sched_->PubDir() + "/conf");
  std::ofstream(sched_->PubDir() + "/" + key) << y;
  if (sched_->Pid() > 0) {
    PostPublication(key);
  } else {
    pubFiles_[key] = "1";
    agent_->SetAnswer(200, Record());
  }
}

// The agent's answer is updated before the POST, so both list the same files, each with the value
// "1". A failing ASSERT returns only from this function.
void PlatformE2E::PostPublication(const std::string& key) {
  pubFiles_[key] = "1";
  agent_->SetAnswer(200, Record());
  ormel::httpclient::Client c;
  const std::string rec =
      R"({"port":1,"basePath":")" + sched_->PubDir() + R"(","files":{")" + key + R"(":"1"}})";
  auto r = c.Post(sched_->Url("/rest/scheduler/v1/pubfiles"), rec, "application/json");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->status, 200) << r->body << "\n--- scheduler:\n"
                            << sched_->Output() << "\n--- fennservice:\n"
                            << Output();
}

// Ready once current-app-config answers 200 for the application "none", polled for up to 20 s.
void PlatformE2E::StartScheduler() {
  sched_->Start();
  ormel::httpclient::Client c;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto r = c.Get(sched_->Url("/rest/scheduler/v1/current-app-config?appName=none"));
        return r && r->status == 200;
      },
      20s))
      << sched_->Output();
}

// modhost is told not to start a gateway, because this one is started and ready first. EXPECT is
// used rather than ASSERT so the run is still returned. The AppRun lives in a unique_ptr owned by
// `runs_`, so the reference stays valid until TearDown even as the vector grows.
AppRun& PlatformE2E::Launch(const std::string& app) {
  auto run = std::make_unique<AppRun>();
  run->app = app;
  run->root = dirs_.path() + "/root-" + app;
  fs::create_directories(run->root + "/lib");
  fs::create_directories(run->root + "/etc");
  fs::copy(TOMCAT_FIXTURE_CONF, run->root + "/conf", fs::copy_options::recursive);
  run->gateway = std::make_unique<gwtest::GatewayProcess>(app, forwarder_->Port());
  modhost::test::ModhostRun::Options o;
  o.appName = app;
  o.containerJson =
      R"({"gatewayRetryDelayMs":200,"moduleHealthCheckInterval":100,"moduleRequestTimeout":60})";
  o.startGateway = false;
  o.extraEnv["APP_ROOT"] = run->root;
  o.extraEnv["LD_LIBRARY_PATH"] = GOLOADER_LIB_DIR;
  o.extraEnv["CMOD_SAMPLE_DIR"] = dirs_.path();
  o.extraEnv["CMOD_SLOW_MS"] = "100";
  run->modhost = std::make_unique<modhost::test::ModhostRun>(o);
  runs_.push_back(std::move(run));
  AppRun& r = *runs_.back();
  r.gateway->Start();
  EXPECT_TRUE(r.gateway->WaitReady(30s)) << r.gateway->Output();
  EXPECT_TRUE(r.modhost->Start());
  return r;
}

gwtest::HttpResponse PlatformE2E::Call(const AppRun& run, const std::string& method,
                                       const std::string& target, const std::string& body) {
  // An empty POST still carries Content-Length: 0.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST") {
    raw +=
        "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  return gwtest::HttpSendRouted(run.gateway->Port(), raw, 90s, 30s);
}

// Retries until a 200 whose body starts with `prefix`. On timeout it returns the last response, so
// the caller must check it.
gwtest::HttpResponse PlatformE2E::GetUntil(const AppRun& run, const std::string& target,
                                           const std::string& prefix, std::chrono::milliseconds limit) {
  gwtest::HttpResponse r;
  testsupport::WaitUntil(
      [&] {
        r = Call(run, "GET", target);
        return r.ok && r.status == 200 && r.body.rfind(prefix, 0) == 0;
      },
      limit);
  return r;
}

// `nth` counts from 1. Returns -1 when fewer than `nth` matching lines appear within 30 s.
pid_t PlatformE2E::WorkerLogging(const AppRun& run, const std::string& piece, size_t nth) {
  auto lines = run.modhost->WorkerLog().WaitFor(piece, nth, 30s);
  return lines && lines->size() >= nth ? (*lines)[nth - 1].pid : -1;
}

std::string PlatformE2E::Outputs(const AppRun& run) const {
  std::string out = "--- gateway " + run.app + ":\n" + run.gateway->Output() + "\n--- modhost:\n" +
                    run.modhost->Stdout() + "\n--- master log:\n";
  for (const auto& l : run.modhost->MasterLog().Lines()) out += l.text + "\n";
  out += "--- worker logs:\n";
  for (const auto& l : run.modhost->WorkerLog().Lines()) out += l.text + "\n";
  return out + "--- scheduler:\n" + sched_->Output();
}

// The /dapo/ route needs `port_`, which is set by Start. The consumer begins at the newest offset,
// so only notifications produced after this point are seen.
void PlatformE2E::StartDataService() {
  WithKafka();
  Start();
  forwarder_->Route("/dapo/", port_);
  StartScheduler();
  const std::string key = "lib/DModelLib-" + app_ + "-1.0.zip";
  fs::create_directories(sched_->PubDir() + "/lib");
  std::ofstream(sched_->PubDir() + "/" + key, std::ios::binary) << fenntest::Library("fenn_fixture_company");
  PostPublication(key);
  auto consumer = ormel::kafkabean::KafkaConsumer::New({kafka_->Bootstrap()});
  ASSERT_TRUE(consumer) << consumer.error().Text();
  consumer_ = *consumer;
  auto pc = consumer_->ConsumePartition(fenntest::kTopic, 0, ormel::kafkabean::OffsetNewest);
  ASSERT_TRUE(pc) << pc.error().Text();
  notifications_ = std::move(*pc);
}

std::string PlatformE2E::GqlRequest(const std::string& query) const {
  const std::string body =
      fenntest::json{{"query", query}, {"variables", {{"dmodelversion", "v1.0"}}}}.dump();
  return "POST /dapo/" + app_ + "/graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

ormel::httpclient::Response PlatformE2E::GqlThroughForwarder(const std::string& query) {
  const gwtest::HttpResponse r = gwtest::HttpSend(forwarder_->Port(), GqlRequest(query), 60s);
  ormel::httpclient::Response out;
  // A status of 0 marks a request that got no answer.
  out.status = r.ok ? r.status : 0;
  out.body = r.body;
  return out;
}

}  // namespace platform::test
