// modhost: the module container of one application. The process starts as
// the master; workers are forked from it (modhost/master, modhost/worker).

#include <pthread.h>

#include <iostream>

#include "modhost/common/Log.h"
#include "modhost/master/ForkMgt.h"
#include "modhost/master/VandProcessCycle.h"
#include "modhost/worker/CModuleMgt.h"
#include "modhost/worker/GoModuleMgt.h"
#include "modhost/worker/TomcatSvcMgt.h"

int main() {
  std::cout << "Modhost Start" << std::endl;
  // Block the master's six signals before the log starts its maintenance
  // thread, so that thread never runs the signal handler.
  const sigset_t blocked = modhost::VandBlockedSignalSet();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  modhost::InitLogMgr("Modhost");

  // Worker module managers are registered here, before any worker is
  // forked, e.g.:
  //   modhost::ModuleMgtRegistry::Instance().Register("C_MODULE", &CModuleMgt::GetInstance);
  // A type without a manager is refused by the worker ("unknow libtype: ").
  modhost::RegisterCModuleMgt();
  modhost::RegisterGoModuleMgt();
  modhost::RegisterTomcatSvcMgt();

  if (modhost::vandInitSignals() != 0) {
    return 1;
  }
  modhost::vandMasterProcessCycle();
  return 1;
}
