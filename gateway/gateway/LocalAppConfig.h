// The local publication file of the gateway's local mode: "pub/vandscheduler/application.yaml"
// below APP_ROOT, in the scheduler's publication format. The reading is the one the scheduler
// shares (pubfile::, see viviriridi/pubfile/PubFile.h): YAML 1.1 typing, the first three levels of keys
// in lower case, the same records for the same text; only the log texts are the gateway's.
//
//   app:                      # keys above the lists are matched and delivered in lower case
//     MyApp:                  # → application "myapp"
//       v1.0:                 # → version "v1.0" (a plain 1.10 would be the number "1.1")
//         - description: shop
//           mods:             # keys inside list items keep their case
//             orders:
//               urlpatterns: [/orders]
//               version: "1.0"   # a text: quote numbers
//               location: /opt/mods/orders
//               type: C_MODULE
//               vmArgs: ""
//               dependencies: {db: "kavrin"}
//
// Scalars follow YAML 1.1's typing: a plain 1.0, 12, 1:20, true, on or ~ is a number, a boolean
// or null, not a text; a value that must be a text and is not is logged and left empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ormel/result/Result.h"
#include "viviriridi/api/AppConfig.h"

namespace gateway::app {

// The file's path relative to APP_ROOT.
inline constexpr std::string_view kLocalAppFile = "pub/vandscheduler/application.yaml";

// Reads the publication text into one configuration per application and version, in the
// document's order. Values of the wrong type are logged (through the gateway's logger) and
// skipped. Fails only when the text is not YAML, repeats a key or is larger than the reader's
// bound ("Failed to load application.yaml").
ormel::Result<std::vector<viviriridi::api::AppConfigData>> ParseApplicationYaml(std::string_view text);

// The application name as the publication reader delivers it: APP_NAME (or `fallback` when it
// is empty or unset) in lower case by Unicode (CAFÉ → café), so that the name the gateway asks
// the scheduler for is the one the scheduler stored. Socket paths keep GetLowerAppName (ASCII),
// which the container computes alike.
std::string PublishedAppName(std::string_view fallback);

// Reads "<appRoot>/pub/vandscheduler/application.yaml". A missing file fails with
// "in local mode, there is no application.yaml in: pub/vandscheduler/application.yaml".
ormel::Result<std::vector<viviriridi::api::AppConfigData>> ReadLocalAppConfig(const std::string& appRoot);

}  // namespace gateway::app
