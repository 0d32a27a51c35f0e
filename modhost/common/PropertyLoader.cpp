#include "modhost/common/PropertyLoader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "modhost/common/ForkGuard.h"
#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"

namespace modhost {

namespace {

struct SettingsTable {
  std::map<std::string, std::string> values;
  time_t stamp = 0;
};

ForkGuardedMutex& TablesMutex() {
  static ForkGuardedMutex* m = new ForkGuardedMutex;
  return *m;
}

SettingsTable& NumberTable() {
  static SettingsTable* t = new SettingsTable;
  return *t;
}

SettingsTable& TextTable() {
  static SettingsTable* t = new SettingsTable;
  return *t;
}

const std::map<std::string, int32_t>& NumberDefaults() {
  static const std::map<std::string, int32_t> d = {
      {"maxModulePerSubprocess", 10},      {"moduleIdleTime", -1},
      {"moduleLifeCheckDelay", 10},        {"moduleLastLifeDelay", 3},
      {"moduleHealthCheckInterval", 1000}, {"moduleRequestTimeout", 300},
      {"gatewayRetryDelayMs", 10000},      {"gatewaySendTimeoutMs", 10000},
      {"workerWriteTimeoutMs", 10000},     {"maxWorkerHeldMB", 256},
  };
  return d;
}

const std::map<std::string, std::string>& TextDefaults() {
  static const std::map<std::string, std::string> d = {
      {"healthCheckUrl", "/rest/xapp/%s/healthcheck"},
      {"udsAllowedPeerUids", ""},
      {"udsSocketDir", "/tmp"},
  };
  return d;
}

// Every table above is made during static initialisation, while the process has
// one thread: a fork never finds one of them half made (the child would wait for
// the initialisation guard forever).
[[maybe_unused]] const bool gTablesMade =
    (TablesMutex(), NumberTable(), TextTable(), NumberDefaults(), TextDefaults(), true);

// (Re)loads one table when the file's modification time differs from its
// load stamp. The file is read without any lock; log lines are written after
// the table lock is released.
void loadConfigFile(SettingsTable& table) {
  const std::string path = ContainerConfigPath();
  time_t mtime = 0;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    mtime = st.st_mtime;
  } else {
    const int err = errno;
    LogError(static_cast<uint32_t>(err), std::string("get last modify time fails") + std::strerror(err),
             MH_POS);
  }
  {
    std::lock_guard<ForkGuardedMutex> g(TablesMutex());
    if (table.stamp == mtime) {
      return;
    }
  }
  LogInfo("load config from :" + path, MH_POS);
  std::vector<std::pair<std::string, std::string>> entries;
  try {
    boost::property_tree::ptree tree;
    ReadJsonFile(path, tree);
    for (const auto& member : tree) {
      entries.emplace_back(member.first, member.second.empty() ? member.second.data() : std::string());
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("parse config fail") + e.what(), MH_POS);
    return;
  }
  {
    std::lock_guard<ForkGuardedMutex> g(TablesMutex());
    for (const auto& [name, value] : entries) {
      table.values[name] = value;
    }
    table.stamp = mtime;
  }
  for (const auto& [name, value] : entries) {
    LogInfo("config:" + name + "," + value, MH_POS);
    // A misspelt key would otherwise leave its setting at the default without a word.
    if (NumberDefaults().count(name) == 0 && TextDefaults().count(name) == 0) {
      LogWarn("config:" + name + " in " + path + " names no setting of the container: it has no effect",
              MH_POS);
      continue;
    }
    // A number setting that does not read wholly as a decimal integer ("ten", 5.9, true, an
    // object) still gets the value its leading digits give; the operator is told which.
    if (NumberDefaults().count(name) != 0) {
      char* end = nullptr;
      errno = 0;
      const long parsed = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || end == value.c_str() || *end != '\0' || errno == ERANGE) {
        LogWarn("config:" + name + " in " + path + " is \"" + value + "\", not a whole number: read as " +
                    std::to_string(parsed) + " (its default is " + std::to_string(NumberDefaults().at(name)) +
                    ")",
                MH_POS);
      }
    }
  }
}

bool Lookup(const SettingsTable& table, const std::string& key, std::string& value) {
  std::lock_guard<ForkGuardedMutex> g(TablesMutex());
  auto it = table.values.find(key);
  if (it == table.values.end()) {
    return false;
  }
  value = it->second;
  return true;
}

}  // namespace

void ClearContainerSettings() {
  std::lock_guard<ForkGuardedMutex> g(TablesMutex());
  for (SettingsTable* t : {&NumberTable(), &TextTable()}) {
    t->values.clear();
    t->stamp = 0;
  }
}

std::string ContainerConfigPath() {
  static const char* kLocal = "etc/conf/container.json";
  if (access(kLocal, F_OK) == 0) {
    return kLocal;
  }
  const char* home = std::getenv("MODHOST_HOME");
  if (home == nullptr) {
    return "conf/container.json";
  }
  return std::string(home) + "/conf/container.json";
}

int32_t getProperty(const std::string& key) {
  loadConfigFile(NumberTable());
  std::string text;
  if (Lookup(NumberTable(), key, text)) {
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    const auto value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(parsed)));
    if (value != -1) {
      return value;
    }
  }
  const auto& defaults = NumberDefaults();
  auto it = defaults.find(key);
  if (it != defaults.end()) {
    return it->second;
  }
  LogInfo("unknown property item:" + key, MH_POS);
  return -1;
}

std::string getStrProperty(const std::string& key) {
  loadConfigFile(TextTable());
  std::string text;
  if (Lookup(TextTable(), key, text) && !text.empty()) {
    return text;
  }
  const auto& defaults = TextDefaults();
  auto it = defaults.find(key);
  if (it != defaults.end()) {
    return it->second;
  }
  LogInfo("unknown property item:" + key, MH_POS);
  return std::string();
}

}  // namespace modhost
