#pragma once
// The container's log call interface. Every part of modhost logs through
// these functions; a call never fails towards its caller.
//
// One line per call:
//   [MM-DD hh:mm:ss.ms],Level,[pid:thread],ErrorCode:N,message[function|file|line]
// (milliseconds without leading zeros, "ErrorCode:N," only for LogError,
// the message cut at kMaxLogMessage bytes).

#include <cstdint>
#include <string>
#include <string_view>

#include "modhost/common/LogPosition.h"
#include "modhost/common/ToStr.h"

namespace modhost {

enum LogLevel : int32_t {
  kLogTrace = 1,
  kLogDebug = 2,
  kLogInfo = 3,
  kLogWarn = 4,
  kLogError = 5,
};

constexpr size_t kMaxLogMessage = 102400;

void LogTrace(const std::string& message, const LogPosition& position);
void LogDebug(const std::string& message, const LogPosition& position);
void LogInfo(const std::string& message, const LogPosition& position);
void LogWarn(const std::string& message, const LogPosition& position);
// code: an errno value or a code of the caller's own; printed unsigned.
void LogError(uint32_t code, const std::string& message, const LogPosition& position);

// True when a line of that level would be written (DevLogLevel <= level).
bool LogEnabled(int32_t level);

// Five-character tag of a level ("Trace", "Debug", "Info ", "Warn ", "Error").
const char* LogTag(int32_t level);

// "[MM-DD hh:mm:ss.ms],Tag,[pid:thread]," for the current time, or for a given
// time in nanoseconds since the epoch.
std::string FormatLogHead(const char* tag);
std::string FormatLogHead(const char* tag, int64_t nowNs);
// "[function|file base name|line]".
std::string FormatLogPosition(const LogPosition& position);
// The whole line (with its newline) as the level functions build it.
std::string BuildLogLine(int32_t level, const uint32_t* code, const std::string& message,
                         const LogPosition& position, int64_t nowNs);
// The same texts appended to out (the level functions reuse one buffer per thread).
void AppendLogHead(std::string& out, const char* tag, int64_t nowNs);
void AppendLogPosition(std::string& out, const LogPosition& position);
void AppendLogLine(std::string& out, int32_t level, const uint32_t* code, std::string_view message,
                   const LogPosition& position, int64_t nowNs);

// Process hooks. The master calls InitLogMgr("Modhost") first thing; a worker
// calls ReInitLogMgr("sub_Modhost") first thing after fork, and StopLogMgr()
// just before it ends (pending lines and the close marker are written).
void InitLogMgr(const std::string& name);
void ReInitLogMgr(const std::string& name);
void StopLogMgr();

}  // namespace modhost
