/*
 * Builds a response from its parts, moving the body it takes by value into the member, so a caller
 * that moves its body in causes no copy.
 */
#include "modhost/common/ResponsePojo.h"

namespace modhost {

ResponsePojo::ResponsePojo(const std::string& moduleName, const std::string& version,
                           const std::string& serialNo, uint32_t status, std::string body,
                           const std::string& header)
    : moduleName_(moduleName),
      version_(version),
      serialNo_(serialNo),
      status_(status),
      body_(std::move(body)),
      header_(header) {}

}  // namespace modhost
