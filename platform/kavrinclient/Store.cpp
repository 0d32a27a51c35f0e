/*
 * Keeps one SQLite database file per address and the data stored in it. A path is derived from an
 * address. A new file gets a WAL journal plus a users table, a table-owner table and a DB_TABLES
 * view, all created in one transaction. An opened handle is recognised by the presence of that
 * users table and view. Users are stored under their upper-cased name with a random salt and a
 * PBKDF2-SHA256 hash, and checks recompute that hash. Declared SQL type texts map to a ColumnType.
 * Time values are microseconds counted from the base below, converted to and from text and between
 * UTC and the local zone.
 */
#include "platform/kavrinclient/Store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

namespace kavrin::store {
namespace {

// Rounds for new hashes, and the fallback for a stored row whose count is not positive; each row
// keeps its own count, so raising this leaves existing users verifiable.
constexpr int kIterations = 10000;
constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
constexpr int64_t kBaseUnixSeconds = 946684800;  // 2000-01-01 00:00:00 UTC
// Microseconds per second; every WallTime micros value is in these units, relative to
// kBaseUnixSeconds.
constexpr int64_t kMicros = 1000000;

// ASCII-only upper-casing: other bytes, including UTF-8 sequences, pass through unchanged, so
// names compare without case only in the ASCII range.
std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

// Runs one or more statements; on failure the error prefers the message sqlite3_exec allocated,
// else the handle's last message, and that allocation is freed either way.
bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    if (error) *error = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// Returns false only when OpenSSL reports failure; out must hold kHashBytes bytes.
bool Hash(std::string_view password, const unsigned char* salt, int saltLen, int iterations,
          unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, saltLen, iterations,
                           EVP_sha256(), kHashBytes, out) == 1;
}

// Rounds toward negative infinity where C++ division truncates toward zero: FloorDiv(-1, 1000000)
// is -1, not 0, so times before the base keep a fraction in 0..999999.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// An unset or empty variable falls back to the fixed directory.
std::string DataDir() {
  const char* d = std::getenv("KAVRIN_DATA_DIR");
  if (d && *d) return d;
  return "/var/lib/kavrin";
}

// Allows only letters, digits, '.', '-', '_' and ':' in 1 to 200 bytes, with no leading dot and
// never a '/'; ':' becomes '_', so "host:5000" gives dataDir + "/host_5000.kvdb", the same path as
// "host_5000".
std::optional<std::string> DatabasePath(const std::string& dataDir, std::string_view address) {
  if (address.empty() || address.size() > 200 || address.front() == '.') return std::nullopt;
  std::string name;
  for (char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':';
    if (!ok) return std::nullopt;
    name.push_back(c == ':' ? '_' : c);
  }
  return dataDir + "/" + name + ".kvdb";
}

// Opens only an existing file (no create flag), so a missing database is an error; busy handlers
// wait up to 5 s, and extended result codes are on, which is why callers mask codes with 0xff.
sqlite3* OpenDatabase(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // Multi-thread mode: a connection serves one thread at a time, and the client's fetch reads
  // column value objects without holding a connection mutex.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Refuses any existing path, so a file is never initialised twice.
bool CreateDatabase(const std::string& path, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (error) *error = "database file exists already: " + path;
    return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open " + path;
    sqlite3_close(db);
    return false;
  }
  // The view hides internal tables by prefix; '_' is a LIKE wildcard, so it is escaped to match a
  // literal underscore.
  bool ok =
      Exec(db, "PRAGMA journal_mode=WAL", error) &&
      Exec(db,
           "BEGIN;"
           "CREATE TABLE kvx_users(name TEXT PRIMARY KEY, salt BLOB NOT NULL, hash BLOB NOT NULL,"
           " iterations INTEGER NOT NULL);"
           "CREATE TABLE kvx_table_owners(table_name TEXT PRIMARY KEY COLLATE NOCASE, owner TEXT NOT NULL);"
           "CREATE VIEW DB_TABLES AS SELECT m.name AS TABLE_NAME, coalesce(o.owner, '') AS OWNER"
           " FROM sqlite_schema m LEFT JOIN kvx_table_owners o ON o.table_name = m.name"
           " WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
           " AND m.name NOT LIKE 'kvx\\_%' ESCAPE '\\';"
           "COMMIT;",
           error);
  sqlite3_close(db);
  // Removes the file on any failure, so the same path can be created again on a later call.
  if (!ok) std::remove(path.c_str());
  return ok;
}

// Both marker objects must exist by name; a failed prepare or step gives false.
bool IsKavrinDatabase(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name IN ('kvx_users','DB_TABLES')", -1,
                         &st, nullptr) != SQLITE_OK) {
    return false;
  }
  bool ok = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 2;
  sqlite3_finalize(st);
  return ok;
}

// Names are stored upper-cased, so "abc" and "ABC" are one user, and every call draws a fresh
// salt. With mustBeNew a duplicate name fails the primary key; otherwise INSERT OR REPLACE
// overwrites salt, hash and count.
bool SetUser(sqlite3* db, std::string_view user, std::string_view password, bool mustBeNew,
             std::string* error) {
  if (user.empty() || user.size() > 128) {
    if (error) *error = "user names have 1 to 128 bytes";
    return false;
  }
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt, kSaltBytes) != 1 || !Hash(password, salt, kSaltBytes, kIterations, hash)) {
    if (error) *error = "cannot hash the password";
    return false;
  }
  const char* sql = mustBeNew
                        ? "INSERT INTO kvx_users(name, salt, hash, iterations) VALUES(?,?,?,?)"
                        : "INSERT OR REPLACE INTO kvx_users(name, salt, hash, iterations) VALUES(?,?,?,?)";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db);
    return false;
  }
  std::string name = Upper(user);
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 2, salt, kSaltBytes, SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 3, hash, kHashBytes, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 4, kIterations);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    // Masking with 0xff turns the extended code back into its primary SQLITE_CONSTRAINT.
    if (error)
      *error = (rc & 0xff) == SQLITE_CONSTRAINT ? "user exists already: " + name : sqlite3_errmsg(db);
    return false;
  }
  return true;
}

bool DeleteUser(sqlite3* db, std::string_view user, std::string* error) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "DELETE FROM kvx_users WHERE name = ?", -1, &st, nullptr) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db);
    return false;
  }
  std::string name = Upper(user);
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // Matching no row counts as failure, reported as no such user, and so does a failed step.
  if (rc != SQLITE_DONE || sqlite3_changes(db) != 1) {
    if (error) *error = "no such user: " + name;
    return false;
  }
  return true;
}

// A row needs a non-empty salt and a hash of exactly kHashBytes; any other row is treated like an
// unknown user.
bool CheckUser(sqlite3* db, std::string_view user, std::string_view password, std::string* error) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT salt, hash, iterations FROM kvx_users WHERE name = ?", -1, &st,
                         nullptr) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db);
    return false;
  }
  std::string name = Upper(user);
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  // An unknown user costs the same hashing as a known one.
  unsigned char dummySalt[kSaltBytes] = {};
  unsigned char computed[kHashBytes];
  bool ok = false;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_bytes(st, 0) > 0 &&
      sqlite3_column_bytes(st, 1) == kHashBytes) {
    // The salt pointer stays usable because the statement is neither stepped nor finalized before
    // Hash runs.
    const auto* salt = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
    int saltLen = sqlite3_column_bytes(st, 0);
    std::vector<unsigned char> stored(
        static_cast<const unsigned char*>(sqlite3_column_blob(st, 1)),
        static_cast<const unsigned char*>(sqlite3_column_blob(st, 1)) + kHashBytes);
    int iterations = sqlite3_column_int(st, 2);
    // CRYPTO_memcmp takes the same time however many leading bytes match.
    ok = Hash(password, salt, saltLen, iterations > 0 ? iterations : kIterations, computed) &&
         CRYPTO_memcmp(computed, stored.data(), kHashBytes) == 0;
  } else {
    // The result is discarded; ok stays false.
    Hash(password, dummySalt, kSaltBytes, kIterations, computed);
  }
  sqlite3_finalize(st);
  // One message for an unknown user and for a wrong password, so the reply does not tell which.
  if (!ok && error) *error = "invalid user name or password";
  return ok;
}

// Upper-cases the text, lifts out the first parenthesised group as arguments, and rebuilds the
// name. Example: "nvarchar2( 30 )" has args " 30 " and name NVARCHAR2, which becomes VARCHAR2 with
// charUnit set, so a1 is 30 and the result is code 10, size 30, isCharacter 1.
std::optional<ColumnType> ParseDeclaredType(std::string_view declared) {
  std::string text = Upper(declared);
  // Take the first parenthesised group out: "NUMBER(10,2)", "TIMESTAMP(6) WITH TIME ZONE".
  std::string args;
  if (auto open = text.find('('); open != std::string::npos) {
    auto close = text.find(')', open);
    // An unclosed '(' rejects the type; anything after the first ')', including a second group,
    // joins the name and then fails to match.
    if (close == std::string::npos) return std::nullopt;
    args = text.substr(open + 1, close - open - 1);
    text = text.substr(0, open) + " " + text.substr(close + 1);
  }
  // Joins words with single spaces: "TIMESTAMP(6) WITH TIME ZONE" becomes "TIMESTAMP WITH TIME
  // ZONE", whose argument the fixed table then drops.
  std::string name;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) {
      if (!name.empty()) name += ' ';
      name += text.substr(i, j - i);
    }
    i = j;
  }
  // Arguments: up to two integers.
  long a1 = -1, a2 = -1;
  // NCHAR, NVARCHAR, NVARCHAR2: sizes counted in characters.
  bool charUnit = false;
  if (name == "NCHAR" || name == "NVARCHAR" || name == "NVARCHAR2") {
    charUnit = true;
    name = name.substr(1);
  }
  if (!args.empty()) {
    const std::string& nums = args;
    char* end = nullptr;
    a1 = std::strtol(nums.c_str(), &end, 10);
    while (*end == ' ') ++end;
    if (*end == ',') {
      a2 = std::strtol(end + 1, &end, 10);
      while (*end == ' ') ++end;
    }
    // Trailing text, a third number or a negative first number rejects the type; a negative second
    // number passes and becomes scale 0.
    if (*end != '\0' || a1 < 0) return std::nullopt;
  }
  ColumnType t;
  // Size is the first argument or the default, capped at 65535; only these sized kinds carry
  // isCharacter.
  auto sized = [&](uint16_t code, long dflt) {
    t.code = code;
    long n = a1 >= 0 ? a1 : dflt;
    t.size = static_cast<uint16_t>(n > 65535 ? 65535 : n);
    t.isCharacter = charUnit ? 1 : 0;
  };
  struct Fixed {
    uint16_t code;
    uint16_t size;
    bool isUnsigned;
  };
  // Kinds with a fixed byte size and signedness; any parsed arguments are ignored for them.
  static const std::map<std::string, Fixed> fixed = {
      {"INTEGER", {1, 4, false}},
      {"INT", {1, 4, false}},
      {"BIGINT", {2, 8, false}},
      {"REAL", {3, 8, false}},
      {"DOUBLE", {3, 8, false}},
      {"DOUBLE PRECISION", {3, 8, false}},
      {"DATE", {6, 8, false}},
      {"TIMESTAMP", {7, 8, false}},
      {"CLOB", {13, 0, false}},
      {"TEXT", {13, 0, false}},
      {"BLOB", {14, 0, false}},
      {"INTERVAL", {15, 8, false}},
      {"BOOLEAN", {17, 4, false}},
      {"BOOL", {17, 4, false}},
      {"DATETIME", {18, 8, false}},
      {"TIMESTAMP WITH LOCAL TIME ZONE", {19, 8, false}},
      {"UINT32", {25, 4, true}},
      {"INTEGER UNSIGNED", {25, 4, true}},
      {"INT UNSIGNED", {25, 4, true}},
      {"UINT64", {26, 8, true}},
      {"BIGINT UNSIGNED", {26, 8, true}},
      {"SMALLINT", {27, 2, false}},
      {"USMALLINT", {28, 2, true}},
      {"SMALLINT UNSIGNED", {28, 2, true}},
      {"TINYINT", {29, 1, false}},
      {"UTINYINT", {30, 1, true}},
      {"TINYINT UNSIGNED", {30, 1, true}},
      {"FLOAT", {31, 4, false}},
      {"TIMESTAMP WITH TIME ZONE", {32, 10, false}},
  };
  // Precision is clamped to 0..255 and scale to 0..127, and a missing argument gives 0:
  // "NUMERIC(40,300)" yields code 5, precision 40, scale 127.
  if (name == "NUMBER" || name == "DECIMAL" || name == "NUMERIC") {
    t.code = name == "NUMBER" ? 4 : 5;
    t.size = 8;
    t.precision = static_cast<uint8_t>(a1 < 0 ? 0 : (a1 > 255 ? 255 : a1));
    t.scale = static_cast<int8_t>(a2 < 0 ? 0 : (a2 > 127 ? 127 : a2));
    return t;
  }
  if (name == "CHAR" || name == "CHARACTER") {
    sized(8, 1);
    return t;
  }
  if (name == "VARCHAR") {
    sized(9, 8000);
    return t;
  }
  if (name == "VARCHAR2") {
    sized(10, 8000);
    return t;
  }
  if (name == "BINARY") {
    sized(11, 1);
    return t;
  }
  if (name == "VARBINARY") {
    sized(12, 8000);
    return t;
  }
  if (name == "RAW") {
    sized(23, 2000);
    return t;
  }
  if (auto it = fixed.find(name); it != fixed.end()) {
    t.code = it->second.code;
    t.size = it->second.size;
    t.isUnsigned = it->second.isUnsigned;
    return t;
  }
  return std::nullopt;
}

// Accepts "YYYY-MM-DD", optionally ' ' or 'T' and "hh:mm:ss" with a fraction, then optional spaces
// and "Z" or "+hh:mm"/"-hh:mm". micros holds the written wall clock; the offset is only recorded,
// not subtracted.
std::optional<WallTime> ParseTimeText(std::string_view s) {
  // Reads exactly n decimal digits at pos; false if the text is too short or a byte is not a
  // digit.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d)) {
    return std::nullopt;
  }
  size_t pos = 10;
  int64_t frac = 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    if (!digits(pos + 1, 2, h) || s.size() < pos + 9 || s[pos + 3] != ':' || !digits(pos + 4, 2, mi) ||
        s[pos + 6] != ':' || !digits(pos + 7, 2, se)) {
      return std::nullopt;
    }
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits past the sixth are consumed and dropped, and short fractions are scaled up: ".5"
        // gives 500000 and ".1234567" gives 123456.
        if (n < 6) frac = frac * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      for (; n < 6; ++n) frac *= 10;
    }
  }
  int32_t offset = 0;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos < s.size()) {
    // 'Z' must be the last byte and leaves offset 0, the same as no zone.
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if (s[pos] == '+' || s[pos] == '-') {
      int oh, om;
      if (!digits(pos + 1, 2, oh) || s.size() != pos + 6 || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
        return std::nullopt;
      }
      offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok rejects days such as February 30; second 60 is accepted and adds a full minute, so
  // ":59:60" equals the next minute's ":00".
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // Example: "2000-01-01 00:00:01.5" gives days 10957, unixSeconds 946684801 and micros 1500000.
  int64_t unixSeconds = days * 86400 + h * 3600 + mi * 60 + se;
  WallTime w;
  w.micros = (unixSeconds - kBaseUnixSeconds) * kMicros + frac;
  w.offsetMinutes = offset;
  return w;
}

// Floor division keeps the fraction and the time of day non-negative before the base: -1 prints
// "1999-12-31 23:59:59.999999". The offset is appended as given and does not shift the time.
std::string FormatTimeText(int64_t wallMicros, std::optional<int32_t> offsetMinutes, bool withFraction) {
  using namespace std::chrono;
  int64_t secs = FloorDiv(wallMicros, kMicros);
  int64_t frac = wallMicros - secs * kMicros;
  int64_t unixSeconds = secs + kBaseUnixSeconds;
  int64_t days = FloorDiv(unixSeconds, 86400);
  int64_t rem = unixSeconds - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (withFraction) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  if (offsetMinutes) {
    int32_t o = *offsetMinutes;
    // The sign comes from o and the fields from its absolute value: -330 prints "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", o < 0 ? '-' : '+', std::abs(o) / 60, std::abs(o) % 60);
    out += buf;
  }
  return out;
}

// Adds the local zone's offset in effect at that instant (tm_gmtoff, daylight saving included);
// tzset runs each call, so a changed TZ is picked up.
int64_t UtcToLocal(int64_t utcMicros) {
  int64_t secs = FloorDiv(utcMicros, kMicros);
  time_t t = static_cast<time_t>(secs + kBaseUnixSeconds);
  struct tm tmv {};
  tzset();
  localtime_r(&t, &tmv);
  return utcMicros + static_cast<int64_t>(tmv.tm_gmtoff) * kMicros;
}

// Splits the wall clock into fields with gmtime_r, then mktime reads them as local time; tm_isdst
// -1 lets the library pick daylight saving, and for skipped or repeated wall times the instant is
// whichever mktime picks. The fraction carries over unchanged.
int64_t LocalToUtc(int64_t localMicros) {
  int64_t secs = FloorDiv(localMicros, kMicros);
  int64_t frac = localMicros - secs * kMicros;
  time_t wall = static_cast<time_t>(secs + kBaseUnixSeconds);
  struct tm tmv {};
  gmtime_r(&wall, &tmv);
  tmv.tm_isdst = -1;
  tzset();
  time_t instant = mktime(&tmv);
  return (static_cast<int64_t>(instant) - kBaseUnixSeconds) * kMicros + frac;
}

}  // namespace kavrin::store
