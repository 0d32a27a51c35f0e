#include "gateway/core/Log.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace gateway::core {

namespace {
std::atomic<std::shared_ptr<ormel::ulog::LoggerWrapper>>& Slot() {
  static std::atomic<std::shared_ptr<ormel::ulog::LoggerWrapper>> slot{
      std::make_shared<ormel::ulog::LoggerWrapper>()};
  return slot;
}
// Raised by every SetLogger; each thread keeps its own copy of the handle until it changes, so
// the many log calls of a request do not queue on the slot's lock.
std::atomic<std::uint64_t> g_version{1};
}  // namespace

const ormel::ulog::Logger& Logger() {
  thread_local std::uint64_t seen = 0;
  thread_local ormel::ulog::Logger cached;
  const std::uint64_t v = g_version.load(std::memory_order_acquire);
  if (v != seen) {
    cached = Slot().load(std::memory_order_acquire);
    seen = v;
  }
  return cached;
}

void SetLogger(ormel::ulog::Logger logger) {
  if (!logger) logger = std::make_shared<ormel::ulog::LoggerWrapper>();
  Slot().store(std::move(logger), std::memory_order_release);
  g_version.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace gateway::core
