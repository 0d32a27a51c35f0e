/*
 * Talks to the gateway socket for the master and turns its replies into module records or a module
 * key. connectGateway and ReconnectGW both go to GatewayUdsPath(), and getAppConfig sends
 * [command, "container"] and returns the single reply that follows. parseAppCfgCmd and
 * ParseModuleNeedLoad check the first word before reading the second. A configuration JSON is read
 * first under "Modules" with capitalised members, and only when that gives no module is it read
 * again under "modules" with lower-case ones. Nothing is kept between calls; each call works on
 * the client it is given.
 */
#include "modhost/master/AppConfigLoader.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <sstream>

#include "modhost/common/Log.h"
#include "modhost/common/ParseUtil.h"
#include "modhost/common/PropertyLoader.h"
#include "modhost/common/UdsPath.h"

namespace modhost {

namespace {

using boost::property_tree::ptree;

// One pass over the module list under member; each element gives a record
// once its four required members are read. Returns false (with the
// reader's description) at the first failure; records read before it stay.
bool ReadModules(const ptree& tree, const char* member, const char* const keys[5], std::list<ModulePojo>& out,
                 std::string& failure) {
  // get_child throws when member is absent, and get throws when one of the four required keys is
  // missing; VmArgs defaults to empty. A record is pushed only after all of its fields are read,
  // so a failing element adds nothing.
  try {
    const ptree& list = tree.get_child(member);
    for (const auto& element : list) {
      const ptree& node = element.second;
      ModulePojo module;
      module.setName(node.get<std::string>(keys[0]));
      module.setVersion(node.get<std::string>(keys[1]));
      module.setLocation(node.get<std::string>(keys[2]));
      module.setType(node.get<std::string>(keys[3]));
      module.setVmArgs(node.get<std::string>(keys[4], std::string()));
      out.push_back(module);
    }
  } catch (const std::exception& e) {
    failure = e.what();
    return false;
  }
  return true;
}

}  // namespace

int32_t AppConfigLoader::connectGateway(UDSClient& client) {
  // An already connected client gives 0 without the path being checked.
  if (client.IsConnected()) {
    return 0;
  }
  const std::string path = GatewayUdsPath();
  const int rc = client.Connect(path);
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "uds client connect fails, " + path, MH_POS);
  }
  return rc;
}

int32_t AppConfigLoader::ReconnectGW(UDSClient& client) {
  const std::string path = GatewayUdsPath();
  LogInfo("reconnect " + path, MH_POS);
  // The old socket is released first. A failed Connect then leaves the client unconnected rather
  // than still on the old peer.
  client.CloseAll();
  const int rc = client.Connect(path);
  if (rc != 0) {
    // The result is concatenated as text, so this is the variant of strerror_r that returns a char
    // pointer, pointing either into buf or at a fixed message.
    char buf[256];
    LogError(static_cast<uint32_t>(rc),
             "uds client connect fails," + path + ":" + strerror_r(rc, buf, sizeof buf), MH_POS);
  }
  return rc;
}

void AppConfigLoader::closeGateway(UDSClient& client) { client.CloseAll(); }

int32_t AppConfigLoader::getAppConfig(UDSClient& client, const std::string& command, WordList& reply) {
  const int rc = client.SendToGW(WordList{command, "container"});
  if (rc != 0) {
    LogError(static_cast<uint32_t>(rc), "getAppConfig failed, sendTo fail", MH_POS);
    return rc;
  }
  // The receive runs only after a successful send, and its result is returned unchanged.
  return client.RecvFromGW(reply);
}

std::list<ModulePojo> AppConfigLoader::parseAppCfgCmd(const WordList& reply) {
  // A short reply, or a first word other than "appcfg", gives an empty list, just as a
  // configuration with no modules does.
  if (reply.size() < 2) {
    LogInfo("input param error", MH_POS);
    return {};
  }
  if (reply[0] != "appcfg") {
    LogInfo("[getModule] cmd error: " + reply[0], MH_POS);
    return {};
  }
  return getModuleFromStr(reply[1]);
}

std::list<ModulePojo> AppConfigLoader::getModuleFromStr(const std::string& json) {
  static const char* const kUpper[5] = {"Name", "Version", "Location", "Type", "VmArgs"};
  static const char* const kLower[5] = {"name", "version", "location", "type", "vmArgs"};
  std::list<ModulePojo> modules;
  ptree tree;
  std::string failure;
  bool parsed = true;
  // The nesting is checked before read_json runs, because the reader recurses once per level.
  if (!JsonNestingWithin(json, kMaxConfigJsonDepth)) {
    // The reader recurses per level: a deeper text is refused unread.
    failure = "nesting deeper than " + std::to_string(kMaxConfigJsonDepth);
    parsed = false;
  } else {
    try {
      std::istringstream in(json);
      boost::property_tree::read_json(in, tree);
    } catch (const std::exception& e) {
      failure = e.what();
      parsed = false;
    }
  }
  // A failure under "Modules" is logged, but records read before it are kept, and only an empty
  // list leads to the lower-case pass. For example, {"modules":[...]} fails here on the missing
  // member, and the second pass then reads it.
  if (!parsed || !ReadModules(tree, "Modules", kUpper, modules, failure)) {
    LogInfo("parse config fail," + failure, MH_POS);
  }
  if (modules.empty()) {
    ptree empty;
    // A text that did not parse gets an empty tree, so the second pass also fails at get_child and
    // is logged.
    if (!ReadModules(parsed ? tree : empty, "modules", kLower, modules, failure)) {
      LogInfo("parse config fail again," + failure, MH_POS);
    }
  }
  return modules;
}

ModuleKey AppConfigLoader::ParseModuleNeedLoad(const WordList& reply) {
  if (reply.size() < 2) {
    LogInfo("input param error", MH_POS);
    return ModuleKey();
  }
  if (reply[0] != "pullmodloadrsp") {
    LogInfo("[getModule] cmd error: " + reply[0], MH_POS);
    return ModuleKey();
  }
  // The second word is the key text, for example "a||1".
  return StringToKey(reply[1]);
}

int64_t AppConfigLoader::RetryDelayMs() {
  const int32_t v = getProperty("gatewayRetryDelayMs");
  // A negative setting gives 10000, and values from 0 to 9 are raised to 10: 3 gives 10, while 250
  // stays 250.
  if (v < 0) {
    return 10000;
  }
  return v < 10 ? 10 : v;
}

}  // namespace modhost
