// The resolvers an application's schema plug-in hands to the GraphQL engine: QueryTable for
// every data field of a query (top-level paged fields of "graphqlquery" and relation fields
// inside records), QueryExtendTable for inherited fields, and the create, update and delete
// fields of the "<data name>Typemutation" types. Each reads the application's name from the
// request context ("appname") and, when the root value holds "transid", works inside that
// open transaction (reads included, which then bypass the result cache).
#pragma once

#include <string>

#include "fenn/resolve/commontypesfuncs.h"
#include "graphql/Schema.h"

namespace graphqlresolve {

graphql::ResolveResult QueryTable(const graphql::ResolveParams& p, const TypeRegistry& reg);
graphql::ResolveResult QueryExtendTable(const graphql::ResolveParams& p, const TypeRegistry& reg);
graphql::ResolveResult CreateDataObject(const graphql::ResolveParams& p, const TypeRegistry& reg);
graphql::ResolveResult UpdateDataObject(const graphql::ResolveParams& p, const TypeRegistry& reg);
graphql::ResolveResult DeleteDataObject(const graphql::ResolveParams& p, const TypeRegistry& reg);

// Whether every paged record type reachable from the registry (one with a "Data" field) takes what
// QueryTable sets in its "Pageinfo" and "Aggrinfo" records: a plug-in makes these types itself and
// may give them fewer fields, or fields of other kinds. The error names the type and what it lacks.
// Run on a library before it is published.
ormel::Status CheckInfoTypes(const TypeRegistry& reg);

// Bound on the values of a key set written as "in (?,...)"; larger sets are written as a
// sub-select.
inline constexpr std::size_t kMaxKeySetValues = 500;

}  // namespace graphqlresolve
