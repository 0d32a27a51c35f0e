#include "modhost/worker/HeldBytes.h"

#include <chrono>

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

}  // namespace

HeldBytes& HeldBytes::Instance() {
  static HeldBytes* instance = new HeldBytes(LimitFromSetting());
  return *instance;
}

HeldBytes::HeldBytes(uint64_t limitBytes) : limit_(limitBytes) {}

HeldBytes::Charge HeldBytes::Take(size_t bytes) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    held_ += bytes;
  }
  return Charge(static_cast<const void*>(this), [this, bytes](const void*) { Give(bytes, false); });
}

HeldBytes::Charge HeldBytes::TakeWhenRoom(size_t bytes) {
  {
    std::unique_lock<std::mutex> lk(mutex_);
    bool logged = false;
    // Woken by every share given back; the exit flag is looked at now and then, since nothing
    // wakes this wait when the worker begins to stop.
    while (!(held_ + bytes <= limit_ || roomShares_ == 0 || IsWorkerExiting())) {
      if (!logged) {
        logged = true;
        LogInfo("request waits for room: " + std::to_string(bytes) + " bytes, " + std::to_string(held_) +
                    " of " + std::to_string(limit_) + " held",
                MH_POS);
      }
      room_.wait_for(lk, std::chrono::milliseconds(200));
    }
    held_ += bytes;
    ++roomShares_;
  }
  return Charge(static_cast<const void*>(this), [this, bytes](const void*) { Give(bytes, true); });
}

bool HeldBytes::HasRoom(size_t bytes) const {
  std::lock_guard<std::mutex> g(mutex_);
  return held_ + bytes <= limit_;
}

uint64_t HeldBytes::Held() const {
  std::lock_guard<std::mutex> g(mutex_);
  return held_;
}

void HeldBytes::Give(size_t bytes, bool roomShare) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    held_ -= bytes;
    if (roomShare) {
      --roomShares_;
    }
  }
  room_.notify_all();
}

}  // namespace modhost
