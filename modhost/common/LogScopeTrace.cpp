/*
 * Writes a Trace-level entry line when a scope opens and an exit line carrying the elapsed whole
 * milliseconds when it closes, both through the current LogMgr.
 */
#include "modhost/common/LogScopeTrace.h"

#include "modhost/common/LocalTime.h"
#include "modhost/common/Log.h"
#include "modhost/common/LogMgr.h"

namespace modhost {

LogScopeTrace::LogScopeTrace(const LogPosition& position) {
  if (!LogEnabled(kLogTrace)) {
    return;
  }
  startMs_ = NowNs() / 1000000LL;
  position_ = FormatLogPosition(position);
  LogMgr::Instance(false)->Write(FormatLogHead("Trace") + "==> " + position_ + "\n");
}

LogScopeTrace::~LogScopeTrace() {
  // An empty position_ means the constructor skipped logging, so an exit line never appears
  // without its entry line.
  if (position_.empty() || !LogEnabled(kLogTrace)) {
    return;
  }
  const int64_t elapsed = NowNs() / 1000000LL - startMs_;
  LogMgr::Instance(false)->Write(FormatLogHead("Trace") + "<== [" + std::to_string(elapsed) + "ms] " +
                                 position_ + "\n");
}

}  // namespace modhost
