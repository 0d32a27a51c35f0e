#include "modhost/worker/ConnectorToMaster.h"

#include <list>

#include "modhost/common/Log.h"
#include "modhost/common/ModuleKey.h"
#include "modhost/common/PipeCmd.h"
#include "modhost/common/UdsPath.h"
#include "modhost/worker/ModuleMgtRegistry.h"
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

int32_t ConnectorToMaster::ExecCmd(const std::string& cmd, const ModulePojo& module) {
  LogInfo("exec cmd:" + cmd + ", Module: " + module.getName(), MH_POS);
  IModuleMgt* mgt = GetModuleMgt(module);
  if (mgt == nullptr) {
    LogInfo("unknow libtype: " + module.getType(), MH_POS);
    ModuleMgtRegistry::Instance().RunUnhostedModuleHook(cmd, module);
    return -1;
  }
  if (cmd == "addModule") {
    return mgt->LoadModule(module);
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
