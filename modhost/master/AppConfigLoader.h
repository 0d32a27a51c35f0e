#pragma once
// The master's stateless exchange with the gateway socket, used by the
// configuration thread and the load-request thread, each on a client of its
// own: connect or reconnect, send one request (the command word and
// "container") and read one whole reply, and read the replies "appcfg" and
// "pullmodloadrsp" into module records or a module key.

#include <cstdint>
#include <list>
#include <string>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ModulePojo.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/UDSClient.h"

namespace modhost {

class AppConfigLoader {
 public:
  // 0 at once when connected; else connects to GatewayUdsPath(): 0, or the
  // failure code (logged "uds client connect fails, <path>").
  static int32_t connectGateway(UDSClient& client);
  // Closes and connects again. 0 or the failure code (logged).
  static int32_t ReconnectGW(UDSClient& client);
  static void closeGateway(UDSClient& client);
  // Sends [command, "container"] and reads one reply into reply. 0, the
  // send's failure code, or the receive's result.
  static int32_t getAppConfig(UDSClient& client, const std::string& command, WordList& reply);
  // The modules of an "appcfg" reply, in configuration order; empty for
  // any reply that is not usable.
  static std::list<ModulePojo> parseAppCfgCmd(const WordList& reply);
  // Deepest nesting of objects and arrays read in a configuration JSON.
  static constexpr size_t kMaxConfigJsonDepth = 64;
  // The modules that a configuration JSON lists ("Modules" with
  // capitalised members, else "modules" with lower-case ones); none for a
  // text nested deeper than kMaxConfigJsonDepth.
  static std::list<ModulePojo> getModuleFromStr(const std::string& json);
  // The key of a "pullmodloadrsp" reply; empty name and version otherwise.
  static ModuleKey ParseModuleNeedLoad(const WordList& reply);

  // Pause after a failed or empty exchange with the gateway, in
  // milliseconds: the setting "gatewayRetryDelayMs" (10000 when not set,
  // at least 10).
  static int64_t RetryDelayMs();
};

}  // namespace modhost
