// The application publication file (YAML), read into configuration records. One reading for
// every program that reads the format (the scheduler, the gateway's local mode): the same text
// gives the same records; each caller reports the defects in its own words.
//
//   app:                         # "app" and the keys of the two levels below it are folded to lower case
//     MyApp:                     #   (Unicode: CAFÉ → café); numbers and booleans among them
//       v1.0.0:                  #   become their shortest text (a plain 1.10 → "1.1", on → "true")
//         - description: shop    # keys inside the list items are matched exactly
//           mods:
//             orders:
//               urlpatterns: [/orders]
//               version: "1.0"   # must be a text: a plain 1.0 is a number
//               location: /opt/mods/orders
//               type: C_MODULE
//               vmArgs: ""
//               dependencies: {db: kavrin}
//
// Records: one per (application, version) in document order. A version whose value is not a
// list is still listed (empty description, no modules). Modules are absent (null) when a version
// has none; URL patterns always present; dependencies absent when the key is absent, else a
// map (empty when the value is not a mapping). The last description of a version's items wins.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"
#include "viviriridi/api/AppConfig.h"
#include "viviriridi/yaml11/Yaml11.h"

namespace pubfile {

// Largest publication file read (bytes).
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

// The text with every letter in lower case by Unicode's simple case mapping (UTF-8 in and out;
// bytes that are not UTF-8 are kept as they are).
std::string LowerCase(std::string_view text);

// Reads a publication text: YAML 1.1 typing; the top-level key "app" (in any case) and the keys
// of the two mapping levels below it folded to lower case (numbers and booleans as their
// shortest text). Other top-level entries are ignored: their keys are neither folded nor
// checked. Fails when the text is not YAML, is too large or too deep (the whole document),
// repeats a key (also one that repeats only after folding, "App" beside "app" too) or has a
// container as a key in the folded levels.
ormel::Result<yaml11::Value> LoadDocument(std::string_view text);

// The document's "app" entry (a null value when the document has none).
const yaml11::Value& AppEntry(const yaml11::Value& doc);

// What can be wrong in a publication file; each is skipped as noted.
enum class Defect {
  AppNotMap,                 // "app" missing or not a mapping: no records
  AppValueNotMap,            // an application's value: the application is skipped
  VersionNotList,            // a version's value: listed with no description and no modules
  ItemNotMap,                // a list item (an empty one too): skipped
  ItemKeyNotText,            // a key of an item: skipped
  DescriptionNotText,        // the description becomes empty
  ModsNotMap,                // the item adds no modules
  ModuleNameNotText,         // the module is skipped
  ModuleNotMap,              // a module's value (an empty module too): skipped
  ModuleKeyNotText,          // a key inside a module: skipped
  UrlPatternsNotList,        // the patterns stay empty
  UrlPatternNotText,         // the pattern is skipped
  FieldNotText,              // version, location, type or vmArgs: the field becomes empty
  DependenciesNotMap,        // the dependencies become an empty map
  DependencyKeyNotText,      // the entry is skipped
  DependencyValueNotText,    // the entry is skipped
  ModuleKeyUnknown,          // a key inside a module that the format does not have: ignored
  ModuleWithoutUrlPatterns,  // a module with no URL pattern (no request reaches it): kept
};

// Where a defect was found, as far as known (texts of keys that are texts).
struct Where {
  std::string_view app;
  std::string_view version;
  std::size_t item = 0;  // index in the version's list
  std::string_view module;
  std::string_view key;  // module key (field name) or dependency key
};

// The caller's voice: its messages for the defects and for each version read.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void OnDefect(Defect defect, const Where& where) = 0;
  // After each (application, version) is read, before the next.
  virtual void OnVersion(const viviriridi::api::AppConfigData& record) = 0;
};

// One record per (application, version) of the "app" value, in document order.
std::vector<viviriridi::api::AppConfigData> ReadApps(const yaml11::Value& app, Reporter& reporter);

// The description and modules of one version's value (name and version left empty; `where`
// names them for the reports).
viviriridi::api::AppConfigData ReadVersion(const yaml11::Value& versionValue, Reporter& reporter,
                                           Where where = {});

}  // namespace pubfile
