// The command line of the service programs: "-log.dir" and "-PRCN".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"

namespace ormel::boot {

struct CommandLine {
  std::string logDir = ".";  // "log.dir"
  std::string prcn;          // "PRCN"
  bool help = false;         // "-h" or "-help" was given: reading stopped there
};

// Reads "-log.dir" and "-PRCN" (also with "--", as "-name=value" or "-name value") over the
// given defaults; reading stops at the first word that is not an option, or at "-h"/"-help".
// An unknown option or one without its value fails with the reason and the usage text.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args, CommandLine defaults,
                                     std::string_view usage);

}  // namespace ormel::boot
