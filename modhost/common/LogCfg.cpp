/*
 * Keeps one settings object per process behind an atomic pointer, created by double-checked
 * locking under a fork-guarded mutex. Discarded objects go to a leaked list and are never freed.
 * The constructor first takes the member defaults and then applies the environment and the JSON
 * file.
 */
#include "modhost/common/LogCfg.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "modhost/common/ForkGuard.h"
#include "modhost/common/ParseUtil.h"

namespace modhost {

std::atomic<LogCfg*> LogCfg::instance_{nullptr};

namespace {

ForkGuardedMutex& CfgMutex() {
  static ForkGuardedMutex* m = new ForkGuardedMutex;
  return *m;
}

// Discarded settings are kept: other threads may still read them.
std::vector<LogCfg*>& Retired() {
  static std::vector<LogCfg*>* v = new std::vector<LogCfg*>;
  return *v;
}

}  // namespace

LogCfg* LogCfg::Instance() {
  LogCfg* cfg = instance_.load(std::memory_order_acquire);
  // Fast path without the mutex once the settings exist; acquire pairs with the release store
  // below.
  if (cfg != nullptr) {
    return cfg;
  }
  std::lock_guard<ForkGuardedMutex> g(CfgMutex());
  // Checked again under the mutex, so threads that raced here build only one object.
  cfg = instance_.load(std::memory_order_acquire);
  if (cfg == nullptr) {
    cfg = new LogCfg();
    instance_.store(cfg, std::memory_order_release);
  }
  return cfg;
}

void LogCfg::DestroyInstance() {
  std::lock_guard<ForkGuardedMutex> g(CfgMutex());
  LogCfg* cfg = instance_.exchange(nullptr, std::memory_order_acq_rel);
  if (cfg != nullptr) {
    Retired().push_back(cfg);
  }
}

LogCfg::LogCfg() { Init(); }

void LogCfg::Init() {
  const char* logDir = std::getenv("_APP_LOG_DIR");
  // Without _APP_LOG_DIR nothing else is read: the log directory stays empty and every value keeps
  // its default.
  if (logDir == nullptr) {
    std::cout << "LogMgr::InitLogFile get _APP_LOG_DIR failed!~ !" << std::endl;
    return;
  }
  logDir_ = logDir;
  const char* home = std::getenv("MODHOST_HOME");
  if (home == nullptr) {
    std::cout << "LogCfg::Init get MODHOST_ROOT failed!~ use default log para!" << std::endl;
    return;
  }
  const std::string path = std::string(home) + "/conf/containerlog.json";
  try {
    boost::property_tree::ptree tree;
    ReadJsonFile(path, tree);
    // get throws on a missing or non-numeric key, so keys read before it keep their new values and
    // the later ones keep their defaults.
    devLogLevel_ = tree.get<int32_t>("DevLogLevel");
    logBufferWriteRate_ = tree.get<int32_t>("LogBufferWriteRate");
    logBufferNum_ = tree.get<int32_t>("LogBufferNum");
    const int32_t maxMiB = tree.get<int32_t>("MaxFileSize");
    // Widened before multiplying, e.g. 20 MiB gives 20971520 bytes and 4096 MiB does not overflow.
    maxFileSize_ = static_cast<int64_t>(maxMiB) * 1048576;
    maxFileNum_ = tree.get<int32_t>("MaxFileNum");
  } catch (const std::exception& e) {
    std::cout << "LogCfg::Init parse config failed!~," << e.what() << std::endl;
  }
}

}  // namespace modhost
