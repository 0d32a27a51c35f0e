// The contract between the data service and an application's plug-ins (a "data library").
// examples/datalib is a complete library built against it; fenn/service/README.md walks through
// it. Everything a plug-in must agree on with the service is written here.
//
// Entry points. Both plug-ins of a published version are shared libraries that link
// libfenngraphql.so (the GraphQL engine and the record types), exactly as the service does, and
// export these `extern "C"` entry points, which take pointers to that library's C++ types:
//
//   appgraphqlschema.so   FennPluginAbiTag, GetSchema, SetQueryTableFunc, SetQueryExtendTableFunc,
//                         SetCreateObjectFunc, SetUpdateObjectFunc, SetDeleteObjectFunc
//   appdbschema.so        FennPluginAbiTag, GetDBModels
//
// One library may serve as both. The service opens a plug-in with RTLD_NOW | RTLD_LOCAL and reads
// `FennPluginAbiTag` before any other call: a plug-in built against another form of these types
// is refused. On the first request for a version the service calls GetSchema, then the five
// setters in the order above (a missing one refuses the version), each with the service's
// resolver that the schema's fields must call; at publication it calls GetDBModels.
//
// When to rebuild: whenever FENN_PLUGIN_ABI_TAG below changes (the entry points, the exchanged
// types of libfenngraphql.so, or the compiler's C++ ABI), and whenever schema.yaml changes (the
// service reads the same file, see below). A library of another tag is refused at load, with the
// text "plugin: <path> has ABI tag ..." in the service's log, and the version answers JSON null.
//
// The GraphQL schema (GetSchema). For each model N of schema.yaml (its data name):
//   - the query root is the object type "graphqlquery" with one field N of type "<n>withpageType"
//     (n: N with its first letter in lower case) whose resolver is the QueryTable resolver; its
//     arguments: "filtercond" (String), "pagecond" (input {cursorname, first, after, last,
//     before}), "orderbycond" (list of input {field, orderdir}), "aggrcond" (list of input {field,
//     aggrop}), and one argument per public field (@pub) of its scalar type;
//   - "<n>Type": the element object, one field per model field named by its GraphQL name (the field
//     name with its first letter in lower case). Relation fields (belongsto, onetomany) call the
//     QueryTable resolver too (a onetomany field takes the query arguments above over the other
//     model's public fields); inherited fields (extend_from) call the QueryExtendTable resolver;
//   - "<n>withpageType": "data" (list of "<n>Type"), "pageinfo" {hasNextPage, hasPreviousPage,
//     totalPageCount, totalCount}, "aggrinfo" {maxval, minval, sumval, countval: lists of {field,
//     val}};
//   - "<n>Typemutation" (the name decides the data name the mutation resolvers read: the type's
//     name without "Typemutation"), reached from the mutation root field N, with "create",
//     "update" and "delete" returning "<n>Type", each taking every scalar field of the model (and
//     "uid" when the model has none) as arguments of its scalar type, calling the create, update
//     and delete resolvers;
//   - scalars: Int64 and DateTime from graphqlresolve::AddPluginScalars (fenn/resolve/Scalars.h),
//     the engine's Int, Float, Boolean and String. Int64 for BigInt/Long/Number, Int for
//     Int/SmallInt/TinyInt, Float for Decimal/Float, Boolean, DateTime, String for the rest.
//
// The record types (the Registry handed to every resolver call). Per model an element record
// type and its paged record made by graphqlresolve::MakePagedType: fields "Data" (list of element
// records), "Pageinfo", "Aggrinfo", in this order. An element record has one field per model field:
// its name is the json name with the first letter in upper case ("deptId" → "DeptId"), its kind
// the domain type's record value (BigInt → Int64, Int → Int, SmallInt → Int16, TinyInt → Int8,
// Decimal/Float → Float64, DateTime → DateTime, texts → String, Blob → Bytes, Boolean → Bool;
// a model reference → Record pointing at the other element type or, for a one-to-many field
// without reference field, its paged type; a one-to-many field with reference field → List of
// that field's kind), and its tag the domain model's annotation, items written key:"value" and
// separated by blanks:
//   json:"<graphql name>"                                        every field
//   belongsto:"fkey:<own key>;assfkey:<other key>;data:<model>"  a relation to a unique/key field
//   onetomany:"fkey:<own key>;assfkey:<other key>;data:<model>;reffield:<field or empty>"
//   extend_from:"fkey:<own key>;assfkey:<parent key>;data:<parent model>"   an inherited field
// dataschema::ParseDataSchema derives exactly these (FieldRecordName, FieldRecordTag), so a
// plug-in built from the same schema.yaml with it agrees by construction. A scalar field may also
// carry its column's db annotation (below): the mutations then refuse a text longer than its
// sized column (it could be stored but not read back).
//
// What the service reads from schema.yaml itself (the file published beside the plug-ins), and
// so must agree with the plug-in: the table of each data name (the model name), the public
// fields (the admissible conditions), the primary keys (update keys: @primaryKey fields and
// "uid"), the inheritance keys and the parent's fields (the two tables of an inheriting record),
// and the model behind a field of "<n>Type" (relations in nested selections).
//
// The migration's models (GetDBModels): table name → record type of its columns (the model's
// own scalar fields; inherited fields live in the parent's table). Column name: the field name
// with its first letter in lower case. Each column's db annotation (dataschema::MapperTag):
// db:"item;item" with pk (the generated "uid", the auto-increment key), key (a @primaryKey
// field), notnull, unique, default:TEXT, index:NAME ("%", ";" and a double quote in TEXT and
// NAME written %25, %3B, %22), type:<domain type>, size:<n>. db:"pk" alone marks the
// auto-increment key. Existing tables are never changed.
//
// A plug-in source:
//   FENN_PLUGIN_EXPORT_ABI_TAG
//   extern "C" bool GetSchema(std::shared_ptr<graphql::Schema>* out, std::string* err) { ... }
#pragma once

#include <map>
#include <memory>
#include <string>

#include "fenn/resolve/Record.h"
#include "graphql/Schema.h"

namespace fennplugin {

#define FENN_PLUGIN_STR2(x) #x
#define FENN_PLUGIN_STR(x) FENN_PLUGIN_STR2(x)
// Changes whenever the entry points or the exchanged types change form; also names the compiler's
// C++ ABI, which the exchanged standard-library types depend on.
#define FENN_PLUGIN_ABI_TAG                                   \
  "fenn-plugin/1 graphql+records/8 gxx-abi/" FENN_PLUGIN_STR( \
      __GXX_ABI_VERSION) " cxx11-abi/" FENN_PLUGIN_STR(_GLIBCXX_USE_CXX11_ABI)

inline constexpr const char* kAbiTag = FENN_PLUGIN_ABI_TAG;
inline constexpr const char* kAbiTagSymbol = "FennPluginAbiTag";

// Data name → the plug-in's paged record type of that model (the resolvers' type registry).
using Registry = std::map<std::string, const graphqlresolve::RecordType*, std::less<>>;
// A resolver the service hands to the plug-in.
using Resolver = graphql::ResolveResult (*)(const graphql::ResolveParams&, const Registry&);
// Table name → the record type describing the table's columns. A column is a field of kind Bool,
// an integer, a float, String, DateTime or Bytes; its name is the field name with the first letter
// in lower case; its db annotation as described above.
using DBModels = std::map<std::string, const graphqlresolve::RecordType*>;

// Entry point forms. GetSchema and GetDBModels return false and fill *err on failure.
using AbiTagSym = const char*;  // the symbol is an array of char
using GetSchemaFn = bool (*)(std::shared_ptr<graphql::Schema>* out, std::string* err);
using SetResolverFn = void (*)(Resolver);
using GetDBModelsFn = bool (*)(DBModels* out, std::string* err);

}  // namespace fennplugin

// Put once in a plug-in source, at namespace scope.
#define FENN_PLUGIN_EXPORT_ABI_TAG \
  extern "C" __attribute__((visibility("default"))) const char FennPluginAbiTag[] = FENN_PLUGIN_ABI_TAG;
