// The address of another service program behind the internal routing ("IR") endpoint.
#pragma once

#include <string>
#include <string_view>

namespace viviriridi::api {

// "http://<ip>:<port><path>", or "https://…" when `tls` is true; the path (query included) is
// appended unchanged. An IPv6 address is written in brackets ("http://[::1]:80/x").
std::string JoinIRUrl(std::string_view ip, int port, std::string_view path, bool tls);

// The same with the internal routing address that InitWebServerCfg read (IRIp, IRPort).
std::string JoinIRUrl(std::string_view path, bool tls);

}  // namespace viviriridi::api
