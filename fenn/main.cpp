// fennservice: runs GraphQL queries and mutations of published applications against their
// databases, and takes publications of domain-model libraries.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fenn/common/Common.h"
#include "fenn/kavrindriver/Connection.h"
#include "fenn/service/Front.h"
#include "ormel/boot/Boot.h"
#include "ormel/webstarter/WebStarter.h"
#include "viviriridi/api/SysConf.h"

namespace {

constexpr const char* kUsage =
    "usage: fennservice [-log.dir <dir>] [-PRCN <name>]\n"
    "  -log.dir  log dir (default \".\")\n"
    "  -PRCN     process instance name (default \"\")";

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// -name value, -name=value, --name...; returns the exit status when the program must end.
int ParseArgs(const std::vector<std::string>& args, std::string& logDir) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") break;
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::string name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      Say(kUsage);
      return 0;
    }
    if (name != "log.dir" && name != "PRCN") {
      Say("flag provided but not defined: -" + name + "\n" + kUsage);
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        Say("flag needs an argument: -" + name + "\n" + kUsage);
        return 2;
      }
      value = args[++i];
    }
    if (name == "log.dir") logDir = value;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace boot = ormel::boot;
  boot::RegisterBean(std::make_shared<fennservice::Controller>()).Export<ormel::webstarter::WebBeanInitialization>();
  (void)kavrindriver::RegisterDriver();

  std::string logDir = ".";
  if (int rc = ParseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), logDir); rc >= 0) return rc;
  fenn::common::InitLog();
  auto& log = fenn::common::Logger();
  log.Warn("log initiation be finished.");
  if (auto st = viviriridi::api::InitWebServerCfg(); !st) {
    log.Warn(st.error().Text());
    Say("fennservice: " + st.error().Text());
    return 1;
  }
  log.Warn("webserver cfg be finished.");
  boot::SetProperty(boot::kStrictProperty, false);
  if (auto st = boot::RunApplication({viviriridi::api::GetExecutePath() + "/"}); !st) {
    Say("fennservice: " + st.error().Text());
    return 1;
  }
  return 0;
}
