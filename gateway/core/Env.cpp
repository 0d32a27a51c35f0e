/*
 * Reads the application name and running mode from the process environment. An unset variable
 * reads as an empty string, and case is folded for ASCII letters only, so any other byte passes
 * through unchanged.
 */
#include "gateway/core/Env.h"

#include <cstdlib>

namespace gateway::core {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

std::string GetLowerAppName(std::string_view fallback) {
  const std::string name = Env("APP_NAME");
  return Lower(name.empty() ? std::string(fallback) : name);
}

// Both "local" and "Local" match; an unset variable gives an empty string and so false.
bool CheckLocalMode() { return Upper(Env("APP_RUNNING_MODE")) == RUNNING_MODE_LOCAL; }

}  // namespace gateway::core
