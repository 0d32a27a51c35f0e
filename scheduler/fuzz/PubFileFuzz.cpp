// libFuzzer target: a publication file (YAML) read into records. Any input must end in records
// or a load error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scheduler/scheduler/AppFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = scheduler::LoadPubDocument(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  viviriridi::api::AllAppConfig all;
  scheduler::parseAppFile(scheduler::AppEntry(*doc), all);
  (void)viviriridi::api::ToJSON(all);
  return 0;
}
