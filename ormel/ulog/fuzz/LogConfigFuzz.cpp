// The log configuration file of the service programs ("etc/log.json"), on arbitrary text.
// Checks: no crash, hang or unbounded memory; a refusal says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/Check.h"
#include "ormel/ulog/Logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = ormel::ulog::ParseLogConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().Text().empty());
    return 0;
  }
  for (const auto& logger : cfg->Loggers) (void)ormel::ulog::GetLogLevel(logger.Level);
  return 0;
}
