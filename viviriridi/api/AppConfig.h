// Application configuration records and their JSON form, shared by the gateway, the
// scheduler and (through the gateway socket) the container master.
//
// JSON: one object per record, keys are the field names, fields in declaration order, no
// white space, map keys sorted, an absent list or map written as null (an empty one as [] or
// {}), and <, >, & inside texts written as \u003c, \u003e, \u0026. Reading matches keys
// without regard to the case of ASCII letters, ignores unknown keys, leaves a field empty for
// a missing key or null, and refuses the whole text when a value has the wrong JSON type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"

namespace viviriridi::api {

struct AppModuleCfgData {
  std::string Name;                                     // module name (with Version the module key)
  std::string Version;                                  // module version
  std::string Location;                                 // directory of the module on the container's host
  std::string Type;                                     // module type, read by the container
  std::string VmArgs;                                   // start options for a virtual machine
  std::optional<std::vector<std::string>> UrlPatterns;  // path prefixes served
  std::optional<std::map<std::string, std::string>> Dependencies;  // named dependencies

  friend bool operator==(const AppModuleCfgData&, const AppModuleCfgData&) = default;
};

struct AppConfigData {
  std::string Name;                                      // application name
  std::string Version;                                   // application version
  std::string Description;                               // free text
  std::optional<std::vector<AppModuleCfgData>> Modules;  // the modules, in order

  friend bool operator==(const AppConfigData&, const AppConfigData&) = default;
};

// Answer of the scheduler's configuration and upgrade endpoints.
struct AllAppConfig {
  std::optional<std::vector<AppConfigData>> AppConfig;

  friend bool operator==(const AllAppConfig&, const AllAppConfig&) = default;
};

std::string ToJSON(const AppModuleCfgData& m);
std::string ToJSON(const AppConfigData& c);
std::string ToJSON(const AllAppConfig& a);
// ToJSON for a log line: each module's start options (VmArgs) by name only
// (ormel::stringex::OptionNames), never their values.
std::string ToLogJSON(AppConfigData c);

ormel::Result<AppModuleCfgData> ParseAppModuleCfgData(std::string_view json);
ormel::Result<AppConfigData> ParseAppConfigData(std::string_view json);
ormel::Result<AllAppConfig> ParseAllAppConfig(std::string_view json);

// A JSON string literal in the form above (quotes included).
std::string QuoteJSON(std::string_view text);

}  // namespace viviriridi::api
