// For tests that check the database file past the client: the rows of a query on a plain SQLite
// connection (TestDataDir::OpenDirect), as JSON. Header only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kavrin::testing {

// One array per row: NULL as null, an integer as a number, any other value as its text (all its
// bytes). A statement that does not prepare fails the test and gives no rows.
inline nlohmann::json DirectRows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  nlohmann::json rows = nlohmann::json::array();
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    nlohmann::json row = nlohmann::json::array();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const int type = sqlite3_column_type(st, i);
      if (type == SQLITE_NULL) {
        row.push_back(nullptr);
      } else if (type == SQLITE_INTEGER) {
        row.push_back(sqlite3_column_int64(st, i));
      } else {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.push_back(std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

}  // namespace kavrin::testing
