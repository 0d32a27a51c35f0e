#include "modhost/common/Log.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "modhost/common/LocalTime.h"
#include "modhost/common/LogCfg.h"
#include "modhost/common/LogMgr.h"

namespace modhost {

namespace {

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void Emit(int32_t level, const uint32_t* code, const std::string& message, const LogPosition& position) {
  if (!LogEnabled(level)) {
    return;
  }
  LogMgr::Instance(false)->Push(BuildLogLine(level, code, message, position, NowNs()), level >= kLogError);
}

}  // namespace

bool LogEnabled(int32_t level) { return LogCfg::Instance()->GetDevLogLevel() <= level; }

const char* LogTag(int32_t level) {
  switch (level) {
    case kLogTrace:
      return "Trace";
    case kLogDebug:
      return "Debug";
    case kLogInfo:
      return "Info ";
    case kLogWarn:
      return "Warn ";
    case kLogError:
      return "Error";
    default:
      return "     ";
  }
}

std::string FormatLogHead(const char* tag) { return FormatLogHead(tag, NowNs()); }

std::string FormatLogHead(const char* tag, int64_t nowNs) {
  // The local time of the last second this thread logged in (converting takes a process-wide
  // lock).
  thread_local time_t cachedSecond = -1;
  thread_local struct tm cachedTm {};
  const auto second = static_cast<time_t>(nowNs / 1000000000LL);
  if (second != cachedSecond) {
    LocalTime(second, &cachedTm);
    cachedSecond = second;
  }
  const struct tm& tmv = cachedTm;
  const int64_t ms = (nowNs / 1000000LL) % 1000;
  std::string out;
  out.reserve(64);
  out.push_back('[');
  Append2(out, tmv.tm_mon + 1);
  out.push_back('-');
  Append2(out, tmv.tm_mday);
  out.push_back(' ');
  Append2(out, tmv.tm_hour);
  out.push_back(':');
  Append2(out, tmv.tm_min);
  out.push_back(':');
  Append2(out, tmv.tm_sec);
  out.push_back('.');
  out += std::to_string(ms);
  out += "],";
  out += tag;
  out += ",[";
  out += std::to_string(getpid());
  out.push_back(':');
  out += std::to_string(static_cast<unsigned long>(pthread_self()));
  out += "],";
  return out;
}

std::string FormatLogPosition(const LogPosition& position) {
  std::string_view file = position.GetFile();
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) {
    file = file.substr(slash + 1);
  }
  std::string out;
  out.reserve(position.GetFunction().size() + file.size() + 16);
  out.push_back('[');
  out.append(position.GetFunction());
  out.push_back('|');
  out.append(file);
  out.push_back('|');
  out += std::to_string(position.GetLine());
  out.push_back(']');
  return out;
}

std::string BuildLogLine(int32_t level, const uint32_t* code, const std::string& message,
                         const LogPosition& position, int64_t nowNs) {
  const size_t msgLen = message.size() < kMaxLogMessage ? message.size() : kMaxLogMessage;
  std::string line = FormatLogHead(LogTag(level), nowNs);
  line.reserve(line.size() + msgLen + 128);
  if (code != nullptr) {
    line += "ErrorCode:";
    line += std::to_string(*code);
    line.push_back(',');
  }
  line.append(message, 0, msgLen);
  line += FormatLogPosition(position);
  line.push_back('\n');
  return line;
}

void LogTrace(const std::string& message, const LogPosition& position) {
  Emit(kLogTrace, nullptr, message, position);
}

void LogDebug(const std::string& message, const LogPosition& position) {
  Emit(kLogDebug, nullptr, message, position);
}

void LogInfo(const std::string& message, const LogPosition& position) {
  Emit(kLogInfo, nullptr, message, position);
}

void LogWarn(const std::string& message, const LogPosition& position) {
  Emit(kLogWarn, nullptr, message, position);
}

void LogError(uint32_t code, const std::string& message, const LogPosition& position) {
  Emit(kLogError, &code, message, position);
}

void InitLogMgr(const std::string& name) { LogMgr::Instance(false)->Init(name); }

void ReInitLogMgr(const std::string& name) { LogMgr::Instance(true)->ReInit(name); }

void StopLogMgr() {
  LogMgr::Instance(false);
  LogMgr::DestroyInstance();
}

}  // namespace modhost
