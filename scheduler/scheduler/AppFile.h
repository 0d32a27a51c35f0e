// The application publication file (YAML) and the records read from it.
//
//   app:                         # keys of the first three levels are folded to lower case,
//     MyApp:                     #   numbers and booleans among them become their shortest text
//       v1.0.0:                  #   (a plain 1.10 → "1.1"): write versions with a v or quoted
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
// The reading itself is the shared one (pubfile::); here it speaks with the scheduler's texts:
// each defect is logged at Error with its fixed text and the defective part is skipped; the
// parse never stops on one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ormel/result/Result.h"
#include "viviriridi/api/AppConfig.h"
#include "viviriridi/pubfile/PubFile.h"

namespace scheduler {

// Largest publication file read (bytes).
inline constexpr std::size_t kMaxPubFileBytes = pubfile::kMaxFileBytes;

// Reads a publication text: YAML 1.1 typing, keys of the first three mapping levels folded to
// lower case (numbers and booleans as their shortest text). Fails when the text is not YAML,
// is too large or too deep, repeats a key (also one that repeats only after folding) or has a
// container as a key in those levels.
ormel::Result<yaml11::Value> LoadPubDocument(std::string_view text);

// The document's "app" entry (a null value when the document has none).
const yaml11::Value& AppEntry(const yaml11::Value& doc);

// Appends one record per (application, version) of the "app" value to `out.AppConfig`, in the
// document's order, and logs "parse Application file for appName: <name>  version: <version>".
void parseAppFile(const yaml11::Value& app, viviriridi::api::AllAppConfig& out, std::string_view file = {});

// The description and modules of one version's value (name and version left empty).
viviriridi::api::AppConfigData parseAppCfg(const yaml11::Value& versionValue);

// The records as a value text: each record's fields in braces, lists in brackets, maps as
// map[k:v], start options by name only (used in the store's log line).
std::string ValueText(const std::vector<viviriridi::api::AppConfigData>& list);

}  // namespace scheduler
