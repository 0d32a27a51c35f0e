// Linked into every modhost fuzz target: the container log of the target's process is switched
// off (DevLogLevel above Error, in a settings file of a temporary home), so that a run measures
// the parsers, not the writing of their complaints. The home is removed at exit.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string& Home() {
  static std::string home;
  return home;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/modhost-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  Home() = dir;
  std::filesystem::create_directories(Home() + "/conf");
  std::filesystem::create_directories(Home() + "/log");
  std::ofstream(Home() + "/conf/containerlog.json")
      << R"({"DevLogLevel": 6, "LogBufferWriteRate": 1, "LogBufferNum": 100, "MaxFileSize": 20, "MaxFileNum": 2})";
  setenv("MODHOST_HOME", dir, 1);
  setenv("_APP_LOG_DIR", (Home() + "/log").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Home(), ec);
  });
  return 0;
}
