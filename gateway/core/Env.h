// Small functions of the gateway's environment.
#pragma once

#include <string>
#include <string_view>

namespace gateway::core {

inline constexpr std::string_view RUNNING_MODE_LOCAL = "LOCAL";

// APP_NAME in lower case, or `fallback` in lower case when APP_NAME is empty or unset.
std::string GetLowerAppName(std::string_view fallback);
// True when APP_RUNNING_MODE, in upper case, is "LOCAL".
bool CheckLocalMode();

}  // namespace gateway::core
