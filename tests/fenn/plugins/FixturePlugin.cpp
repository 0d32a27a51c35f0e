// A schema plug-in and migration plug-in of the company model (departments, employees that
// belong to a department, a department's employees and employee names as one-to-many fields, a
// person with an address, a manager inheriting from a person), written against the plug-in
// contract by hand. The build makes it in several forms (see CMakeLists.txt): the good one and
// broken ones.
#include <memory>
#include <mutex>
#include <string>

#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/resolve/tests/ModelSchema.h"
#include "fenn/service/PluginAbi.h"
#include "tests/fenn/plugins/FixtureModel.h"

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
  std::unique_ptr<graphqlresolve::testing::ModelSchema> schema;
  std::vector<std::unique_ptr<RecordType>> tables;
  fennplugin::DBModels models;
  std::string error;
};

const Built& Model() {
  static const Built built = [] {
    Built b;
    auto ds = dataschema::ParseDataSchema(kFixtureModel);
    if (!ds) {
      b.error = ds.error().Text();
      return b;
    }
    b.schema = graphqlresolve::testing::BuildModelSchema(
        *ds, {&Call<&gQuery>, &Call<&gExtend>, &Call<&gCreate>, &Call<&gUpdate>, &Call<&gDelete>});
    auto db = graphqlresolve::testing::BuildDBModels(*ds, *b.schema);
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
#ifdef FIXTURE_SCHEMA_FAILS
  (void)out;
  *err = "company schema: built without its models";
  return false;
#else
  const Built& b = Model();
  if (!b.schema) {
    *err = "company schema: " + b.error;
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
    *err = "company models: " + b.error;
    return false;
  }
  *out = b.models;
  return true;
}

}  // extern "C"
