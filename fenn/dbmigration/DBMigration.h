// Creation of an application's missing tables from its migration plug-in (appdbschema.so).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What a column's db annotation declares (dataschema::MapperTag writes it; db:"pk" alone is the
// auto-increment key, as plug-ins that mark only the key write it).
struct ColumnAttrs {
  bool pk = false;   // the generated auto-increment key
  bool key = false;  // a declared key field
  bool notNull = false;
  bool unique = false;
  std::optional<std::string> defaultValue;
  std::optional<std::string> index;  // the index name (empty: one named after table and column)
  std::string type;                  // the domain type ("VarChar")
  std::int64_t size = 0;
};
ColumnAttrs ReadColumnAttrs(const graphqlresolve::FieldDesc& f);

// The statement creating `table` from a model: every column backquoted, its type by kind (64-bit
// integers BIGINT) or, for a sized text, by its domain type (VARCHAR(64), CHAR(n), NVARCHAR(n),
// NCHAR(n)); NOT NULL, DEFAULT (a literal of the column's kind; a default that is not one fails),
// UNIQUE as declared; the `pk` field as INTEGER PRIMARY KEY AUTOINCREMENT; key fields beside it
// UNIQUE, without it the table's PRIMARY KEY.
ormel::Result<std::string> CreateTableStatement(const std::string& table,
                                                const graphqlresolve::RecordType& model);
// The statements creating the table's indexes: one per index name, over its fields in order.
ormel::Result<std::vector<std::string>> CreateIndexStatements(const std::string& table,
                                                              const graphqlresolve::RecordType& model);

// The count the table probe read for `table`; a text that is not a whole decimal number is an error
// naming the table.
ormel::Result<long long> ReadCount(const std::string& text, const std::string& table);

// Migrates the models inside an open transaction (the kavrin form): tables that exist are left
// unchanged. Prints what it does on standard output.
ormel::Status MigrateKavrin(sqldb::Tx& tx, const fennplugin::DBModels& models);

}  // namespace dbmigration
