// Binding every kind of argument: what reaches the client and what lands in the database,
// read back with SQLite directly.
#include <cstring>
#include <limits>

#include "fenn/kavrindriver/Bind.h"
#include "fenn/kavrindriver/Stmt.h"
#include "fenn/kavrindriver/tests/DriverFixture.h"

namespace kavrindriver {
namespace {

using sqldb::Bytes;
using sqldb::Timestamp;
using sqldb::Value;
using testing::DriverFixture;
using testing::Stored;

constexpr std::int64_t k2000 = 946684800LL * 1000000LL;  // 2000-01-01 00:00:00 UTC in Unix microseconds

// What the test client recorded for one marker of the last execution: its type code, its size in
// bytes and its number of rows.
struct BoundParam {
  int32_t type = -1;
  int32_t size = -1;
  uint32_t rows = 0;
};

class BindTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // No declared type: SQLite keeps each value in the storage class it was given.
    ASSERT_TRUE(conn_->Exec("create table k(id INTEGER PRIMARY KEY, v)", {}));
  }

  // Positions count from 0, so in the two-marker inserts below position 1 is the value bound for
  // v; a failing query fails the test here instead of leaving the -1 defaults unnoticed.
  BoundParam Bound(kvx_stmt_t stmt, uint32_t pos) {
    BoundParam b;
    EXPECT_EQ(kvx_test_bound_param(stmt, pos, &b.type, &b.size, &b.rows), 0);
    return b;
  }

  // A caller-typed argument: the client type code, the caller's buffer and its size are passed as
  // they are, and the binder checks only that the size fits the code, as the refusals test shows.
  std::shared_ptr<const sqldb::CustomValue> Param(int16_t code, void* buf, uint32_t size) {
    auto p = std::make_shared<KavrinParameter>();
    p->parameteType = code;
    p->pbuf = buf;
    p->bufSize = size;
    return p;
  }
};

TEST_F(BindTest, EveryKindReachesTheClientWithItsCodeAndIsStored) {
  const std::string s8000(8000, 'a'), s8001(8001, 'b');
  const Bytes b8000(8000, 0x5a), b8001(8001, 0xa5);
  int64_t callerValue = -77;
  char callerText[] = "caller's text";
  // code and size are what the client sees at the value's marker; storedType is SQLite's storage
  // class, and only the stored field matching it is compared.
  struct Case {
    const char* name;
    Value v;
    int32_t code, size;
    int storedType;
    std::string storedBytes;  // text or blob, for those
    sqlite3_int64 storedInt = 0;
    double storedReal = 0;
  };
  // Texts and byte strings up to 8000 bytes go inline (codes 8 and 11, size equal to the length);
  // one byte more switches them to a 16-byte locator (codes 13 and 14). The largest unsigned
  // 64-bit value is stored as -1 because only its bit pattern reaches the database.
  const std::vector<Case> cases = {
      {"null", std::monostate{}, 8, 0, SQLITE_NULL, ""},
      {"true", true, 1, 4, SQLITE_INTEGER, "", 1},
      {"false", false, 1, 4, SQLITE_INTEGER, "", 0},
      {"int8", std::int8_t{-128}, 29, 1, SQLITE_INTEGER, "", -128},
      {"int16", std::int16_t{-32768}, 27, 2, SQLITE_INTEGER, "", -32768},
      {"int32", std::numeric_limits<std::int32_t>::min(), 1, 4, SQLITE_INTEGER, "",
       std::numeric_limits<std::int32_t>::min()},
      {"int64", std::numeric_limits<std::int64_t>::max(), 2, 8, SQLITE_INTEGER, "",
       std::numeric_limits<std::int64_t>::max()},
      {"native int", sqldb::Int{5000000000LL}, 2, 8, SQLITE_INTEGER, "", 5000000000LL},
      {"uint8", std::uint8_t{255}, 30, 1, SQLITE_INTEGER, "", 255},
      {"uint16", std::uint16_t{65535}, 28, 2, SQLITE_INTEGER, "", 65535},
      {"uint32", std::uint32_t{4294967295u}, 25, 4, SQLITE_INTEGER, "", 4294967295LL},
      {"uint64", std::numeric_limits<std::uint64_t>::max(), 26, 8, SQLITE_INTEGER, "", -1},  // bit pattern
      {"native uint", sqldb::Uint{42}, 26, 8, SQLITE_INTEGER, "", 42},
      {"pointer-width uint", sqldb::Uintptr{7}, 26, 8, SQLITE_INTEGER, "", 7},
      {"float", 1.5f, 31, 4, SQLITE_FLOAT, "", 0, 1.5},
      {"double", -2.25, 3, 8, SQLITE_FLOAT, "", 0, -2.25},
      {"text", std::string("h\xc3\xa9llo"), 8, 6, SQLITE_TEXT, "h\xc3\xa9llo"},
      {"empty text", std::string(), 8, 0, SQLITE_TEXT, ""},
      {"text 8000", s8000, 8, 8000, SQLITE_TEXT, s8000},
      {"text 8001", s8001, 13, 16, SQLITE_TEXT, s8001},  // through a locator
      {"bytes", Bytes{0, 1, 2, 255}, 11, 4, SQLITE_BLOB, std::string("\0\1\2\xff", 4)},
      {"bytes 8000", b8000, 11, 8000, SQLITE_BLOB, std::string(b8000.begin(), b8000.end())},
      {"bytes 8001", b8001, 14, 16, SQLITE_BLOB, std::string(b8001.begin(), b8001.end())},
      {"timestamp +08:00", Timestamp{k2000, 8 * 3600, "UTC"}, 32, 12, SQLITE_TEXT,
       "2000-01-01 08:00:00.000000+08:00"},
      {"timestamp -05:30", Timestamp{k2000 + 1, -(5 * 3600 + 1800), "UTC"}, 32, 12, SQLITE_TEXT,
       "1999-12-31 18:30:00.000001-05:30"},
      {"caller-typed integer", Param(2, &callerValue, 8), 2, 8, SQLITE_INTEGER, "", -77},
      {"caller-typed text", Param(9, callerText, 13), 9, 13, SQLITE_TEXT, "caller's text"},
  };
  // Each case inserts its own id, so the read-back selects only that case's row.
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto r = conn_->Exec("insert into k(id, v) values (?, ?)", {id, c.v});
    ASSERT_TRUE(r) << r.error().Text();
    // Exec runs on the connection's own statement handle, which is where the test client kept the
    // last binds.
    BoundParam b = Bound(conn_->sqlHandler, 1);
    EXPECT_EQ(b.type, c.code);
    EXPECT_EQ(b.size, c.size);
    // DirectColumn reads with SQLite, not the driver, so the stored form is checked as the
    // database holds it: a timestamp becomes text of its wall-clock time at its own offset, so
    // k2000 at +08:00 reads 2000-01-01 08:00:00.000000+08:00.
    auto stored = DirectColumn("select v from k where id = " + std::to_string(id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].type, c.storedType);
    if (c.storedType == SQLITE_TEXT || c.storedType == SQLITE_BLOB) {
      EXPECT_EQ(stored[0].bytes, c.storedBytes);
    }
    if (c.storedType == SQLITE_INTEGER) {
      EXPECT_EQ(stored[0].i, c.storedInt);
    }
    if (c.storedType == SQLITE_FLOAT) {
      EXPECT_EQ(stored[0].d, c.storedReal);
    }
  }
  EXPECT_EQ(callerValue, -77);  // the caller's buffers are left alone
  EXPECT_STREQ(callerText, "caller's text");
}

TEST_F(BindTest, ATimestampBindsItsWallClockMicrosecondsAndZoneMinutes) {
  unsigned char rec[kTimestampRecordSize];
  // Prefilled with 0xEE so untouched bytes show. k2000 at +08:00 is wall-clock 2000-01-01 08:00,
  // which the first eight bytes give as 28800000000 microseconds, counted from 2000-01-01 00:00,
  // and the next two give the offset as 480 minutes.
  std::memset(rec, 0xEE, sizeof rec);
  ASSERT_EQ(EncodeTimestamp(Timestamp{k2000, 8 * 3600, "UTC"}, rec), 0);
  int64_t micros;
  int16_t minutes;
  std::memcpy(&micros, rec, 8);
  std::memcpy(&minutes, rec + 8, 2);
  EXPECT_EQ(micros, 28800000000LL);
  EXPECT_EQ(minutes, 480);
  EXPECT_EQ(rec[10], 0xEE);  // bytes 10 and 11 are not written
  EXPECT_EQ(rec[11], 0xEE);
  // Offsets in seconds become minutes truncated toward zero.
  ASSERT_EQ(EncodeTimestamp(Timestamp{k2000, -(3600 + 90), "UTC"}, rec), 0);
  std::memcpy(&minutes, rec + 8, 2);
  // -3690 seconds is -61.5 minutes, stored as -61.
  EXPECT_EQ(minutes, -61);
}

TEST_F(BindTest, ABatchOfThreeRowsBindsSlotsAndRowLengths) {
  ASSERT_TRUE(conn_->Exec(
      "create table b(id BIGINT, name VARCHAR(10), data VARBINARY(10), at TIMESTAMP WITH TIME ZONE, "
      "small SMALLINT, u UINT32)",
      {}));
  // Each array becomes one marker bound for three rows.
  std::vector<Value> args = {
      std::vector<std::int64_t>{1, 2, 3},
      std::vector<std::string>{"abc", "defg", ""},
      std::vector<Bytes>{{1, 2}, {3, 4, 5, 6, 7}, {}},
      std::vector<Timestamp>{{k2000, 0, "UTC"}, {k2000, 3600, "UTC"}, {k2000 + 5, -7200, "UTC"}},
      std::vector<std::int16_t>{-1, 0, 1},
      std::vector<std::uint32_t>{0, 1, 4294967295u},
  };
  auto r = conn_->Exec("insert into b values (?, ?, ?, ?, ?, ?)", args);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RowsAffected(), 3);
  struct Expect {
    int32_t code, size;
  };
  // Array texts and byte strings take codes 9 and 11 with a slot as wide as the longest element,
  // plus one for a text's terminator: "defg" gives 4 + 1 = 5, the five bytes {3,4,5,6,7} give 5.
  // The other kinds keep the code and size of their single values.
  const Expect expect[] = {{2, 8}, {9, 5}, {11, 5}, {32, 12}, {27, 2}, {25, 4}};
  for (uint32_t i = 0; i < 6; ++i) {
    BoundParam b = Bound(conn_->sqlHandler, i);
    EXPECT_EQ(b.type, expect[i].code) << i;
    EXPECT_EQ(b.size, expect[i].size) << i;
    EXPECT_EQ(b.rows, 3u) << i;
  }
  auto names = DirectColumn("select name from b order by id");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].bytes, "abc");
  EXPECT_EQ(names[1].bytes, "defg");
  EXPECT_EQ(names[2].bytes, "");
  auto data = DirectColumn("select data from b order by id");
  EXPECT_EQ(data[0].bytes, std::string("\1\2", 2));
  EXPECT_EQ(data[1].bytes, std::string("\3\4\5\6\7", 5));
  EXPECT_EQ(data[2].bytes, "");
  auto at = DirectColumn("select at from b order by id");
  EXPECT_EQ(at[0].bytes, "2000-01-01 00:00:00.000000+00:00");
  EXPECT_EQ(at[1].bytes, "2000-01-01 01:00:00.000000+01:00");
  // k2000 plus 5 microseconds at -02:00 is 22:00 on the day before, with the microseconds kept.
  EXPECT_EQ(at[2].bytes, "1999-12-31 22:00:00.000005-02:00");
  auto u = DirectColumn("select u from b order by id");
  // The largest UINT32 survives as a positive 64-bit integer.
  EXPECT_EQ(u[2].i, 4294967295LL);

  // Every numeric array kind.
  ASSERT_TRUE(
      conn_->Exec("create table n(a TINYINT, b INTEGER, c BIGINT, d USMALLINT, e UINT64, f BIGINT)", {}));
  // Arrays of int8, int32, the native signed integer, uint16, the native unsigned integer and
  // uint64 are all accepted, unlike the float, double, bool and pointer-width arrays refused
  // below.
  auto n = conn_->Exec("insert into n values (?, ?, ?, ?, ?, ?)",
                       {std::vector<std::int8_t>{-128, 127}, std::vector<std::int32_t>{-5, 5},
                        std::vector<sqldb::Int>{{-6}, {6}}, std::vector<std::uint16_t>{0, 65535},
                        std::vector<sqldb::Uint>{{0}, {std::numeric_limits<std::uint64_t>::max()}},
                        std::vector<std::uint64_t>{1, 2}});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ((*n)->RowsAffected(), 2);
  auto sums = DirectColumn(
      "select a || ',' || b || ',' || c || ',' || d || ',' || e || ',' || f from n order by rowid");
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].bytes, "-128,-5,-6,0,0,1");
  // The largest unsigned 64-bit value reads back as -1, its bit pattern taken as signed, as for
  // the single value above.
  EXPECT_EQ(sums[1].bytes, "127,5,6,65535,-1,2");
}

TEST_F(BindTest, TextAndByteSlotsHoldEachElementAtItsRow) {
  // Prepares on the connection's handle and calls bindParameter directly, so the binds can be
  // inspected before anything executes.
  ASSERT_TRUE(conn_->prepareText(conn_->sqlHandler, "insert into k(id, v) values (?, ?)"));
  LocatorList locators;
  std::vector<Value> args = {std::vector<std::string>{"abc", "defg"},
                             std::vector<Bytes>{{1, 2}, {3, 4, 5, 6, 7}}};
  auto binds = bindParameter(*conn_, conn_->sqlHandler, args, locators);
  ASSERT_TRUE(binds) << binds.error().Text();
  const KavrinBind& t = (*binds)[0];
  EXPECT_EQ(t.dataType, 9);
  EXPECT_EQ(t.length, 5u);
  EXPECT_EQ(t.maxSize, 8000u);
  // The slot width is 5 and maxSize 8000, while each row's indicator holds its element's own
  // length without the terminator.
  EXPECT_EQ(t.ind, (std::vector<std::uint16_t>{3, 4}));
  // Texts sit zero-padded in 5-byte slots: "abc" at offset 0, "defg" at offset 5.
  EXPECT_EQ(std::memcmp(t.pbuf, "abc\0\0defg\0", 10), 0);
  const KavrinBind& b = (*binds)[1];
  EXPECT_EQ(b.dataType, 11);
  EXPECT_EQ(b.length, 5u);
  EXPECT_EQ(b.ind, (std::vector<std::uint16_t>{2, 5}));
  // Byte strings use the same slot width; having no terminator, only padding fills the rest of a
  // slot.
  EXPECT_EQ(std::memcmp(b.pbuf, "\1\2\0\0\0\3\4\5\6\7", 10), 0);
  EXPECT_EQ(locators.size(), 2u);
  EXPECT_EQ(locators[0].size(), 2u);
  // freeBinds releases the buffers and empties the vector, the state Stmt relies on for sbind
  // between executions.
  freeBinds(*binds);
  EXPECT_TRUE(binds->empty());
}

TEST_F(BindTest, BatchesOfDifferentLengthsAreRefused) {
  // An array beside an array of another length, or beside a single value in either order, is
  // refused before execution, and no row is inserted.
  const std::vector<std::vector<Value>> cases = {
      {std::vector<std::int32_t>{1, 2, 3}, std::vector<std::string>{"a", "b", "c", "d"}},
      {std::vector<std::int32_t>{1, 2, 3}, std::string("single")},
      {std::string("single"), std::vector<std::int64_t>{1, 2}},
  };
  for (const auto& args : cases) {
    auto r = conn_->Exec("insert into k(v, id) values (?, ?)", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "batch bind params len are not same");
  }
  EXPECT_TRUE(DirectColumn("select v from k").empty());
}

TEST_F(BindTest, RefusedKindsAndCallerTypedMismatchesNameTheProblem) {
  int32_t four = 4;
  int64_t eight = 8;
  struct Other : sqldb::CustomValue {
    std::string TypeName() const override { return "example::Point"; }
  };
  // Float, double, bool and pointer-width arrays are refused though their single forms bind.
  // Caller-typed buffers must fit the code: 4 bytes for code 1, 8 for code 2, the whole 12-byte
  // record for code 32, and 8001 is too many for code 9. An empty array is refused, and so is an
  // element over 65535 bytes, the most a 16-bit row indicator holds.
  const std::vector<std::pair<Value, std::string>> cases = {
      {std::vector<float>{1.0f}, "unknown basic type [std::vector<float>]"},
      {std::vector<double>{1.0}, "unknown basic type [std::vector<double>]"},
      {std::vector<bool>{true}, "unknown basic type [std::vector<bool>]"},
      {std::vector<sqldb::Uintptr>{{1}}, "unknown basic type [std::vector<sqldb::Uintptr>]"},
      {std::shared_ptr<const sqldb::CustomValue>(std::make_shared<Other>()),
       "unknown basic type [example::Point]"},
      {Param(1, &eight, 8), "buffer size not match the data type"},
      {Param(2, &four, 4), "buffer size not match the data type"},
      {Param(32, &eight, 8),
       "buffer size not match the data type"},  // the client reads the whole 12-byte record
      {Param(9, &eight, 8001), "buffer size not match the data type"},
      {Param(99, &four, 4), "unknow type [99]"},
      {std::vector<std::int32_t>{}, "an array argument needs at least one element [std::vector<int32_t>]"},
      {std::vector<std::string>{std::string(70000, 'x'), "y"},
       "a batch element of 70000 bytes is longer than a row length can carry (65535 bytes)"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    auto r = conn_->Exec("insert into k(id, v) values (?, ?)", {std::int64_t{1}, v});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), text);
  }
  // The id marker is bound before v is refused, yet nothing executes, so the table stays empty.
  EXPECT_TRUE(DirectColumn("select v from k").empty());
}

// A one-element array keeps the array text code 9 but is bound for one row, and its text is stored
// as the four bytes of "solo".
TEST_F(BindTest, AOneElementArrayBindsAsASingleValueWithoutItsSlotTerminator) {
  auto r = conn_->Exec("insert into k(id, v) values (?, ?)",
                       {std::vector<std::int64_t>{1}, std::vector<std::string>{"solo"}});
  ASSERT_TRUE(r) << r.error().Text();
  BoundParam b = Bound(conn_->sqlHandler, 1);
  EXPECT_EQ(b.type, 9);
  EXPECT_EQ(b.rows, 1u);
  auto v = DirectColumn("select v from k");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].bytes, "solo");  // four bytes, no zero
}

TEST_F(BindTest, ClientFailuresWhileBindingFreeWhatWasBound) {
  const std::string big(9000, 'z');
  struct Case {
    const char* api;
    uint32_t skip;
    std::vector<Value> args;
  };
  // skip lets that many calls through before the injected one fails: in the first case "first" is
  // bound and "second" fails, so the first bind must be released. The 9000-byte text and bytes
  // exceed the 8000-byte inline limit and go through a LOB write.
  const std::vector<Case> cases = {
      {"kvx_bind_by_pos2", 1, {std::string("first"), std::string("second")}},
      {"kvx_bind_by_pos2", 0, {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"c", "d"}}},
      {"kvx_write_clob", 0, {std::int64_t{1}, big}},
      {"kvx_write_blob", 0, {std::int64_t{1}, Bytes(9000, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    kvx_test_inject_failure(c.api, c.skip, 1, 31);
    auto r = conn_->Exec("insert into k(id, v) values (?, ?)", c.args);
    ASSERT_FALSE(r);
    // The error text names the client API, carries the injected code 31 and repeats the client's
    // message.
    EXPECT_EQ(r.error().Text(), std::string("kvxError at API ") + c.api +
                                    " error code is 31 , error message is : injected failure of " + c.api);
    kvx_test_clear_failures();
  }
  EXPECT_TRUE(DirectColumn("select v from k").empty());
}

TEST_F(BindTest, APreparedStatementRunsABatchThenASingleRow) {
  auto s = conn_->Prepare("insert into k(id, v) values (?, ?)");
  ASSERT_TRUE(s) << s.error().Text();
  // The same handle first runs three rows from arrays, then a single row; the single execution
  // must be bound for one row again, which RowsAffected of 1 shows.
  auto batch = (*s)->Exec({std::vector<std::int64_t>{1, 2, 3}, std::vector<std::string>{"a", "b", "c"}});
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ((*batch)->RowsAffected(), 3);
  auto single = (*s)->Exec({std::int64_t{4}, std::string("d")});
  ASSERT_TRUE(single) << single.error().Text();
  EXPECT_EQ((*single)->RowsAffected(), 1);  // not three rows read from single values
  EXPECT_EQ(DirectColumn("select count(*) from k")[0].i, 4);
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace kavrindriver
