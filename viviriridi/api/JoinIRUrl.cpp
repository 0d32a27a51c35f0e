/*
 * Builds http or https addresses, by default to the internal routing address that InitWebServerCfg
 * stored.
 */
#include "viviriridi/api/JoinIRUrl.h"

#include "viviriridi/api/SysConf.h"

namespace viviriridi::api {

std::string JoinIRUrl(std::string_view ip, int port, std::string_view path, bool tls) {
  std::string out = tls ? "https://" : "http://";
  // A colon marks an IPv6 literal; one that already starts with '[' is kept as it is, so "::1"
  // becomes "[::1]" only once.
  const bool v6 = ip.find(':') != std::string_view::npos && !(ip.size() >= 2 && ip.front() == '[');
  if (v6) out += '[';
  out += ip;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  out += path;
  return out;
}

std::string JoinIRUrl(std::string_view path, bool tls) { return JoinIRUrl(IRIp, IRPort, path, tls); }

}  // namespace viviriridi::api
