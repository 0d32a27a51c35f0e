#include "scheduler/scheduler/SchedulerMain.h"

#include <cstdio>
#include <memory>

#include "ormel/boot/Boot.h"
#include "ormel/webstarter/WebStarter.h"
#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/scheduler/Controller.h"
#include "viviriridi/api/SysConf.h"

namespace scheduler {

namespace {
constexpr const char* kUsage =
    "usage: scheduler [-log.dir <dir>] [-PRCN <name>]\n"
    "  -log.dir  log dir (default \".\")\n"
    "  -PRCN     scheduler name (default \"scheduler\")";

void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

ormel::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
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
    std::string* field = name == "log.dir" ? &cl.logDir : name == "PRCN" ? &cl.prcn : nullptr;
    if (!field) return ormel::Fail((name == "h" || name == "help" ? "" : "flag provided but not defined: -" + name + "\n") + kUsage);
    if (!hasValue) {
      if (i + 1 >= args.size()) return ormel::Fail("flag needs an argument: -" + name + "\n" + kUsage);
      value = args[++i];
    }
    *field = value;
  }
  return cl;
}

int Main(int argc, char** argv) {
  namespace boot = ormel::boot;
  auto controller = std::make_shared<Controller>();
  boot::RegisterBean(controller).Export<ormel::webstarter::WebBeanInitialization>();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto cl = ParseCommandLine(args); !cl) {
    PrintLine(cl.error().Text());
    return 2;
  }
  commonutil::InitLog();
  auto log = commonutil::Logger();
  log->Warn("application scheduler is running.");
  if (auto st = viviriridi::api::InitWebServerCfg(); !st) {
    PrintLine("Failed to init web server config: " + st.error().Text());
    log->Error("Failed to init web server config", st.error());
    return 1;
  }
  boot::SetProperty(boot::kStrictProperty, false);
  if (auto st = boot::RunApplication({viviriridi::api::GetExecutePath() + "/"}); !st) {
    PrintLine("scheduler: " + st.error().Text());
    log->Error("scheduler start failed:", st.error());
    return 1;
  }
  log->Info("scheduler stopped");
  return 0;
}

}  // namespace scheduler
