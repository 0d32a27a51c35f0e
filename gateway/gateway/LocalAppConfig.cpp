#include "gateway/gateway/LocalAppConfig.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "gateway/core/Log.h"

namespace gateway::app {

using viviriridi::api::AppConfigData;
using viviriridi::api::AppModuleCfgData;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// YAML's typing of a plain scalar, as the publication format's readers resolve it.
bool PlainIsNonText(const std::string& v) {
  static const char* const kWords[] = {"~",   "null", "Null", "NULL", "y",     "Y",     "yes",  "Yes",
                                       "YES", "n",    "N",    "no",   "No",    "NO",    "true", "True",
                                       "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
                                       ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                                       "-.INF", ".nan", ".NaN", ".NAN"};
  if (v.empty()) return true;
  for (const char* w : kWords)
    if (v == w) return true;
  static const std::regex kInt(R"([-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*))");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  std::string plain = v;
  plain.erase(std::remove(plain.begin(), plain.end(), '_'), plain.end());
  return std::regex_match(v, kInt) || std::regex_match(plain, kFloat);
}

// Whether the node is a text: a quoted scalar, one tagged as a string, or a plain scalar that
// is not a number, a boolean or null.
bool IsText(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (tag == "?") return !PlainIsNonText(n.Scalar());
  return tag != "tag:yaml.org,2002:int" && tag != "tag:yaml.org,2002:float" && tag != "tag:yaml.org,2002:bool" &&
         tag != "tag:yaml.org,2002:null";
}

// The text of a key above the lists, in lower case; false when the key is not a scalar.
bool UpperKey(const YAML::Node& key, std::string& out) {
  if (!key.IsScalar() && !key.IsNull()) return false;
  out = Lower(key.IsNull() ? std::string() : key.Scalar());
  return true;
}

void ReadModule(const std::string& name, const YAML::Node& modData, AppModuleCfgData& mod) {
  auto log = core::Logger();
  mod.Name = name;
  mod.UrlPatterns.emplace();
  for (const auto& kv : modData) {
    if (!IsText(kv.first)) {
      log->Error("The modPropKey type is not string.");
      continue;
    }
    const std::string key = kv.first.Scalar();
    const YAML::Node& val = kv.second;
    if (key == "urlpatterns") {
      if (!val.IsSequence()) {
        log->Error("modData[modPropKey] type error", key);
        continue;
      }
      for (const auto& p : val) {
        if (!IsText(p)) {
          log->Error("The urlpatterns item type is not string, module:", name);
          continue;
        }
        mod.UrlPatterns->push_back(p.Scalar());
      }
    } else if (key == "dependencies") {
      if (!val.IsMap()) {
        log->Error("modData[modPropKey] type error", key);
        continue;
      }
      mod.Dependencies.emplace();
      for (const auto& dep : val) {
        if (!IsText(dep.first)) {
          log->Error("The depGenKey type is not string.");
          continue;
        }
        if (!IsText(dep.second)) {
          log->Error("The modDependenciesGenData[depGenKey] type is not string.", dep.first.Scalar());
          continue;
        }
        (*mod.Dependencies)[dep.first.Scalar()] = dep.second.Scalar();
      }
    } else if (key == "version" || key == "location" || key == "type" || key == "vmArgs") {
      if (!IsText(val)) {
        log->Error("The modData[modPropKey] type is not string.", key);
        continue;
      }
      std::string& field = key == "version"    ? mod.Version
                           : key == "location" ? mod.Location
                           : key == "type"     ? mod.Type
                                               : mod.VmArgs;
      field = val.Scalar();
    }
  }
}

// One list item of a version: its description and its modules.
void ReadItem(const YAML::Node& item, AppConfigData& cfg) {
  auto log = core::Logger();
  for (const auto& kv : item) {
    if (!IsText(kv.first)) {
      log->Error("The key type is not string.");
      continue;
    }
    const std::string key = kv.first.Scalar();
    if (key == "description") {
      if (!IsText(kv.second)) {
        log->Error("The mapData[strKey] type is not string.");
        cfg.Description.clear();
        continue;
      }
      cfg.Description = kv.second.Scalar();
    } else if (key == "mods") {
      if (!kv.second.IsMap()) {
        log->Error("mapData[key] type error", key);
        continue;
      }
      for (const auto& m : kv.second) {
        if (!IsText(m.first)) {
          log->Error("The modKey type is not string.");
          continue;
        }
        if (!m.second.IsMap()) {
          log->Error("modsGenData[modKey] type error", m.first.Scalar());
          continue;
        }
        AppModuleCfgData mod;
        ReadModule(m.first.Scalar(), m.second, mod);
        cfg.Modules->push_back(std::move(mod));
      }
    }
  }
}

}  // namespace

ormel::Result<std::vector<AppConfigData>> ParseApplicationYaml(std::string_view text) {
  auto log = core::Logger();
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    log->Error("Failed to load application.yaml", e.what());
    return ormel::Fail(ormel::Error(e.what()).Wrap("Failed to load application.yaml"));
  }

  std::vector<AppConfigData> out;
  YAML::Node app;
  if (root.IsMap()) {
    for (const auto& kv : root) {
      std::string k;
      if (UpperKey(kv.first, k) && k == "app") {
        app = kv.second;
        break;
      }
    }
  }
  if (!app.IsDefined() || !app.IsMap()) {
    log->Error("appConfigMap type error");
    return out;
  }
  for (const auto& appKv : app) {
    std::string appName;
    if (!UpperKey(appKv.first, appName)) {
      log->Error("The key type is not string.");
      continue;
    }
    if (!appKv.second.IsMap()) {
      log->Error("appConfigVerMapInf type error", appName);
      continue;
    }
    for (const auto& verKv : appKv.second) {
      std::string version;
      if (!UpperKey(verKv.first, version)) {
        log->Error("The key type is not string.");
        continue;
      }
      if (!verKv.second.IsSequence()) {
        log->Error("appConfigInf type error", appName, version);
        continue;
      }
      log->InfoF("parse Application file for appName:%s version:%s", appName, version);
      AppConfigData cfg;
      cfg.Name = appName;
      cfg.Version = version;
      cfg.Modules.emplace();
      std::size_t idx = 0;
      for (const auto& item : verKv.second) {
        if (!item.IsMap()) {
          log->Error("appVersionProps[idx] type error", idx);
        } else {
          ReadItem(item, cfg);
        }
        ++idx;
      }
      out.push_back(std::move(cfg));
    }
  }
  return out;
}

ormel::Result<std::vector<AppConfigData>> ReadLocalAppConfig(const std::string& appRoot) {
  auto log = core::Logger();
  const std::filesystem::path file = std::filesystem::path(appRoot) / kLocalAppFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    log->Error("in local mode, there is no application.yaml in:", kLocalAppFile);
    return ormel::Fail("in local mode, there is no application.yaml in: " + std::string(kLocalAppFile));
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in.is_open()) text << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    log->Error("Failed to load application.yaml", file.string());
    return ormel::Fail("Failed to load application.yaml: cannot read " + file.string());
  }
  return ParseApplicationYaml(text.str());
}

}  // namespace gateway::app
