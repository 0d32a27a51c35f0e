#pragma once
// What tells one worker process from a later one that got the same pid: its
// pid and the time it started, in clock ticks after boot (field 22 of
// /proc/<pid>/stat), as "<pid>:<ticks>". A worker writes its own into the
// Tomcat base directory it makes; the master keeps the one of each worker it
// forks and removes a gone worker's base directory only when they match.
// Header only.

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace modhost {

// The token of process pid; "" when it cannot be read (no such process).
inline std::string WorkerToken(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) {
    return "";
  }
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  // After the name: state is field 3, start time field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) {
      return "";
    }
  }
  return field.find_first_not_of("0123456789") == std::string::npos ? std::to_string(pid) + ":" + field : "";
}

// The file in a base directory holding the token of the worker that made it.
inline constexpr const char* kWorkerTokenFile = ".worker";

}  // namespace modhost
