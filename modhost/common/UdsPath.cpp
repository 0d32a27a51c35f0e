#include "modhost/common/UdsPath.h"

#include <cstdlib>

namespace modhost {

std::string UdsPathSuffix() {
  const char* app = std::getenv("APP_NAME");
  if (app == nullptr) {
    return std::string();
  }
  std::string out = "-";
  for (const char* p = app; *p != '\0'; ++p) {
    const char c = *p;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string GatewayUdsPath() { return "/tmp/udsgateway" + UdsPathSuffix(); }

std::string InnerUdsPath() { return "/tmp/uds-modhost-inner" + UdsPathSuffix(); }

}  // namespace modhost
