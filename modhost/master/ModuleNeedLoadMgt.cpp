/*
 * Keeps, for each module key the gateway has asked to load, the time in whole seconds of its last
 * request, and runs the load-request loop that fills this table. PullOnce touches the key in the
 * reply, and only a key new to the table is handed to the module manager for placement.
 * GetAgedModules takes out keys that have been idle too long, and ClearNonExistModule drops keys
 * that no worker has loaded, so the next request for such a key places it again. One mutex guards
 * the table, and the module manager is never called while it is held.
 */
#include "modhost/master/ModuleNeedLoadMgt.h"

#include <algorithm>

#include "modhost/common/CommonUtil.h"
#include "modhost/common/Log.h"
#include "modhost/master/AppConfigLoader.h"
#include "modhost/master/ForkMgt.h"

namespace modhost {

ModuleNeedLoadMgt::ModuleNeedLoadMgt(Clock clock, Pause pause)
    : clock_(std::move(clock)), pause_(std::move(pause)) {}

// With no injected clock this falls back to time(nullptr), so ages are counted in whole seconds.
int64_t ModuleNeedLoadMgt::Now() const { return clock_ ? clock_() : static_cast<int64_t>(time(nullptr)); }

int32_t ModuleNeedLoadMgt::GetModuleNeedLoadFrmGW() {
  for (;;) {
    // This is the loop's only exit. The termination flag is checked again after every connect
    // attempt and every exchange.
    if (vandTerminateRequested.load() != 0) {
      AppConfigLoader::closeGateway(gatewayClient_);
      return 0;
    }
    const int32_t rc = AppConfigLoader::connectGateway(gatewayClient_);
    // After a failed connect the loop pauses first and then reconnects, so a gateway that is down
    // is retried at the loader's pace rather than in a busy loop.
    if (rc != 0) {
      LogInfo("connectGateway fail, " + ToStr(rc), MH_POS);
      SleepMs(AppConfigLoader::RetryDelayMs());
      AppConfigLoader::ReconnectGW(gatewayClient_);
      continue;
    }
    bool known = false;
    // A failed exchange reconnects before it pauses. A reply that names no module leaves known
    // false, so the next pull follows at once with no pause.
    if (PullOnce(&known) != 0) {
      AppConfigLoader::ReconnectGW(gatewayClient_);
      SleepMs(AppConfigLoader::RetryDelayMs());
    } else if (known) {
      // A busy module's key comes back with nearly every request while it is placed; pausing
      // here lets the gateway gather those (it keeps one entry per key) instead of waking this
      // thread for each. A new module waits at most this long more to be placed.
      if (pause_) {
        pause_(kKnownKeyPauseMs);
      } else {
        SleepMs(kKnownKeyPauseMs);
      }
    }
  }
}

int32_t ModuleNeedLoadMgt::PullOnce(bool* known) {
  LogInfo("get module need load", MH_POS_AS("GetModuleNeedLoadFrmGW"));
  WordList reply;
  const int32_t rc = AppConfigLoader::getAppConfig(gatewayClient_, "pullmodloadreq", reply);
  if (rc != 0) {
    return rc;
  }
  const ModuleKey key = AppConfigLoader::ParseModuleNeedLoad(reply);
  // A reply with no module name still counts as success, and the table is left untouched.
  if (key.getName().empty()) {
    return 0;
  }
  // Only the first request for a key leads to placement. Later requests just refresh its time,
  // which keeps the key from ageing.
  if (!TouchModule(key)) {
    if (known != nullptr) {
      *known = true;
    }
  } else {
    if (moduleMgt_ != nullptr) {
      moduleMgt_->CheckAndAddModule(key);
    } else {
      LogInfo("moduleMgt is null", MH_POS_AS("GetModuleNeedLoadFrmGW"));
    }
  }
  return 0;
}

bool ModuleNeedLoadMgt::TouchModule(const ModuleKey& key) {
  // The time is read before the lock is taken, so the injected clock never runs under the mutex.
  const int64_t now = Now();
  std::lock_guard<std::mutex> g(mutex_);
  auto it = needLoadModuleMap_.find(key);
  if (it != needLoadModuleMap_.end()) {
    it->second = now;
    return false;
  }
  needLoadModuleMap_.emplace(key, now);
  return true;
}

void ModuleNeedLoadMgt::RemoveModule(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  needLoadModuleMap_.erase(key);
}

bool ModuleNeedLoadMgt::IsModuleNeedLoad(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  return needLoadModuleMap_.count(key) != 0;
}

std::list<ModuleKey> ModuleNeedLoadMgt::GetAgedModules(int32_t idleSeconds) {
  std::list<ModuleKey> aged;
  const int64_t now = Now();
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = needLoadModuleMap_.begin(); it != needLoadModuleMap_.end();) {
    // A key ages only when strictly past the limit. For example, with the last request at 100 and
    // idleSeconds 60, it is taken at now 161 but not at 160.
    if (it->second + idleSeconds < now) {
      aged.push_back(it->first);
      it = needLoadModuleMap_.erase(it);
    } else {
      ++it;
    }
  }
  return aged;
}

void ModuleNeedLoadMgt::ClearNonExistModule() {
  if (moduleMgt_ == nullptr) {
    LogInfo("moduleMgt is null", MH_POS);
    return;
  }
  // Taken before this manager's mutex (lock order).
  const std::list<ModuleKey> loaded = moduleMgt_->GetLoadedModuleKeys();
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = needLoadModuleMap_.begin(); it != needLoadModuleMap_.end();) {
    // Each table key is searched linearly in the loaded list. A key missing from the list is
    // erased, so its next request makes TouchModule return true and places it again.
    if (std::find(loaded.begin(), loaded.end(), it->first) == loaded.end()) {
      LogInfo(
          "found NonExist module in needLoadModuleMap:" + it->first.getName() + ":" + it->first.getVersion(),
          MH_POS);
      it = needLoadModuleMap_.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<ModuleKey, int64_t> ModuleNeedLoadMgt::Snapshot() {
  std::lock_guard<std::mutex> g(mutex_);
  return needLoadModuleMap_;
}

}  // namespace modhost
