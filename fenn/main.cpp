// fennservice: runs GraphQL queries and mutations of published applications against their
// databases, and takes publications of domain-model libraries.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fenn/common/Allocator.h"
#include "fenn/common/Common.h"
#include "fenn/kavrindriver/Connection.h"
#include "fenn/service/Front.h"
#include "fenn/service/LibraryCheck.h"
#include "fenn/service/Stop.h"
#include "ormel/boot/Boot.h"
#include "ormel/boot/CommandLine.h"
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

}  // namespace

int main(int argc, char** argv) {
  namespace boot = ormel::boot;
  const bool keepsFreed = fenn::common::KeepFreedMemory();
  boot::RegisterBean(std::make_shared<fennservice::Controller>())
      .Export<ormel::webstarter::WebBeanInitialization>();
  (void)kavrindriver::RegisterDriver();
  // A publication's library is checked and migrated by the service started again in this mode.
  if (argc >= 2 && std::string(argv[1]) == fennservice::kCheckLibraryArg)
    return fennservice::LibraryCheckMain(argc, argv);

  auto cl =
      boot::ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), {}, kUsage);
  if (!cl) {
    Say(cl.error().Text());
    return 2;
  }
  if (cl->help) {
    Say(kUsage);
    return 0;
  }
  fenn::common::InitLog();
  auto& log = fenn::common::Logger();
  log.Warn("log initiation be finished.");
  if (keepsFreed) {
    log.InfoF("allocator: blocks up to %v MiB from the heap, up to %v MiB of freed memory kept",
              fenn::common::kHeapBlockLimit >> 20, fenn::common::kKeptFreeLimit >> 20);
  } else if (!fenn::common::CLibraryHeap()) {
    log.InfoF("allocator: %v, its own thread caches and return of memory", fenn::common::HeapLibrary());
  } else {
    log.Info("allocator: thresholds left as GLIBC_TUNABLES sets them");
  }
  if (auto st = viviriridi::api::InitWebServerCfg(ormel::ulog::factory.GetLogger("quillon/fenn")); !st) {
    log.Warn(st.error().Text());
    Say("fennservice: " + st.error().Text());
    return 1;
  }
  log.Warn("webserver cfg be finished.");
  boot::SetProperty(boot::kStrictProperty, false);
  // Registered last: its stop runs first and bounds the whole stop.
  boot::RegisterBean(std::make_shared<fennservice::StopDeadline>());
  if (auto st = boot::RunApplication({viviriridi::api::GetExecutePath() + "/"}); !st) {
    Say("fennservice: " + st.error().Text());
    fennservice::EndProcess(1);
  }
  // Handlers abandoned at the stop deadline may still run: no static object is destroyed.
  fennservice::EndProcess(0);
}
