// The system configuration files a service program reads at start: its "etc/sysconf" file (web
// server and internal routing address, database entries) and "etc/dbconf.json" (TLS settings
// of the database link). Input: the sysconf text, then optionally a NUL byte and the dbconf
// text. Checks: no crash however the files are made; a refusal says why; a database address
// is built only for a type the builder knows.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "ormel/boot/Boot.h"
#include "viviriridi/api/DBConf.h"
#include "viviriridi/api/SysConf.h"

namespace {

std::string& Root() {
  static std::string root;
  return root;
}

void Write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/sysconf-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  Root() = dir;
  std::filesystem::create_directories(Root() + "/etc/sysconf");
  setenv("APP_ROOT", dir, 1);
  setenv("APP_NAME", "demo", 1);
  setenv("APP_VERSION", "1.0", 1);
  setenv("PROCESS_NAME", "demoproc", 1);
  unsetenv("CIPHER_MASK_FILE");
  // The address builder prints its failures on standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  std::atexit([] { std::filesystem::remove_all(Root()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  Write(Root() + "/etc/sysconf/demo-1.0.json", input.substr(0, nul));
  const std::string dbconf = Root() + "/etc/dbconf.json";
  if (nul == std::string_view::npos) {
    std::filesystem::remove(dbconf);
  } else {
    Write(dbconf, input.substr(nul + 1));
  }

  const auto web = viviriridi::api::InitWebServerCfg();
  if (!web) FUZZ_CHECK(!web.error().Text().empty());
  const auto url = viviriridi::api::GetDBUrlByServiceConf("fenn");
  if (!url) {
    FUZZ_CHECK(!url.error().Text().empty());
  } else if (url->DBType != "mysql" && url->DBType != "kavrin") {
    FUZZ_CHECK(url->Url.empty());
  }
  ormel::boot::ResetForTests();
  return 0;
}
