#include "modhost/worker/HeldBytes.h"

#include <chrono>
#include <string>

#include "modhost/common/ForkGuard.h"
#include "modhost/common/Log.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/worker/VandWorkerProcessCycle.h"

namespace modhost {

namespace {

uint64_t LimitFromSetting() {
  int64_t mib = getProperty("maxWorkerHeldMB");
  if (mib <= 0) {
    LogWarn("maxWorkerHeldMB is " + std::to_string(mib) +
                ", not a positive size: " + std::to_string(HeldBytes::kDefaultLimitMiB) + " is used",
            MH_POS);
    mib = HeldBytes::kDefaultLimitMiB;
  }
  return static_cast<uint64_t>(mib) * 1024 * 1024;
}

// Made during static initialisation, while the process has one thread: no fork finds it half
// made. The instance pointer is constant-initialised (no initialisation guard that a fork could
// catch half way).
ForkGuardedMutex& CreationMutex() {
  static ForkGuardedMutex* m = new ForkGuardedMutex;
  return *m;
}
[[maybe_unused]] const bool gCreationMutexMade = (CreationMutex(), true);
std::atomic<HeldBytes*> gInstance{nullptr};

}  // namespace

HeldBytes& HeldBytes::Instance() {
  HeldBytes* instance = gInstance.load();
  if (instance != nullptr) {
    return *instance;
  }
  const uint64_t limit = LimitFromSetting();  // the settings' own lock, never inside another
  std::lock_guard<ForkGuardedMutex> g(CreationMutex());
  instance = gInstance.load();
  if (instance == nullptr) {
    instance = new HeldBytes(limit);
    gInstance.store(instance);
  }
  return *instance;
}

HeldBytes::HeldBytes(uint64_t limitBytes) : limit_(limitBytes) {}

HeldBytes::Charge HeldBytes::Take(size_t bytes) {
  held_ += bytes;
  return Charge(static_cast<const void*>(this), [this, bytes](const void*) { Give(bytes, false); });
}

HeldBytes::Charge HeldBytes::TakeWhenRoom(size_t bytes) {
  {
    std::unique_lock<std::mutex> lk(mutex_);
    bool logged = false;
    // Woken by every share given back; the exit flag is looked at now and then, since nothing
    // wakes this wait when the worker begins to stop.
    while (!(held_.load() + bytes <= limit_ || roomShares_ == 0 || IsWorkerExiting())) {
      if (!logged) {
        logged = true;
        LogInfo("request waits for room: " + std::to_string(bytes) + " bytes, " +
                    std::to_string(held_.load()) + " of " + std::to_string(limit_) + " held",
                MH_POS);
      }
      room_.wait_for(lk, std::chrono::milliseconds(200));
    }
    held_ += bytes;
    ++roomShares_;
  }
  return Charge(static_cast<const void*>(this), [this, bytes](const void*) { Give(bytes, true); });
}

bool HeldBytes::HasRoom(size_t bytes) const { return held_.load() + bytes <= limit_; }

uint64_t HeldBytes::Held() const { return held_.load(); }

void HeldBytes::Give(size_t bytes, bool roomShare) {
  held_ -= bytes;
  {
    // Taken after the count changed: a waiter either sees the new count or is waiting when
    // the notice comes.
    std::lock_guard<std::mutex> g(mutex_);
    if (roomShare) {
      --roomShares_;
    }
  }
  room_.notify_all();
}

}  // namespace modhost
