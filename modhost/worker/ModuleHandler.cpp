#include "modhost/worker/ModuleHandler.h"

#include <ctime>

namespace modhost {

ModuleHandler::ModuleHandler(void* dlHandle, TaskEntryFn entry, int32_t refCount, uint32_t status,
                             const ModulePojo& module)
    : dlHandle_(dlHandle), entry_(entry), refCount_(refCount), status_(status), module_(module) {
  Touch();
}

void ModuleHandler::IncreRef() {
  // A count that would overflow stays where it is (the program traps on
  // signed overflow).
  if (refCount_ < INT32_MAX) {
    ++refCount_;
  }
}

void ModuleHandler::DecreRef() {
  if (refCount_ > INT32_MIN) {
    --refCount_;
  }
}

void ModuleHandler::Touch() { lastUse_ = static_cast<int64_t>(time(nullptr)); }

}  // namespace modhost
