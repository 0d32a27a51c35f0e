/*
 * Sets up and drives one end-to-end run. The constructor writes the gateway's local publication
 * file from the module list and prepares a modhost harness for the same application name, leaving
 * the gateway to `gateway_`. Start must come before Call: it brings the gateway up first and only
 * then spawns modhost. Call builds a raw HTTP/1.1 request for the routed sender, while
 * WorkersLogging and Outputs read the harness logs. The free helpers read /proc to tell whether a
 * process is alive and which processes carry an environment entry.
 */
#include "tests/e2e/MainRoad.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mainroad::test {

std::string SampleModuleDir() { return MAINROAD_SAMPLE_MODULE_DIR; }

std::string ApplicationYaml(const std::string& appName, const std::vector<Module>& modules,
                            const std::string& location) {
  std::ostringstream y;
  // The application always gets the single version "1.0" whatever the modules' versions; each
  // module's keys sit two spaces deeper than its name, as in "          echo:" followed by "
  // version: \"1.0\"".
  y << "app:\n  " << appName << ":\n    \"1.0\":\n      - description: main road tests\n        mods:\n";
  for (const Module& m : modules) {
    y << "          " << m.name << ":\n"
      << "            urlpatterns: [" << m.urlPattern << "]\n"
      << "            version: \"" << m.version << "\"\n"
      << "            location: " << location << "\n"
      << "            type: " << m.type << "\n";
  }
  return y.str();
}

MainRoad::MainRoad(Options options) : options_(std::move(options)), app_(modhost::test::UniqueAppName("mr")) {
  gateway_ = std::make_unique<gwtest::GatewayProcess>(app_, gwtest::FreePort());
  gateway_->SetEnv("APP_RUNNING_MODE", "local");
  gateway_->WriteApplicationYaml(ApplicationYaml(app_, options_.modules, SampleModuleDir()));

  modhost::test::ModhostRun::Options o;
  o.appName = app_;
  o.containerJson = options_.containerJson;
  // The gateway is already owned by `gateway_`, so the harness must not start a second one.
  o.startGateway = false;
  o.extraEnv = options_.modhostEnv;
  // Set after copying the caller's environment, so this value wins over any CMOD_SAMPLE_DIR given
  // in modhostEnv.
  o.extraEnv["CMOD_SAMPLE_DIR"] = samples_.path();
  modhost_ = std::make_unique<modhost::test::ModhostRun>(o);
}

MainRoad::~MainRoad() {
  // The master's group holds its workers; the harnesses reap whatever is left.
  if (modhost_ && modhost_->Running()) {
    ::kill(-modhost_->MasterPid(), SIGKILL);
  }
  modhost_.reset();
  gateway_.reset();
}

std::string MainRoad::Start() {
  gateway_->Start();
  if (!gateway_->WaitReady(std::chrono::seconds(30))) {
    return "the gateway did not come up:\n" + gateway_->Output();
  }
  if (!modhost_->Start()) {
    return "modhost could not be spawned";
  }
  return "";
}

gwtest::HttpResponse MainRoad::Call(const std::string& method, const std::string& target,
                                    const std::string& body, std::chrono::milliseconds limit) const {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // An empty POST or PUT still gets "Content-Length: 0", so the gateway does not wait for a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw +=
        "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  // Sent again while the gateway has not registered the module routes yet.
  return gwtest::HttpSendRouted(gateway_->Port(), raw, limit);
}

std::vector<pid_t> MainRoad::WorkersLogging(const std::string& piece) const {
  // A worker's line may reach its log file a moment after the answer it belongs to.
  (void)modhost_->WorkerLog().WaitFor(piece, 1);
  std::vector<pid_t> pids;
  for (const auto& l : modhost_->WorkerLog().Matching(piece)) {
    pids.push_back(l.pid);
  }
  return pids;
}

std::string MainRoad::Outputs() const {
  std::string out =
      "--- gateway:\n" + gateway_->Output() + "\n--- modhost:\n" + modhost_->Stdout() + "\n--- master log:\n";
  for (const auto& l : modhost_->MasterLog().Lines()) {
    out += l.text + "\n";
  }
  out += "--- worker logs:\n";
  for (const auto& l : modhost_->WorkerLog().Lines()) {
    out += l.text + "\n";
  }
  return out;
}

bool ProcessAlive(pid_t pid) {
  // Signal 0 checks only that the pid exists and may be signalled; nothing is delivered.
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold ')', so the last one is taken; the
  // state letter is two characters on, e.g. "42 (a) b) Z" gives 'Z'.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    // Names that are not numbers, such as "self", give 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atol(d.path().filename().c_str()));
    if (pid <= 0) {
      continue;
    }
    std::ifstream in(d.path() / "environ");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < text.size()) {
      // Entries are NUL-separated; the last may lack its NUL, which is why npos takes the rest of
      // the text.
      const size_t end = text.find('\0', at);
      const std::string e = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (e == entry && ProcessAlive(pid)) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) {
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

}  // namespace mainroad::test
