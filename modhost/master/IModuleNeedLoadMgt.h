#pragma once
// How the master's managers reach the table of requested modules
// (ModuleNeedLoadMgt). Never deleted through this interface.

#include <cstdint>
#include <list>

#include "modhost/common/ModuleKey.h"

namespace modhost {

class IModuleNeedLoadMgt {
 public:
  // Body of the load-request thread; 0 when it ends (fast stop).
  virtual int32_t GetModuleNeedLoadFrmGW() = 0;
  virtual void RemoveModule(const ModuleKey& key) = 0;
  // The key has been requested (and is still in the table).
  virtual bool IsModuleNeedLoad(const ModuleKey& key) = 0;
  // Removes and returns the keys not requested for longer than idleSeconds.
  virtual std::list<ModuleKey> GetAgedModules(int32_t idleSeconds) = 0;
  // Removes the keys of modules that are no longer placed.
  virtual void ClearNonExistModule() = 0;

 protected:
  ~IModuleNeedLoadMgt() = default;
};

}  // namespace modhost
