#include "ormel/ulog/LogCore.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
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

void AppendTime(spdlog::log_clock::time_point t, spdlog::memory_buf_t& dest) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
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
  AppendTime(msg.time, dest);
  dest.push_back('\t');
  auto level = LevelText(FromSpd(msg.level));
  dest.append(level.data(), level.data() + level.size());
  dest.push_back('\t');
  auto file =
      CallerFile(msg.source.filename ? std::string_view(msg.source.filename) : std::string_view("???"));
  fmt::format_to(std::back_inserter(dest), "{}:{}", file, msg.source.line);
  dest.push_back('\t');
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  dest.push_back('\n');
}

FileSink::FileSink(std::shared_ptr<RotatingFile> file, std::vector<std::string> ignorePackages)
    : file_(std::move(file)), ignorePackages_(std::move(ignorePackages)) {}

void FileSink::log(const spdlog::details::log_msg& msg) {
  try {
    std::string_view source = msg.source.filename ? msg.source.filename : "";
    for (const auto& fragment : ignorePackages_) {
      if (source.find(fragment) != std::string_view::npos) return;
    }
    spdlog::memory_buf_t line;
    FormatLine(msg, line);
    auto written = file_->Write(std::string_view(line.data(), line.size()));
    if (!written) {
      spdlog::memory_buf_t report;
      AppendTime(msg.time, report);
      fmt::format_to(std::back_inserter(report), " write error: {}\n", written.error().Text());
      WriteAll(STDERR_FILENO, report.data(), report.size());
    }
  } catch (const std::exception& e) {
    std::string report = fmt::format("write error: {}\n", e.what());
    WriteAll(STDERR_FILENO, report.data(), report.size());
  }
}

void StdoutSink::log(const spdlog::details::log_msg& msg) {
  try {
    spdlog::memory_buf_t line;
    FormatLine(msg, line);
    WriteAll(STDOUT_FILENO, line.data(), line.size());
  } catch (const std::exception&) {
    // Out of memory while formatting: the line is lost on standard output only.
  }
}

std::shared_ptr<spdlog::logger> NewLogger(const std::string& name, Level level,
                                          std::shared_ptr<RotatingFile> file,
                                          std::vector<std::string> ignorePackages) {
  std::vector<spdlog::sink_ptr> sinks;
  if (file) sinks.push_back(std::make_shared<FileSink>(std::move(file), std::move(ignorePackages)));
  sinks.push_back(std::make_shared<StdoutSink>());
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(ToSpd(level));
  logger->flush_on(spdlog::level::off);
  return logger;
}

}  // namespace ormel::ulog::core
