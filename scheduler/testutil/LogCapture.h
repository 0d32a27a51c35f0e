// Captures the scheduler logger's lines in memory for a test (the line sink is the gateway
// tests' one).
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "gateway/gateway/tests/LogCapture.h"  // gwtest::LineSink
#include "scheduler/commonutil/CommonUtil.h"

namespace schedtest {

// Installs a capturing logger as the scheduler's logger for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<gwtest::LineSink>()) {
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::trace);
    scheduler::commonutil::SetLogger(std::make_shared<ormel::ulog::LoggerWrapper>(logger, "test"));
  }
  ~LogCapture() { scheduler::commonutil::SetLogger(nullptr); }
  gwtest::LineSink& operator*() { return *sink_; }
  gwtest::LineSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<gwtest::LineSink> sink_;
};

}  // namespace schedtest
