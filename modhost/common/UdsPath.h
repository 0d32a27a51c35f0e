#pragma once
// Paths of the two Unix-domain sockets of the container, from APP_NAME and
// the setting "udsSocketDir" of container.json (both read anew at every call;
// change the setting only while the container and its gateway are stopped).

#include <string>

namespace modhost {

// "" when APP_NAME is unset, else "-" and APP_NAME with A-Z lowered.
std::string UdsPathSuffix();
// The directory of both sockets: the setting "udsSocketDir" (default "/tmp"),
// without a trailing "/" ("" for the root directory).
std::string UdsSocketDir();
// "<dir>/udsgateway" + suffix: the gateway's socket ("/tmp/udsgateway..." by
// default; the gateway's app.udsgateway.socketdir must name the same directory).
std::string GatewayUdsPath();
// "<dir>/uds-modhost-inner" + suffix: the master's socket for its workers.
std::string InnerUdsPath();

}  // namespace modhost
