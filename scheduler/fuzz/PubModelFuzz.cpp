// libFuzzer target: the publication record a deployment agent sends (JSON), and the path rule
// applied to its file keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scheduler/pub/Pub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = scheduler::pub::ToPubModel(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  scheduler::pub::PathRule rule{"/nonexistent-fuzz-root/pub"};
  (void)rule.Check(*m);
  for (const auto& [key, value] : m->Files) (void)rule.Join(m->BasePath, key);
  return 0;
}
