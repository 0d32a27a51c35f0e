#include "modhost/worker/GoModuleRefusal.h"

#include "modhost/worker/RequestReply.h"

namespace modhost {

GoModuleRefusal& GoModuleRefusal::Instance() {
  // Never destroyed: the worker ends with _exit while its thread runs.
  static GoModuleRefusal* refusal = new GoModuleRefusal;
  return *refusal;
}

GoModuleRefusal::GoModuleRefusal() : ModuleRefusal(*RequestReply::Instance()) {}

}  // namespace modhost
