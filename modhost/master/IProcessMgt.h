#pragma once
// How module placement reaches the worker channel (ProcessMgt). Never
// deleted through this interface. Process ids travel as int or as their
// decimal text, the form in which workers write their own id.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "modhost/common/ModulePojo.h"

namespace modhost {

class IProcessMgt {
 public:
  // Executes one line a worker sent (without its newline). 0 when executed
  // or ignored, -1 for a line with too few fields.
  virtual int32_t ParseProcessCmdAndAction(int& fd, const std::string& line) = 0;
  // Records fd as the connection of worker pid; true when added or changed.
  virtual bool RefreshSocket4Subprocess(int fd, const std::string& pid) = 0;
  // Sends worker pid the lines kept for it until its handshake.
  virtual void SendModuleToSubprocess(const std::string& pid) = 0;
  // Ends and forgets the worker's connection and what was kept for it. 0.
  virtual int32_t RemoveProcess(const std::string& pid) = 0;
  // Modules placed in a worker: sent as "addModule" lines at once when the
  // worker has shaken hands, else kept until its handshake.
  virtual void AddPending(int32_t pid, const std::list<ModulePojo>& modules) = 0;
  // Sends each worker of the map the "ageingModule" line of its first module.
  virtual void SendAgeing(const std::map<int32_t, std::list<ModulePojo>>& modules) = 0;

 protected:
  ~IProcessMgt() = default;
};

}  // namespace modhost
