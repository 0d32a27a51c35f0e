#include "scheduler/scheduler/AppFile.h"

#include <cctype>

#include "scheduler/commonutil/CommonUtil.h"

namespace scheduler {

using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;
using viviriridi::api::AppModuleCfgData;
using yaml11::Kind;
using yaml11::Value;

namespace {

constexpr int kFoldedLevels = 3;

// Folds the keys of `map` and of the mappings below it, down to `levels` levels.
ormel::Status FoldKeys(Value& map, int levels) {
  if (!map.IsMap() || levels == 0) return ormel::Ok();
  for (std::size_t i = 0; i < map.map.size(); ++i) {
    Value& key = map.map[i].first;
    if (!key.IsScalar()) return ormel::Fail("a mapping key of the first levels is not a scalar");
    const std::string folded = commonutil::ToLower(yaml11::ScalarText(key));
    key = Value{};
    key.kind = Kind::Str;
    key.text = folded;
    for (std::size_t j = 0; j < i; ++j)
      if (map.map[j].first.text == folded) return ormel::Fail("duplicate mapping key \"" + folded + "\" (keys are read in lower case)");
    if (auto st = FoldKeys(map.map[i].second, levels - 1); !st) return st;
  }
  return ormel::Ok();
}

const Value& Null() {
  static const Value v;
  return v;
}

AppModuleCfgData ReadModule(const std::string& name, const Value& modData) {
  auto log = commonutil::Logger();
  AppModuleCfgData mod;
  mod.Name = name;
  mod.UrlPatterns.emplace();
  for (const auto& [k, val] : modData.map) {
    if (!k.IsStr()) {
      log->Error("The modPropKey type is not string.");
      continue;
    }
    const std::string& key = k.text;
    if (key == "urlpatterns") {
      if (!val.IsSeq()) {
        log->Error("The modData[modPropKey] type error.");
        continue;
      }
      for (const auto& p : val.seq) {
        if (!p.IsStr()) {
          log->Error("The urlpatterns item type is not string.");
          continue;
        }
        mod.UrlPatterns->push_back(p.text);
      }
    } else if (key == "version" || key == "location" || key == "type" || key == "vmArgs") {
      std::string& field = key == "version" ? mod.Version : key == "location" ? mod.Location : key == "type" ? mod.Type : mod.VmArgs;
      if (!val.IsStr()) {
        log->Error("The modData[modPropKey] type is not string.");
        field.clear();
        continue;
      }
      field = val.text;
    } else if (key == "dependencies") {
      mod.Dependencies.emplace();
      if (!val.IsMap()) {
        log->Error("modData[modPropKey] type error");
        continue;
      }
      for (const auto& [dk, dv] : val.map) {
        if (!dk.IsStr()) {
          log->Error("The depGenKey type is not string.");
          continue;
        }
        if (!dv.IsStr()) {
          log->Error("The modDependenciesGenData[depGenKey] type is not string.");
          continue;
        }
        (*mod.Dependencies)[dk.text] = dv.text;
      }
    }
  }
  return mod;
}

void ReadItem(const Value& item, AppConfigData& cfg) {
  auto log = commonutil::Logger();
  for (const auto& [k, val] : item.map) {
    if (!k.IsStr()) {
      log->Error("The key type is not string.");
      continue;
    }
    if (k.text == "description") {
      if (!val.IsStr()) {
        log->Error("The mapData[strKey] type is not string.");
        cfg.Description.clear();
        continue;
      }
      cfg.Description = val.text;
    } else if (k.text == "mods") {
      if (!val.IsMap()) {
        log->Error("The mapData[key] type error.");
        continue;
      }
      for (const auto& [mk, mv] : val.map) {
        if (!mk.IsStr()) {
          log->Error("The modsGenData key type is not string.");
          continue;
        }
        if (!mv.IsMap()) {
          log->Error("The modsGenData[key] type error.");
          continue;
        }
        if (!cfg.Modules) cfg.Modules.emplace();
        cfg.Modules->push_back(ReadModule(mk.text, mv));
      }
    }
  }
}

void Append(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  out += ']';
}

}  // namespace

ormel::Result<Value> LoadPubDocument(std::string_view text) {
  if (text.size() > kMaxPubFileBytes)
    return ormel::Fail("file larger than " + std::to_string(kMaxPubFileBytes) + " bytes");
  auto doc = yaml11::Load(text);
  if (!doc) return doc;
  if (auto st = FoldKeys(*doc, kFoldedLevels); !st) return ormel::Fail(st.error());
  return doc;
}

const Value& AppEntry(const Value& doc) {
  if (!doc.IsMap()) return Null();
  for (const auto& [k, v] : doc.map)
    if (k.text == "app") return v;
  return Null();
}

AppConfigData parseAppCfg(const Value& versionValue) {
  auto log = commonutil::Logger();
  AppConfigData cfg;
  if (!versionValue.IsSeq()) {
    log->Error("The appConfigInf type error.");
    return cfg;
  }
  for (const auto& item : versionValue.seq) {
    if (!item.IsMap()) {
      log->Error("The appVersionProps[idx] type error.");
      continue;
    }
    ReadItem(item, cfg);
  }
  return cfg;
}

void parseAppFile(const Value& app, AllAppConfig& out) {
  auto log = commonutil::Logger();
  if (!app.IsMap()) {
    log->Error("appConfigMap type error");
    return;
  }
  if (!out.AppConfig) out.AppConfig.emplace();
  for (const auto& [name, versions] : app.map) {
    if (!versions.IsMap()) {
      log->Error("appConfigVerMapInf type error");
      continue;
    }
    for (const auto& [version, value] : versions.map) {
      AppConfigData cfg = parseAppCfg(value);
      cfg.Name = name.text;
      cfg.Version = version.text;
      log->Info("parse Application file for appName:", cfg.Name, " version:", cfg.Version);
      out.AppConfig->push_back(std::move(cfg));
    }
  }
}

std::string ValueText(const std::vector<AppConfigData>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    if (i) out += ' ';
    out += '{' + c.Name + ' ' + c.Version + ' ' + c.Description + ' ';
    out += '[';
    if (c.Modules) {
      for (std::size_t j = 0; j < c.Modules->size(); ++j) {
        const auto& m = (*c.Modules)[j];
        if (j) out += ' ';
        out += '{' + m.Name + ' ' + m.Version + ' ' + m.Location + ' ' + m.Type + ' ' + m.VmArgs + ' ';
        Append(out, m.UrlPatterns.value_or(std::vector<std::string>{}));
        out += " map[";
        if (m.Dependencies) {
          bool first = true;
          for (const auto& [k, v] : *m.Dependencies) {
            out += (first ? "" : " ") + k + ':' + v;
            first = false;
          }
        }
        out += "]}";
      }
    }
    out += "]}";
  }
  out += ']';
  return out;
}

}  // namespace scheduler
