// modhost: the module container of one application. The process starts as
// the master; workers are forked from it (modhost/master, modhost/worker).

#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/UdsPath.h"
#include "modhost/master/ForkMgt.h"
#include "modhost/master/VandProcessCycle.h"
#include "modhost/worker/CModuleMgt.h"
#include "modhost/worker/GoModuleMgt.h"
#include "modhost/worker/TomcatSvcMgt.h"

namespace {

// Why the master did not start, for standard output (the master's log has the details).
std::string StartFailureText() {
  const std::string inner = modhost::InnerUdsPath();
  if (inner.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return "modhost: did not start: the inner socket path " + inner + " has " + std::to_string(inner.size()) +
           " bytes, a Unix socket address holds at most " +
           std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " (APP_NAME is too long)";
  }
  const char* dir = std::getenv("_APP_LOG_DIR");
  return std::string("modhost: did not start; the reason is in the master's log") +
         (dir && *dir ? std::string(" in ") + dir : std::string(" (no log: _APP_LOG_DIR is not set)"));
}

// Why no log file can be written in the log directory `_APP_LOG_DIR`, or "" when one can. The
// log drops what it cannot write without a word, so the start says it once.
std::string LogDirProblem() {
  const char* dir = std::getenv("_APP_LOG_DIR");
  if (!dir || !*dir) return "";  // the log says so itself
  struct stat st {};
  if (::stat(dir, &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (::access(dir, W_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

// Why the container's settings file cannot be read as JSON, naming it and the reader's text,
// or "" when it is JSON or absent (the built-in settings then apply without a word).
std::string ContainerConfigProblem() {
  const std::string path = modhost::ContainerConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  try {
    boost::property_tree::ptree tree;
    // The bounded reader: a deeply nested file is refused, never read by recursion.
    modhost::ReadJsonFile(path, tree);
  } catch (const std::exception& e) {
    return "modhost: the settings file " + path + " is not valid JSON (" + e.what() +
           "): the built-in settings apply until it is mended";
  }
  return "";
}

}  // namespace

int main() {
  std::cout << "Modhost Start" << std::endl;
  // Block the master's six signals before the log starts its maintenance
  // thread, so that thread never runs the signal handler.
  const sigset_t blocked = modhost::VandBlockedSignalSet();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  if (const std::string problem = LogDirProblem(); !problem.empty()) {
    std::cout << "modhost: the log directory " << std::getenv("_APP_LOG_DIR") << " cannot be written ("
              << problem << "): no log file is written" << std::endl;
  }
  modhost::InitLogMgr("Modhost");
  // A settings file that is not JSON is read again at every look-up and the built-in settings
  // apply meanwhile: say so once, at start, where the operator looks.
  if (const std::string problem = ContainerConfigProblem(); !problem.empty()) {
    std::cout << problem << std::endl;
    modhost::LogError(static_cast<uint32_t>(EINVAL), problem, MH_POS);
  }
  // A gateway always runs with an application name and appends it to its socket path: without
  // one the container waits for a socket no gateway makes. It starts anyway, as configured.
  if (const char* app = std::getenv("APP_NAME"); app == nullptr || *app == '\0') {
    const std::string text = "modhost: APP_NAME is not set: the container connects to " +
                             modhost::GatewayUdsPath() + ", where no gateway listens (a gateway listens on " +
                             modhost::UdsSocketDir() + "/udsgateway-<its APP_NAME in lower case>)";
    std::cout << text << std::endl;
    modhost::LogWarn(text, MH_POS);
  }

  // Worker module managers are registered here, before any worker is
  // forked, e.g.:
  //   modhost::ModuleMgtRegistry::Instance().Register("C_MODULE", &CModuleMgt::GetInstance);
  // A type without a manager is refused by the worker ("unknow libtype: ").
  modhost::RegisterCModuleMgt();
  modhost::RegisterGoModuleMgt();
  modhost::RegisterTomcatSvcMgt();

  if (modhost::vandInitSignals() != 0) {
    return 1;
  }
  modhost::vandMasterProcessCycle();
  // The master's cycle returns only when it could not start.
  std::cout << StartFailureText() << std::endl;
  return 1;
}
