#include "gateway/core/Log.h"

#include <atomic>
#include <memory>

namespace gateway::core {

namespace {
std::atomic<std::shared_ptr<ormel::ulog::LoggerWrapper>>& Slot() {
  static std::atomic<std::shared_ptr<ormel::ulog::LoggerWrapper>> slot{std::make_shared<ormel::ulog::LoggerWrapper>()};
  return slot;
}
}  // namespace

ormel::ulog::Logger Logger() { return Slot().load(std::memory_order_acquire); }

void SetLogger(ormel::ulog::Logger logger) {
  if (!logger) logger = std::make_shared<ormel::ulog::LoggerWrapper>();
  Slot().store(std::move(logger), std::memory_order_release);
}

}  // namespace gateway::core
