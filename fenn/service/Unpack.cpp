/*
 * Saves an uploaded zip into a per-publication work directory, unpacks it there and then checks
 * that the result can be published. UnpackLibrary runs first. It refuses anything other than files
 * and folders and returns the unpacked folder. CheckTopLevel, CheckLibrary and CheckModel then
 * inspect that folder: plug-in placement, the plug-ins' entry points and what they return, and
 * schema.yaml. Every failure text passes through WithoutDir, so it names entries rather than
 * server paths. AppDirMutex is the one shared state: it orders the creation of a work directory
 * against RemoveWork's removal of its emptied parent.
 */
#include "fenn/service/Unpack.h"

#include <filesystem>
#include <mutex>

#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/service/LibraryCheck.h"
#include "fenn/service/Plugin.h"
#include "fenn/service/PluginAbi.h"
#include "fenn/service/SchemaStore.h"
#include "ormel/utils/compressionex.h"

namespace fennservice {

namespace fs = std::filesystem;

namespace {

// `text` with every mention of the directory `dir` taken out: "<dir>/x.so: ..." becomes "x.so: ...".
std::string WithoutDir(std::string text, const std::string& dir) {
  // The trailing slash means a bare mention of `dir` stays. For dir "/w", the text "/w/x.so: bad"
  // becomes "x.so: bad".
  const std::string prefix = dir + "/";
  // The search resumes at `at` itself, because the erase has shifted the following text onto it.
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
    text.erase(at, prefix.size());
  return text;
}

// Held while an application's directory is made or removed: a work directory being made is never
// left without its parent by the removal of the (then empty) application directory.
std::mutex& AppDirMutex() {
  // Allocated and never destroyed, so it stays usable however late in process exit a caller runs.
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

void RemoveWork(const std::string& work) {
  // Errors are ignored: a work directory that is already gone is not a failure.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  std::lock_guard lk(AppDirMutex());
  fs::remove(fs::path(work).parent_path(), ignored);  // only when empty
}

// Stops at the first iteration error and returns the count so far. A missing `dir` sets `ec` at
// construction, so the result is 0.
std::uint64_t BytesBelow(const std::string& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    // is_regular_file follows links, so the symlink test keeps a link's target from being counted.
    if (it->is_regular_file(e) && !it->is_symlink(e)) n += it->file_size(e);
  }
  return n;
}

ormel::Result<std::string> UnpackLibrary(const ormel::multipart::FileHeader& file, const std::string& work,
                                         std::uint64_t maxBytes) {
  const std::string unpacked = work + "/files";
  const std::string zip = work + "/upload.zip";  // a fixed name: the part's file name is not a path
  std::error_code ec;
  // Clears whatever an earlier upload to the same work directory left behind.
  fs::remove_all(work, ec);
  {
    std::lock_guard lk(AppDirMutex());
    fs::create_directories(work, ec);
  }
  // Only the creation's error reaches here, because the error_code overload clears `ec` on
  // success.
  if (ec) return ormel::Fail("cannot create the work directory of the publication: " + ec.message());
  // Every later failure removes the whole work directory before returning, so nothing
  // half-unpacked stays.
  auto fail = [&](std::string text) -> ormel::Result<std::string> {
    RemoveWork(work);
    return ormel::Fail(WithoutDir(std::move(text), work));
  };
  if (auto st = file.SaveTo(zip); !st) return fail(st.error().Text());
  ormel::compressionex::ZipLimits limits;
  // The tighter of the library default and the caller's bound wins.
  limits.maxTotalSize = std::min<std::uint64_t>(limits.maxTotalSize, maxBytes);
  limits.createFolders = true;
  if (auto st = ormel::compressionex::DecompressZip(zip, unpacked, limits); !st)
    return fail(st.error().Text());
  // The zip is dropped once unpacked, so the work directory holds only the unpacked folder.
  fs::remove(zip, ec);
  // Files and folders only (the unpacking makes nothing else; checked all the same).
  for (auto it = fs::recursive_directory_iterator(unpacked, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (it->is_symlink(e) || !(it->is_regular_file(e) || it->is_directory(e)))
      return fail("zip entry " + fs::relative(it->path(), unpacked, e).string() +
                  " is not a file or a folder");
  }
  // An iteration error stops the loop early; it is reported rather than treated as a passed check.
  if (ec) return fail("cannot read the unpacked library: " + ec.message());
  fs::create_directories(unpacked, ec);  // an empty zip still gives its (empty) folder
  return unpacked;
}

namespace {

// symlink_status does not follow links, so a link to a file counts as no file.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Where a plug-in missing at the top level sits in the library, if anywhere.
std::string NestedAt(const std::string& dir, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e;
    if (it->path().filename() == name && IsFile(it->path())) return fs::relative(it->path(), dir, e).string();
  }
  return {};
}

// Yields three outcomes: present at the top, misplaced (naming where it was found), or missing
// (`missingText`).
ormel::Status AtTopLevel(const std::string& dir, const std::string& name, const std::string& missingText) {
  if (IsFile(dir + "/" + name)) return ormel::Ok();
  const std::string nested = NestedAt(dir, name);
  if (!nested.empty())
    return ormel::Fail("zip entry " + nested + ": the plug-in " + name +
                       " must be at the top level of the zip, beside schema.yaml");
  return ormel::Fail(missingText);
}

}  // namespace

ormel::Status CheckTopLevel(const std::string& dir, const std::string& versionDir) {
  // The schema plug-in is checked first; the migration plug-in is looked at only when the schema
  // plug-in passes.
  if (auto st = AtTopLevel(dir, kSchemaPlugin,
                           std::string("not find schema file: ") + versionDir + "/" + kSchemaPlugin);
      !st)
    return st;
  return AtTopLevel(dir, kMigrationPlugin,
                    std::string("[DBMigrator] not find schema file: ") + versionDir + "/" + kMigrationPlugin);
}

ormel::Status CheckLibrary(const std::string& dir, const std::string& versionDir) {
  // Loader texts may hold the unpacked folder's path; `clean` strips it.
  auto clean = [&](const ormel::Error& e) -> ormel::Status { return ormel::Fail(WithoutDir(e.Text(), dir)); };
  if (auto st = CheckTopLevel(dir, versionDir); !st) return st;

  auto schema = Plugin::Open(dir + "/" + kSchemaPlugin);
  if (!schema) return clean(schema.error());
  // All five setters must resolve; the first one missing ends the check.
  for (const char* name : {"SetQueryTableFunc", "SetQueryExtendTableFunc", "SetCreateObjectFunc",
                           "SetUpdateObjectFunc", "SetDeleteObjectFunc"})
    if (auto s = (*schema)->Lookup(name); !s) return clean(s.error());
  auto get = (*schema)->Function<fennplugin::GetSchemaFn>("GetSchema");
  if (!get) return clean(get.error());
  // Objects made by the plug-in may live on: it stays loaded for the rest of the (checking) process.
  (*schema)->KeepLoaded();
  std::shared_ptr<graphql::Schema> made;
  std::string err;
  // Fails when GetSchema reports failure or leaves no schema; an empty error text becomes "no
  // schema".
  if (!(*get)(&made, &err) || !made)
    return ormel::Fail(std::string(kSchemaPlugin) +
                       ": GetSchema failed: " + (err.empty() ? "no schema" : err));

  auto models = Plugin::Open(dir + "/" + kMigrationPlugin);
  if (!models) return clean(models.error());
  auto getModels = (*models)->Function<fennplugin::GetDBModelsFn>("GetDBModels");
  if (!getModels) return clean(getModels.error());
  (*models)->KeepLoaded();
  fennplugin::DBModels out;
  // Cleared so that no text left by GetSchema shows up in a GetDBModels failure.
  err.clear();
  if (!(*getModels)(&out, &err))
    return ormel::Fail(std::string(kMigrationPlugin) +
                       ": GetDBModels failed: " + (err.empty() ? "no models" : err));

  // Each query field of the schema is served from the model of its name in schema.yaml.
  if (const graphql::ObjectType* query = made->QueryType()) {
    auto file = dataschema::ReadModelFile(dir + "/" + kModelFile);
    if (!file) return clean(file.error());
    for (const auto& field : query->fields())
      if (field.name.rfind("__", 0) != 0 && file->schema.ModelList.count(field.name) == 0)
        return ormel::Fail(std::string(kModelFile) + " does not match " + kSchemaPlugin +
                           ": no model for its query field " + field.name);
  }
  if (auto st = CheckResolverTypes(**schema, *made); !st)
    return ormel::Fail(std::string(kSchemaPlugin) + ": " + WithoutDir(st.error().Text(), dir));
  return ormel::Ok();
}

// Checks run in order: the file exists, it reads, nothing was unreadable, and at least one model
// is present.
ormel::Result<dataschema::ModelFile> CheckModel(const std::string& dir) {
  const std::string path = dir + "/" + kModelFile;
  if (!IsFile(path)) return ormel::Fail(std::string("the library has no ") + kModelFile);
  auto file = dataschema::ReadModelFile(path);
  if (!file) return file;
  if (!file->unreadable.empty()) return ormel::Fail(file->unreadable);
  if (file->schema.ModelList.empty()) return ormel::Fail(std::string(kModelFile) + ": no model");
  return file;
}

}  // namespace fennservice
