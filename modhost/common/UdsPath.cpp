/*
 * Builds the two socket paths from the "udsSocketDir" setting and an APP_NAME suffix, rereading
 * both on every call.
 */
#include "modhost/common/UdsPath.h"

#include <cstdlib>

#include "modhost/common/PropertyLoader.h"

namespace modhost {

std::string UdsPathSuffix() {
  const char* app = std::getenv("APP_NAME");
  if (app == nullptr) {
    return std::string();
  }
  std::string out = "-";
  for (const char* p = app; *p != '\0'; ++p) {
    const char c = *p;
    // Only ASCII A-Z are lowered and every other byte is kept, so "MyApp" gives "-myapp".
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string UdsSocketDir() {
  std::string dir = getStrProperty("udsSocketDir");
  // "/tmp//" becomes "/tmp". A lone "/" is kept here and then returned as "", so the paths start
  // with "/udsgateway" and not "//udsgateway".
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  return dir == "/" ? std::string() : dir;
}

std::string GatewayUdsPath() { return UdsSocketDir() + "/udsgateway" + UdsPathSuffix(); }

std::string InnerUdsPath() { return UdsSocketDir() + "/uds-modhost-inner" + UdsPathSuffix(); }

}  // namespace modhost
