// The scheduler program's main routine.
#pragma once

#include <string>
#include <vector>

#include "ormel/result/Result.h"

namespace scheduler {

struct CommandLine {
  std::string logDir = ".";        // "log.dir"
  std::string prcn = "scheduler";  // "PRCN"
  bool help = false;               // "-h" or "-help": the usage is asked for
};

// Reads "-log.dir", "-PRCN" (also with "--", as "-name=value" or "-name value") and "-h"/"-help";
// an unknown option fails with the usage text. Reading stops at the first word that is not an option.
ormel::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The directory of the running program ("." when the system cannot tell it; then "Failed to get
// execute path" is printed).
std::string getExecutePath();

// Options, logger, system configuration, components, then serves until SIGINT or SIGTERM.
// Exit status: 0 after a stop or the usage asked for; 1 when the system configuration or a web server cannot
// be set up; 2 for a bad command line.
int Main(int argc, char** argv);

}  // namespace scheduler
