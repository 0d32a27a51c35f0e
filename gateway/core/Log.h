// The gateway's logger: set once at start (InitLog of the program), used by the gateway's
// packages. Until it is set, lines go to a logger that writes nothing.
#pragma once

#include "ormel/ulog/Logger.h"

namespace gateway::core {

// The current logger handle; never null. The reference is this thread's copy of the handle:
// valid until this thread calls Logger() again after a SetLogger (copy it to keep it longer).
const ormel::ulog::Logger& Logger();
// Replaces the logger handle (null restores the one that writes nothing).
void SetLogger(ormel::ulog::Logger logger);

}  // namespace gateway::core
