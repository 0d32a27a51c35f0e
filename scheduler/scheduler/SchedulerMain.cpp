/*
 * Entry point of the scheduler program. It registers the Controller as a web bean and parses the
 * options, where a bad command line exits with 2 and a help request prints the usage and exits
 * with 0. It then sets up logging and the web server configuration, and runs the boot application
 * from the executable's directory until it stops. Logging is set up only after the options are
 * read, so an option error is printed to stdout and never logged. The Controller is registered
 * before RunApplication, so the application finds it when it starts.
 */
#include "scheduler/scheduler/SchedulerMain.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "ormel/boot/Boot.h"
#include "ormel/boot/CommandLine.h"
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

std::string getExecutePath() {
  std::error_code ec;
  // Linux exposes the running binary as the symlink /proc/self/exe; any error in reading it falls
  // back to ".".
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    PrintLine("Failed to get execute path");
    return ".";
  }
  const std::string dir = exe.parent_path().string();
  // parent_path is empty when the link target is a bare name, so "." stands for the current
  // directory.
  return dir.empty() ? "." : dir;
}

ormel::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  // The defaults given here match CommandLine's own field defaults, and kUsage is handed over so a
  // parse error can carry the usage text.
  auto cl = ormel::boot::ParseCommandLine(args, {.logDir = ".", .prcn = "scheduler"}, kUsage);
  if (!cl) return tl::unexpected(cl.error());
  return CommandLine{cl->logDir, cl->prcn, cl->help};
}

int Main(int argc, char** argv) {
  namespace boot = ormel::boot;
  auto controller = std::make_shared<Controller>();
  boot::RegisterBean(controller).Export<ormel::webstarter::WebBeanInitialization>();

  // Skips the program name in argv[0]; when argc is 0 the range is empty rather than starting past
  // argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cl = ParseCommandLine(args);
  if (!cl) {
    PrintLine(cl.error().Text());
    return 2;
  }
  if (cl->help) {
    PrintLine(kUsage);
    return 0;
  }
  commonutil::InitLog();
  auto log = commonutil::Logger();
  log->Warn("application scheduler is running.");
  if (auto st = viviriridi::api::InitWebServerCfg(log); !st) {
    PrintLine("Failed to init web server config: " + st.error().Text());
    log->Error("Failed to init web server config", st.error());
    return 1;
  }
  boot::SetProperty(boot::kStrictProperty, false);
  // The executable's directory, with a trailing slash, is passed as the application's base path; a
  // successful return means the application has stopped.
  if (auto st = boot::RunApplication({getExecutePath() + "/"}); !st) {
    PrintLine("scheduler: " + st.error().Text());
    log->Error("scheduler start failed:", st.error());
    return 1;
  }
  log->Info("scheduler stopped");
  return 0;
}

}  // namespace scheduler
