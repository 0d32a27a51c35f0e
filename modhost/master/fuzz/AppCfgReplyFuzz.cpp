// The master's reading of the gateway's "appcfg" reply: the application configuration JSON
// into module records ("Modules" with capitalised members, else "modules"). Checks: no crash
// however deep or odd the text; a text nested past the bound gives no module.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/Check.h"
#include "modhost/master/AppConfigLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto modules = modhost::AppConfigLoader::parseAppCfgCmd(modhost::WordList{"appcfg", text});
  if (!modhost::JsonNestingWithin(text, modhost::AppConfigLoader::kMaxConfigJsonDepth))
    FUZZ_CHECK(modules.empty());
  FUZZ_CHECK(modules.size() <= text.size());
  return 0;
}
