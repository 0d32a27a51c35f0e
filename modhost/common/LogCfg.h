#pragma once
// Log settings of one process: defaults, then the environment and
// "$MODHOST_HOME/conf/containerlog.json". Read once, on first use; a forked
// worker keeps its master's values.

#include <atomic>
#include <cstdint>
#include <string>

namespace modhost {

class LogCfg {
 public:
  static constexpr int32_t kDefaultDevLogLevel = 3;
  static constexpr int32_t kDefaultLogBufferWriteRate = 1;
  static constexpr int32_t kDefaultLogBufferNum = 100;
  static constexpr int64_t kDefaultMaxFileSize = 20LL * 1048576;
  static constexpr int32_t kDefaultMaxFileNum = 20;

  // The process's settings, built on the first call.
  static LogCfg* Instance();
  // Discards the settings; the next Instance reads them again. The old
  // object stays valid for threads that still hold it.
  static void DestroyInstance();

  int32_t GetDevLogLevel() const { return devLogLevel_; }
  int32_t GetLogBufferWriteRate() const { return logBufferWriteRate_; }
  int32_t GetLogBufferNum() const { return logBufferNum_; }
  // Bytes ("MaxFileSize" is given in MiB); held wide so any MiB value fits.
  int64_t GetMaxFileSize() const { return maxFileSize_; }
  int32_t GetMaxFileNum() const { return maxFileNum_; }
  std::string GetLogDir() const { return logDir_; }

 private:
  LogCfg();
  void Init();

  int32_t devLogLevel_ = kDefaultDevLogLevel;
  int32_t logBufferWriteRate_ = kDefaultLogBufferWriteRate;
  int32_t logBufferNum_ = kDefaultLogBufferNum;
  int64_t maxFileSize_ = kDefaultMaxFileSize;
  int32_t maxFileNum_ = kDefaultMaxFileNum;
  std::string logDir_;

  static std::atomic<LogCfg*> instance_;
};

}  // namespace modhost
