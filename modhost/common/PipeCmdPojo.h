#pragma once
// One command from the master to a worker: a command word and a module.

#include <string>

#include "modhost/common/ModulePojo.h"

namespace modhost {

class PipeCmdPojo {
 public:
  PipeCmdPojo() = default;
  PipeCmdPojo(const std::string& cmd, const ModulePojo& module);
  PipeCmdPojo(const PipeCmdPojo&) = default;
  PipeCmdPojo& operator=(const PipeCmdPojo&) = default;
  virtual ~PipeCmdPojo() = default;

  const std::string& getCmd() const { return cmd_; }
  const ModulePojo& getModule() const { return module_; }
  ModulePojo& getModule() { return module_; }

 private:
  std::string cmd_;
  ModulePojo module_;
};

}  // namespace modhost
