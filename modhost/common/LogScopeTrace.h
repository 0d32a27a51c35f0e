#pragma once
// Logs the entry to and the exit from a block at Trace level:
//   head "==> [function|file|line]"  and  head "<== [N ms] [function|file|line]".

#include <cstdint>
#include <string>

#include "modhost/common/LogPosition.h"

namespace modhost {

class LogScopeTrace {
 public:
  explicit LogScopeTrace(const LogPosition& position);
  ~LogScopeTrace();
  LogScopeTrace(const LogScopeTrace&) = delete;
  LogScopeTrace& operator=(const LogScopeTrace&) = delete;

 private:
  std::string position_;
  int64_t startMs_ = 0;
};

}  // namespace modhost

#define MH_SCOPE_TRACE ::modhost::LogScopeTrace mhScopeTrace_(MH_POS)
