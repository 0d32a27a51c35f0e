#pragma once
// How module placement has the requests of a module that cannot be hosted
// answered 503 (ModuleRefusal). Never deleted through this interface.

#include <string>

#include "modhost/common/ModuleKey.h"

namespace modhost {

class IModuleRefusal {
 public:
  // Starts answering every request of the module 503 (nothing when its key
  // is answered already; another version of the same name is replaced),
  // with reason as the answer's body (empty: "module not available").
  virtual void Refuse(const ModuleKey& key, const std::string& reason = "") = 0;
  // Stops answering for the module of that name.
  virtual void Release(const std::string& name) = 0;

 protected:
  ~IModuleRefusal() = default;
};

}  // namespace modhost
