#include "fenn/dbmigration/DBMigration.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>

#include "fenn/service/Plugin.h"

namespace dbmigration {

namespace {

void Print(const std::string& a, const std::string& b = {}) {
  std::printf("%s%s%s\n", a.c_str(), b.empty() ? "" : " ", b.c_str());
  std::fflush(stdout);
}

const char* ColumnType(graphqlresolve::Kind k) {
  using graphqlresolve::Kind;
  switch (k) {
    case Kind::Bool:
      return "BOOLEAN";
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Uint8:
    case Kind::Uint16:
      return "INTEGER";
    // Native-width integers are 64 bits wide: time stamps in nanoseconds need all of them.
    case Kind::Int64:
    case Kind::Int:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint:
      return "BIGINT";
    case Kind::Float32:
    case Kind::Float64:
      return "REAL";
    case Kind::String:
      return "TEXT";
    case Kind::DateTime:
      return "TIMESTAMP";
    case Kind::Bytes:
      return "BLOB";
    default:
      return nullptr;
  }
}

bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 128) return false;
  for (unsigned char c : n)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string specializeColumnName(const std::string& name) {
  std::string out = name;
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

ormel::Result<std::string> CreateTableStatement(const std::string& table,
                                                const graphqlresolve::RecordType& model) {
  // Names reach the statement only from the plug-in's model, and only in this narrow form.
  if (!ValidName(table)) return ormel::Fail("[DBMigrator] invalid table name: " + table);
  std::string sql = "create table `" + table + "` (";
  bool first = true;
  for (const auto& f : model.Fields()) {
    const std::string col = specializeColumnName(f.name);
    if (!ValidName(col)) return ormel::Fail("[DBMigrator] invalid column name: " + col);
    const bool pk = f.Tag("db").value_or("") == "pk";
    const char* type = pk ? "INTEGER PRIMARY KEY AUTOINCREMENT" : ColumnType(f.type.kind);
    if (!type) return ormel::Fail("[DBMigrator] column " + col + " of " + table + " has no column type");
    sql += std::string(first ? "" : ", ") + "`" + col + "` " + type;
    first = false;
  }
  if (first) return ormel::Fail("[DBMigrator] table " + table + " has no columns");
  return sql + ")";
}

ormel::Result<long long> ReadCount(const std::string& text, const std::string& table) {
  long long cnt = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [end, ec] = std::from_chars(b, e, cnt);
  if (text.empty() || ec != std::errc() || end != e)
    return ormel::Fail("[DBMigrator] count of table " + table + " is not a number: " + text.substr(0, 64));
  return cnt;
}

ormel::Status MigrateKavrin(sqldb::Tx& tx, const fennplugin::DBModels& models) {
  for (const auto& [table, model] : models) {
    Print("[DBMigrator] CreateTable:", table);
    auto rows = tx.Query("select count(*) `cnt` from DB_TABLES where TABLE_NAME = ? and OWNER = ?",
                         {std::string(table), std::string(kTableOwner)});
    if (!rows) return tl::unexpected(rows.error());
    long long cnt = 0;
    std::optional<std::string> text;
    if (rows->Next()) text = rows->Text(0);
    auto st = rows->Err();
    (void)rows->Close();
    if (!st) return st;
    if (text) {
      auto n = ReadCount(*text, table);
      if (!n) return tl::unexpected(n.error());
      cnt = *n;
    }
    if (cnt > 0) {
      Print("[DBMigrator] table is existed:", table);
      continue;
    }
    auto sql = CreateTableStatement(table, *model);
    if (!sql) {
      Print("[DBMigrator]", sql.error().Text());
      return tl::unexpected(sql.error());
    }
    if (auto r = tx.Exec(*sql); !r) {
      Print("[DBMigrator]", r.error().Text());
      return tl::unexpected(r.error());
    }
  }
  return ormel::Ok();
}

ormel::Status DBMigrate(const std::string& pluginPath, const std::string& connString,
                        const std::string& dbType) {
  if (!FileExists(pluginPath)) return ormel::Fail("[DBMigrator] not find schema file: " + pluginPath);
  auto plugin = fennservice::Plugin::Open(pluginPath);
  if (!plugin) return tl::unexpected(plugin.error());
  auto get = (*plugin)->Function<fennplugin::GetDBModelsFn>("GetDBModels");
  if (!get) return tl::unexpected(get.error());
  fennplugin::DBModels models;
  std::string err;
  if (!(*get)(&models, &err)) return ormel::Fail("[DBMigrator] " + err);

  // The mapper opens first: a database type without a driver is its error, whatever the strategy.
  auto db = sqldb::Open(dbType, connString);
  if (!db) {
    Print("[DBMigrator]", db.error().Text());
    return tl::unexpected(db.error());
  }
  // The handles are closed on every path.
  struct Closer {
    std::shared_ptr<sqldb::DB>& db;
    ~Closer() { (void)db->Close(); }
  } closer{*db};
  auto tx = (*db)->Begin();
  if (!tx) return tl::unexpected(tx.error());
  ormel::Status st = ormel::Ok();
  if (dbType == "kavrin") {
    st = MigrateKavrin(*tx, models);
  } else if (dbType == "mysql") {
    // Only the kavrin driver is registered: opening "mysql" above has failed already.
    st = ormel::Fail("[DBMigrator] automatic migration of mysql is not available");
  }  // any other type migrates nothing
  if (!st) {
    (void)tx->Rollback();
  } else if (auto c = tx->Commit(); !c) {
    Print("[DBMigrator]", c.error().Text());
    st = c;
  }
  return st;
}

}  // namespace dbmigration
