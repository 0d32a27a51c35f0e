// The command lines a worker reads from the inner socket. Checks: every command read rebuilds
// (when its fields may travel) to one line that reads back to the same command.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "fuzz/Check.h"
#include "modhost/common/PipeCmd.h"

namespace {

bool Same(const modhost::PipeCmdPojo& a, const modhost::PipeCmdPojo& b) {
  const auto& m = a.getModule();
  const auto& n = b.getModule();
  return a.getCmd() == b.getCmd() && m.getName() == n.getName() && m.getVersion() == n.getVersion() &&
         m.getLocation() == n.getLocation() && m.getType() == n.getType() && m.getVmArgs() == n.getVmArgs();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<modhost::PipeCmdPojo> commands;
  const int rc = modhost::parse(text, commands);
  FUZZ_CHECK(rc == 0 || rc == -1);
  std::list<modhost::PipeCmdPojo> asList;
  FUZZ_CHECK(modhost::parse(text, asList) == rc);
  FUZZ_CHECK(asList.size() == commands.size());
  for (const auto& c : commands) {
    const std::string line = modhost::BuildCmd(c.getCmd(), c.getModule());
    if (line.empty()) continue;
    std::vector<modhost::PipeCmdPojo> again;
    FUZZ_CHECK(modhost::parse(line, again) == 0);
    FUZZ_CHECK(again.size() == 1);
    FUZZ_CHECK(Same(again.front(), c));
  }
  return 0;
}
