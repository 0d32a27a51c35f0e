// A data library's schema, built from its domain model: what an application's two plug-ins hand
// the data service (see fenn/service/PluginAbi.h for the contract, README.md here for the
// walk-through). From the parsed schema.yaml it makes
//   - the record types: per model an element record "G<Model>" whose fields are the model's
//     (record field name = json name with its first letter upper case, tag as the domain model
//     derives it: json, belongsto, onetomany, extend_from) and a paged record "<Model>withpage"
//     with Data, Pageinfo and Aggrinfo;
//   - the type registry (data name → paged record type) that the resolvers receive;
//   - the GraphQL schema: query root "graphqlquery" with one field per data name, types
//     "<m>Type", "<m>withpageType" and "<m>Typemutation" (create, update, delete), mutation root
//     "graphqlmutation", the scalars Int64 and DateTime;
//   - the migration's models (BuildDBModels): one table per model, columns annotated with
//     dataschema::MapperTag.
// The repository's tests and benchmarks use the same header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fenn/domainmodel/schema/DataSchema.h"
#include "fenn/resolve/Scalars.h"
#include "fenn/resolve/graphqlresolve.h"
#include "graphql/Schema.h"

namespace datalib {

using graphqlresolve::AddPluginScalars;
using graphqlresolve::FieldDesc;
using graphqlresolve::Kind;
using graphqlresolve::MakePagedType;
using graphqlresolve::PluginScalars;
using graphqlresolve::RecordType;
using graphqlresolve::TypeDesc;
using graphqlresolve::TypeRegistry;

struct ModelSchema {
  std::vector<std::unique_ptr<RecordType>> records;
  TypeRegistry reg;                                // data name → paged record type
  std::map<std::string, const RecordType*> elems;  // data name → element record type
  std::shared_ptr<graphql::Schema> schema;
};

inline Kind KindOfText(const std::string& t) {
  static const std::map<std::string, Kind> kinds = {
      {"int64", Kind::Int64},   {"int", Kind::Int},         {"int16", Kind::Int16},
      {"int8", Kind::Int8},     {"float64", Kind::Float64}, {"datetime", Kind::DateTime},
      {"string", Kind::String}, {"bytes", Kind::Bytes},     {"bool", Kind::Bool}};
  auto it = kinds.find(t);
  return it == kinds.end() ? Kind::Other : it->second;
}

// The resolvers the schema's fields call (a plug-in receives them from the service).
using ResolverFn = graphql::ResolveResult (*)(const graphql::ResolveParams&, const TypeRegistry&);
struct Resolvers {
  ResolverFn query, extend, create, update, del;
};

inline std::unique_ptr<ModelSchema> BuildModelSchema(const dataschema::DataSchema& ds, const Resolvers& rs) {
  auto out = std::make_unique<ModelSchema>();
  std::map<std::string, RecordType*> byRecordName, byPagedName;
  // Record types first, record references filled in afterwards.
  for (const auto& [mname, m] : ds.ModelList) {
    std::vector<FieldDesc> fields;
    for (const auto& [fname, f] : m.Fields) {
      const std::string& rt = f.TypeData.RecordFieldType;
      TypeDesc t{KindOfText(rt)};
      if (rt.rfind("[]", 0) == 0) t = TypeDesc{Kind::List, KindOfText(rt.substr(2))};
      if (t.kind == Kind::Other && !rt.empty()) t = TypeDesc{Kind::Record};
      // A scalar field also carries its column's annotation (size, keys, default): the resolvers
      // refuse a text longer than its column, and the migration creates the column from it.
      fields.emplace_back(f.FieldRecordName,
                          t.kind == Kind::Other || t.kind == Kind::List || t.kind == Kind::Record
                              ? f.FieldRecordTag
                              : f.FieldRecordTag + " " + dataschema::MapperTag(f),
                          t);
    }
    auto elem = std::make_unique<RecordType>(m.ModelRecordName, std::move(fields));
    auto paged = MakePagedType(m.ModelRecordNameWithPage, elem.get());
    byRecordName[m.ModelRecordName] = elem.get();
    byPagedName[m.ModelRecordNameWithPage] = paged.get();
    out->reg[mname] = paged.get();
    out->elems[mname] = elem.get();
    out->records.push_back(std::move(elem));
    out->records.push_back(std::move(paged));
  }
  for (const auto& [mname, m] : ds.ModelList) {
    RecordType* elem = byRecordName[m.ModelRecordName];
    std::size_t i = 0;
    for (const auto& [fname, f] : m.Fields) {
      const std::string& rt = f.TypeData.RecordFieldType;
      if (elem->Field(i).type.kind == Kind::Record)
        elem->SetFieldRecord(i, byRecordName.count(rt) ? byRecordName[rt] : byPagedName[rt]);
      ++i;
    }
  }

  auto schema = std::make_shared<graphql::Schema>();
  graphql::Schema& s = *schema;
  const PluginScalars custom = AddPluginScalars(s);
  const graphql::Type* int64 = custom.int64;
  const graphql::Type* datetime = custom.dateTime;
  auto scalarOf = [&](Kind k) -> const graphql::Type* {
    switch (k) {
      case Kind::Int64:
        return int64;
      case Kind::Int:
      case Kind::Int16:
      case Kind::Int8:
        return s.Int();
      case Kind::Float64:
        return s.Float();
      case Kind::Bool:
        return s.Boolean();
      case Kind::DateTime:
        return datetime;
      default:
        return s.String();
    }
  };
  auto* pageinfo = s.AddObjectType("pageinfoType");
  pageinfo->AddField("hasNextPage", s.Boolean())
      .AddField("hasPreviousPage", s.Boolean())
      .AddField("totalPageCount", int64)
      .AddField("totalCount", int64);
  auto* aggrvalue = s.AddObjectType("aggrvalueType");
  aggrvalue->AddField("field", s.String()).AddField("val", s.String());
  auto* aggrinfo = s.AddObjectType("aggrinfoType");
  for (const char* n : {"maxval", "minval", "sumval", "countval"}) aggrinfo->AddField(n, s.List(aggrvalue));
  auto* pagecond = s.AddInputObjectType("PageCond");
  pagecond->AddField("cursorname", s.String())
      .AddField("first", s.Int())
      .AddField("after", s.String())
      .AddField("last", s.Int())
      .AddField("before", s.String());
  auto* ordercond = s.AddInputObjectType("OrderCond");
  ordercond->AddField("field", s.String()).AddField("orderdir", s.String());
  auto* aggrcond = s.AddInputObjectType("AggrCond");
  aggrcond->AddField("field", s.String()).AddField("aggrop", s.String());

  std::map<std::string, graphql::ObjectType*> objects, pagedObjects;
  for (const auto& [mname, m] : ds.ModelList) {
    objects[mname] = s.AddObjectType(m.ModelGraphType);
    pagedObjects[mname] = s.AddObjectType(m.ModelGraphTypeWithPage);
  }
  const TypeRegistry* reg = &out->reg;
  auto queryArgs = [&](const std::vector<const dataschema::FieldAttrib*>& fields) {
    std::vector<graphql::InputValue> args{{"filtercond", s.String(), "", std::nullopt},
                                          {"pagecond", pagecond, "", std::nullopt},
                                          {"orderbycond", s.List(ordercond), "", std::nullopt},
                                          {"aggrcond", s.List(aggrcond), "", std::nullopt}};
    for (const auto* f : fields)
      if (KindOfText(f->TypeData.RecordFieldType) != Kind::Other)
        args.push_back(
            {f->FieldGraphName, scalarOf(KindOfText(f->TypeData.RecordFieldType)), "", std::nullopt});
    return args;
  };
  auto* query = s.AddObjectType("graphqlquery");
  auto* mutation = s.AddObjectType("graphqlmutation");
  for (const auto& [mname, m] : ds.ModelList) {
    const RecordType* elem = out->elems[mname];
    auto* obj = objects[mname];
    std::vector<const dataschema::FieldAttrib*> pubs, scalars;
    std::size_t i = 0;
    for (const auto& [fname, f] : m.Fields) {
      const TypeDesc& t = elem->Field(i++).type;
      const bool inherited = f.FieldRecordTag.find("extend_from:") != std::string::npos;
      const bool relation = !inherited && f.Relation != nullptr && !f.Relation->RelType.empty();
      if (f.IsPub && !relation) pubs.push_back(&f);
      if (!relation && t.kind != Kind::Record) scalars.push_back(&f);
      if (relation) {
        std::vector<const dataschema::FieldAttrib*> fa;
        for (const auto& a : f.FieldArgs) fa.push_back(&a);
        const std::string other = f.TypeData.SchemaType;
        const graphql::Type* type = t.kind == Kind::List
                                        ? static_cast<const graphql::Type*>(s.List(scalarOf(t.elemKind)))
                                    : t.record && t.record->IndexByName("Data") >= 0 ? pagedObjects[other]
                                                                                     : objects[other];
        obj->AddField(f.FieldGraphName, type, "",
                      f.Relation->RelType == "onetomany" ? queryArgs(fa) : std::vector<graphql::InputValue>{},
                      [reg, rs](const graphql::ResolveParams& p) { return rs.query(p, *reg); });
      } else if (inherited) {
        const graphql::Type* type =
            t.kind == Kind::Record ? objects[f.TypeData.SchemaType] : scalarOf(t.kind);
        obj->AddField(f.FieldGraphName, type, "", {},
                      [reg, rs](const graphql::ResolveParams& p) { return rs.extend(p, *reg); });
      } else {
        obj->AddField(f.FieldGraphName, scalarOf(t.kind));
      }
    }
    pagedObjects[mname]
        ->AddField("data", s.List(obj))
        .AddField("pageinfo", pageinfo)
        .AddField("aggrinfo", aggrinfo);
    query->AddField(mname, pagedObjects[mname], "", queryArgs(pubs),
                    [reg, rs](const graphql::ResolveParams& p) { return rs.query(p, *reg); });
    std::vector<graphql::InputValue> margs;
    for (const auto* f : scalars)
      margs.push_back(
          {f->FieldGraphName, scalarOf(KindOfText(f->TypeData.RecordFieldType)), "", std::nullopt});
    if (m.Fields.count("uid") == 0) margs.push_back({"uid", int64, "", std::nullopt});
    auto* mt = s.AddObjectType(m.ModelGraphType + "mutation", "mutations of " + mname);
    mt->AddField("create", obj, "", margs,
                 [reg, rs](const graphql::ResolveParams& p) { return rs.create(p, *reg); });
    mt->AddField("update", obj, "", margs,
                 [reg, rs](const graphql::ResolveParams& p) { return rs.update(p, *reg); });
    mt->AddField("delete", obj, "", margs,
                 [reg, rs](const graphql::ResolveParams& p) { return rs.del(p, *reg); });
    mutation->AddField(mname, mt, "", {}, [](const graphql::ResolveParams&) -> graphql::ResolveResult {
      return graphql::Value::Object();
    });
  }
  s.SetQueryType(query);
  s.SetMutationType(mutation);
  if (auto ok = s.Finalize(); !ok) throw std::runtime_error("schema: " + ok.error());
  out->schema = std::move(schema);
  return out;
}

// The migration's models: one table per model with its own scalar fields, each annotated as the
// domain model declares it (dataschema::MapperTag); inherited fields live in the table they come from.
struct DBTables {
  std::vector<std::unique_ptr<RecordType>> tables;
  std::map<std::string, const RecordType*> models;  // table name → its columns
};
inline DBTables BuildDBModels(const dataschema::DataSchema& ds, const ModelSchema& ms) {
  DBTables out;
  for (const auto& [mname, m] : ds.ModelList) {
    const RecordType* elem = ms.elems.at(mname);
    std::vector<FieldDesc> cols;
    std::size_t i = 0;
    for (const auto& [fname, f] : m.Fields) {  // the element's fields are the model's, in this order
      const FieldDesc& d = elem->Field(i++);
      const Kind k = d.type.kind;
      if (k == Kind::Record || k == Kind::List || k == Kind::Other || d.Tag("extend_from")) continue;
      cols.push_back(d);  // its tag carries the column's annotation (dataschema::MapperTag)
      (void)f;
    }
    out.tables.push_back(std::make_unique<RecordType>(elem->Name(), std::move(cols)));
    out.models[mname] = out.tables.back().get();
  }
  return out;
}

// In the service's own process (tests, benchmarks): the service's resolvers called directly.
inline std::unique_ptr<ModelSchema> BuildModelSchema(const dataschema::DataSchema& ds) {
  using namespace graphqlresolve;
  return BuildModelSchema(
      ds, Resolvers{&QueryTable, &QueryExtendTable, &CreateDataObject, &UpdateDataObject, &DeleteDataObject});
}

}  // namespace datalib
