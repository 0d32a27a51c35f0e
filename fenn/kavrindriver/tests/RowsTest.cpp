// Result rows: every column type with its minimum, maximum and NULL, read through a
// connection query and through a prepared statement; time zones; large objects; column
// information; columns the reader leaves out; and failures while describing, binding and
// fetching.
#include <cstdlib>
#include <limits>

#include "fenn/kavrindriver/Rows.h"
#include "fenn/kavrindriver/Stmt.h"
#include "fenn/kavrindriver/tests/DriverFixture.h"
#include "fenn/sqldb/DB.h"

namespace kavrindriver {
namespace {

using sqldb::Bytes;
using sqldb::ScanKind;
using sqldb::Timestamp;
using sqldb::Value;
using testing::DriverFixture;

constexpr std::int64_t kSec = 1000000;

Timestamp Utc(std::int64_t unixSeconds, std::int64_t micros = 0) {
  return Timestamp{unixSeconds * kSec + micros, 0, "UTC"};
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

class RowsTest : public DriverFixture {
 protected:
  // The rows of a text run by a connection query or through a prepared statement (kept in
  // `stmt`).
  ormel::Status Open(const std::string& sql, bool prepared, std::unique_ptr<sqldb::DriverStmt>& stmt,
                     std::unique_ptr<sqldb::DriverRows>& rows) {
    if (prepared) {
      auto s = conn_->Prepare(sql);
      if (!s) return tl::unexpected(s.error());
      stmt = std::move(*s);
      auto r = stmt->Query({});
      if (!r) return tl::unexpected(r.error());
      rows = std::move(*r);
    } else {
      auto r = conn_->Query(sql, {});
      if (!r) return tl::unexpected(r.error());
      rows = std::move(*r);
    }
    return ormel::Ok();
  }

  // All values of the first column, read by a connection query or a prepared statement.
  ormel::Result<std::vector<Value>> ReadAll(const std::string& sql, bool prepared) {
    std::unique_ptr<sqldb::DriverStmt> stmt;
    std::unique_ptr<sqldb::DriverRows> rows;
    if (auto st = Open(sql, prepared, stmt, rows); !st) return tl::unexpected(st.error());
    std::vector<Value> out;
    std::vector<Value> row;
    for (;;) {
      auto more = rows->Next(row);
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      out.push_back(row[0]);
    }
    EXPECT_TRUE(rows->Close());
    EXPECT_TRUE(rows->Close());
    if (stmt) {
      EXPECT_TRUE(stmt->Close());
    }
    return out;
  }
};

TEST_F(RowsTest, EveryTypeReadsItsMinimumMaximumAndNull) {
  const std::string clob(20000, 'c');
  const std::string blobHex = std::string(2 * 9000, 'a');  // 9000 bytes of 0xaa
  struct Case {
    std::string decl;
    std::string minLit, maxLit;
    Value min, max;
    Value null = std::monostate{};
    ScanKind scan;
    std::string typeName;
  };
  const std::vector<Case> cases = {
      {"INTEGER",
       "-2147483648",
       "2147483647",
       std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int32_t>::max(),
       {},
       ScanKind::Int32,
       "INTEGER"},
      {"BIGINT",
       "-9223372036854775808",
       "9223372036854775807",
       std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::max(),
       {},
       ScanKind::Int64,
       "BIGINT"},
      {"REAL",
       "-1.7976931348623157e308",
       "1.7976931348623157e308",
       -std::numeric_limits<double>::max(),
       std::numeric_limits<double>::max(),
       {},
       ScanKind::Float64,
       "REAL"},
      {"NUMBER(10,0)",
       "-9999999999",
       "9999999999",
       std::int64_t{-9999999999},
       std::int64_t{9999999999},
       {},
       ScanKind::Float64,
       "NUMBER"},
      {"NUMBER(10,2)",
       "-99999999.99",
       "99999999.99",
       -99999999.99,
       99999999.99,
       {},
       ScanKind::Float64,
       "NUMBER"},
      {"NUMBER", "-0.5", "12345678901", -0.5, 12345678901.0, {}, ScanKind::Float64, "NUMBER"},
      {"DECIMAL(12,4)", "-1.5", "2.25", -1.5, 2.25, {}, ScanKind::Float64, "DECIMAL"},
      {"DECIMAL(18)", "-5", "5", std::int64_t{-5}, std::int64_t{5}, {}, ScanKind::Float64, "DECIMAL"},
      {"DATE",
       "'2000-01-01 00:00:00'",
       "'9999-12-31 23:59:59'",
       Utc(946684800),
       Utc(253402300799),
       {},
       ScanKind::Timestamp,
       "DATE"},
      {"TIMESTAMP",
       "'1970-01-01 00:00:00.000001'",
       "'2038-01-19 03:14:08.999999'",
       Utc(0, 1),
       Utc(2147483648LL, 999999),
       {},
       ScanKind::Timestamp,
       "TIMESTAMP"},
      {"DATETIME",
       "'1969-12-31 23:59:59'",
       "'2100-01-01 00:00:00'",
       Utc(-1),
       Utc(4102444800LL),
       {},
       ScanKind::None,
       ""},
      {"CHAR(3)", "'a'", "'xyz'", std::string("a"), std::string("xyz"), {}, ScanKind::Text, "CHAR"},
      {"VARCHAR(100)",
       "''",
       "'" + std::string(100, 'v') + "'",
       std::string(),
       std::string(100, 'v'),
       {},
       ScanKind::Text,
       "VARCHAR"},
      {"VARCHAR2(20)",
       "'\xc3\xa9'",
       "'" + std::string(20, 'w') + "'",
       std::string("\xc3\xa9"),
       std::string(20, 'w'),
       {},
       ScanKind::Text,
       "VARCHAR"},
      {"BINARY(4)",
       "x'00'",
       "x'ffffffff'",
       Bytes{0},
       Bytes{255, 255, 255, 255},
       {},
       ScanKind::Bytes,
       "BINARY"},
      {"VARBINARY(8)",
       "x''",
       "x'0102030405060708'",
       Bytes{},
       Bytes{1, 2, 3, 4, 5, 6, 7, 8},
       {},
       ScanKind::Bytes,
       "VARBINARY"},
      {"RAW(2)", "x'7f'", "x'ff00'", Bytes{0x7f}, Bytes{0xff, 0}, {}, ScanKind::Bytes, "RAW"},
      {"CLOB", "''", "'" + clob + "'", std::string(), clob, std::string(), ScanKind::Text,
       "CLOB"},  // never NULL
      {"BLOB", "x''", "x'" + blobHex + "'", Bytes{}, Bytes(9000, 0xaa), Bytes{}, ScanKind::BytesRef, "BLOB"},
      {"BOOLEAN", "0", "1", false, true, {}, ScanKind::Bool, "BOOLEAN"},
      {"UINT32",
       "0",
       "4294967295",
       std::uint32_t{0},
       std::uint32_t{4294967295u},
       {},
       ScanKind::Uint32,
       "UINT32"},
      {"UINT64",
       "0",
       "-1",
       std::uint64_t{0},
       std::numeric_limits<std::uint64_t>::max(),
       {},
       ScanKind::Uint64,
       "UINT64"},
      {"SMALLINT",
       "-32768",
       "32767",
       std::int16_t{-32768},
       std::int16_t{32767},
       {},
       ScanKind::Int16,
       "SMALLINT"},
      {"USMALLINT", "0", "65535", std::uint16_t{0}, std::uint16_t{65535}, {}, ScanKind::Uint16, "USMALLINT"},
      {"TINYINT", "-128", "127", std::int8_t{-128}, std::int8_t{127}, {}, ScanKind::Int8, "TINYINT"},
      {"UTINYINT", "0", "255", std::uint8_t{0}, std::uint8_t{255}, {}, ScanKind::Uint8, "UTINYINT"},
      {"FLOAT",
       "-3.4028234663852886e38",
       "3.4028234663852886e38",
       -std::numeric_limits<float>::max(),
       std::numeric_limits<float>::max(),
       {},
       ScanKind::Float32,
       "FLOAT"},
      {"TIMESTAMP WITH TIME ZONE",
       "'2000-01-01 10:00:00+10:00'",
       "'2000-01-01 00:00:00.5-05:30'",
       Timestamp{946684800LL * kSec, 36000, "UTC"},
       Timestamp{(946684800LL + 19800) * kSec + 500000, -19800, "UTC"},
       {},
       ScanKind::Timestamp,
       "TIMESTAMP WITH TIMEZONE"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decl);
    std::string table = "t" + std::to_string(n++);
    Direct("create table " + table + "(id INTEGER, v " + c.decl + ");" + "insert into " + table +
           " values (1, " + c.minLit + "), (2, " + c.maxLit + "), (3, NULL);");
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(prepared ? "prepared statement" : "connection query");
      auto values = ReadAll("select v from " + table + " order by id", prepared);
      ASSERT_TRUE(values) << values.error().Text();
      ASSERT_EQ(values->size(), 3u);
      EXPECT_EQ((*values)[0], c.min);
      EXPECT_EQ((*values)[1], c.max);
      EXPECT_EQ((*values)[2], c.null);
    }
    auto rows = conn_->Query("select v from " + table, {});
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)->ColumnTypeScanType(0), c.scan);
    EXPECT_EQ((*rows)->ColumnTypeDatabaseTypeName(0), c.typeName);
    EXPECT_EQ((*rows)->Columns(), std::vector<std::string>{"v"});
  }
}

TEST_F(RowsTest, ColumnInformationComesFromTheTypeTable) {
  Direct(
      "create table info(a VARCHAR(100), b NVARCHAR(100), c NUMBER(10,2), d INTEGER NOT NULL, e CLOB, "
      "f BINARY(16), g DATETIME)");
  auto rows = conn_->Query("select * from info", {});
  ASSERT_TRUE(rows);
  auto& r = **rows;
  EXPECT_EQ(r.ColumnTypeLength(0), std::make_pair(std::int64_t{100}, true));
  EXPECT_EQ(r.ColumnTypeLength(1), std::make_pair(std::int64_t{600}, true));  // six bytes per character
  EXPECT_EQ(r.ColumnTypeLength(2), std::make_pair(std::int64_t{0}, false));
  EXPECT_EQ(r.ColumnTypeLength(5), std::make_pair(std::int64_t{16}, true));
  EXPECT_EQ(r.ColumnTypePrecisionScale(2), std::make_tuple(std::int64_t{10}, std::int64_t{2}, true));
  EXPECT_EQ(r.ColumnTypePrecisionScale(0), std::make_tuple(std::int64_t{0}, std::int64_t{0}, false));
  EXPECT_EQ(r.ColumnTypeNullable(0), std::make_pair(true, true));
  EXPECT_EQ(r.ColumnTypeNullable(3), std::make_pair(false, true));
  EXPECT_EQ(r.ColumnTypeDatabaseTypeName(4), "CLOB");
  EXPECT_EQ(r.ColumnTypeDatabaseTypeName(6), "");  // code 18 has no entry
  EXPECT_EQ(r.ColumnTypeScanType(6), ScanKind::None);
  auto* kr = dynamic_cast<kavrinRows*>(&r);
  ASSERT_NE(kr, nullptr);
  EXPECT_EQ(kr->columns[4].maxSize, 8192);  // LOB columns: no buffer
  EXPECT_EQ(kr->columns[4].pbuf, nullptr);
  EXPECT_EQ(kr->columns[2].maxSize, 8);
}

TEST_F(RowsTest, CharacterSizesBeyondSixteenBitsDoNotWrapTheBuffer) {
  Direct("create table wide(v NVARCHAR(20000)); insert into wide values ('" + std::string(20000, 'q') + "')");
  auto rows = conn_->Query("select v from wide", {});
  ASSERT_TRUE(rows) << rows.error().Text();
  auto* kr = dynamic_cast<kavrinRows*>(rows->get());
  EXPECT_EQ(kr->columns[0].maxSize, 65535);  // 20000 * 6 + 1 held to the client's largest buffer
  std::vector<Value> row;
  auto more = (*rows)->Next(row);
  ASSERT_TRUE(more) << more.error().Text();
  ASSERT_TRUE(*more);
  EXPECT_EQ(row[0], Value(std::string(20000, 'q')));
}

// A sized text column counts characters: the client describes VARCHAR(4) as four bytes, yet it
// holds four characters of up to four bytes each, read back whole as values and as cells.
TEST_F(RowsTest, SizedTextColumnsHoldTheirSizeInCharactersOfUtf8) {
  const std::vector<std::string> texts = {"abcd", "\u00e9\u00e9\u00e9\u00e9", "\u20ac\u20ac\u20ac\u20ac",
                                          "\U0001F600\U0001F600\U0001F600\U0001F600"};
  Direct("create table sized(id INTEGER, v VARCHAR(4), c CHAR(4), w VARCHAR2(4))");
  for (std::size_t i = 0; i < texts.size(); ++i)
    Direct("insert into sized values (" + std::to_string(i) + ", '" + texts[i] + "', '" + texts[i] + "', '" +
           texts[i] + "')");
  for (const char* column : {"v", "c", "w"}) {
    SCOPED_TRACE(column);
    const std::string sql = std::string("select ") + column + " from sized order by id";
    for (bool prepared : {false, true}) {
      auto values = ReadAll(sql, prepared);
      ASSERT_TRUE(values) << values.error().Text();
      ASSERT_EQ(values->size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*values)[i], Value(texts[i])) << i;
    }
    auto rows = conn_->Query(sql, {});
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ((*rows)->ColumnTypeLength(0), std::make_pair(std::int64_t{4}, true));  // as declared
    std::vector<Value> row;
    std::vector<sqldb::Cell> cells;
    std::size_t bytes = 0;
    for (const std::string& text : texts) {
      auto more = (*rows)->NextCells(row, cells, bytes);
      ASSERT_TRUE(more) << more.error().Text();
      ASSERT_TRUE(*more);
      EXPECT_EQ(sqldb::ValueOf(cells[0]), Value(text));
    }
  }
}

TEST_F(RowsTest, ALocalTimeZoneTimestampTakesTheOffsetOfItsOwnDate) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");  // Central European rules: +01:00, from 2021-03-28 +02:00
  Direct(
      "create table ltz(id INTEGER, v TIMESTAMP WITH LOCAL TIME ZONE);"
      "insert into ltz values (1, '2021-03-27 12:00:00'), (2, '2021-03-28 12:00:00'), (3, '2021-10-31 "
      "12:00:00')");
  for (bool prepared : {false, true}) {
    auto values = ReadAll("select v from ltz order by id", prepared);
    ASSERT_TRUE(values) << values.error().Text();
    ASSERT_EQ(values->size(), 3u);
    EXPECT_EQ((*values)[0], Value(Timestamp{1616846400LL * kSec, 3600, "Local"}));
    EXPECT_EQ((*values)[1], Value(Timestamp{1616932800LL * kSec, 7200, "Local"}));
    EXPECT_EQ((*values)[2], Value(Timestamp{1635681600LL * kSec, 3600, "Local"}));
  }
  // Written through the driver, read back as the same instant.
  Timestamp summer{1625140800LL * kSec + 250000, 9 * 3600, "UTC"};  // 2021-07-01 12:00:00.25Z shown at +09:00
  ASSERT_TRUE(conn_->Exec("insert into ltz values (4, ?)", {summer}));
  auto back = ReadAll("select v from ltz where id = 4", false);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], Value(Timestamp{summer.unixMicros, 7200, "Local"}));
}

TEST_F(RowsTest, AnUnsupportedTypeFailsNext) {
  Direct("create table iv(v INTERVAL); insert into iv values ('P1D')");
  for (bool prepared : {false, true}) {
    auto values = ReadAll("select v from iv", prepared);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().Text(), "Unsupported kavrin datatyape, type id is 15");
  }
}

TEST_F(RowsTest, AValueThatDoesNotFitFailsTheFetchWithTheClientsError) {
  Direct("create table small(v TINYINT); insert into small values (1), (300), (2)");
  // Read as values and as cells (each row after the first takes the cells' own fetch).
  for (bool cells : {false, true}) {
    SCOPED_TRACE(cells ? "cells" : "values");
    auto rows = conn_->Query("select v from small", {});
    ASSERT_TRUE(rows);
    std::vector<Value> row;
    std::vector<sqldb::Cell> cellRow;
    std::size_t bytes = 0;
    const auto next = [&] { return cells ? (*rows)->NextCells(row, cellRow, bytes) : (*rows)->Next(row); };
    ASSERT_TRUE(*next());
    auto bad = next();
    ASSERT_FALSE(bad);
    EXPECT_EQ(
        bad.error().Text(),
        "kvxError at API kvx_fetch error code is 524 , error message is : column 0 (v): value 300 is out of "
        "range for TINYINT");
    auto after = next();  // the rows stay open after a failed fetch
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(cells ? sqldb::ValueOf(cellRow[0]) : row[0], Value(std::int8_t{2}));
    auto end = next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST_F(RowsTest, LargeObjectsAreReadInPiecesAndAFailedPieceNamesTheObject) {
  const std::string text(20000, 'x');
  Direct("create table lob(c CLOB, b BLOB); insert into lob values ('" + text + "', x'" +
         std::string(2 * 20000, 'b') + "')");
  // 20000 bytes take three pieces (8192, 8192, 3616): a failure of the third call is seen.
  kvx_test_inject_failure("kvx_read_clob_by_id", 2, 1, 41);
  auto failed = ReadAll("select c from lob", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Read clob failded");
  EXPECT_EQ(conn_->errorCode, 41);  // the client's error was read into the connection
  kvx_test_inject_failure("kvx_read_clob_by_id", 3, 1, 41);  // a fourth call would fail: there is none
  auto ok = ReadAll("select c from lob", false);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)[0], Value(text));
  kvx_test_clear_failures();
  kvx_test_inject_failure("kvx_read_blob_by_id", 0, 1, 42);
  auto blob = ReadAll("select b from lob", true);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().Text(), "Read blob failded");
  kvx_test_clear_failures();
  auto whole = ReadAll("select b from lob", true);
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[0], Value(Bytes(20000, 0xbb)));
}

// A large object is read only up to the bound on one value: past it the row fails as a failed
// read does, and no further piece is read (the failure planted in a later piece, with another
// code, is never reached).
TEST_F(RowsTest, ALargeObjectPastTheValueBoundStopsBeingRead) {
  Direct("create table lob(c CLOB, b BLOB); insert into lob values ('" + std::string(100000, 'x') + "', x'" +
         std::string(2 * 100000, 'b') + "')");
  sqldb::SetMaxValueBytes(20000);
  const struct {
    const char* sql;
    bool blob;
    const char* api;
    const char* error;
  } cases[] = {
      {"select c from lob", false, "kvx_read_clob_by_id", "Read clob failded"},
      {"select b from lob", true, "kvx_read_blob_by_id", "Read blob failded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    kvx_test_inject_failure(c.api, 3, 1, 41);  // the fourth piece
    conn_->errorCode = 0;
    auto r = ReadAll(c.sql, c.blob);
    kvx_test_clear_failures();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(conn_->errorCode, 0) << "a piece past the bound was read";
  }
  sqldb::SetMaxValueBytes(100000);  // a value of exactly the bound is read whole
  auto whole = ReadAll("select c from lob", false);
  sqldb::SetMaxValueBytes(std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ((*whole)[0], Value(std::string(100000, 'x')));
}

TEST_F(RowsTest, DescribeAndBindFailuresFreeEveryBufferMadeSoFar) {
  Direct(
      "create table three(a VARCHAR(10), b INTEGER, c VARCHAR(10)); insert into three values ('a', 1, 'c')");
  struct Case {
    const char* api;
    uint32_t skip;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"kvx_desc_column_by_id", 0,
       "kvxError at API kvx_desc_column_by_id error code is 51 , error message is : injected failure of "
       "kvx_desc_column_by_id"},
      {"kvx_desc_column_by_id", 2,
       "kvxError at API kvx_desc_column_by_id error code is 51 , error message is : injected failure of "
       "kvx_desc_column_by_id"},
      {"kvx_bind_column", 0,
       "kvxError at API kvx_execute error code is 51 , error message is : injected failure of "
       "kvx_bind_column"},
      {"kvx_bind_column", 2,
       "kvxError at API kvx_execute error code is 51 , error message is : injected failure of "
       "kvx_bind_column"},
  };
  for (const Case& c : cases) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(c.api) + " skip " + std::to_string(c.skip) + (prepared ? " prepared" : ""));
      kvx_test_inject_failure(c.api, c.skip, 1, 51);
      auto values = ReadAll("select a, b, c from three", prepared);
      ASSERT_FALSE(values);
      EXPECT_EQ(values.error().Text(), c.text);
      kvx_test_clear_failures();
    }
  }
  // Leaks of the column buffers are found by the sanitizer build; the connection still works.
  auto values = ReadAll("select a from three", false);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0], Value(std::string("a")));
}

// Columns the reader leaves out are never bound or converted: they read as null, and a value
// that could not be converted in them is no error. Told after the first row, every column
// stays read.
TEST_F(RowsTest, ColumnsLeftOutByTheReaderAreNullAndNeverConverted) {
  Direct(
      "create table wide(a BIGINT, b VARCHAR(10), c REAL, small TINYINT, note CLOB);"
      "insert into wide values (1, 'x', 2.5, 1000, 'long text'), (2, 'y', 3.5, 1, 'more')");
  const Value null;
  struct Case {
    std::vector<bool> wanted;
    std::vector<Value> first;  // empty: the read fails ("small" holds 1000)
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{true, true, true, false, true},
       {std::int64_t{1}, std::string("x"), 2.5, null, std::string("long text")}},
      {{false, true, false, false, false}, {null, std::string("x"), null, null, null}},
      {{false, false, false, false, false}, {null, null, null, null, null}},
      {{true, true}, {}},  // the columns past the flags are read
  };
  for (const Case& c : cases) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(c.wanted) + (prepared ? " prepared" : ""));
      std::unique_ptr<sqldb::DriverStmt> stmt;
      std::unique_ptr<sqldb::DriverRows> rows;
      ASSERT_TRUE(Open("select a, b, c, small, note from wide order by a", prepared, stmt, rows));
      if (!c.wanted.empty()) rows->ReadOnly(c.wanted);
      std::vector<Value> row;
      auto more = rows->Next(row);
      if (c.first.empty()) {
        ASSERT_FALSE(more);
        EXPECT_NE(more.error().Text().find("out of range"), std::string::npos) << more.error().Text();
      } else {
        ASSERT_TRUE(more);
        ASSERT_TRUE(*more);
        EXPECT_EQ(row, c.first);
        rows->ReadOnly({true, true, true, true, true});  // too late: the second row reads as the first
        more = rows->Next(row);
        ASSERT_TRUE(more);
        ASSERT_TRUE(*more);
        EXPECT_EQ(row[1], c.wanted[1] ? Value(std::string("y")) : null);
        EXPECT_EQ(row[3], null);
      }
      EXPECT_TRUE(rows->Close());
      if (stmt) EXPECT_TRUE(stmt->Close());
    }
  }
  // The connection still serves whole rows.
  auto values = ReadAll("select b from wide order by a", false);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<Value>{std::string("x"), std::string("y")}));
}

// One row vector read row after row: each slot holds exactly the current row's value, whether
// the row before held a value of the same kind, another kind or NULL there; a column left out
// stays NULL in every row.
TEST_F(RowsTest, ARowReadIntoTheSameSlotsHoldsOnlyItsOwnValues) {
  Direct(
      "create table alt(k BIGINT, a BIGINT, b VARCHAR(10), c REAL, n INTEGER, skip VARCHAR(10));"
      "insert into alt values (1, 1, 'x', 2.5, 7, 's'), (2, NULL, NULL, NULL, NULL, NULL),"
      " (3, 3, 'longer z', NULL, -4, 't'), (4, NULL, '', 4.5, NULL, 'u'), (5, 5, 'w', -0.5, 2147483647, "
      "NULL)");
  const Value null;
  const std::vector<std::vector<Value>> want = {
      {std::int64_t{1}, std::string("x"), 2.5, std::int32_t{7}, null},
      {null, null, null, null, null},
      {std::int64_t{3}, std::string("longer z"), null, std::int32_t{-4}, null},
      {null, std::string(""), 4.5, null, null},
      {std::int64_t{5}, std::string("w"), -0.5, std::int32_t{2147483647}, null},
  };
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "query");
    std::unique_ptr<sqldb::DriverStmt> stmt;
    std::unique_ptr<sqldb::DriverRows> rows;
    ASSERT_TRUE(Open("select a, b, c, n, skip from alt order by k", prepared, stmt, rows));
    rows->ReadOnly({true, true, true, true, false});
    std::vector<Value> row;
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i + 1));
      auto more = rows->Next(row);
      ASSERT_TRUE(more) << more.error().Text();
      ASSERT_TRUE(*more);
      EXPECT_EQ(row, want[i]);
    }
    auto more = rows->Next(row);
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    EXPECT_TRUE(rows->Close());
    if (stmt) EXPECT_TRUE(stmt->Close());
  }
}

// Rows read as cells stand for exactly the values Next reads, row after row, in every column
// type (texts viewed in the driver's buffer, the other types converted as Next converts them),
// with the bytes of their texts and byte strings summed; a column left out is a NULL cell, in
// whatever list of cells the row is read into; a value that does not fit fails the read as Next
// fails it.
TEST_F(RowsTest, CellsStandForTheValuesNextReads) {
  Direct(
      "create table mix(k BIGINT, i INTEGER, b BIGINT, r REAL, v VARCHAR(20), c CHAR(3), n NUMBER(10,2),"
      " t TIMESTAMP, lob CLOB, bin VARBINARY(8), flag BOOLEAN, tiny TINYINT);"
      "insert into mix values"
      " (1, -2147483648, 9223372036854775807, -0.5, 'a text of twenty ch', 'xyz', 12.25,"
      "  '2000-01-01 08:00:00', 'large object text', x'00ff10', 1, 5),"
      " (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      " (3, 7, -1, 1e300, '', 'a', -3, '1970-01-01 00:00:00', '', x'', 0, -128),"
      " (4, 0, 0, 0, 'x', 'b', 0, NULL, NULL, NULL, NULL, 1000)");
  const std::string sql = "select i, b, r, v, c, n, t, lob, bin, flag, tiny from mix order by k";
  for (const std::vector<bool>& wanted :
       {std::vector<bool>{},
        std::vector<bool>{true, false, true, true, false, true, false, true, true, false, true}}) {
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(wanted) + (prepared ? " prepared" : ""));
      // The rows by Next first: each row's values, then the error that ends them.
      std::vector<std::vector<Value>> want;
      std::string wantError;
      {
        std::unique_ptr<sqldb::DriverStmt> stmt;
        std::unique_ptr<sqldb::DriverRows> rows;
        ASSERT_TRUE(Open(sql, prepared, stmt, rows));
        if (!wanted.empty()) rows->ReadOnly(wanted);
        std::vector<Value> values;
        for (;;) {
          auto more = rows->Next(values);
          if (!more) {
            wantError = more.error().Text();
            break;
          }
          if (!*more) break;
          want.push_back(values);
        }
        EXPECT_TRUE(rows->Close());
        if (stmt) EXPECT_TRUE(stmt->Close());
      }
      ASSERT_EQ(want.size(), 3u);  // the fourth row's TINYINT does not fit
      ASSERT_FALSE(wantError.empty());
      std::unique_ptr<sqldb::DriverStmt> stmt;
      std::unique_ptr<sqldb::DriverRows> rows;
      ASSERT_TRUE(Open(sql, prepared, stmt, rows));
      if (!wanted.empty()) rows->ReadOnly(wanted);
      std::vector<Value> slots;
      std::vector<sqldb::Cell> mine;
      // The second row goes into another list of the same length holding whole numbers: a column
      // left out is NULL there too.
      std::vector<sqldb::Cell> other(want[0].size());
      for (sqldb::Cell& cell : other) {
        cell.tag = sqldb::Cell::Tag::Int64;
        cell.i = 42;
      }
      for (std::size_t r = 0; r <= want.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r + 1));
        std::vector<sqldb::Cell>& cells = r == 1 ? other : mine;
        std::size_t bytes = 12345;
        auto got = rows->NextCells(slots, cells, bytes);
        if (r == want.size()) {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().Text(), wantError);
          break;
        }
        ASSERT_TRUE(got) << got.error().Text();
        ASSERT_TRUE(*got);
        ASSERT_EQ(cells.size(), want[r].size());
        std::size_t sum = 0;
        for (std::size_t k = 0; k < cells.size(); ++k) {
          SCOPED_TRACE("column " + std::to_string(k));
          EXPECT_EQ(sqldb::ValueOf(cells[k]), want[r][k]);
          sum += sqldb::DataBytes(cells[k]);
        }
        EXPECT_EQ(bytes, sum);
      }
      EXPECT_TRUE(rows->Close());
      if (stmt) EXPECT_TRUE(stmt->Close());
    }
  }
}

// A text run again takes the columns described for it before only while the client describes
// them the same way: after the table changed shape (a column more, a wider text, other types
// under the same names) the repeated text reads the table as it is now, through a connection
// query and through a new prepared statement alike.
TEST_F(RowsTest, ARepeatedTextReadsTheTableAsItIsNow) {
  const std::string longText(40, 'w');  // wider than a buffer sized for VARCHAR(4)
  struct Step {
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> types;
    std::vector<Value> row;
  };
  const std::vector<Step> steps = {
      {"create table shape(a BIGINT, b VARCHAR(4)); insert into shape values (1, 'abcd')",
       {"a", "b"},
       {"BIGINT", "VARCHAR"},
       {std::int64_t{1}, std::string("abcd")}},
      {"create table shape(a BIGINT, b VARCHAR(40), c REAL); insert into shape values (2, '" + longText +
           "', 2.5)",
       {"a", "b", "c"},
       {"BIGINT", "VARCHAR", "REAL"},
       {std::int64_t{2}, longText, 2.5}},
      {"create table shape(a VARCHAR(8), b BIGINT, c REAL); insert into shape values ('eight', 3, 0.5)",
       {"a", "b", "c"},
       {"VARCHAR", "BIGINT", "REAL"},
       {std::string("eight"), std::int64_t{3}, 0.5}},
  };
  for (const Step& step : steps) {
    Direct("drop table if exists shape; " + step.table);
    for (int run = 0; run < 2; ++run) {
      for (bool prepared : {false, true}) {
        SCOPED_TRACE(step.table + " run " + std::to_string(run) + (prepared ? " prepared" : ""));
        std::unique_ptr<sqldb::DriverStmt> stmt;
        std::unique_ptr<sqldb::DriverRows> rows;
        const char* sql = "select * from shape";
        if (prepared) {
          auto s = conn_->Prepare(sql);
          ASSERT_TRUE(s) << s.error().Text();
          stmt = std::move(*s);
          auto r = stmt->Query({});
          ASSERT_TRUE(r) << r.error().Text();
          rows = std::move(*r);
        } else {
          auto r = conn_->Query(sql, {});
          ASSERT_TRUE(r) << r.error().Text();
          rows = std::move(*r);
        }
        EXPECT_EQ(rows->Columns(), step.columns);
        std::vector<std::string> types;
        for (std::size_t k = 0; k < step.columns.size(); ++k)
          types.push_back(rows->ColumnTypeDatabaseTypeName(k));
        EXPECT_EQ(types, step.types);
        std::vector<Value> row;
        auto more = rows->Next(row);
        ASSERT_TRUE(more) << more.error().Text();
        ASSERT_TRUE(*more);
        EXPECT_EQ(row, step.row);
        EXPECT_TRUE(rows->Close());
        if (stmt) EXPECT_TRUE(stmt->Close());
      }
    }
  }
}

// A text run again on the connection takes the column descriptions of its last run while the
// client gives them the same version, without describing them again; a statement whose
// descriptions follow the values of its row (an expression) is described on every run; a client
// that has no versions (it refuses the attribute, or fails its first read in any other way) has
// every statement described, as before, and is asked for the attribute once per connection.
TEST_F(RowsTest, ColumnsAreDescribedAgainOnlyWhenTheClientMayDescribeThemOtherwise) {
  Direct("create table d(a BIGINT, b VARCHAR(8)); insert into d values (1, 'one'), (2, 'two')");
  struct Run {
    std::string sql;
    std::vector<Value> args;
    bool describeFails;      // the client's describe call fails during this run
    std::vector<Value> row;  // the first row; empty: the run fails with the describe error
    std::vector<std::string> types;
  };
  struct Case {
    std::string name;
    // How the client answers its first read of the attribute: 0 with a version, else with a
    // failure of this code (KVX_ERR_UNKNOWN_ATTRIBUTE: the stand-in switched to not having it).
    std::int32_t refusal;
    std::vector<Run> runs;
  };
  const std::string expression = "select case when a = ? then a else b end as v from d order by a";
  const std::vector<Case> cases = {
      {"declared columns: described on the first run only",
       0,
       {{"select * from d order by a",
         {},
         false,
         {std::int64_t{1}, std::string("one")},
         {"BIGINT", "VARCHAR"}},
        {"select * from d order by a",
         {},
         true,
         {std::int64_t{1}, std::string("one")},
         {"BIGINT", "VARCHAR"}},
        {"select b from d order by a", {}, true, {}, {}},
        {"select b from d order by a", {}, false, {std::string("one")}, {"VARCHAR"}},
        {"select b from d order by a", {}, true, {std::string("one")}, {"VARCHAR"}}}},
      {"an expression: described by its first value on every run",
       0,
       {{expression, {std::int64_t{1}}, false, {std::int64_t{1}}, {"BIGINT"}},
        {expression, {std::int64_t{2}}, false, {std::string("one")}, {"VARCHAR"}},
        {expression, {std::int64_t{1}}, false, {std::int64_t{1}}, {"BIGINT"}},
        {expression, {std::int64_t{1}}, true, {}, {}}}},
      {"a client without versions: described on every run",
       KVX_ERR_UNKNOWN_ATTRIBUTE,
       {{"select a from d order by a", {}, false, {std::int64_t{1}}, {"BIGINT"}},
        {"select a from d order by a", {}, true, {}, {}},
        {"select a from d order by a", {}, false, {std::int64_t{1}}, {"BIGINT"}},
        {"select a from d order by a", {}, true, {}, {}}}},
      {"a client whose first read fails otherwise: described on every run",
       KVX_ERR_INVALID_ARGUMENT,
       {{"select a from d order by a", {}, false, {std::int64_t{1}}, {"BIGINT"}},
        {"select a from d order by a", {}, true, {}, {}},
        {"select a from d order by a", {}, false, {std::int64_t{1}}, {"BIGINT"}}}},
  };
  const std::string describeError =
      "kvxError at API kvx_desc_column_by_id error code is 51 , error message is : injected failure of "
      "kvx_desc_column_by_id";
  for (const Case& c : cases) {
    // A connection of its own: nothing described before.
    KavrinStruct drv;
    auto opened = drv.Open(std::string("zezivazurazir/pw@") + testing::kAddr + "?ssl_mode=PREFERRED");
    ASSERT_TRUE(opened) << opened.error().Text();
    conn_.reset(dynamic_cast<kavrinConnection*>(opened->release()));
    if (c.refusal == KVX_ERR_UNKNOWN_ATTRIBUTE) kvx_test_set_columns_version(0);
    if (c.refusal == KVX_ERR_INVALID_ARGUMENT) kvx_test_inject_failure("kvx_get_stmt_attr", 0, 1, c.refusal);
    const std::int64_t asksBefore = kvx_test_columns_version_asks();
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      const Run& run = c.runs[i];
      SCOPED_TRACE(c.name + ", run " + std::to_string(i));
      if (run.describeFails) kvx_test_inject_failure("kvx_desc_column_by_id", 0, 100, 51);
      auto rows = conn_->Query(run.sql, run.args);
      kvx_test_clear_failures();
      if (run.row.empty()) {
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().Text(), describeError);
        continue;
      }
      ASSERT_TRUE(rows) << rows.error().Text();
      std::vector<std::string> types;
      for (std::size_t k = 0; k < run.types.size(); ++k)
        types.push_back((*rows)->ColumnTypeDatabaseTypeName(k));
      EXPECT_EQ(types, run.types);
      std::vector<Value> row;
      auto more = (*rows)->Next(row);
      ASSERT_TRUE(more) << more.error().Text();
      ASSERT_TRUE(*more);
      EXPECT_EQ(row, run.row);
      EXPECT_TRUE((*rows)->Close());
    }
    kvx_test_set_columns_version(1);
    const std::int64_t asks = kvx_test_columns_version_asks() - asksBefore;
    // (an injected failure refuses the call before it is counted as a read of the attribute)
    if (c.refusal != 0)
      EXPECT_EQ(asks, c.refusal == KVX_ERR_UNKNOWN_ATTRIBUTE ? 1 : 0)
          << "a client without the attribute is not asked again on the connection";
    conn_.reset();
  }
}

// Rows name their columns, kept descriptions or fresh, and keep naming them after the connection
// let its kept descriptions go (more statements than it keeps ran since); an expression's column
// is named on every run.
TEST_F(RowsTest, RowsNameTheirColumnsAfterTheConnectionLetsItsDescriptionsGo) {
  Direct("create table n(a BIGINT, b VARCHAR(8)); insert into n values (1, 'one')");
  const std::vector<std::string> ab = {"a", "b"};
  auto first = conn_->Query("select a, b from n", {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->Columns(), ab);
  for (std::size_t i = 0; i <= kavrinConnection::kDescribedKept + 2; ++i) {
    const std::string name = "c" + std::to_string(i);
    auto r = conn_->Query("select b as " + name + ", a from n", {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Columns(), (std::vector<std::string>{name, "a"}));
    auto again = conn_->Query("select b as " + name + ", a from n", {});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ((*again)->Columns(), (std::vector<std::string>{name, "a"}));
  }
  EXPECT_EQ((*first)->Columns(), ab);
  for (std::int64_t v : {1, 2}) {
    auto r = conn_->Query("select case when a = ? then a else b end as v from n", {Value{v}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Columns(), std::vector<std::string>{"v"});
  }
}

TEST_F(RowsTest, NextOnClosedRowsDoesNothing) {
  Direct("create table one(v INTEGER); insert into one values (1), (2)");
  // Closed before the first row and after it, read as values and as cells.
  for (int readFirst : {0, 1}) {
    for (bool cells : {false, true}) {
      SCOPED_TRACE(std::to_string(readFirst) + (cells ? " cells" : " values"));
      auto rows = conn_->Query("select v from one", {});
      ASSERT_TRUE(rows);
      std::vector<Value> row;
      std::vector<sqldb::Cell> cellRow;
      std::size_t bytes = 0;
      const auto next = [&] { return cells ? (*rows)->NextCells(row, cellRow, bytes) : (*rows)->Next(row); };
      if (readFirst) {
        ASSERT_TRUE(*next());
      }
      EXPECT_TRUE((*rows)->Close());
      auto more = next();
      ASSERT_TRUE(more);
      EXPECT_FALSE(*more);
    }
  }
}

}  // namespace
}  // namespace kavrindriver
