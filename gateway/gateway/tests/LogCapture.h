// Captures the gateway logger's lines in memory for a test.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/core/Log.h"
#include "ormel/ulog/LogCore.h"
#include "ormel/ulog/Logger.h"

namespace gwtest {

// One captured line: its level, the function that wrote it, its text and the source line of the
// call that wrote it.
struct LogEntry {
  // The ulog level, converted from spdlog's level when the line is captured.
  ormel::ulog::Level level;
  std::string function;
  std::string text;
  int line = 0;
};

// base_sink calls sink_it_ under its own mutex, but the accessors below do not take that mutex, so
// linesMu_ guards lines_ and entries_ for readers on other threads.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogEntry> Entries() {
    std::lock_guard lk(linesMu_);
    return entries_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(linesMu_);
    return lines_;
  }
  // Matching is by substring, so a test can look for part of a longer line.
  bool Has(const std::string& part) {
    std::lock_guard lk(linesMu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::size_t Count(const std::string& part) {
    std::lock_guard lk(linesMu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // Waits until `n` lines hold `part`.
  bool WaitCount(const std::string& part, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(linesMu_);
    // wait_for with a predicate rechecks it on each notify and returns its last value: true once n
    // matching lines exist, false on time-out.
    return cv_.wait_for(lk, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.find(part) != std::string::npos;
             })) >= n;
    });
  }
  void Clear() {
    std::lock_guard lk(linesMu_);
    lines_.clear();
    entries_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(linesMu_);
    // The payload is copied into an owned string, since the message's buffer does not outlive this
    // call.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    // funcname can be null when no source location was given, so it becomes an empty string.
    entries_.push_back(LogEntry{ormel::ulog::core::FromSpd(msg.level),
                                msg.source.funcname ? msg.source.funcname : "", lines_.back(),
                                msg.source.line});
    // Wakes any WaitCount so it can count the new line.
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex linesMu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<LogEntry> entries_;
};

// Installs a capturing logger as the gateway's logger for the lifetime of the object.
class LogCapture {
 public:
  // The level is set to trace so lines of every level reach the sink.
  LogCapture() : sink_(std::make_shared<LineSink>()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    gateway::core::SetLogger(std::make_shared<ormel::ulog::LoggerWrapper>(logger, "test"));
  }
  // On destruction the gateway's logger is reset to null, so no later line reaches this sink.
  ~LogCapture() { gateway::core::SetLogger(nullptr); }
  LineSink& operator*() { return *sink_; }
  LineSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace gwtest
