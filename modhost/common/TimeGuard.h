#pragma once
// Scope guard that logs at Info "<name> cost ms:<elapsed>" when it ends.

#include <cstdint>
#include <string>

namespace modhost {

class TimeGuard {
 public:
  explicit TimeGuard(const std::string& name);
  ~TimeGuard();
  TimeGuard(const TimeGuard&) = delete;
  TimeGuard& operator=(const TimeGuard&) = delete;

 private:
  int64_t startUs_;
  std::string name_;
};

}  // namespace modhost
