// Inside of package ulog (not for other packages): the logger objects on spdlog.
//
// One configured entry = one spdlog::logger with two sinks, both with the same line format:
//   FileSink   → the entry's RotatingFile, leaving out lines whose source path holds an
//                "ignore_pkg" fragment; a failed write is reported on standard error;
//   StdoutSink → standard output, one write(2) per line.
// spdlog has no "panic" level, so our six levels sit one step up on its seven (see ToSpd).
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <vector>

#include "ormel/ulog/Logger.h"
#include "ormel/ulog/RotatingFile.h"

namespace ormel::ulog::core {

spdlog::level::level_enum ToSpd(Level level) noexcept;
Level FromSpd(spdlog::level::level_enum level) noexcept;

// local time (2021-06-01 10:20:30.123) TAB level TAB dir/file:line TAB message NEWLINE
void FormatLine(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest);

// "dir/file.cpp" of a source path.
std::string_view CallerFile(std::string_view path) noexcept;

class FileSink final : public spdlog::sinks::sink {
 public:
  FileSink(std::shared_ptr<RotatingFile> file, std::vector<std::string> ignorePackages);
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  RotatingFile& file() { return *file_; }

 private:
  std::shared_ptr<RotatingFile> file_;
  std::vector<std::string> ignorePackages_;
};

class StdoutSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// The logger object of one entry; `file` may be null (no directory to write into).
std::shared_ptr<spdlog::logger> NewLogger(const std::string& name, Level level,
                                          std::shared_ptr<RotatingFile> file,
                                          std::vector<std::string> ignorePackages);

}  // namespace ormel::ulog::core
