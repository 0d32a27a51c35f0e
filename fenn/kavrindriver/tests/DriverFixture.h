// Shared fixture of the driver's binding and row tests: a database of the client stand-in, a
// driver connection to it, direct SQLite reads and writes that bypass the driver, and a
// check that no client handle outlives a test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "fenn/kavrindriver/Connection.h"
#include "platform/kavrinclient/kvx_test.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace kavrindriver::testing {

inline constexpr const char* kAddr = "127.0.0.1:1611";

// A value as SQLite stores it.
struct Stored {
  int type = SQLITE_NULL;
  sqlite3_int64 i = 0;
  double d = 0;
  std::string bytes;  // text or blob
};

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.CreateDatabase(kAddr, "zezivazurazir", "pw");
    KavrinStruct drv;
    auto c = drv.Open(std::string("zezivazurazir/pw@") + kAddr + "?ssl_mode=PREFERRED");
    ASSERT_TRUE(c) << c.error().Text();
    conn_.reset(dynamic_cast<kavrinConnection*>(c->release()));
  }

  void TearDown() override {
    conn_.reset();
    kvx_test_clear_failures();
    int64_t conns = -1, stmts = -1;
    kvx_test_handle_counts(&conns, &stmts, nullptr);
    EXPECT_EQ(conns, 0) << "client connections left alive";
    EXPECT_EQ(stmts, 0) << "client statements left alive";
  }

  // Runs SQL on a plain SQLite connection to the same file.
  void Direct(const std::string& sql) {
    sqlite3* db = data_.OpenDirect(kAddr);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql.substr(0, 200);
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // Every value of the first column of a query, read with SQLite directly.
  std::vector<Stored> DirectColumn(const std::string& sql) {
    std::vector<Stored> out;
    sqlite3* db = data_.OpenDirect(kAddr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      Stored s;
      s.type = sqlite3_column_type(st, 0);
      s.i = sqlite3_column_int64(st, 0);
      s.d = sqlite3_column_double(st, 0);
      const void* b = s.type == SQLITE_BLOB ? sqlite3_column_blob(st, 0) : sqlite3_column_text(st, 0);
      s.bytes.assign(static_cast<const char*>(b ? b : ""), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      out.push_back(std::move(s));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  kavrin::testing::TestDataDir data_;
  std::unique_ptr<kavrinConnection> conn_;
};

}  // namespace kavrindriver::testing
