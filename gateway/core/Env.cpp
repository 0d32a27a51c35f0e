#include "gateway/core/Env.h"

#include <cstdlib>

#include "scheduler/pubfile/PubFile.h"

namespace gateway::core {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

std::string GetLowerAppName(std::string_view fallback) {
  const std::string name = Env("APP_NAME");
  return pubfile::LowerCase(name.empty() ? std::string(fallback) : name);  // as the publication reader folds it
}

bool CheckLocalMode() { return Upper(Env("APP_RUNNING_MODE")) == RUNNING_MODE_LOCAL; }

}  // namespace gateway::core
