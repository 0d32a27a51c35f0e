// Named loggers of the service programs.
//
//   ormel::ulog::factory.Init("/path/to/log.json");           // once, at program start
//   auto log = ormel::ulog::factory.GetLogger("quillon/gateway");
//   log->Info("listening on", addr);                           // joined: "listening on /tmp/x"
//   log->ErrorF("load app config failed: %v", err);            // printf-style, Go verbs
//
// Each configured logger writes every line into its own rotating, zipped log file and onto
// standard output: local time, level, caller (dir/file:line) and message, separated by tabs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"
#include "ormel/ulog/Format.h"

namespace spdlog {
class logger;
}

namespace ormel::ulog {

// Levels in ascending order.
enum class Level : int { Debug = 0, Info, Warn, Error, Panic, Fatal };

// "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "FATAL".
std::string_view LevelText(Level level) noexcept;

// The level of a configuration text, compared without regard to case; any other text selects Info.
Level GetLogLevel(std::string_view text) noexcept;

// One element of "loggers" in the log configuration file. A missing key reads as "" or 0.
struct LoggerConfig {
  std::string LogOutputPath;    // "file_path": directory (below the log home) and file name
  std::string Name;             // "name": matched against the names asked of GetLogger
  std::string Level;            // "level": lowest level written (info when unknown)
  std::int64_t MaxSize = 0;     // "max_size": MiB per file (0 → 10)
  std::int64_t MaxBackups = 0;  // "max_backups": backups kept (0 → 10, negative: no limit)
  std::int64_t MaxAge = 0;      // "max_age": days a backup is kept (0 → 7, negative: no limit)
  std::string Compress;         // "compress": read, not used (backups are always zipped)

  friend bool operator==(const LoggerConfig&, const LoggerConfig&) = default;
};

// The log configuration file: one JSON object.
struct Config {
  std::vector<LoggerConfig> Loggers;        // "loggers"
  std::vector<std::string> IgnorePackages;  // "ignore_pkg": source-path fragments kept out of the files

  friend bool operator==(const Config&, const Config&) = default;
};

// Decodes the configuration text. Unknown keys are ignored; a value of the wrong JSON type
// anywhere makes the whole text invalid.
Result<Config> ParseLogConfig(std::string_view text);
// Reads and decodes the configuration file.
Result<Config> LoadLogConfigFile(const std::string& path);

// Applies the defaults for limits that are 0: max_size 10, max_backups 10, max_age 7.
LoggerConfig AdjustLogConfig(LoggerConfig cfg);

// Prefix and extension of the current log file ("gateway", ".log"). A blank file path gives
// the program's file name without its extension followed by "-temp", and ".log".
struct FileName {
  std::string prefix;
  std::string ext;
};
FileName PrefixAndExt(std::string_view filePath, std::string_view programPath);

// What the logger factory reads from its process; tests hand in their own.
struct Environment {
  std::vector<std::string> args;                                 // command-line words, program path first
  std::function<std::string(const std::string&)> getenv;         // "" when unset
  std::function<void(std::string_view)> print;                   // one line onto standard output
  std::function<std::chrono::system_clock::time_point()> clock;  // for stamps and backup ages

  // The running process: /proc/self/cmdline, the environment, standard output, the system clock.
  static Environment FromProcess();
};

// The log home: the rest of the first word beginning with "-log.dir=" (if not empty), else
// $_APP_LOG_DIR/$PROCESS_NAME-$NODE_ID-$PROCESS_SLOT (all four set), else $TMPDIR, else "/tmp".
std::string GetLogHome(const Environment& env);

// The directory of an entry's files: the directory part of "file_path" below the log home
// (an absolute path too), or "log" below the log home when "file_path" is blank; cleaned.
std::string LogDirectory(std::string_view logHome, std::string_view filePath);

// Lexical clean-up of a path: duplicate and trailing separators, "." and ".." elements.
std::string CleanPath(std::string_view path);

// The exception thrown by the panic forms; its text is the message.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LoggerWrapper;
using Logger = std::shared_ptr<LoggerWrapper>;

// The handle through which a program logs. The plain forms join their values, the F forms
// format them printf-style; the caller's source position is taken automatically. Control
// characters in the values (a CR or LF of a request's path, say) are written escaped ("\r",
// "\n", "\x1b"), so no value can end a line or forge the next; a format's own text is kept.
class LoggerWrapper {
  static constexpr Controls kEscape = Controls::Escape;

 public:
  // The first value of a plain operation; carries the caller's position. The value is turned
  // into text only when the line is written (it lives until the end of the call's statement).
  struct First {
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, std::source_location>)
        First(const T& v, std::source_location loc = std::source_location::current())  // NOLINT
        : where(loc),
          value_(std::addressof(v)),
          make_([](const void* p) { return Arg(*static_cast<const T*>(p)); }) {}
    Arg Value() const { return make_(value_); }
    std::source_location where;

   private:
    const void* value_;
    Arg (*make_)(const void*);
  };
  // The format of an F operation; carries the caller's position.
  struct Format {
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view> Format(
        const S& text, std::source_location loc = std::source_location::current())  // NOLINT
        : text(text), where(loc) {}
    std::string_view text;
    std::source_location where;
  };
  using Here = std::source_location;

  // A handle that writes nothing at any level.
  LoggerWrapper() = default;
  // A handle over a logger object (the factory builds them); null writes nothing.
  explicit LoggerWrapper(std::shared_ptr<spdlog::logger> writer, std::string name = {});
  ~LoggerWrapper();

  // Plain (joined) forms. The values of a line no level writes are not turned into text.
  void Debug(Here at = Here::current()) { Log(Level::Debug, at, {}); }
  template <class... A>
  void Debug(const First& first, const A&... rest) {
    if (Enabled(Level::Debug)) Log(Level::Debug, first.where, Join({first.Value(), Arg(rest)...}, kEscape));
  }
  void Info(Here at = Here::current()) { Log(Level::Info, at, {}); }
  template <class... A>
  void Info(const First& first, const A&... rest) {
    if (Enabled(Level::Info)) Log(Level::Info, first.where, Join({first.Value(), Arg(rest)...}, kEscape));
  }
  void Warn(Here at = Here::current()) { Log(Level::Warn, at, {}); }
  template <class... A>
  void Warn(const First& first, const A&... rest) {
    if (Enabled(Level::Warn)) Log(Level::Warn, first.where, Join({first.Value(), Arg(rest)...}, kEscape));
  }
  void Error(Here at = Here::current()) { Log(Level::Error, at, {}); }
  template <class... A>
  void Error(const First& first, const A&... rest) {
    if (Enabled(Level::Error)) Log(Level::Error, first.where, Join({first.Value(), Arg(rest)...}, kEscape));
  }
  // Writes the line, then ends the process with exit status 1.
  [[noreturn]] void Fatal(Here at = Here::current()) { LogFatal(at, {}); }
  template <class... A>
  [[noreturn]] void Fatal(const First& first, const A&... rest) {
    LogFatal(first.where, Join({first.Value(), Arg(rest)...}, kEscape));
  }

  // Formatted forms.
  template <class... A>
  void DebugF(const Format& format, const A&... args) {
    if (Enabled(Level::Debug)) Log(Level::Debug, format.where, Sprintf(format.text, {Arg(args)...}, kEscape));
  }
  template <class... A>
  void InfoF(const Format& format, const A&... args) {
    if (Enabled(Level::Info)) Log(Level::Info, format.where, Sprintf(format.text, {Arg(args)...}, kEscape));
  }
  template <class... A>
  void WarnF(const Format& format, const A&... args) {
    if (Enabled(Level::Warn)) Log(Level::Warn, format.where, Sprintf(format.text, {Arg(args)...}, kEscape));
  }
  template <class... A>
  void ErrorF(const Format& format, const A&... args) {
    if (Enabled(Level::Error)) Log(Level::Error, format.where, Sprintf(format.text, {Arg(args)...}, kEscape));
  }
  template <class... A>
  [[noreturn]] void FatalF(const Format& format, const A&... args) {
    LogFatal(format.where, Sprintf(format.text, {Arg(args)...}, kEscape));
  }
  template <class... A>
  void PanicF(const Format& format, const A&... args) {
    LogPanic(format.where, Sprintf(format.text, {Arg(args)...}, kEscape));
  }

  // List forms: the message is "[v1 v2 …]". Panic throws PanicError after the line.
  void Panic(Here at = Here::current()) { LogPanic(at, ListText({}, kEscape)); }
  template <class... A>
  void Panic(const First& first, const A&... rest) {
    LogPanic(first.where, ListText({first.Value(), Arg(rest)...}, kEscape));
  }
  // The forms below call another operation of this handle; their lines name that inner call.
  template <class... A>
  [[noreturn]] void FatalLn(const A&... args) {
    Fatal(List(args...));
  }
  template <class... A>
  void PanicLn(const A&... args) {
    Panic(List(args...));
  }
  template <class... A>
  void Print(const A&... args) {
    Debug(List(args...));
  }
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    DebugF(format, args...);
  }
  template <class... A>
  void Println(const A&... args) {
    Debug(List(args...));
  }

  // Whether a line of this level is written anywhere.
  bool Enabled(Level level) const noexcept;
  // True for the handle that writes nothing.
  bool Discards() const noexcept { return writer_ == nullptr; }
  // The configured name of the entry ("" for the handle that writes nothing).
  const std::string& Name() const noexcept { return name_; }
  // Lines are written by a writer thread per output, in order, shortly after the call (lines of
  // level Error and above before it returns). Flush writes every line logged so far and returns
  // when they are written; at process exit every logger is flushed.
  void Flush();
  // Flush, then waits until the background housekeeping of this logger's log file is done.
  void Sync();

  // The operation every form ends in: hands one entry to the outputs.
  void Log(Level level, const std::source_location& where, std::string_view message);

 private:
  [[noreturn]] void LogFatal(const std::source_location& where, std::string_view message);
  void LogPanic(const std::source_location& where, std::string_view message);

  std::shared_ptr<spdlog::logger> writer_;
  std::string name_;
};

// Table from entry name to logger handle. Init reads the log configuration once; GetLogger
// hands out the handle of the best matching entry.
class ULoggerFactory {
 public:
  // Reads the environment of the running process when Init first needs it.
  constexpr ULoggerFactory() noexcept = default;
  explicit ULoggerFactory(Environment env);
  ~ULoggerFactory();
  ULoggerFactory(const ULoggerFactory&) = delete;
  ULoggerFactory& operator=(const ULoggerFactory&) = delete;

  // Reads the configuration file and builds one logger per entry. Does nothing once a
  // logger is registered; a file that cannot be read or decoded is reported on standard
  // output and nothing of it is used.
  void Init(std::string_view path);

  // The handle of the entry whose name the asked name contains: a non-blank name first (the
  // longest), else a blank-named entry; with no match a handle that writes nothing.
  Logger GetLogger(std::string_view name);

 private:
  struct State;
  State& StateLocked();

  std::mutex m_;
  State* state_ = nullptr;
};

// The program's factory.
extern ULoggerFactory& factory;

// factory.Init(path) and factory.GetLogger(name).
inline void Init(std::string_view path) { factory.Init(path); }
inline Logger GetLogger(std::string_view name) { return factory.GetLogger(name); }

}  // namespace ormel::ulog
