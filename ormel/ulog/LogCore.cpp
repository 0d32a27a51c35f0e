#include "ormel/ulog/LogCore.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace ormel::ulog::core {

namespace {

void WriteAll(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The line's texts are put together by hand: a format string would be parsed on every line.

// "2021-06-01 10:20:30." of a time's second, and its milliseconds.
struct TimeText {
  std::string_view second;
  char milli[3];
};

TimeText TimeOf(spdlog::log_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  // The text of the last second this thread wrote (converting a time to local time takes a
  // process-wide lock).
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedText[32];
  thread_local std::size_t cachedLen = 0;
  if (tt != cachedSecond) {
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    auto end =
        fmt::format_to_n(cachedText, sizeof cachedText, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedLen = std::min(end.size, sizeof cachedText);
    cachedSecond = tt;
  }
  const auto milli = static_cast<unsigned>((ms - secs).count());
  return {std::string_view(cachedText, cachedLen),
          {static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
           static_cast<char>('0' + milli % 10)}};
}

// CallerFile of a call site's file name, remembered per name (the names are static texts, so the
// pointer identifies one).
std::string_view CallerFileOf(const char* path) {
  if (path == nullptr) return "???";
  struct Entry {
    const char* path = nullptr;
    std::string_view file;
  };
  thread_local Entry cache[64];
  Entry& e = cache[(reinterpret_cast<std::uintptr_t>(path) >> 4) % 64];
  if (e.path != path) {
    e.file = CallerFile(path);
    e.path = path;
  }
  return e.file;
}

}  // namespace

// Debug..Fatal on trace..critical: spdlog's level names are never written, so only the order counts.
spdlog::level::level_enum ToSpd(Level level) noexcept {
  switch (level) {
    case Level::Debug:
      return spdlog::level::trace;
    case Level::Info:
      return spdlog::level::debug;
    case Level::Warn:
      return spdlog::level::info;
    case Level::Error:
      return spdlog::level::warn;
    case Level::Panic:
      return spdlog::level::err;
    case Level::Fatal:
      return spdlog::level::critical;
  }
  return spdlog::level::debug;
}

Level FromSpd(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
      return Level::Debug;
    case spdlog::level::debug:
      return Level::Info;
    case spdlog::level::info:
      return Level::Warn;
    case spdlog::level::warn:
      return Level::Error;
    case spdlog::level::err:
      return Level::Panic;
    default:
      return Level::Fatal;
  }
}

std::string_view CallerFile(std::string_view path) noexcept {
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  auto prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

void FormatLine(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const TimeText time = TimeOf(msg.time);
  const std::string_view level = LevelText(FromSpd(msg.level));
  const std::string_view file = CallerFileOf(msg.source.filename);
  char line[16];
  const std::size_t lineLen =
      static_cast<std::size_t>(std::to_chars(line, line + sizeof line, msg.source.line).ptr - line);
  const std::size_t from = dest.size();
  dest.resize(from + time.second.size() + 3 + 1 + level.size() + 1 + file.size() + 1 + lineLen + 1 +
              msg.payload.size() + 1);
  char* p = dest.data() + from;
  auto put = [&p](const char* text, std::size_t n) {
    if (n == 0) return;  // an empty message may have no text at all
    std::memcpy(p, text, n);
    p += n;
  };
  put(time.second.data(), time.second.size());
  put(time.milli, 3);
  *p++ = '\t';
  put(level.data(), level.size());
  *p++ = '\t';
  put(file.data(), file.size());
  *p++ = ':';
  put(line, lineLen);
  *p++ = '\t';
  put(msg.payload.data(), msg.payload.size());
  *p = '\n';
}

namespace {

// Pending bytes beyond which the file's writer makes loggers wait, and standard output's leaves
// lines out.
constexpr std::size_t kMaxPendingBytes = 64u << 20;

}  // namespace

LineSink::LineSink(std::shared_ptr<RotatingFile> file, std::vector<std::string> ignorePackages)
    : file_(std::move(file)), ignorePackages_(std::move(ignorePackages)) {
  LineQueue::Options opt;
  opt.maxBytes = kMaxPendingBytes;
  opt.lock = std::make_shared<std::mutex>();  // one lock for both: one order, one lock per line
  if (file_) fileQ_ = std::make_unique<LineQueue>([this](const LineBatch& b) { WriteFile(b); }, opt);
  opt.dropWhenFull = true;
  stdoutQ_ = std::make_unique<LineQueue>([this](const LineBatch& b) { WriteStdout(b); }, opt);
}

LineSink::~LineSink() {
  if (fileQ_) fileQ_->Stop();
  stdoutQ_->Stop();
}

void LineSink::WriteFile(const LineBatch& batch) {
  file_->WriteLines(batch, [&](std::size_t i, const Error& err) {
    // Reported with the time of the line that failed (its first 23 characters).
    std::string report = fmt::format("{} write error: {}\n", batch.Line(i).substr(0, 23), err.Text());
    WriteAll(STDERR_FILENO, report.data(), report.size());
  });
}

void LineSink::WriteStdout(const LineBatch& batch) {
  WriteAll(STDOUT_FILENO, batch.Text().data(), batch.Text().size());
  std::uint64_t dropped = stdoutQ_->Dropped();
  if (dropped != reportedDrops_) {
    std::string report =
        fmt::format("{} log lines were left out of standard output: it did not take them in time\n",
                    dropped - reportedDrops_);
    WriteAll(STDERR_FILENO, report.data(), report.size());
    reportedDrops_ = dropped;
  }
}

void LineSink::log(const spdlog::details::log_msg& msg) {
  bool urgent = msg.level >= ToSpd(Level::Error);
  try {
    spdlog::memory_buf_t line;
    FormatLine(msg, line);
    std::string_view text(line.data(), line.size());
    bool toFile = false;
    if (fileQ_) {
      std::string_view source = msg.source.filename ? msg.source.filename : "";
      bool ignored = false;
      for (const auto& fragment : ignorePackages_) {
        if (source.find(fragment) != std::string_view::npos) {
          ignored = true;
          break;
        }
      }
      toFile = !ignored;
    }
    // Both outputs get the lines of all threads in one order.
    LineQueue::PushAll({toFile ? fileQ_.get() : nullptr, stdoutQ_.get()}, text);
    if (urgent) flush();
  } catch (const std::exception& e) {
    std::string report = fmt::format("write error: {}\n", e.what());
    WriteAll(STDERR_FILENO, report.data(), report.size());
  }
}

void LineSink::flush() {
  if (fileQ_) fileQ_->Flush();
  stdoutQ_->Flush();
}

std::shared_ptr<spdlog::logger> NewLogger(const std::string& name, Level level,
                                          std::shared_ptr<RotatingFile> file,
                                          std::vector<std::string> ignorePackages) {
  auto logger = std::make_shared<spdlog::logger>(
      name, std::make_shared<LineSink>(std::move(file), std::move(ignorePackages)));
  logger->set_level(ToSpd(level));
  logger->flush_on(spdlog::level::off);
  return logger;
}

}  // namespace ormel::ulog::core
