// Published application versions below the schema root, and the schema buffer of loaded
// schema plug-ins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "graphql/Schema.h"
#include "ormel/result/Result.h"

namespace fennservice {

inline constexpr const char* kDefaultSchemaRoot = "/opt/oss/share/QRV/FennService/xappschema";
inline constexpr const char* kSchemaPlugin = "appgraphqlschema.so";
inline constexpr const char* kMigrationPlugin = "appdbschema.so";
inline constexpr const char* kModelFile = "schema.yaml";
// The service whose database entry of the system configuration the applications use.
inline constexpr const char* kDBService = "zezivazurazir";

// Log lines of the service's front begin with this text, joined to the next part by one blank:
// "[Fenn]  pub a new schema ...".
inline constexpr const char* kFennLogPrefix = "[Fenn] ";
// A text as it is logged: at most `maxBytes` (whole UTF-8 characters), then "...".
std::string CutText(const std::string& text, std::size_t maxBytes);
// A path, or a text carrying one, as it is logged: CutText to kLoggedPathBytes. A request may name
// a path of any length; its log line stays short.
inline constexpr std::size_t kLoggedPathBytes = 1024;
inline std::string CutPath(const std::string& text) { return CutText(text, kLoggedPathBytes); }

// The schema root (setting "fennservice.schemaroot"); set once at start.
void SetSchemaRoot(std::string root);
const std::string& SchemaRoot();

// Whether a name may be one path component below the root: ^[A-Za-z0-9][A-Za-z0-9._-]*$.
bool ValidPathName(const std::string& name);
// root/app/version (or root/app/.temp_version, the work directory of a publication); none when a name is not
// a valid component.
std::optional<std::string> VersionDir(const std::string& app, const std::string& ver);
std::optional<std::string> WorkDir(const std::string& app, const std::string& ver);

struct SchemaData {
  std::shared_ptr<graphql::Schema> schema;
};

// The loaded schema of (application, version), loading it on first use; none when it cannot be
// loaded (logged). A failed load is tried again by the next request.
std::optional<SchemaData> getSchemaData(const std::string& app, const std::string& ver);
// Loads the schema plug-in of (application, version), hands it the resolvers, reads the domain
// model and opens the application's pool. A pool that cannot be opened fails the load.
ormel::Result<SchemaData> loadSchema(const std::string& app, const std::string& ver);

// How a load opens the application's pool: by default from the database entry of the system
// configuration (AppDBManager::InitAppDB). Tests put their own database here; an empty one puts
// the default back.
using PoolOpener = std::function<ormel::Status(const std::string& app)>;
void SetPoolOpener(PoolOpener open);

}  // namespace fennservice
