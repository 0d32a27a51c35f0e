/*
 * Builds the gateway and runs it. Main creates the shared gateway state, the controller and the
 * configuration bean, and registers both beans with the boot framework; only then does it set up
 * logging and read the web server configuration. A route task runs beside RunApplication for as
 * long as the application runs. When RunApplication returns, the task is asked to stop and joined,
 * and only then does the result decide the exit status.
 */
#include "gateway/gateway/GatewayMain.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include "gateway/core/Gateway.h"
#include "gateway/core/Log.h"
#include "gateway/gateway/AppConfigurationBean.h"
#include "gateway/gateway/Controller.h"
#include "ormel/boot/Boot.h"
#include "ormel/ulog/Logger.h"
#include "ormel/webstarter/WebStarter.h"
#include "viviriridi/api/SysConf.h"

namespace gateway::app {

namespace {
// An unset variable and one set to the empty string both give the empty string, so callers cannot
// tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

std::string LogConfigPath() {
  const std::string home = Env("DUDADAZODI_HOME");
  if (home.empty()) return "../configs/log.json";
  return home + "/" + kDudadazodiConfigDir + "/configs/log.json";
}

void InitLog() {
  const std::string path = LogConfigPath();
  const std::string appRoot = Env("APP_ROOT");
  // The APP_ROOT check only prints a line when "$APP_ROOT/etc/log.json" cannot be stat'ed; logging
  // is still initialised from LogConfigPath either way.
  if (!appRoot.empty()) {
    struct stat st {};
    if (::stat((appRoot + "/etc/log.json").c_str(), &st) != 0) PrintLine("cfgPath stat error");
  }
  ormel::ulog::Init(path);
  core::SetLogger(ormel::ulog::GetLogger(kLoggerName));
}

int Main(int, char**) {
  namespace boot = ormel::boot;
  // Program initialisation: the gateway state and its two components.
  auto gw = std::make_shared<core::Gateway>();
  // The controller holds a reference to the gateway, so gw must outlive it; both are kept alive by
  // Main's shared pointers for the whole run.
  auto controller = std::make_shared<Controller>(*gw, &StarterContainer);
  boot::RegisterBean(controller).Export<ormel::webstarter::WebBeanInitialization>();
  auto bean = std::make_shared<AppConfigurationBean>(gw, controller);
  boot::RegisterBean(bean);  // a LifecycleListener

  // Main routine.
  InitLog();
  auto log = core::Logger();
  log->Warn("app gw starting...");
  if (auto st = viviriridi::api::InitWebServerCfg(log); !st) {
    log->Info(st.error());
    PrintLine("gateway: " + st.error().Text());
    return 1;
  }
  // The task is started before RunApplication so routes can be registered while the server comes
  // up. It gets the jthread's own stop token, which is requested further down.
  std::jthread routeTask([bean](std::stop_token stop) { bean->RegisterCurrAppRouteFromStarter(stop); });
  boot::SetProperty(boot::kStrictProperty, false);
  auto st = boot::RunApplication({viviriridi::api::GetExecutePath() + "/../configs"});
  // Requesting the stop before the join lets a task still waiting on the scheduler end, instead of
  // the join waiting for it to finish on its own.
  routeTask.request_stop();
  routeTask.join();
  if (!st) {
    log->Error("gateway start failed:", st.error());
    PrintLine("gateway: " + st.error().Text());
    return 1;
  }
  log->Info("gateway stopped");
  return 0;
}

}  // namespace gateway::app
