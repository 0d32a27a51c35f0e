/*
 * Adapts the shared publication-file reader to the scheduler. LoadPubDocument and AppEntry pass
 * straight through to pubfile. parseAppCfg and parseAppFile run pubfile's readers with a
 * SchedulerReporter, which turns each defect into a fixed Error line, followed by a Warn line
 * saying where it sits, and logs each version read at Info. parseAppFile appends the records it
 * reads to the caller's AllAppConfig. ValueText renders a list of records as one bracketed text
 * for a log line.
 */
#include "scheduler/scheduler/AppFile.h"

#include <string>
#include <vector>

#include "ormel/utils/stringex.h"
#include "scheduler/commonutil/CommonUtil.h"

namespace scheduler {

using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;
using yaml11::Value;

namespace {

// Where a defect sits, as far as it is known, for the operator who mends the file:
// "application shop, version 1.0, module orders, key urlpatterns"; an item of a version's list
// is named by its index.
std::string Place(pubfile::Defect defect, const pubfile::Where& where) {
  using pubfile::Defect;
  // The parts are joined in a fixed order from the widest scope to the narrowest; each text part
  // of the place is included only when it is non-empty.
  std::vector<std::string> parts;
  if (!where.app.empty()) parts.push_back("application " + std::string(where.app));
  if (!where.version.empty()) parts.push_back("version " + std::string(where.version));
  // where.item is a number with no empty state to test, so the item index is added only for
  // defects that lie in a list item or directly under one.
  const bool itemLevel = defect == Defect::ItemNotMap || defect == Defect::ItemKeyNotText ||
                         defect == Defect::DescriptionNotText || defect == Defect::ModsNotMap;
  if (itemLevel) parts.push_back("item " + std::to_string(where.item));
  if (!where.module.empty()) parts.push_back("module " + std::string(where.module));
  if (!where.key.empty()) {
    // Only a defect in a dependency's value labels the key "dependency"; every other defect that
    // carries a key labels it "key".
    const bool dependency = defect == Defect::DependencyValueNotText;
    parts.push_back((dependency ? "dependency " : "key ") + std::string(where.key));
  }
  std::string out;
  // Joins with ", ", so {"application shop", "version 1.0"} gives "application shop, version 1.0".
  // With no parts the result is "", and OnDefect then logs no place line.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// The scheduler's texts for the defects of a publication file, logged at Error; the place
// follows on a line of its own.
class SchedulerReporter final : public pubfile::Reporter {
 public:
  void OnDefect(pubfile::Defect defect, const pubfile::Where& where) override {
    using pubfile::Defect;
    std::string text;
    switch (defect) {
      case Defect::AppNotMap:
        text = "appConfigMap type error";
        break;
      case Defect::AppValueNotMap:
        text = "appConfigVerMapInf type error";
        break;
      case Defect::VersionNotList:
        text = "The appConfigInf type error.";
        break;
      case Defect::ItemNotMap:
        text = "The appVersionProps[idx] type error.";
        break;
      case Defect::ItemKeyNotText:
        text = "The key type is not string.";
        break;
      case Defect::DescriptionNotText:
        text = "The mapData[strKey] type is not string.";
        break;
      case Defect::ModsNotMap:
        text = "The mapData[key] type error.";
        break;
      case Defect::ModuleNameNotText:
        text = "The modsGenData key type is not string.";
        break;
      case Defect::ModuleNotMap:
        text = "The modsGenData[key] type error.";
        break;
      case Defect::ModuleKeyNotText:
        text = "The modPropKey type is not string.";
        break;
      case Defect::UrlPatternsNotList:
        text = "The modData[modPropKey] type error.";
        break;
      case Defect::UrlPatternNotText:
        text = "The urlpatterns item type is not string.";
        break;
      case Defect::FieldNotText:
        text = "The modData[modPropKey] type is not string.";
        break;
      case Defect::DependenciesNotMap:
        text = "modData[modPropKey] type error";
        break;
      case Defect::DependencyKeyNotText:
        text = "The depGenKey type is not string.";
        break;
      case Defect::DependencyValueNotText:
        text = "The modDependenciesGenData[depGenKey] type is not string.";
        break;
    }
    // The fixed text goes out at Error first, and the place goes on its own Warn line after it,
    // only when Place found something to name.
    auto log = commonutil::Logger();
    log->Error(text);
    if (const std::string place = Place(defect, where); !place.empty())
      log->Warn("the defect above is at:", place);
  }
  // Called for each version read, so the log holds one such line per (application, version).
  void OnVersion(const AppConfigData& cfg) override {
    commonutil::Logger()->Info("parse Application file for appName:", cfg.Name, " version:", cfg.Version);
  }
};

// Joins with single spaces inside brackets: {"/a", "/b"} gives "[/a /b]", and an empty list gives
// "[]".
void Append(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  out += ']';
}

}  // namespace

ormel::Result<Value> LoadPubDocument(std::string_view text) { return pubfile::LoadDocument(text); }

const Value& AppEntry(const Value& doc) { return pubfile::AppEntry(doc); }

AppConfigData parseAppCfg(const Value& versionValue) {
  // The reporter has no fields, so a fresh one per call shares nothing between parses.
  SchedulerReporter reporter;
  return pubfile::ReadVersion(versionValue, reporter);
}

void parseAppFile(const Value& app, AllAppConfig& out) {
  SchedulerReporter reporter;
  // ReadApps runs before the map check, so whatever it reports for a non-map value is still
  // logged.
  auto records = pubfile::ReadApps(app, reporter);
  // A non-map value leaves `out` untouched: AppConfig stays absent rather than becoming an empty
  // list.
  if (!app.IsMap()) return;
  // The list is created only when absent, so records already in `out` are kept and the new ones
  // follow them.
  if (!out.AppConfig) out.AppConfig.emplace();
  for (auto& r : records) out.AppConfig->push_back(std::move(r));
}

// Example: one record with name shop, version v1, description d and no modules gives "[{shop v1 d
// []}]"; an empty list gives "[]".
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
        // A module with no url patterns shows "[]", and its dependencies follow as
        // "map[db:kavrin]" in the map's iteration order.
        out += '{' + m.Name + ' ' + m.Version + ' ' + m.Location + ' ' + m.Type + ' ' +
               ormel::stringex::OptionNames(m.VmArgs) + ' ';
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
