// The fixture of the scheduler's end-to-end tests: the real `scheduler` program with its peers,
// a deployment agent over HTTPS (test CA made once per suite), the data service's library
// receiver and the internal routing forwarder (which also routes to the scheduler).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "ormel/httpclient/HttpClient.h"
#include "tests/scheduler/Peers.h"
#include "tests/scheduler/SchedulerProcess.h"

namespace schedtest {

using namespace std::chrono_literals;

inline constexpr const char* kConfig = "/rest/scheduler/v1/current-app-config";
inline constexpr const char* kUpgrade = "/rest/scheduler/v1/upgradeapp";
inline constexpr const char* kPoll = "/rest/scheduler/v1/queryappupgrade";
inline constexpr const char* kPub = "/rest/scheduler/v1/pubfiles";

// An IPv4 address of this host that is not loopback (empty when there is none).
inline std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

inline std::string Shell(const std::string& cmd);

// A non-loopback IPv4 address of this host to send from, for as long as the object lives: an
// address of the benchmark range 198.18.0.0/15, unique to this test process, added to the
// loopback device (and removed again); where the test may not add one (not root), an address
// the host has. Empty when neither.
class OutsideAddress {
 public:
  OutsideAddress() {
    const int pid = ::getpid();
    const std::string addr = "198." + std::to_string(18 + (pid / (254 * 256)) % 2) + "." +
                             std::to_string((pid / 254) % 256) + "." + std::to_string(pid % 254 + 1);
    if (std::system(("ip addr add " + addr + "/32 dev lo 2>/dev/null").c_str()) == 0) {
      added_ = addr;
      address_ = addr;
    } else {
      address_ = NonLoopbackAddress();
    }
  }
  ~OutsideAddress() {
    if (!added_.empty()) (void)std::system(("ip addr del " + added_ + "/32 dev lo 2>/dev/null").c_str());
  }
  OutsideAddress(const OutsideAddress&) = delete;
  OutsideAddress& operator=(const OutsideAddress&) = delete;
  const std::string& Address() const { return address_; }

 private:
  std::string added_, address_;
};

inline std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string Module(const char* name) {
  return std::string("          ") + name + ":\n            urlpatterns: [/" + name +
         "]\n            version: '1.0'\n"
         "            location: /opt/" +
         name + "\n            type: C_MODULE\n";
}

inline std::string ConfigJson(const std::string& app, const std::string& version, const std::string& desc) {
  return R"({"Name":")" + app + R"(","Version":")" + version + R"(","Description":")" + desc +
         R"(","Modules":[{"Name":"m","Version":"1.0","Location":"/opt/m","Type":"C_MODULE","VmArgs":"","UrlPatterns":["/m"],"Dependencies":null}]})";
}

class SchedulerE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/schca-XXXXXX";
    caDir_ = ::mkdtemp(tmpl);
    ca_ = TestCa::Make(caDir_);
  }
  static void TearDownTestSuite() { fs::remove_all(caDir_); }

  void SetUp() override {
    agent_ = std::make_unique<FakeDeployAgent>(ca_);
    receiver_ = std::make_unique<SchemaReceiver>();
    forwarder_ = std::make_unique<IrForwarder>();
    app_ = gwtest::UniqueAppName("sched");
    proc_ = std::make_unique<SchedulerProcess>(app_, forwarder_->Port());
    forwarder_->Route("/dapo/", receiver_->Port());
    forwarder_->Route("/rest/scheduler/", proc_->Port());
    proc_->SetEnv("scheduler.deployagent.address", "127.0.0.1:" + std::to_string(agent_->Port()));
    proc_->SetEnv("scheduler.deployagent.cafile", ca_.caFile);
    proc_->SetEnv("scheduler.longpoll.waitms", "1500");
  }
  void TearDown() override {
    proc_.reset();
    forwarder_.reset();
  }

  // A publication file below the publication directory.
  void WritePub(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(proc_->PubDir() + "/" + rel).parent_path());
    std::ofstream(proc_->PubDir() + "/" + rel) << text;
  }
  // One version of an application with one module "m".
  static std::string Version(const std::string& version, const std::string& desc) {
    return "    " + version + ":\n      - description: " + desc + "\n        mods:\n" + Module("m");
  }
  std::string Record(const std::map<std::string, std::string>& files) const {
    return FakeDeployAgent::Record(proc_->PubDir(), files);
  }
  // Starts with the agent serving `files` and waits until the store is loaded.
  void StartLoaded(const std::map<std::string, std::string>& files) {
    agent_->SetAnswer(200, Record(files));
    proc_->Start();
    ASSERT_TRUE(WaitInitialised()) << proc_->Output();
  }
  bool WaitInitialised() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = Get(std::string(kConfig) + "?appName=none");
      if (r.status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ormel::httpclient::Response Get(const std::string& pathAndQuery, std::chrono::milliseconds timeout = 30s) {
    ormel::httpclient::Options o;
    o.timeout = timeout;
    ormel::httpclient::Client c(o);
    auto r = c.Get(proc_->Url(pathAndQuery));
    return r ? *r : ormel::httpclient::Response{};
  }
  ormel::httpclient::Response Post(const std::string& body) {
    ormel::httpclient::Client c;
    auto r = c.Post(proc_->Url(kPub), body, "application/json");
    return r ? *r : ormel::httpclient::Response{};
  }
  std::future<ormel::httpclient::Response> PollAsync(const std::string& app) {
    return std::async(std::launch::async,
                      [this, app] { return Get(std::string(kPoll) + "?appName=" + app, 60s); });
  }
  std::string LatestConfig(const std::string& app) {
    return Get(std::string(kConfig) + "?appName=" + app).body;
  }

  static inline std::string caDir_;
  static inline TestCa ca_;
  std::unique_ptr<FakeDeployAgent> agent_;
  std::unique_ptr<SchemaReceiver> receiver_;
  std::unique_ptr<IrForwarder> forwarder_;
  std::string app_;
  std::unique_ptr<SchedulerProcess> proc_;
};

}  // namespace schedtest
