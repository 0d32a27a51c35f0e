// Inside of package ulog (not for other packages): the logger objects on spdlog.
//
// One configured entry = one spdlog::logger with one LineSink (the entry's file and standard
// output, both with the same line format).
// spdlog has no "panic" level, so our six levels sit one step up on its seven (see ToSpd).
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ormel/ulog/LineQueue.h"
#include "ormel/ulog/Logger.h"
#include "ormel/ulog/RotatingFile.h"

namespace ormel::ulog::core {

spdlog::level::level_enum ToSpd(Level level) noexcept;
Level FromSpd(spdlog::level::level_enum level) noexcept;

// local time (2021-06-01 10:20:30.123) TAB level TAB dir/file:line TAB message NEWLINE
void FormatLine(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest);

// "dir/file.cpp" of a source path.
std::string_view CallerFile(std::string_view path) noexcept;

// Both outputs of one entry: the line is formatted once by the calling thread and handed to a
// queue per output (LineQueue); one writer thread per output writes in order. Lines of level
// Error and above are written before the call returns.
//   file   → the entry's RotatingFile, leaving out lines whose source path holds an
//            "ignore_pkg" fragment; a failed write is reported on standard error;
//   stdout → standard output; if it does not take lines for long (a pipe nobody reads), lines
//            beyond a bound are left out of standard output only, and their count reported on
//            standard error.
class LineSink final : public spdlog::sinks::sink {
 public:
  LineSink(std::shared_ptr<RotatingFile> file, std::vector<std::string> ignorePackages);
  ~LineSink() override;
  void log(const spdlog::details::log_msg& msg) override;
  // Writes every line handed over so far.
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  RotatingFile* file() { return file_.get(); }

 private:
  void WriteFile(const LineBatch& batch);
  void WriteStdout(const LineBatch& batch);

  std::shared_ptr<RotatingFile> file_;
  std::vector<std::string> ignorePackages_;
  std::uint64_t reportedDrops_ = 0;  // the stdout writer's
  // Declared last: destroyed (stopped, flushed) first.
  std::unique_ptr<LineQueue> fileQ_;
  std::unique_ptr<LineQueue> stdoutQ_;
};

// The logger object of one entry; `file` may be null (no directory to write into).
std::shared_ptr<spdlog::logger> NewLogger(const std::string& name, Level level,
                                          std::shared_ptr<RotatingFile> file,
                                          std::vector<std::string> ignorePackages);

}  // namespace ormel::ulog::core
