#pragma once
// The master's record of requested modules: for every module key the
// gateway has named in a "pullmodloadrsp", the time of its last request.
// Runs the load-request thread, which keeps one "pullmodloadreq" outstanding
// on a gateway connection of its own and places a module on its first
// request.
//
// Lock order: ModuleMgt's mutex before this one; nothing here calls into
// ModuleMgt while holding it.

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/UDSClient.h"
#include "modhost/master/IModuleMgtForMaster.h"
#include "modhost/master/IModuleNeedLoadMgt.h"

namespace modhost {

class ModuleNeedLoadMgt : public IModuleNeedLoadMgt {
 public:
  // Whole seconds since the epoch; injectable for tests.
  using Clock = std::function<int64_t()>;

  // Pauses the load-request thread for so many milliseconds; injectable for tests.
  using Pause = std::function<void(int32_t)>;

  explicit ModuleNeedLoadMgt(Clock clock = {}, Pause pause = {});
  virtual ~ModuleNeedLoadMgt() = default;
  ModuleNeedLoadMgt(const ModuleNeedLoadMgt&) = delete;
  ModuleNeedLoadMgt& operator=(const ModuleNeedLoadMgt&) = delete;

  // Set once, before the load-request thread starts.
  void SetModuleMgt(IModuleMgtForMaster* moduleMgt) { moduleMgt_ = moduleMgt; }

  int32_t GetModuleNeedLoadFrmGW() override;
  void RemoveModule(const ModuleKey& key) override;
  bool IsModuleNeedLoad(const ModuleKey& key) override;
  std::list<ModuleKey> GetAgedModules(int32_t idleSeconds) override;
  void ClearNonExistModule() override;

  // Records a request for key now; true when the key was new.
  bool TouchModule(const ModuleKey& key);
  // One exchange of the load-request thread after a successful connect:
  // ask, read the reply, touch the key and place a new one. 0, or the
  // exchange's failure code; *known is set when the key was already known
  // (the thread then pauses kKnownKeyPauseMs before its next pull).
  int32_t PullOnce(bool* known = nullptr);

  static constexpr int32_t kKnownKeyPauseMs = 10;

  // A copy of the table (tests).
  std::map<ModuleKey, int64_t> Snapshot();

 private:
  int64_t Now() const;

  UDSClient gatewayClient_;
  std::map<ModuleKey, int64_t> needLoadModuleMap_;
  IModuleMgtForMaster* moduleMgt_ = nullptr;
  std::mutex mutex_;
  Clock clock_;
  Pause pause_;
};

}  // namespace modhost
