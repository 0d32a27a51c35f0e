// Captures the scheduler logger's lines in memory for a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "scheduler/commonutil/CommonUtil.h"
#include "ormel/ulog/Logger.h"

namespace schedtest {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lk(linesMu_);
    return lines_;
  }
  bool Has(const std::string& part) {
    std::lock_guard lk(linesMu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::size_t Count(const std::string& part) {
    std::lock_guard lk(linesMu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // Waits until `n` lines hold `part`.
  bool WaitCount(const std::string& part, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(linesMu_);
    return cv_.wait_for(lk, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.find(part) != std::string::npos;
             })) >= n;
    });
  }
  void Clear() {
    std::lock_guard lk(linesMu_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(linesMu_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex linesMu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Installs a capturing logger as the scheduler's logger for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    scheduler::commonutil::SetLogger(std::make_shared<ormel::ulog::LoggerWrapper>(logger, "test"));
  }
  ~LogCapture() { scheduler::commonutil::SetLogger(nullptr); }
  LineSink& operator*() { return *sink_; }
  LineSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace schedtest
