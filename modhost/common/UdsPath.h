#pragma once
// Paths of the two Unix-domain sockets of the container, from APP_NAME
// (read anew at every call).

#include <string>

namespace modhost {

// "" when APP_NAME is unset, else "-" and APP_NAME with A-Z lowered.
std::string UdsPathSuffix();
// "/tmp/udsgateway" + suffix: the gateway's socket.
std::string GatewayUdsPath();
// "/tmp/uds-modhost-inner" + suffix: the master's socket for its workers.
std::string InnerUdsPath();

}  // namespace modhost
