/*
 * Builds each log line as head, optional error code, cut message and call position, and hands it
 * to the process's log manager. A level call is dropped unless the configured level allows it.
 * Otherwise the line goes into a per-thread buffer and is pushed, marked urgent from Error up. The
 * head keeps per-thread caches of the second's text and of the id text, so local time is converted
 * only when the second changes for that thread. The process hooks create, replace or end the
 * manager.
 */
#include "modhost/common/Log.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "modhost/common/LocalTime.h"
#include "modhost/common/LogCfg.h"
#include "modhost/common/LogMgr.h"
#include "modhost/common/ParseUtil.h"

namespace modhost {

namespace {

// Last two decimal digits with a leading zero, e.g. 7 gives "07" and 123 gives "23".
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

template <class T>
void AppendNumber(std::string& out, T v) {
  // 24 characters hold the decimal form of any 64-bit integer with its sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The line is built in a buffer of the logging thread, kept from line to line (no allocation
// once it has grown), and copied once into the writer's queue.
void Emit(int32_t level, const uint32_t* code, std::string_view message, const LogPosition& position) {
  // With the default level 3, Trace (1) and Debug (2) lines are dropped before any formatting.
  if (!LogEnabled(level)) {
    return;
  }
  thread_local std::string line;
  line.clear();
  AppendLogLine(line, level, code, message, position, NowNs());
  // Instance(false) creates the manager on first use; Error lines are pushed as urgent.
  LogMgr::Instance(false)->Push(line, level >= kLogError);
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
      // Unknown levels get five blanks, so the columns after the tag stay aligned.
      return "     ";
  }
}

std::string FormatLogHead(const char* tag) { return FormatLogHead(tag, NowNs()); }

std::string FormatLogHead(const char* tag, int64_t nowNs) {
  std::string out;
  AppendLogHead(out, tag, nowNs);
  return out;
}

void AppendLogHead(std::string& out, const char* tag, int64_t nowNs) {
  // "[MM-DD hh:mm:ss." of the last second this thread logged in (converting a time to local
  // time takes a process-wide lock), and "[pid:thread]," of this thread in this process.
  thread_local time_t cachedSecond = -1;
  thread_local char secondText[16];
  thread_local pid_t cachedPid = 0;
  thread_local char idText[48];
  thread_local size_t idLen = 0;
  // Only whole seconds are cached; the milliseconds are appended on every call.
  const auto second = static_cast<time_t>(nowNs / 1000000000LL);
  if (second != cachedSecond) {
    struct tm tmv {};
    LocalTime(second, &tmv);
    std::string text;
    text.reserve(sizeof secondText);
    text.push_back('[');
    Append2(text, tmv.tm_mon + 1);
    text.push_back('-');
    Append2(text, tmv.tm_mday);
    text.push_back(' ');
    Append2(text, tmv.tm_hour);
    text.push_back(':');
    Append2(text, tmv.tm_min);
    text.push_back(':');
    Append2(text, tmv.tm_sec);
    text.push_back('.');
    // The text is exactly 16 characters, e.g. "[03-07 09:05:02.", so it fills secondText with no
    // terminator, and it is appended by that fixed length.
    text.copy(secondText, sizeof secondText);
    cachedSecond = second;
  }
  const pid_t pid = OwnPid();
  // cachedPid starts at 0, so each thread builds its id text on its first line, and again whenever
  // OwnPid returns another value.
  if (pid != cachedPid) {
    std::string text = ",[";
    AppendNumber(text, pid);
    text.push_back(':');
    AppendNumber(text, static_cast<unsigned long>(pthread_self()));
    text += "],";
    idLen = text.copy(idText, sizeof idText);
    cachedPid = pid;
  }
  out.append(secondText, sizeof secondText);
  // Milliseconds without padding: 1234567890 ns gives "234", 1005000000 ns gives "5".
  AppendNumber(out, (nowNs / 1000000LL) % 1000);
  out += "],";
  out.append(tag);
  out.append(idText, idLen);
}

std::string FormatLogPosition(const LogPosition& position) {
  std::string out;
  AppendLogPosition(out, position);
  return out;
}

void AppendLogPosition(std::string& out, const LogPosition& position) {
  std::string_view file = position.GetFile();
  // Keeps only the base name, e.g. "src/a/Log.cpp" becomes "Log.cpp"; a name without a slash stays
  // as it is.
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) {
    file = file.substr(slash + 1);
  }
  out.push_back('[');
  out.append(position.GetFunction());
  out.push_back('|');
  out.append(file);
  out.push_back('|');
  AppendNumber(out, position.GetLine());
  out.push_back(']');
}

std::string BuildLogLine(int32_t level, const uint32_t* code, const std::string& message,
                         const LogPosition& position, int64_t nowNs) {
  std::string line;
  AppendLogLine(line, level, code, message, position, nowNs);
  return line;
}

void AppendLogLine(std::string& out, int32_t level, const uint32_t* code, std::string_view message,
                   const LogPosition& position, int64_t nowNs) {
  AppendLogHead(out, LogTag(level), nowNs);
  if (code != nullptr) {
    out += "ErrorCode:";
    // The code is printed unsigned, so a caller's -1 shows as 4294967295.
    AppendNumber(out, *code);
    out.push_back(',');
  }
  // substr cuts longer messages at kMaxLogMessage bytes and leaves shorter ones whole.
  out.append(message.substr(0, kMaxLogMessage));
  AppendLogPosition(out, position);
  out.push_back('\n');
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

// Instance(true) builds a new manager; the inherited one only has its descriptor closed and is
// kept, never freed.
void ReInitLogMgr(const std::string& name) { LogMgr::Instance(true)->ReInit(name); }

void StopLogMgr() {
  // Makes sure a manager exists, so DestroyInstance finds one to close and the close marker is
  // written.
  LogMgr::Instance(false);
  LogMgr::DestroyInstance();
}

}  // namespace modhost
