// Creation of an application's missing tables from its migration plug-in (appdbschema.so).
#pragma once

#include <string>

#include "fenn/service/PluginAbi.h"
#include "fenn/sqldb/DB.h"
#include "ormel/result/Result.h"

namespace dbmigration {

// The owner that the table probe looks for, whatever user the connection names.
inline constexpr const char* kTableOwner = "ZEZIVAZURAZIR";

// Loads the migration plug-in at `pluginPath`, reads its models and creates each missing table in
// one transaction of the database (`dbType` "kavrin"; "mysql" migrates through its own driver,
// which this service does not register; any other type migrates nothing). Errors:
// "[DBMigrator] not find schema file: <path>", the plug-in's loader or symbol errors, the
// database's errors.
ormel::Status DBMigrate(const std::string& pluginPath, const std::string& connString,
                        const std::string& dbType);

// Column name of a record field: the name with its first character in lower case.
std::string specializeColumnName(const std::string& name);

// The statement creating `table` from a model: every column backquoted, 64-bit integers as
// BIGINT, the `db:"pk"` field as the auto-increment key.
ormel::Result<std::string> CreateTableStatement(const std::string& table,
                                                const graphqlresolve::RecordType& model);

// The count the table probe read for `table`; a text that is not a whole decimal number is an error
// naming the table.
ormel::Result<long long> ReadCount(const std::string& text, const std::string& table);

// Migrates the models inside an open transaction (the kavrin form): tables that exist are left
// unchanged. Prints what it does on standard output.
ormel::Status MigrateKavrin(sqldb::Tx& tx, const fennplugin::DBModels& models);

}  // namespace dbmigration
