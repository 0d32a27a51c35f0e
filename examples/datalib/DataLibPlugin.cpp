// A data library: the schema plug-in (appgraphqlschema.so) and the migration plug-in
// (appdbschema.so) of the domain model in schema.yaml, in one shared library that serves as both.
// The model text is compiled in (DataLibModel.h, generated from schema.yaml by the build), so the
// plug-in and the schema.yaml published beside it always agree. The contract it implements is
// fenn/service/PluginAbi.h; README.md here shows how to build, pack and publish it.
//
// The company model: departments, employees that belong to a department, a department's
// employees and employee names as one-to-many fields, a person with an address, a manager
// inheriting from a person.
//
// Test forms: the repository's tests also build this source with FIXTURE_WRONG_ABI_TAG,
// FIXTURE_SCHEMA_FAILS, FIXTURE_SCHEMA_CRASHES, FIXTURE_SCHEMA_HANGS, FIXTURE_SHORT_PAGEINFO or
// FIXTURE_WITHOUT_DELETE_SETTER defined, to see the service refuse a broken library. A copy of the
// example may drop those branches.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "DataLib.h"
#include "DataLibModel.h"
#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/service/PluginAbi.h"

using fennplugin::Registry;
using fennplugin::Resolver;
using graphqlresolve::FieldDesc;
using graphqlresolve::Kind;
using graphqlresolve::RecordType;

namespace {

// The resolvers handed over by the service; a field whose resolver never arrived fails.
Resolver gQuery, gExtend, gCreate, gUpdate, gDelete;

template <Resolver* slot>
graphql::ResolveResult Call(const graphql::ResolveParams& p, const Registry& reg) {
  if (*slot == nullptr) return tl::unexpected(graphql::FieldError("resolver not set by the service"));
  return (*slot)(p, reg);
}

struct Built {
  std::unique_ptr<datalib::ModelSchema> schema;
  std::vector<std::unique_ptr<RecordType>> tables;
  fennplugin::DBModels models;
  std::string error;
};

const Built& Model() {
  static const Built built = [] {
    Built b;
    auto ds = dataschema::ParseDataSchema(kDataLibModel);
    if (!ds) {
      b.error = ds.error().Text();
      return b;
    }
    b.schema = datalib::BuildModelSchema(
        *ds, {&Call<&gQuery>, &Call<&gExtend>, &Call<&gCreate>, &Call<&gUpdate>, &Call<&gDelete>});
#ifdef FIXTURE_SHORT_PAGEINFO
    // The department's paged type with a page information of two fields, where a query sets four.
    static const RecordType shortInfo(
        "Pageinfo", {FieldDesc("HasNextPage", "json:\"hasNextPage\"", {Kind::Bool}),
                     FieldDesc("HasPreviousPage", "json:\"hasPreviousPage\"", {Kind::Bool})});
    const RecordType* paged = b.schema->reg.at("dept");
    auto shortPaged = std::make_unique<RecordType>(
        paged->Name(), std::vector<FieldDesc>{paged->Field(0),
                                              FieldDesc("Pageinfo", "json:\"pageinfo\"",
                                                        {Kind::Record, Kind::Other, &shortInfo}),
                                              paged->Field(2)});
    b.schema->reg["dept"] = shortPaged.get();
    b.schema->records.push_back(std::move(shortPaged));
#endif
    auto db = datalib::BuildDBModels(*ds, *b.schema);
    b.tables = std::move(db.tables);
    b.models = std::move(db.models);
    return b;
  }();
  return built;
}

}  // namespace

#ifdef FIXTURE_WRONG_ABI_TAG
extern "C" __attribute__((visibility("default"))) const char FennPluginAbiTag[] =
    "fenn-plugin/0 built elsewhere";
#else
FENN_PLUGIN_EXPORT_ABI_TAG
#endif

extern "C" {

__attribute__((visibility("default"))) bool GetSchema(std::shared_ptr<graphql::Schema>* out,
                                                      std::string* err) {
#ifdef FIXTURE_SCHEMA_CRASHES
  (void)out;
  (void)err;
  std::abort();
#elif defined(FIXTURE_SCHEMA_HANGS)
  (void)out;
  (void)err;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#elif defined(FIXTURE_SCHEMA_FAILS)
  (void)out;
  *err = "company schema: built without its models";
  return false;
#else
  const Built& b = Model();
  if (!b.schema) {
    *err = "schema: " + b.error;
    return false;
  }
  *out = b.schema->schema;
  return true;
#endif
}

__attribute__((visibility("default"))) void SetQueryTableFunc(Resolver r) { gQuery = r; }
__attribute__((visibility("default"))) void SetQueryExtendTableFunc(Resolver r) { gExtend = r; }
__attribute__((visibility("default"))) void SetCreateObjectFunc(Resolver r) { gCreate = r; }
__attribute__((visibility("default"))) void SetUpdateObjectFunc(Resolver r) { gUpdate = r; }
#ifndef FIXTURE_WITHOUT_DELETE_SETTER
__attribute__((visibility("default"))) void SetDeleteObjectFunc(Resolver r) { gDelete = r; }
#endif

__attribute__((visibility("default"))) bool GetDBModels(fennplugin::DBModels* out, std::string* err) {
  const Built& b = Model();
  if (!b.schema) {
    *err = "models: " + b.error;
    return false;
  }
  *out = b.models;
  return true;
}

}  // extern "C"
