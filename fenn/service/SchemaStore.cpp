/*
 * Keeps the loaded schemas of published application versions and builds the paths below the schema
 * root. getSchemaData looks up (application, version) in one process-wide buffer under its mutex.
 * On a miss it calls loadSchema while still holding that lock, so concurrent first requests load a
 * version only once, and only successful loads are stored. loadSchema opens the version's schema
 * plug-in, takes its schema, hands it the five resolvers, reads schema.yaml and opens the
 * application's pool through the replaceable opener. The root and the opener are function-local
 * statics, so they exist before their first use.
 */
#include "fenn/service/SchemaStore.h"

#include <sys/stat.h>

#include <regex>

#include "fenn/common/Common.h"
#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/graphqlresolve.h"
#include "fenn/service/Plugin.h"
#include "fenn/service/PluginAbi.h"
#include "ormel/ulog/LogText.h"

namespace fennservice {

namespace {

std::string& Root() {
  static std::string root = kDefaultSchemaRoot;
  return root;
}

struct SchemaIndex {
  std::string AppName, AppVer;
  auto operator<=>(const SchemaIndex&) const = default;
};

struct SchemaBuffer {
  std::mutex mu;
  std::map<SchemaIndex, SchemaData> schemas;
  std::map<SchemaIndex, std::shared_ptr<Plugin>> plugins;
};

SchemaBuffer& schemaBuffer() {
  static SchemaBuffer b;
  return b;
}

ormel::Status OpenFromSystemConfiguration(const std::string& app) {
  return graphqlresolve::appDBManager().InitAppDB(app, kDBService);
}

PoolOpener& Opener() {
  static PoolOpener open = OpenFromSystemConfiguration;
  return open;
}

bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string CutText(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  return std::string(ormel::ulog::CutAtCharacter(text, maxBytes)) + "...";
}

void SetSchemaRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  Root() = std::move(root);
}
const std::string& SchemaRoot() { return Root(); }

void SetPoolOpener(PoolOpener open) {
  std::lock_guard lk(schemaBuffer().mu);
  // This is taken under the buffer's lock, which getSchemaData holds while its load calls the
  // opener, so a replacement never overlaps such a load.
  Opener() = open ? std::move(open) : PoolOpener(OpenFromSystemConfiguration);
}

bool ValidPathName(const std::string& name) {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  // The first character may not be "." or "-", so "." and ".." and names like the ".temp_" work
  // directories are refused; 255 bytes bounds one path component.
  return name.size() <= 255 && std::regex_match(name, re);
}

std::optional<std::string> VersionDir(const std::string& app, const std::string& ver) {
  if (!ValidPathName(app) || !ValidPathName(ver)) return std::nullopt;
  return SchemaRoot() + "/" + app + "/" + ver;
}

std::optional<std::string> WorkDir(const std::string& app, const std::string& ver) {
  if (!ValidPathName(app) || !ValidPathName(ver)) return std::nullopt;
  // A version name begins with a letter or digit: the leading "." keeps a version named "temp_x"
  // apart from the work directory of version "x".
  return SchemaRoot() + "/" + app + "/.temp_" + ver;
}

ormel::Result<SchemaData> loadSchema(const std::string& app, const std::string& ver) {
  auto& log = fenn::common::Logger();
  auto dir = VersionDir(app, ver);
  // Without a valid directory, the bare plug-in name is still built only so that the log text
  // names something.
  const std::string path = dir ? *dir + "/" + kSchemaPlugin : std::string(kSchemaPlugin);
  if (!dir || !IsFile(path)) {
    log.Warn(kFennLogPrefix, "not find schema file:", CutPath(path));
    return ormel::Fail("not find schema file: " + CutPath(path));
  }
  auto plugin = Plugin::Open(path);
  if (!plugin) {
    log.Warn(kFennLogPrefix, CutPath(plugin.error().Text()));
    return tl::unexpected(plugin.error());
  }
  auto get = (*plugin)->Function<fennplugin::GetSchemaFn>("GetSchema");
  if (!get) {
    log.Warn(kFennLogPrefix, CutPath(get.error().Text()));
    return tl::unexpected(get.error());
  }
  // From here on the plug-in's objects may be alive: it stays loaded for good.
  (*plugin)->KeepLoaded();
  std::shared_ptr<graphql::Schema> schema;
  std::string err;
  // A true result with a null schema also counts as failure, and an empty error text is replaced
  // by a fixed one.
  if (!(*get)(&schema, &err) || !schema) {
    log.Warn(kFennLogPrefix, CutPath(err));
    return ormel::Fail(err.empty() ? "GetSchema returned no schema" : err);
  }
  // The setters are called in the order the ABI describes. The first missing setter fails the load
  // after the earlier ones have already been called, and since nothing is stored, the next request
  // repeats them.
  const std::pair<const char*, fennplugin::Resolver> setters[] = {
      {"SetQueryTableFunc", &graphqlresolve::QueryTable},
      {"SetQueryExtendTableFunc", &graphqlresolve::QueryExtendTable},
      {"SetCreateObjectFunc", &graphqlresolve::CreateDataObject},
      {"SetUpdateObjectFunc", &graphqlresolve::UpdateDataObject},
      {"SetDeleteObjectFunc", &graphqlresolve::DeleteDataObject}};
  for (const auto& [name, fn] : setters) {
    auto set = (*plugin)->Function<fennplugin::SetResolverFn>(name);
    if (!set) {
      log.Warn(kFennLogPrefix, CutPath(set.error().Text()));
      return tl::unexpected(set.error());
    }
    (*set)(fn);
  }
  log.Info(kFennLogPrefix, "load a schema:", app, ver);
  // *dir is set here, because an invalid name already returned above.
  auto model = dataschema::LoadAppDModel(app, *dir + "/" + kModelFile);
  if (!model) {  // nothing of a model that cannot be served is served
    log.Error(kFennLogPrefix, model.error().Text());
    return tl::unexpected(model.error());
  }
  for (const auto& note : model->notes) log.Warn(kFennLogPrefix, note);
  if (!model->unreadable.empty())
    log.Error(kFennLogPrefix, "schema.yaml of", app, ver, "not read:", model->unreadable);
  // Without its pool the version cannot serve: nothing is kept, the next request loads again.
  if (auto st = Opener()(app); !st) {
    log.Warn(kFennLogPrefix, st.error().Text());
    return tl::unexpected(st.error());
  }
  return SchemaData{std::move(schema)};
}

std::optional<SchemaData> getSchemaData(const std::string& app, const std::string& ver) {
  auto& b = schemaBuffer();
  std::lock_guard lk(b.mu);
  SchemaIndex key{app, ver};
  // A hit returns a copy of SchemaData, which shares the schema through its shared_ptr.
  if (auto it = b.schemas.find(key); it != b.schemas.end()) return it->second;
  auto loaded = loadSchema(app, ver);
  if (!loaded) {
    fenn::common::Logger().Warn(kFennLogPrefix, "not find schema in cache, request: ", CutPath(app),
                                CutPath(ver));
    return std::nullopt;
  }
  b.schemas.emplace(key, *loaded);
  return *loaded;
}

}  // namespace fennservice
