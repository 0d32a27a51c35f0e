#include "modhost/worker/ConnectorToMaster.h"

#include <cerrno>
#include <list>
#include <string>

#include "modhost/common/Log.h"
#include "modhost/common/ModuleKey.h"
#include "modhost/common/PipeCmd.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/ModuleMgtRegistry.h"
#include "modhost/worker/ModuleRefusal.h"
#include "modhost/worker/VandWorkerProcessCycle.h"

namespace modhost {

ConnectorToMaster::ConnectorToMaster() : client_(this) {}

int32_t ConnectorToMaster::InitAndShakeHand() {
  int32_t rc = client_.Connect(InnerUdsPath());
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "connect master fail.", MH_POS);
    return rc;
  }
  rc = client_.SendTo(BuildProcessCmd("shakehand"));
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "shake hand to master fail.", MH_POS);
    return rc;
  }
  return 0;
}

void ConnectorToMaster::Run() {
  client_.RunEventLoop();
  LogInfo("master connection ended, no further commands", MH_POS);
}

int32_t ConnectorToMaster::DoAsyncRead(int /*fd*/, const std::string& text) {
  std::list<PipeCmdPojo> commands;
  const int32_t rc = parse(text, commands);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "cmd parse fail.", MH_POS);
    return rc;
  }
  for (const PipeCmdPojo& command : commands) {
    ExecCmd(command.getCmd(), command.getModule());
  }
  return 0;
}

int32_t ConnectorToMaster::DoSyncWrite(const std::string& /*id*/, const std::string& text) {
  return client_.SendTo(text);
}

namespace {

// A module of a type no manager hosts (a misspelt or missing "type") would leave its requests in
// the gateway's queue with nobody to pull them: they are answered 503 until it is deleted.
void RefuseUnknownType(const std::string& cmd, const ModulePojo& module) {
  if (cmd == "addModule") {
    std::string types;
    for (const std::string& t : ModuleMgtRegistry::Instance().Types()) {
      types += (types.empty() ? "" : ", ") + t;
    }
    LogError(EINVAL,
             "module " + module.getName() + ":" + module.getVersion() + " has the type \"" +
                 module.getType() + "\", which no manager hosts (types: " + types +
                 "): its requests are answered 503",
             MH_POS_AS("ExecCmd"));
    WorkerModuleRefusal().Refuse(ModuleKey(module));
  } else if (cmd == "deleteModule") {
    WorkerModuleRefusal().Release(module.getName());
  }
}

}  // namespace

int32_t ConnectorToMaster::ExecCmd(const std::string& cmd, const ModulePojo& module) {
  LogInfo("exec cmd:" + cmd + ", Module: " + module.getName(), MH_POS);
  IModuleMgt* mgt = GetModuleMgt(module);
  if (mgt == nullptr) {
    LogInfo("unknow libtype: " + module.getType(), MH_POS);
    if (!ModuleMgtRegistry::Instance().RunUnhostedModuleHook(cmd, module)) {
      RefuseUnknownType(cmd, module);
    }
    return -1;
  }
  if (cmd == "addModule") {
    const int32_t rc = mgt->LoadModule(module);
    if (rc == 0 && !mgt->IsLoaded(ModuleKey(module))) {
      // Hosted, but its load failed (each request tries again): not reported as loaded, so a
      // worker that ends in a later load still counts against the module.
      LogInfo("moduleLoaded not sent, module not loaded: " + module.getName(), MH_POS);
    } else if (rc == 0) {
      // The master counts a worker that ends while a module loads against that module; a
      // module that got this far loads without ending its worker.
      const std::string line = BuildProcessCmd("moduleLoaded", ModuleKey(module));
      if (!line.empty() && client_.SendTo(line) != 0) {
        LogInfo("moduleLoaded not sent, module: " + module.getName(), MH_POS);
      }
    }
    return rc;
  }
  if (cmd == "deleteModule") {
    mgt->UnLoadModule(module);
    return 0;
  }
  if (cmd == "modifyModule") {
    ModuleMgtRegistry::Instance().RunModifyModuleHook(ModuleKey(module));
    return 0;
  }
  if (cmd == "ageingModule") {
    mgt->Stop();
    return 0;
  }
  return 0;
}

}  // namespace modhost
