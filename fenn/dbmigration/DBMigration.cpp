/*
 * Turns the models that a migration plug-in exports into SQL and runs it. DBMigrate loads the
 * plug-in, opens the database and a transaction, and for kavrin hands both to MigrateKavrin.
 * MigrateKavrin probes DB_TABLES for each table and, only when the table is not found, executes
 * CreateTableStatement and then each of CreateIndexStatements. Column definitions come from each
 * field's db tag, parsed by ReadColumnAttrs, with the type from SqlType or ColumnType and any
 * default from DefaultLiteral. ValidName checks table, column and index names before they are put
 * between backquotes. A failure after the transaction begins rolls it back, success commits it,
 * and the database is closed on every path once it has opened.
 */
#include "fenn/dbmigration/DBMigration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "fenn/resolve/Scalars.h"
#include "fenn/service/Plugin.h"

namespace dbmigration {

namespace {

// Writes a, then b after a space (no space when b is empty), and flushes at once, so each progress
// line is out before the next statement runs, even when standard output is buffered.
void Print(const std::string& a, const std::string& b = {}) {
  std::printf("%s%s%s\n", a.c_str(), b.empty() ? "" : " ", b.c_str());
  std::fflush(stdout);
}

// Kinds not listed give nullptr, which SqlType reports as no type and CreateTableStatement as an
// error naming the column.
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

// Accepts 1 to 128 characters, each std::isalnum or '_'. Names go between backquotes without
// escaping, so a backquote, blank or quote in a name is rejected here; an index named x`y fails.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 128) return false;
  for (unsigned char c : n)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// True only for an existing regular file; a directory or a path that does not resolve gives false,
// so DBMigrate reports the missing schema file before it tries to load it.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Only the first byte is lowered, and it passes through unsigned char so that bytes above 127
// never reach tolower as negative values: "Code" gives "code" and "SKU" gives "sKU". An empty name
// stays empty, and ValidName then rejects it.
std::string specializeColumnName(const std::string& name) {
  std::string out = name;
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// Parses the db tag as items separated by ';', each written key or key:value. A missing tag gives
// all defaults, and the bare tag "pk" returns at once as the generated key. Unknown keys are
// ignored, a later item overwrites an earlier one of the same key, and flags ignore any value. For
// example, key;notnull;default:7;index: sets key and notNull, the default "7" and an empty index
// name.
ColumnAttrs ReadColumnAttrs(const graphqlresolve::FieldDesc& f) {
  ColumnAttrs a;
  const std::optional<std::string> tag = f.Tag("db");
  if (!tag) return a;
  if (*tag == "pk") {  // the form of plug-ins that mark only the key
    a.pk = true;
    return a;
  }
  // Decodes only %25, %3B and %22 (to %, ; and "), so a default or an index name can carry the
  // separator and quotes. Any other % sequence, or a % with fewer than two characters after it,
  // stays as written: it's %3B%22%25 becomes it's ;"%.
  const auto unescape = [](std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size()) {
        const std::string_view code = v.substr(i, 3);
        if (code == "%25" || code == "%3B" || code == "%22") {
          out += code == "%25" ? '%' : code == "%3B" ? ';' : '"';
          i += 2;
          continue;
        }
      }
      out += v[i];
    }
    return out;
  };
  std::string_view rest = *tag;
  // Each pass cuts one item off the front. The last item has no ';', so rest becomes empty, and an
  // empty item between two ';' matches no key.
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const std::size_t colon = item.find(':');
    const std::string_view key = item.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
    // Keys are compared whole, so items such as pkx or key2 set nothing.
    if (key == "pk") a.pk = true;
    if (key == "key") a.key = true;
    if (key == "notnull") a.notNull = true;
    if (key == "unique") a.unique = true;
    if (key == "default") a.defaultValue = unescape(value);
    if (key == "index") a.index = unescape(value);
    // The domain type is kept as written, and only SqlType reads it, for String fields.
    if (key == "type") a.type = std::string(value);
    // Only a whole positive decimal number is taken. "70000" is stored here and later dropped by
    // SqlType's 65535 limit, while "5x", "0" or "-3" leave size at 0.
    if (key == "size") {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && p == value.data() + value.size() && n > 0) a.size = n;
    }
  }
  return a;
}

namespace {

// The column type of a field: sized texts as their domain type says, everything else by kind.
std::optional<std::string> SqlType(const graphqlresolve::FieldDesc& f, const ColumnAttrs& a) {
  // A text is typed by its domain only when its size is from 1 to 65535 and the domain is one of
  // the five listed (VarChar with size 16 gives VARCHAR(16)). Otherwise it falls through to the
  // kind, so VarChar of size 70000 and Text of size 5 both become TEXT.
  if (f.type.kind == graphqlresolve::Kind::String && a.size > 0 && a.size <= 65535) {
    static const std::pair<const char*, const char*> sized[] = {{"VarChar", "VARCHAR"},
                                                                {"String", "VARCHAR"},
                                                                {"Char", "CHAR"},
                                                                {"NVarChar", "NVARCHAR"},
                                                                {"NChar", "NCHAR"}};
    for (const auto& [domain, sql] : sized)
      if (a.type == domain) return std::string(sql) + "(" + std::to_string(a.size) + ")";
  }
  const char* t = ColumnType(f.type.kind);
  // A kind that ColumnType does not map leaves the column without a type.
  if (t == nullptr) return std::nullopt;
  return std::string(t);
}

// The default as an SQL literal of the column's kind; nothing when the text is not one.
std::optional<std::string> DefaultLiteral(graphqlresolve::Kind k, const std::string& v) {
  using graphqlresolve::Kind;
  // Integer defaults must pass Int64FromText and are written back unchanged, so "12" stays 12
  // while "x" and "1.5" are refused.
  if (graphqlresolve::IsIntegerKind(k)) {
    if (!graphqlresolve::Int64FromText(v)) return std::nullopt;
    return v;
  }
  if (graphqlresolve::IsFloatKind(k)) {
    // A leading blank is refused here because strtod would skip it. The whole text must then be
    // consumed and finite, so "-2.5e3" passes unchanged, "1;x" stops early, and infinities and NaN
    // are refused.
    if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size() || !std::isfinite(d)) return std::nullopt;
    return v;
  }
  if (k == Kind::Bool) {
    if (v == "true" || v == "1") return std::string("1");
    if (v == "false" || v == "0") return std::string("0");
    return std::nullopt;
  }
  // Division truncates toward zero, so the microsecond part is made non-negative: -1500000 µs
  // gives secs -1 and micros -500000, which become secs -2 and micros 500000, still 1.5 s before
  // the epoch.
  if (k == Kind::DateTime) {  // the instant in UTC, as the database writes time stamps
    const auto t = graphqlresolve::ParseDateTimeText(v);
    if (!t) return std::nullopt;
    std::int64_t secs = t->unixMicros / 1000000;
    std::int64_t micros = t->unixMicros % 1000000;
    if (micros < 0) {
      micros += 1000000;
      --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // A second count that gmtime_r cannot convert refuses the default.
    if (gmtime_r(&tt, &tm) == nullptr) return std::nullopt;
    char buf[48];
    // A default of 2024-01-02 is written as '2024-01-02 00:00:00.000000'.
    std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d.%06lld'", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    return std::string(buf);
  }
  // Every other kind becomes a quoted SQL string with each ' doubled: it's becomes 'it''s'.
  std::string quoted = "'";
  for (char c : v) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// Makes two passes over the fields. The first only learns whether any field is the generated pk,
// because that decides for every key field whether it becomes UNIQUE or joins a trailing PRIMARY
// KEY; the second writes the columns in the model's order. A pk column ignores all other
// attributes. A model without fields is an error, not an empty table.
ormel::Result<std::string> CreateTableStatement(const std::string& table,
                                                const graphqlresolve::RecordType& model) {
  // Names reach the statement only from the plug-in's model, and only in this narrow form.
  if (!ValidName(table)) return ormel::Fail("[DBMigrator] invalid table name: " + table);
  bool generatedKey = false;
  for (const auto& f : model.Fields()) generatedKey = generatedKey || ReadColumnAttrs(f).pk;
  std::string sql = "create table `" + table + "` (";
  std::vector<std::string> keys;
  bool first = true;
  for (const auto& f : model.Fields()) {
    const std::string col = specializeColumnName(f.name);
    // The name is checked after lowering, since that is the text placed in the statement.
    if (!ValidName(col)) return ormel::Fail("[DBMigrator] invalid column name: " + col);
    const ColumnAttrs a = ReadColumnAttrs(f);
    std::string def;
    if (a.pk) {
      def = "INTEGER PRIMARY KEY AUTOINCREMENT";
    } else {
      auto type = SqlType(f, a);
      if (!type) return ormel::Fail("[DBMigrator] column " + col + " of " + table + " has no column type");
      def = *type;
      if (a.notNull) def += " NOT NULL";
      if (a.defaultValue) {
        auto lit = DefaultLiteral(f.type.kind, *a.defaultValue);
        if (!lit)
          return ormel::Fail("[DBMigrator] column " + col + " of " + table + ": the default " +
                             *a.defaultValue + " is not a value of kind " +
                             graphqlresolve::KindName(f.type.kind));
        def += " DEFAULT " + *lit;
      }
      // Beside the generated key, a key field is unique; without one, the key fields are the key.
      if (a.unique || (a.key && generatedKey)) def += " UNIQUE";
      if (a.key && !generatedKey) keys.push_back(col);
    }
    sql += std::string(first ? "" : ", ") + "`" + col + "` " + def;
    first = false;
  }
  if (first) return ormel::Fail("[DBMigrator] table " + table + " has no columns");
  // Several key fields form one composite key in field order, such as PRIMARY KEY (`a`, `b`).
  if (!keys.empty()) {
    sql += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? ", `" : "`") + keys[i] + "`";
    sql += ")";
  }
  return sql + ")";
}

// Groups the indexed fields by index name, in the order each name first appears. An empty name
// becomes idx_<table>_<column>, so note in item gives idx_item_note, and two fields naming the
// same index make one two-column index. A single invalid name or column fails the whole call, so
// no statements are returned.
ormel::Result<std::vector<std::string>> CreateIndexStatements(const std::string& table,
                                                              const graphqlresolve::RecordType& model) {
  if (!ValidName(table)) return ormel::Fail("[DBMigrator] invalid table name: " + table);
  // Fields of one index name form one index, in field order.
  std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
  for (const auto& f : model.Fields()) {
    const ColumnAttrs a = ReadColumnAttrs(f);
    if (!a.index) continue;
    const std::string col = specializeColumnName(f.name);
    const std::string name = a.index->empty() ? "idx_" + table + "_" + col : *a.index;
    if (!ValidName(name) || !ValidName(col))
      return ormel::Fail("[DBMigrator] invalid index name of " + table + "." + col + ": " + name);
    auto it = std::find_if(indexes.begin(), indexes.end(), [&](const auto& i) { return i.first == name; });
    if (it == indexes.end()) {
      indexes.push_back({name, {col}});
    } else {
      it->second.push_back(col);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, cols] : indexes) {
    std::string sql = "create index `" + name + "` on `" + table + "` (";
    for (std::size_t i = 0; i < cols.size(); ++i) sql += (i ? ", `" : "`") + cols[i] + "`";
    out.push_back(sql + ")");
  }
  return out;
}

// from_chars must consume the whole text: "3" gives 3, while "", " 3", "3 " and "3.0" are errors
// whose message shows at most 64 characters of the text.
ormel::Result<long long> ReadCount(const std::string& text, const std::string& table) {
  long long cnt = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [end, ec] = std::from_chars(b, e, cnt);
  if (text.empty() || ec != std::errc() || end != e)
    return ormel::Fail("[DBMigrator] count of table " + table + " is not a number: " + text.substr(0, 64));
  return cnt;
}

// For each table, counts the DB_TABLES rows with its name and kTableOwner, and creates the table
// and then its indexes only when that count is not positive; a probe with no rows counts as 0.
// Errors are printed and returned at once, and rolling back the statements already run is left to
// the caller.
ormel::Status MigrateKavrin(sqldb::Tx& tx, const fennplugin::DBModels& models) {
  for (const auto& [table, model] : models) {
    Print("[DBMigrator] CreateTable: ", table);
    auto rows = tx.Query("select count(*) `cnt` from DB_TABLES where TABLE_NAME = ? and OWNER = ?",
                         {std::string(table), std::string(kTableOwner)});
    if (!rows) return tl::unexpected(rows.error());
    long long cnt = 0;
    std::optional<std::string> text;
    // Only the first row is read; Text(0) gives the count as text for ReadCount.
    if (rows->Next()) text = rows->Text(0);
    // The read error is taken before Close and returned after it, so the rows are closed even when
    // reading failed.
    auto st = rows->Err();
    (void)rows->Close();
    if (!st) return st;
    if (text) {
      auto n = ReadCount(*text, table);
      if (!n) return tl::unexpected(n.error());
      cnt = *n;
    }
    // An existing table is skipped with its indexes, so a later run never alters it.
    if (cnt > 0) {
      Print("[DBMigrator] table is existed: ", table);
      continue;
    }
    // The statements are built only after the probe, so an invalid model fails only while its
    // table is still missing.
    auto sql = CreateTableStatement(table, *model);
    if (!sql) {
      Print("[DBMigrator]", sql.error().Text());
      return tl::unexpected(sql.error());
    }
    if (auto r = tx.Exec(*sql); !r) {
      Print("[DBMigrator]", r.error().Text());
      return tl::unexpected(r.error());
    }
    auto indexes = CreateIndexStatements(table, *model);
    if (!indexes) {
      Print("[DBMigrator]", indexes.error().Text());
      return tl::unexpected(indexes.error());
    }
    for (const auto& ix : *indexes) {
      if (auto r = tx.Exec(ix); !r) {
        Print("[DBMigrator]", r.error().Text());
        return tl::unexpected(r.error());
      }
    }
  }
  return ormel::Ok();
}

// Runs in this order: the schema file must exist, then the plug-in and its GetDBModels symbol are
// loaded and the symbol is called, then the database opens and a transaction begins. GetDBModels
// reports failure by returning false and writing the message into err. Only kavrin runs
// statements; mysql is an error, and any other type commits an empty transaction.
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
  // A failed migration is rolled back and keeps its own error. Only a successful one commits, and
  // a failed commit becomes the result.
  if (!st) {
    (void)tx->Rollback();
  } else if (auto c = tx->Commit(); !c) {
    Print("[DBMigrator]", c.error().Text());
    st = c;
  }
  return st;
}

}  // namespace dbmigration
