// The contract between the data service and an application's plug-ins.
//
// Both plug-ins of a published version are shared libraries that link libfenngraphql.so (the
// GraphQL engine and the record types), exactly as the service does, and export these
// `extern "C"` entry points, which take pointers to that library's C++ types:
//
//   appgraphqlschema.so   FennPluginAbiTag, GetSchema, SetQueryTableFunc, SetQueryExtendTableFunc,
//                         SetCreateObjectFunc, SetUpdateObjectFunc, SetDeleteObjectFunc
//   appdbschema.so        FennPluginAbiTag, GetDBModels
//
// The service opens a plug-in with RTLD_NOW | RTLD_LOCAL and reads `FennPluginAbiTag` before any
// other call: a plug-in built against another form of these types is refused.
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
// in lower case. The tag item `db:"pk"` marks the auto-increment key.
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
