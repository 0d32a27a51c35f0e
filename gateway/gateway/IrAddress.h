// The gateway's addresses behind the internal routing endpoint.
#pragma once

#include <string>

namespace gateway::app {

// JoinIRUrl of the path, over TLS when the program's client TLS settings exist (its own
// protocol is "https").
std::string JoinIR(const std::string& pathAndQuery);

}  // namespace gateway::app
