// The logger factory and the wrapper handle.
#include "ormel/ulog/Logger.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ormel/ulog/LogCore.h"
#include "ormel/ulog/RotatingFile.h"

namespace ormel::ulog {

// ---------------------------------------------------------------------------------------------
// LoggerWrapper

LoggerWrapper::LoggerWrapper(std::shared_ptr<spdlog::logger> writer, std::string name)
    : writer_(std::move(writer)), name_(std::move(name)) {}

LoggerWrapper::~LoggerWrapper() = default;

void LoggerWrapper::Log(Level level, const std::source_location& where, std::string_view message) {
  if (!writer_) return;
  writer_->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
               core::ToSpd(level), spdlog::string_view_t(message.data(), message.size()));
}

// Fatal maps to spdlog's critical, at or above Error, so LineSink writes it before Log returns.
// FlushAll then stops and flushes every queue of this process, so later lines are written in the
// calling thread. _Exit skips atexit handlers and static destructors, so the flush has to happen
// here.
void LoggerWrapper::LogFatal(const std::source_location& where, std::string_view message) {
  Log(Level::Fatal, where, message);
  LineQueue::FlushAll();  // the lines of every logger, not only this one
  std::fflush(nullptr);
  std::_Exit(1);
}

// Panic maps to err, which is at or above Error, so the line is written before the throw leaves
// this call.
void LoggerWrapper::LogPanic(const std::source_location& where, std::string_view message) {
  Log(Level::Panic, where, message);
  throw PanicError(std::string(message));
}

// A wrapper without a writer (GetLogger's fallback) reports every level as disabled.
bool LoggerWrapper::Enabled(Level level) const noexcept {
  return writer_ != nullptr && writer_->should_log(core::ToSpd(level));
}

void LoggerWrapper::Flush() {
  if (writer_) writer_->flush();
}

// After flushing the queues, waits for the file housekeeping of each sink that is a LineSink with
// a file; other sink types are skipped by the dynamic_cast.
void LoggerWrapper::Sync() {
  if (!writer_) return;
  writer_->flush();
  for (const auto& sink : writer_->sinks()) {
    if (auto* lines = dynamic_cast<core::LineSink*>(sink.get()); lines && lines->file()) {
      lines->file()->WaitHousekeeping();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ULoggerFactory

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// True for an empty string as well: find_first_not_of on it returns npos.
bool Blank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

// Creates the directory and its missing parents with mode 0750.
Status MakeLogDirectory(const std::string& dir) {
  // Walks each prefix ending at a slash, then the whole path: "a/b" makes "a", then "a/b". A
  // leading slash yields an empty prefix, which is skipped.
  std::string path;
  std::size_t i = 0;
  while (i <= dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    path = dir.substr(0, j);
    i = j + 1;
    if (path.empty()) continue;
    // EEXIST is accepted whether the existing entry is a directory or a file; the stat below tells
    // the two apart.
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
      return Fail("mkdir " + path + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail("mkdir " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + dir + ": not a directory");
  return Ok();
}

}  // namespace

struct ULoggerFactory::State {
  Environment env;
  std::map<std::string, Logger> table;
};

ULoggerFactory::ULoggerFactory(Environment env) : state_(new State{std::move(env), {}}) {}

ULoggerFactory::~ULoggerFactory() { delete state_; }

// Builds the State from the process environment when state_ is null. Callers hold m_.
ULoggerFactory::State& ULoggerFactory::StateLocked() {
  if (state_ == nullptr) state_ = new State{Environment::FromProcess(), {}};
  return *state_;
}

namespace {

std::shared_ptr<spdlog::logger> CreateLogger(const LoggerConfig& entry,
                                             const std::vector<std::string>& ignore, const Environment& env) {
  auto print = [&](std::string_view line) {
    if (env.print) env.print(line);
  };
  FileName fn = PrefixAndExt(entry.LogOutputPath, env.args.empty() ? std::string_view{} : env.args.front());
  LoggerConfig cfg = AdjustLogConfig(entry);
  std::string dir = LogDirectory(GetLogHome(env), entry.LogOutputPath);
  std::shared_ptr<RotatingFile> file;
  // When the directory cannot be made, the logger is still built, but with a null file, so it
  // writes to standard output only.
  if (auto made = MakeLogDirectory(dir); !made) {
    print("Failed to create log directory " + dir + ": " + made.error().Text());
  } else {
    print(fmt::format("Log Root Path\xEF\xBC\x9A {}, prefix: {}, ext: {}", dir, fn.prefix, fn.ext));
    RotatingFileOptions opt;
    opt.outputDir = dir;
    opt.maxSize = cfg.MaxSize;
    opt.maxBackups = cfg.MaxBackups;
    opt.maxAge = cfg.MaxAge;
    opt.prefix = fn.prefix;
    opt.ext = fn.ext;
    opt.clock = env.clock;
    opt.print = env.print;
    file = std::make_shared<RotatingFile>(std::move(opt));
  }
  return core::NewLogger(entry.Name, GetLogLevel(entry.Level), std::move(file), ignore);
}

}  // namespace

// Only a call that finds the table empty loads the file. A failed load leaves the table empty, so
// a later Init tries again.
void ULoggerFactory::Init(std::string_view path) {
  std::lock_guard lk(m_);
  State& st = StateLocked();
  if (!st.table.empty()) return;
  auto cfg = LoadLogConfigFile(std::string(path));
  if (!cfg) {
    // The error text only; every logger asked for from now on writes nothing.
    if (st.env.print) st.env.print(cfg.error().Text());
    return;
  }
  for (const auto& entry : cfg->Loggers) {
    // A later entry with the same name replaces the earlier one.
    st.table[entry.Name] =
        std::make_shared<LoggerWrapper>(CreateLogger(entry, cfg->IgnorePackages, st.env), entry.Name);
  }
}

// An entry matches when its name occurs inside the requested name, and the longest non-blank match
// wins. For example, with "db" and "db.pool", asking for "db.pool.conn" gives "db.pool" (7 bytes
// beats 2). On equal lengths the first in map order is kept.
Logger ULoggerFactory::GetLogger(std::string_view name) {
  std::lock_guard lk(m_);
  State& st = StateLocked();
  const Logger* named = nullptr;
  std::size_t namedLen = 0;
  const Logger* blank = nullptr;
  for (const auto& [entryName, handle] : st.table) {
    if (name.find(entryName) == std::string_view::npos) continue;
    if (Blank(entryName)) {
      if (blank == nullptr) blank = &handle;
    } else if (named == nullptr || entryName.size() > namedLen) {
      named = &handle;
      namedLen = entryName.size();
    }
  }
  if (named != nullptr) return *named;
  if (blank != nullptr) return *blank;
  // With no match, the wrapper has no writer and logs nothing.
  return std::make_shared<LoggerWrapper>();
}

// The program's factory: constant-initialised (usable from any static initialiser) and never
// destroyed (threads may log while the process exits).
namespace {
union FactoryHolder {
  ULoggerFactory f;
  constexpr FactoryHolder() : f() {}
  // The empty destructor never destroys f, so the factory outlives static destruction.
  ~FactoryHolder() {}
};
constinit FactoryHolder holder;
}  // namespace

constinit ULoggerFactory& factory = holder.f;

}  // namespace ormel::ulog
