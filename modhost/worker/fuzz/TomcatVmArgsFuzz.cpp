// libFuzzer target: a Tomcat module's start options as they arrive in the
// application configuration, split into JVM options and exports, expanded
// against the environment, and the expanded JVM option text turned into the
// option list (class path from the homes' lib directories, "-Xrs" last).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "modhost/worker/JvmMgt.h"
#include "modhost/worker/TomcatEnv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    setenv("FUZZ_HOME", "/nonexistent", 1);
    setenv("FUZZ.NAME", "value $FUZZ_HOME", 1);
    return true;
  }();
  (void)once;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> options;
  modhost::ParseVmArgs(text, options);
  for (auto& [key, value] : options) {
    modhost::ReplaceEnvVarByValue(value);
  }
  const auto vm = options.find("vmArgs");
  if (vm != options.end()) {
    (void)modhost::BuildJvmOptionList(vm->second);
  }
  return 0;
}
