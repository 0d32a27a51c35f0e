#pragma once
// How the master's managers reach module placement (ModuleMgt). Objects are
// owned by the master loop and never deleted through this interface.

#include <cstdint>
#include <list>
#include <string>

#include "modhost/common/ModuleKey.h"

namespace modhost {

class IModuleMgtForMaster {
 public:
  // Body of the configuration thread; 0 when it ends.
  virtual int32_t GetModuleFrmGateway() = 0;
  // Places a requested module: 0 when placed, already placed or not
  // configured; otherwise a failure code.
  virtual int32_t CheckAndAddModule(const ModuleKey& key) = 0;
  // Forgets a module a worker unloaded; text is "<name>|<version>".
  // 0, or -1 when the text has no "|".
  virtual int32_t UnloadModule(int32_t pid, const std::string& text) = 0;
  // A worker loaded a module and takes its requests; text is
  // "<name>|<version>". 0, or -1 when the text has no "|".
  virtual int32_t ModuleLoaded(int32_t pid, const std::string& text) = 0;
  // Replaces a worker by a new one for its modules that are not ageing.
  // 0, or -1 when no new worker can be started.
  virtual int32_t SpawnByOldProcess(int32_t pid) = 0;
  // Ages modules not requested for idleSeconds (negative: off).
  virtual void CheckModuleAgeing(int32_t idleSeconds) = 0;
  // The keys of all placed modules (ageing ones included).
  virtual std::list<ModuleKey> GetLoadedModuleKeys() = 0;

 protected:
  ~IModuleMgtForMaster() = default;
};

}  // namespace modhost
