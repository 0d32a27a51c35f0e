// The database side of the kavrin stand-in: where an address's database file lives, how a
// database is created, its users and their salted password hashes, the declared column
// types, and the text forms of time values. Used by the client library and by kavrinadmin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace kavrin::store {

// The data directory: the environment variable KAVRIN_DATA_DIR, else "/var/lib/kavrin".
std::string DataDir();

// The database file of an address ("host:port") in a data directory. Addresses hold only
// letters, digits, '.', '-', '_' and ':', do not begin with '.', and are at most 200 bytes;
// anything else gives no path.
std::optional<std::string> DatabasePath(const std::string& dataDir, std::string_view address);

// Creates the database file of an address with its catalogue (users, table owners and the
// DB_TABLES view). Fails when it exists already. Error text in `error`.
bool CreateDatabase(const std::string& path, std::string* error);

// Adds a user (names are case-insensitive and kept in upper case) or replaces its password.
bool SetUser(sqlite3* db, std::string_view user, std::string_view password, bool mustBeNew,
             std::string* error);
bool DeleteUser(sqlite3* db, std::string_view user, std::string* error);
// True when the user exists and the password matches its salted hash.
bool CheckUser(sqlite3* db, std::string_view user, std::string_view password, std::string* error);
// True when the file has the catalogue of a kavrin database.
bool IsKavrinDatabase(sqlite3* db);

// Opens an existing database file read-write with the stand-in's settings.
sqlite3* OpenDatabase(const std::string& path, std::string* error);

// A column type as the client describes it, read from a declared type text
// ("VARCHAR(100)", "NUMBER(10,2)", "TIMESTAMP WITH TIME ZONE"; NCHAR, NVARCHAR and
// NVARCHAR2 count their size in characters).
struct ColumnType {
  uint16_t code = 9;
  uint16_t size = 8000;
  uint8_t precision = 0;
  int8_t scale = 0;
  uint8_t isCharacter = 0;
  bool isUnsigned = false;
};
std::optional<ColumnType> ParseDeclaredType(std::string_view declared);

// Time values. Microseconds count from 2000-01-01 00:00:00 (the kavrin time base).
// Text forms: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM|-HH:MM|Z]". A text without offset is UTC.
struct WallTime {
  int64_t micros = 0;         // wall-clock microseconds since the base
  int32_t offsetMinutes = 0;  // zone offset of that wall clock
};
std::optional<WallTime> ParseTimeText(std::string_view text);
std::string FormatTimeText(int64_t wallMicros, std::optional<int32_t> offsetMinutes,
                           bool withFraction = true);
// Local wall clock (the process's TZ) of a UTC instant, and the UTC instant of a local
// wall clock, each taking the zone's offset at that date.
int64_t UtcToLocal(int64_t utcMicros);
int64_t LocalToUtc(int64_t localMicros);

}  // namespace kavrin::store
