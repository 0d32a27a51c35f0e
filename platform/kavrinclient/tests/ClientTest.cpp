// The client stand-in at the C level, on real temporary database files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kavrinclient/kvx.h"
#include "platform/kavrinclient/kvx_test.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace {

// Every test leaves no client handle alive.
class NoLiveHandles : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    int64_t conns = -1, stmts = -1;
    kvx_test_handle_counts(&conns, &stmts, nullptr);
    EXPECT_EQ(conns, 0) << "connection handles left alive";
    EXPECT_EQ(stmts, 0) << "statement handles left alive";
    kvx_test_clear_failures();
  }
};
const bool kListenerAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NoLiveHandles);
  return true;
}();

std::pair<int32_t, std::string> LastError(kvx_conn_t c) {
  int32_t code = 0;
  const char* msg = nullptr;
  kvx_get_error(c, &code, &msg);
  return {code, msg ? msg : "(null)"};
}

struct Conn {
  kvx_conn_t h = nullptr;
  Conn() { EXPECT_EQ(kvx_alloc_conn(&h), KVX_SUCCESS); }
  ~Conn() { kvx_free_conn(h); }
  int Connect(const char* addr, const char* user, const char* pwd) { return kvx_connect(h, addr, user, pwd); }
  int SetInt(int32_t attr, int32_t v) { return kvx_set_conn_attr(h, attr, &v, 4); }
  int SetText(int32_t attr, const std::string& v) {
    return kvx_set_conn_attr(h, attr, const_cast<char*>(v.data()), static_cast<uint32_t>(v.size()));
  }
  int32_t GetInt(int32_t attr) {
    int32_t v = -99;
    EXPECT_EQ(kvx_get_conn_attr(h, attr, &v, 4, nullptr), KVX_SUCCESS) << LastError(h).second;
    return v;
  }
  int Run(const char* sql) { return kvx_query(h, sql); }
};

struct Stmt {
  kvx_stmt_t h = nullptr;
  explicit Stmt(Conn& c) { EXPECT_EQ(kvx_alloc_stmt(c.h, &h), KVX_SUCCESS); }
  ~Stmt() { kvx_free_stmt(h); }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { data_.CreateDatabase("127.0.0.1:1611", "zezivazurazir", "s3cret@pw"); }

  void Open(Conn& c) {
    ASSERT_EQ(c.Connect("127.0.0.1:1611", "zezivazurazir", "s3cret@pw"), KVX_SUCCESS)
        << LastError(c.h).second;
  }

  // Counts rows of a table through a plain SQLite connection.
  int64_t DirectCount(const std::string& table) {
    sqlite3* db = data_.OpenDirect("127.0.0.1:1611");
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT count(*) FROM " + table;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  kavrin::testing::TestDataDir data_;
};

TEST_F(ClientTest, AuthenticationChecksAddressUserAndPassword) {
  struct Case {
    const char* address;
    const char* user;
    const char* password;
    int32_t code;
  };
  const Case cases[] = {
      {"127.0.0.1:1611", "zezivazurazir", "s3cret@pw", KVX_ERR_NONE},
      {"127.0.0.1:1611", "ZEZIVAZURAZIR", "s3cret@pw", KVX_ERR_NONE},  // user names ignore case
      {"127.0.0.1:1611", "zezivazurazir", "wrong", KVX_ERR_AUTH},
      {"127.0.0.1:1611", "zezivazurazir", "", KVX_ERR_AUTH},
      {"127.0.0.1:1611", "nobody", "s3cret@pw", KVX_ERR_AUTH},
      {"127.0.0.1:1612", "zezivazurazir", "s3cret@pw", KVX_ERR_UNREACHABLE},
      {"../127.0.0.1:1611", "zezivazurazir", "s3cret@pw", KVX_ERR_UNREACHABLE},
      {"", "zezivazurazir", "s3cret@pw", KVX_ERR_UNREACHABLE},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.address) + " " + tc.user + " " + tc.password);
    Conn c;
    int rc = c.Connect(tc.address, tc.user, tc.password);
    auto [code, msg] = LastError(c.h);
    EXPECT_EQ(code, tc.code) << msg;
    EXPECT_EQ(rc, tc.code == KVX_ERR_NONE ? KVX_SUCCESS : KVX_ERROR);
    if (tc.code == KVX_ERR_AUTH) {
      EXPECT_EQ(msg, "logon denied: invalid user name or password");  // the same for an unknown user
    }
    EXPECT_EQ(msg.find(tc.password[0] ? tc.password : "\x01"), std::string::npos) << "password in message";
  }
}

TEST_F(ClientTest, NotAKavrinDatabaseIsRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(data_.FileOf("10.0.0.9:1").c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(a)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  Conn c;
  EXPECT_EQ(c.Connect("10.0.0.9:1", "zezivazurazir", "s3cret@pw"), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_UNREACHABLE);
}

TEST_F(ClientTest, ConnectionAttributesTakeTheirValuesAndRefuseOthers) {
  Conn c;
  struct IntCase {
    int32_t attr;
    int32_t good;
    int32_t bad;  // refused with KVX_ERR_ATTRIBUTE_VALUE
  };
  const IntCase ints[] = {
      {KVX_ATTR_AUTOCOMMIT, 0, 2}, {KVX_ATTR_EXIT_COMMIT, 1, -1},      {KVX_ATTR_SERVEROUTPUT, 1, 7},
      {KVX_ATTR_SSL_MODE, 4, 5},   {KVX_ATTR_CONNECT_TIMEOUT, 30, -5}, {KVX_ATTR_SOCKET_TIMEOUT, 7, -1},
  };
  for (const IntCase& tc : ints) {
    SCOPED_TRACE(tc.attr);
    EXPECT_EQ(c.SetInt(tc.attr, tc.good), KVX_SUCCESS) << LastError(c.h).second;
    EXPECT_EQ(c.GetInt(tc.attr), tc.good);
    EXPECT_EQ(c.SetInt(tc.attr, tc.bad), KVX_ERROR);
    EXPECT_EQ(LastError(c.h).first, KVX_ERR_ATTRIBUTE_VALUE);
    EXPECT_EQ(c.GetInt(tc.attr), tc.good);
    int64_t wide = tc.good;  // a value of the wrong length is refused
    EXPECT_EQ(kvx_set_conn_attr(c.h, tc.attr, &wide, 8), KVX_ERROR);
  }
  // charset: text GBK or UTF8 only.
  EXPECT_EQ(c.SetText(KVX_ATTR_CHARSET, "GBK"), KVX_SUCCESS);
  char buf[300];
  uint32_t len = 0;
  ASSERT_EQ(kvx_get_conn_attr(c.h, KVX_ATTR_CHARSET, buf, sizeof buf, &len), KVX_SUCCESS);
  EXPECT_EQ(std::string(buf, len), "GBK");
  EXPECT_EQ(c.SetText(KVX_ATTR_CHARSET, "gbk"), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_ATTRIBUTE_VALUE);
  // TLS texts: 1 to 256 bytes.
  for (int32_t attr : {KVX_ATTR_SSL_CA, KVX_ATTR_SSL_CERT, KVX_ATTR_SSL_KEY, KVX_ATTR_SSL_CRL,
                       KVX_ATTR_SSL_KEYPWD, KVX_ATTR_SSL_CIPHER}) {
    SCOPED_TRACE(attr);
    EXPECT_EQ(c.SetText(attr, std::string(256, 'x')), KVX_SUCCESS);
    EXPECT_EQ(c.SetText(attr, std::string(257, 'x')), KVX_ERROR);
    EXPECT_EQ(c.SetText(attr, ""), KVX_ERROR);
    EXPECT_EQ(LastError(c.h).first, KVX_ERR_ATTRIBUTE_VALUE);
  }
  // Read-only and unknown attributes.
  int64_t id = 0;
  EXPECT_EQ(kvx_set_conn_attr(c.h, KVX_ATTR_LAST_INSERT_ID, &id, 8), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_UNKNOWN_ATTRIBUTE);
  EXPECT_EQ(c.SetInt(999, 1), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_UNKNOWN_ATTRIBUTE);
  // The last insert id needs a connection.
  EXPECT_EQ(kvx_get_conn_attr(c.h, KVX_ATTR_LAST_INSERT_ID, &id, 8, nullptr), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_NOT_CONNECTED);
}

TEST_F(ClientTest, TlsFilesMustBeReadableAndCheckingModesNeedACa) {
  {
    Conn c;
    c.SetText(KVX_ATTR_SSL_CA, data_.Path() + "/missing-ca.pem");
    EXPECT_EQ(c.Connect("127.0.0.1:1611", "zezivazurazir", "s3cret@pw"), KVX_ERROR);
    EXPECT_EQ(LastError(c.h).first, KVX_ERR_SSL);
  }
  {
    Conn c;
    c.SetInt(KVX_ATTR_SSL_MODE, 3);
    EXPECT_EQ(c.Connect("127.0.0.1:1611", "zezivazurazir", "s3cret@pw"), KVX_ERROR);
    EXPECT_EQ(LastError(c.h).first, KVX_ERR_SSL);
  }
  {
    std::string ca = data_.Path() + "/ca.pem";
    FILE* f = std::fopen(ca.c_str(), "w");
    std::fputs("-----BEGIN CERTIFICATE-----\n", f);
    std::fclose(f);
    Conn c;
    c.SetInt(KVX_ATTR_SSL_MODE, 3);
    c.SetText(KVX_ATTR_SSL_CA, ca);
    EXPECT_EQ(c.Connect("127.0.0.1:1611", "zezivazurazir", "s3cret@pw"), KVX_SUCCESS)
        << LastError(c.h).second;
  }
}

TEST_F(ClientTest, StatementAttributesAndMarkerCount) {
  Conn c;
  Open(c);
  Stmt s(c);
  int32_t v = 0;
  for (int32_t attr : {KVX_ATTR_PREFETCH_ROWS, KVX_ATTR_PREFETCH_BUFFER}) {
    int32_t good = 64;
    EXPECT_EQ(kvx_set_stmt_attr(s.h, attr, &good, 4), KVX_SUCCESS);
    ASSERT_EQ(kvx_get_stmt_attr(s.h, attr, &v, 4, nullptr), KVX_SUCCESS);
    EXPECT_EQ(v, 64);
    int32_t bad = -1;
    EXPECT_EQ(kvx_set_stmt_attr(s.h, attr, &bad, 4), KVX_ERROR);
    EXPECT_EQ(LastError(c.h).first, KVX_ERR_ATTRIBUTE_VALUE);
  }
  EXPECT_EQ(kvx_get_stmt_attr(s.h, KVX_ATTR_PARAM_COUNT, &v, 4, nullptr), KVX_ERROR);  // not prepared
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_SEQUENCE);
  ASSERT_EQ(c.Run("CREATE TABLE t(a INTEGER, b VARCHAR(10), c VARCHAR(10))"), KVX_SUCCESS);
  ASSERT_EQ(kvx_prepare(s.h, "insert into t values (?, ?, ?)"), KVX_SUCCESS);
  int64_t wide = 0;  // read with buffer length 4 into a zeroed 8-byte value
  ASSERT_EQ(kvx_get_stmt_attr(s.h, KVX_ATTR_PARAM_COUNT, &wide, 4, nullptr), KVX_SUCCESS);
  EXPECT_EQ(wide, 3);
  ASSERT_EQ(kvx_prepare(s.h, "select * from t"), KVX_SUCCESS);
  ASSERT_EQ(kvx_get_stmt_attr(s.h, KVX_ATTR_PARAM_COUNT, &v, 4, nullptr), KVX_SUCCESS);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(kvx_set_stmt_attr(s.h, KVX_ATTR_PARAM_COUNT, &v, 4), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_UNKNOWN_ATTRIBUTE);
}

// The version of a statement's column descriptions: the same for a text prepared again on the
// connection (on any handle) while nothing changed, new for another text, a fresh preparation or
// a schema change, and 0 where a description depends on the current row.
TEST_F(ClientTest, ColumnsVersionChangesWhenTheDescriptionsMayChange) {
  Conn c;
  Open(c);
  ASSERT_EQ(c.Run("create table v(a BIGINT, b VARCHAR(8))"), KVX_SUCCESS);
  ASSERT_EQ(c.Run("insert into v values (1, 'one')"), KVX_SUCCESS);
  Stmt s(c);
  uint64_t version = 0;
  EXPECT_EQ(kvx_get_stmt_attr(s.h, KVX_ATTR_COLUMNS_VERSION, &version, 8, nullptr), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_SEQUENCE);  // not prepared
  EXPECT_EQ(kvx_set_stmt_attr(s.h, KVX_ATTR_COLUMNS_VERSION, &version, 8), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_UNKNOWN_ATTRIBUTE);  // read only

  // The version after preparing `sql` on `h` and running it; 0 on a failure (noted).
  auto versionOf = [&](kvx_stmt_t h, const char* sql) -> uint64_t {
    uint64_t v = 0;
    uint32_t length = 0;
    EXPECT_EQ(kvx_prepare(h, sql), KVX_SUCCESS) << LastError(c.h).second;
    EXPECT_EQ(kvx_execute(h), KVX_SUCCESS) << LastError(c.h).second;
    EXPECT_EQ(kvx_get_stmt_attr(h, KVX_ATTR_COLUMNS_VERSION, &v, 8, &length), KVX_SUCCESS)
        << LastError(c.h).second;
    EXPECT_EQ(length, 8u);
    return v;
  };
  ASSERT_EQ(kvx_prepare(s.h, "select * from v"), KVX_SUCCESS);
  uint32_t* noLength = nullptr;
  EXPECT_EQ(kvx_get_stmt_attr(s.h, KVX_ATTR_COLUMNS_VERSION, &version, 4, noLength), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_INVALID_ARGUMENT);  // the value takes 8 bytes

  const uint64_t first = versionOf(s.h, "select * from v");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(versionOf(s.h, "select * from v"), first);   // the connection's kept statement
  ASSERT_EQ(kvx_prepare(s.h, "select 1"), KVX_SUCCESS);  // gives the statement back, reset
  {
    Stmt other(c);
    EXPECT_EQ(versionOf(other.h, "select * from v"), first);  // another handle takes it
  }
  const uint64_t another = versionOf(s.h, "select a from v");
  EXPECT_NE(another, 0u);
  EXPECT_NE(another, first);
  {
    // While one handle holds the kept statement, another prepares the text afresh.
    Stmt other(c);
    ASSERT_EQ(kvx_prepare(s.h, "select * from v"), KVX_SUCCESS);
    const uint64_t fresh = versionOf(other.h, "select * from v");
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(fresh, first);
  }
  // An expression is described by the value of the current row: no version.
  EXPECT_EQ(versionOf(s.h, "select a + 1 from v"), 0u);
  EXPECT_EQ(versionOf(s.h, "select a, count(*) from v"), 0u);

  // A schema change prepares the kept statement again at its execution: a new version, and the
  // descriptions are the table's as it is now.
  const uint64_t before = versionOf(s.h, "select * from v");
  ASSERT_EQ(kvx_prepare(s.h, "select 1"), KVX_SUCCESS);  // gives the statement back, reset
  ASSERT_EQ(c.Run("alter table v add column c REAL"), KVX_SUCCESS) << LastError(c.h).second;
  const uint64_t after = versionOf(s.h, "select * from v");
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);
  uint32_t count = 0;
  ASSERT_EQ(kvx_get_column_count(s.h, &count), KVX_SUCCESS);
  EXPECT_EQ(count, 3u);
  st_kvx_column_desc d{};
  ASSERT_EQ(kvx_desc_column_by_id(s.h, 2, &d), KVX_SUCCESS);
  EXPECT_STREQ(d.name, "c");
  EXPECT_EQ(d.type, KVX_TYPE_REAL);
}

TEST_F(ClientTest, SeveralStatementsInOnePrepareGive515) {
  Conn c;
  Open(c);
  Stmt s(c);
  ASSERT_EQ(c.Run("create table a(x INTEGER)"), KVX_SUCCESS);
  const char* multi = "insert into a values (1); insert into a values (2)";
  EXPECT_EQ(kvx_prepare(s.h, multi), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_MULTI_STATEMENT);
  EXPECT_EQ(kvx_query(c.h, multi), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_MULTI_STATEMENT);
  EXPECT_EQ(DirectCount("a"), 0);
  ASSERT_EQ(kvx_query_multiple(c.h, multi), KVX_SUCCESS) << LastError(c.h).second;
  EXPECT_EQ(DirectCount("a"), 2);
  // A trailing separator or comment is one statement.
  EXPECT_EQ(kvx_prepare(s.h, "insert into a values (3);  -- done\n"), KVX_SUCCESS) << LastError(c.h).second;
  EXPECT_EQ(kvx_prepare(s.h, "   "), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_SQL);
  EXPECT_EQ(kvx_prepare(s.h, "selec 1"), KVX_ERROR);
  auto [code, msg] = LastError(c.h);
  EXPECT_EQ(code, KVX_ERR_SQL);
  EXPECT_NE(msg.find("syntax error"), std::string::npos) << msg;
}

TEST_F(ClientTest, CommitAndRollbackAreSeenFromASecondConnection) {
  Conn writer, reader;
  Open(writer);
  Open(reader);
  ASSERT_EQ(writer.Run("create table acct(id INTEGER PRIMARY KEY, v INTEGER)"), KVX_SUCCESS);
  auto readerCount = [&]() -> int64_t {
    Stmt s(reader);
    EXPECT_EQ(kvx_prepare(s.h, "select count(*) from acct"), KVX_SUCCESS);
    EXPECT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(reader.h).second;
    int64_t n = -1;
    uint16_t ind = 0;
    EXPECT_EQ(kvx_bind_column(s.h, 0, KVX_TYPE_BIGINT, 8, &n, &ind), KVX_SUCCESS);
    uint32_t rows = 0;
    EXPECT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS);
    EXPECT_EQ(rows, 1u);
    return n;
  };
  ASSERT_EQ(writer.SetInt(KVX_ATTR_AUTOCOMMIT, 0), KVX_SUCCESS);
  ASSERT_EQ(writer.Run("insert into acct(v) values (1)"), KVX_SUCCESS);
  EXPECT_EQ(readerCount(), 0);
  ASSERT_EQ(kvx_commit(writer.h), KVX_SUCCESS);
  EXPECT_EQ(readerCount(), 1);
  ASSERT_EQ(writer.Run("insert into acct(v) values (2)"), KVX_SUCCESS);
  ASSERT_EQ(kvx_rollback(writer.h), KVX_SUCCESS);
  EXPECT_EQ(readerCount(), 1);
  // Commit and rollback with nothing open succeed.
  EXPECT_EQ(kvx_commit(writer.h), KVX_SUCCESS);
  EXPECT_EQ(kvx_rollback(writer.h), KVX_SUCCESS);
  // Switching autocommit back on commits what is open.
  ASSERT_EQ(writer.Run("insert into acct(v) values (3)"), KVX_SUCCESS);
  EXPECT_EQ(readerCount(), 1);
  ASSERT_EQ(writer.SetInt(KVX_ATTR_AUTOCOMMIT, 1), KVX_SUCCESS);
  EXPECT_EQ(readerCount(), 2);
  // With autocommit on every statement is visible at once.
  ASSERT_EQ(writer.Run("insert into acct(v) values (4)"), KVX_SUCCESS);
  EXPECT_EQ(readerCount(), 3);
}

TEST_F(ClientTest, DisconnectCommitsOnlyWithExitCommit) {
  {
    Conn c;
    Open(c);
    ASSERT_EQ(c.Run("create table e(v INTEGER)"), KVX_SUCCESS);
  }
  for (int32_t exitCommit : {0, 1}) {
    Conn c;
    c.SetInt(KVX_ATTR_EXIT_COMMIT, exitCommit);
    Open(c);
    c.SetInt(KVX_ATTR_AUTOCOMMIT, 0);
    ASSERT_EQ(c.Run("insert into e values (1)"), KVX_SUCCESS);
    kvx_disconnect(c.h);
    EXPECT_EQ(DirectCount("e"), exitCommit);
  }
}

TEST_F(ClientTest, LastErrorAfterAFailedAllocationIsPerThread) {
  kvx_test_inject_failure("kvx_alloc_conn", 0, 1, 4242);
  kvx_conn_t h = nullptr;
  ASSERT_EQ(kvx_alloc_conn(&h), KVX_ERROR);
  EXPECT_EQ(h, nullptr);
  auto [code, msg] = LastError(nullptr);
  EXPECT_EQ(code, 4242);
  EXPECT_EQ(msg, "injected failure of kvx_alloc_conn");
  std::thread other([] {
    kvx_conn_t none = nullptr;
    EXPECT_EQ(kvx_alloc_conn(nullptr), KVX_ERROR);  // a different failure on this thread
    EXPECT_EQ(LastError(none).first, KVX_ERR_INVALID_ARGUMENT);
  });
  other.join();
  EXPECT_EQ(LastError(nullptr).first, 4242);  // untouched by the other thread
  // A connection keeps its own last error; a later successful call clears it.
  Conn c;
  EXPECT_EQ(c.Connect("nowhere:1", "u", "p"), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_UNREACHABLE);
  EXPECT_EQ(c.SetInt(KVX_ATTR_SERVEROUTPUT, 1), KVX_SUCCESS);
  EXPECT_EQ(LastError(c.h), std::make_pair(0, std::string()));
}

TEST_F(ClientTest, InjectedFailuresSkipThenFail) {
  Conn c;
  Open(c);
  kvx_test_inject_failure("kvx_query", 1, 2, 77);
  EXPECT_EQ(c.Run("select 1"), KVX_SUCCESS);
  EXPECT_EQ(c.Run("select 1"), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, 77);
  EXPECT_EQ(c.Run("select 1"), KVX_ERROR);
  EXPECT_EQ(c.Run("select 1"), KVX_SUCCESS);
}

TEST_F(ClientTest, BrokenConnectionFailsEveryCallButDisconnect) {
  Conn c;
  Open(c);
  Stmt s(c);
  ASSERT_EQ(kvx_test_break_connection(c.h), KVX_SUCCESS);
  EXPECT_EQ(c.Run("SELECT 1"), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_CONNECTION_LOST);
  EXPECT_EQ(kvx_prepare(s.h, "select 1"), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_CONNECTION_LOST);
}

TEST_F(ClientTest, DbTablesListsTablesWithTheirOwner) {
  data_.AddUser("127.0.0.1:1611", "other", "pw");
  Conn c, o;
  Open(c);
  ASSERT_EQ(o.Connect("127.0.0.1:1611", "other", "pw"), KVX_SUCCESS);
  ASSERT_EQ(c.Run("create table `user_info` (`id` BIGINT)"), KVX_SUCCESS);
  ASSERT_EQ(o.Run("create table theirs (x INTEGER)"), KVX_SUCCESS);
  auto count = [&](const char* sql) -> int64_t {
    Stmt s(c);
    EXPECT_EQ(kvx_prepare(s.h, sql), KVX_SUCCESS) << LastError(c.h).second;
    EXPECT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(c.h).second;
    int64_t n = -1;
    uint16_t ind = 0;
    kvx_bind_column(s.h, 0, KVX_TYPE_BIGINT, 8, &n, &ind);
    uint32_t rows = 0;
    EXPECT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS) << LastError(c.h).second;
    return n;
  };
  EXPECT_EQ(
      count(
          "select count(*) `cnt` from DB_TABLES where TABLE_NAME = 'user_info' and OWNER = 'ZEZIVAZURAZIR'"),
      1);
  EXPECT_EQ(
      count("select count(*) `cnt` from DB_TABLES where TABLE_NAME = 'theirs' and OWNER = 'ZEZIVAZURAZIR'"),
      0);
  EXPECT_EQ(count("select count(*) `cnt` from DB_TABLES where TABLE_NAME = 'theirs' and OWNER = 'OTHER'"), 1);
  EXPECT_EQ(count("select count(*) from DB_TABLES where TABLE_NAME like 'kvx%'"), 0);
  ASSERT_EQ(c.Run("drop table user_info"), KVX_SUCCESS);
  EXPECT_EQ(count("select count(*) from DB_TABLES where TABLE_NAME = 'user_info'"), 0);
  // The catalogue itself is out of reach.
  EXPECT_EQ(c.Run("select * from kvx_users"), KVX_ERROR);
  EXPECT_EQ(c.Run("delete from kvx_table_owners"), KVX_ERROR);
  EXPECT_EQ(c.Run("drop view DB_TABLES"), KVX_ERROR);
}

TEST_F(ClientTest, FetchConvertsToTheBoundTypeAndFailsLoudlyWhenAValueDoesNotFit) {
  Conn c;
  Open(c);
  ASSERT_EQ(c.Run("create table f(small TINYINT, name VARCHAR(4), n NUMBER(10,2))"), KVX_SUCCESS);
  ASSERT_EQ(c.Run("insert into f values (100, 'abcd', 2.5), (300, 'abcdefgh', 2.5), (NULL, NULL, NULL)"),
            KVX_SUCCESS);
  Stmt s(c);
  ASSERT_EQ(kvx_prepare(s.h, "select small, name, n from f order by rowid"), KVX_SUCCESS);
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS);
  st_kvx_column_desc d{};
  ASSERT_EQ(kvx_desc_column_by_id(s.h, 1, &d), KVX_SUCCESS);
  EXPECT_STREQ(d.name, "name");
  EXPECT_EQ(d.type, KVX_TYPE_VARCHAR);
  EXPECT_EQ(d.size, 4);
  ASSERT_EQ(kvx_desc_column_by_id(s.h, 2, &d), KVX_SUCCESS);
  EXPECT_EQ(d.type, KVX_TYPE_NUMBER);
  EXPECT_EQ(d.precision, 10);
  EXPECT_EQ(d.scale, 2);
  EXPECT_EQ(kvx_desc_column_by_id(s.h, 3, &d), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_COLUMN);
  int8_t small = 0;
  char name[5] = {};
  double n = 0;
  uint16_t ind[3] = {};
  ASSERT_EQ(kvx_bind_column(s.h, 0, KVX_TYPE_TINYINT, 1, &small, &ind[0]), KVX_SUCCESS);
  ASSERT_EQ(kvx_bind_column(s.h, 1, KVX_TYPE_VARCHAR, 5, name, &ind[1]), KVX_SUCCESS);
  ASSERT_EQ(kvx_bind_column(s.h, 2, KVX_TYPE_REAL, 8, &n, &ind[2]), KVX_SUCCESS);
  uint32_t rows = 0;
  ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS) << LastError(c.h).second;
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(small, 100);
  EXPECT_EQ(std::string(name, ind[1]), "abcd");
  EXPECT_EQ(n, 2.5);
  EXPECT_EQ(ind[0], 1);
  EXPECT_EQ(ind[2], 8);
  EXPECT_EQ(kvx_fetch(s.h, &rows), KVX_ERROR);
  auto [code, msg] = LastError(c.h);
  EXPECT_EQ(code, KVX_ERR_VALUE_DOES_NOT_FIT);
  EXPECT_EQ(msg, "column 0 (small): value 300 is out of range for TINYINT");
  ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS);
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(ind[0], KVX_NULL_DATA);
  EXPECT_EQ(ind[1], KVX_NULL_DATA);
  EXPECT_EQ(ind[2], KVX_NULL_DATA);
  ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS);
  EXPECT_EQ(rows, 0u);
  ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS);
  EXPECT_EQ(rows, 0u);
}

// Each stored class read as each common bound type: integers within and beyond the type's
// range, negative ones (read as unsigned only where the column is declared unsigned), floats,
// texts that are or are not numbers, bytes, texts that just fit and just do not fit the buffer.
TEST_F(ClientTest, FetchReadsEveryStoredClassAsItsBoundType) {
  Conn c;
  Open(c);
  // `v` has no declared type, so it keeps each value's own class; `u` is declared unsigned.
  ASSERT_EQ(c.Run("create table m(k INTEGER, v, u UINT32)"), KVX_SUCCESS);
  ASSERT_EQ(c.Run("insert into m values (1, 7, 1), (2, -7, -1), (3, 2147483647, 0), (4, 2147483648, 0),"
                  " (5, 2.5, 0), (6, 3.0, 0), (7, '42', 0), (8, 'abc', 0), (9, x'6869', 0), (10, NULL, 0),"
                  " (11, '', 0), (12, 'abcde', 0), (13, 'abcdef', 0), (14, -9223372036854775808, 0)"),
            KVX_SUCCESS);
  struct Bound {
    uint16_t type;
    uint16_t size;
    const char* column;
  };
  // What each row reads as: the value's text ("null" for NULL, "error" for a failed fetch).
  struct Case {
    Bound bound;
    std::vector<std::string> rows;  // rows 1..14 in order
  };
  const std::vector<Case> cases = {
      {{KVX_TYPE_INTEGER, 4, "v"},
       {"7", "-7", "2147483647", "error", "error", "3", "42", "error", "error", "null", "error", "error",
        "error", "error"}},
      {{KVX_TYPE_BIGINT, 8, "v"},
       {"7", "-7", "2147483647", "2147483648", "error", "3", "42", "error", "error", "null", "error", "error",
        "error", "-9223372036854775808"}},
      {{KVX_TYPE_REAL, 8, "v"},
       {"7", "-7", "2147483647", "2147483648", "2.5", "3", "42", "error", "error", "null", "error", "error",
        "error", "-9.2233720368547758e+18"}},
      {{KVX_TYPE_VARCHAR, 5, "v"},
       {"7", "-7", "error", "error", "2.5", "3.0", "42", "abc", "hi", "null", "", "abcde", "error", "error"}},
      {{KVX_TYPE_NUMBER, 8, "v"},
       {"7", "-7", "2147483647", "2147483648", "2.5", "3", "42", "error", "error", "null", "error", "error",
        "error", "-9.2233720368547758e+18"}},
      {{KVX_TYPE_CHAR, 5, "v"},
       {"7", "-7", "error", "error", "2.5", "3.0", "42", "abc", "hi", "null", "", "abcde", "error", "error"}},
      // Buffers too small for the type's width: every value but NULL fails to fit.
      {{KVX_TYPE_INTEGER, 2, "v"},
       {"error", "error", "error", "error", "error", "error", "error", "error", "error", "null", "error",
        "error", "error", "error"}},
      {{KVX_TYPE_REAL, 4, "v"},
       {"error", "error", "error", "error", "error", "error", "error", "error", "error", "null", "error",
        "error", "error", "error"}},
      {{KVX_TYPE_INTEGER, 4, "u"},
       {"1", "error", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"}},
      {{KVX_TYPE_BIGINT, 8, "u"}, {"1", "error", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.bound.column) + " as type " + std::to_string(k.bound.type));
    Stmt s(c);
    const std::string sql = std::string("select ") + k.bound.column + " from m order by k";
    ASSERT_EQ(kvx_prepare(s.h, sql.c_str()), KVX_SUCCESS);
    ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS);
    unsigned char buf[16] = {};
    uint16_t ind = 0;
    ASSERT_EQ(kvx_bind_column(s.h, 0, k.bound.type, k.bound.size, buf, &ind), KVX_SUCCESS);
    std::vector<std::string> got;
    for (std::size_t row = 0; row < k.rows.size(); ++row) {
      std::memset(buf, 0x55, sizeof buf);
      uint32_t rows = 0;
      if (kvx_fetch(s.h, &rows) != KVX_SUCCESS) {
        EXPECT_EQ(LastError(c.h).first, KVX_ERR_VALUE_DOES_NOT_FIT);
        got.push_back("error");
        continue;
      }
      ASSERT_EQ(rows, 1u);
      if (ind == KVX_NULL_DATA) {
        got.push_back("null");
        continue;
      }
      switch (k.bound.type) {
        case KVX_TYPE_INTEGER: {
          EXPECT_EQ(ind, 4);
          int32_t v;
          std::memcpy(&v, buf, 4);
          got.push_back(std::to_string(v));
          break;
        }
        case KVX_TYPE_BIGINT: {
          EXPECT_EQ(ind, 8);
          int64_t v;
          std::memcpy(&v, buf, 8);
          got.push_back(std::to_string(v));
          break;
        }
        case KVX_TYPE_REAL:
        case KVX_TYPE_NUMBER: {
          EXPECT_EQ(ind, 8);
          double v;
          std::memcpy(&v, buf, 8);
          std::ostringstream out;
          out << std::setprecision(17) << v;
          got.push_back(out.str());
          break;
        }
        default:
          // A text shorter than the buffer is followed by a zero byte.
          ASSERT_LE(ind, k.bound.size);
          if (ind < k.bound.size) EXPECT_EQ(buf[ind], 0);
          got.emplace_back(reinterpret_cast<const char*>(buf), ind);
      }
    }
    EXPECT_EQ(got, k.rows);
  }
}

// Preparing the text a handle holds again starts it afresh, as preparing any other text would:
// the open result is gone, every parameter and column must be bound again (the values bound for
// the last run are not used), and the next run reads with the new values only. Read-only and
// writing statements alike, with the connection's transaction begun by the statement that runs.
TEST_F(ClientTest, PreparingTheHeldTextAgainStartsItAfresh) {
  Conn c;
  Open(c);
  ASSERT_EQ(c.Run("create table p(k BIGINT, v VARCHAR(8))"), KVX_SUCCESS);
  ASSERT_EQ(c.Run("insert into p values (1, 'one'), (2, 'two'), (3, 'three')"), KVX_SUCCESS);
  ASSERT_EQ(c.SetInt(KVX_ATTR_AUTOCOMMIT, 0), KVX_SUCCESS);
  Stmt s(c);
  const char* query = "select v from p where k >= ? order by k";
  int64_t from = 2;
  char v[9] = {};
  uint16_t ind = 0;
  // Runs the query bound to `from`, its column bound unless told, and gives the rows read.
  auto run = [&](bool bindColumn) {
    std::vector<std::string> got;
    EXPECT_EQ(kvx_bind_by_pos2(s.h, 0, KVX_TYPE_BIGINT, &from, 8, nullptr, KVX_PARAM_INPUT), KVX_SUCCESS);
    EXPECT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(c.h).second;
    if (bindColumn) EXPECT_EQ(kvx_bind_column(s.h, 0, KVX_TYPE_VARCHAR, 9, v, &ind), KVX_SUCCESS);
    for (;;) {
      uint32_t rows = 0;
      std::memset(v, 0, sizeof v);
      ind = 77;
      EXPECT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS) << LastError(c.h).second;
      if (rows == 0) break;
      got.push_back(ind == 77 ? "unfilled" : std::string(v, ind));
    }
    return got;
  };
  ASSERT_EQ(kvx_prepare(s.h, query), KVX_SUCCESS);
  EXPECT_EQ(run(true), (std::vector<std::string>{"two", "three"}));

  // Half read, then prepared again: no result to fetch from.
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS);
  uint32_t rows = 0;
  ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS);
  ASSERT_EQ(rows, 1u);
  ASSERT_EQ(kvx_prepare(s.h, query), KVX_SUCCESS);
  EXPECT_EQ(kvx_fetch(s.h, &rows), KVX_ERROR);
  EXPECT_EQ(LastError(c.h), std::make_pair(KVX_ERR_SEQUENCE, std::string("the statement has no result set")));
  // The parameter bound before is not bound any more, and a failed run leaves nothing bound.
  EXPECT_EQ(kvx_execute(s.h), KVX_ERROR);
  EXPECT_EQ(LastError(c.h), std::make_pair(KVX_ERR_BIND, std::string("parameter 0 is not bound")));
  EXPECT_EQ(kvx_execute(s.h), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_BIND);
  // Bound anew: the new value only; the column left unbound is not filled.
  from = 3;
  EXPECT_EQ(run(false), (std::vector<std::string>{"unfilled"}));
  ASSERT_EQ(kvx_prepare(s.h, query), KVX_SUCCESS);
  from = 1;
  EXPECT_EQ(run(true), (std::vector<std::string>{"one", "two", "three"}));

  // A writing statement prepared again: its affected rows start at 0, and each run writes with
  // the value bound for it, in the one transaction the first statement began.
  const char* write = "update p set v = 'upd' where k = ?";
  ASSERT_EQ(kvx_prepare(s.h, write), KVX_SUCCESS);
  from = 2;
  ASSERT_EQ(kvx_bind_by_pos2(s.h, 0, KVX_TYPE_BIGINT, &from, 8, nullptr, KVX_PARAM_INPUT), KVX_SUCCESS);
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(c.h).second;
  EXPECT_EQ(kvx_get_affected_rows(s.h), 1u);
  ASSERT_EQ(kvx_prepare(s.h, write), KVX_SUCCESS);
  EXPECT_EQ(kvx_get_affected_rows(s.h), 0u);
  EXPECT_EQ(kvx_execute(s.h), KVX_ERROR);
  EXPECT_EQ(LastError(c.h), std::make_pair(KVX_ERR_BIND, std::string("parameter 0 is not bound")));
  from = 3;
  ASSERT_EQ(kvx_bind_by_pos2(s.h, 0, KVX_TYPE_BIGINT, &from, 8, nullptr, KVX_PARAM_INPUT), KVX_SUCCESS);
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(c.h).second;
  EXPECT_EQ(DirectCount("p where v = 'upd'"), 0);  // not committed yet
  ASSERT_EQ(kvx_commit(c.h), KVX_SUCCESS) << LastError(c.h).second;
  EXPECT_EQ(DirectCount("p where v = 'upd'"), 2);
  ASSERT_EQ(kvx_prepare(s.h, query), KVX_SUCCESS);
  from = 1;
  EXPECT_EQ(run(true), (std::vector<std::string>{"one", "upd", "upd"}));
}

// A row's bound columns are filled and the ones left unbound between them are skipped: each
// bound buffer holds its own column's value of the current row (or NULL), whatever the row
// before held there.
TEST_F(ClientTest, FetchFillsTheBoundColumnsAndSkipsTheOthers) {
  Conn c;
  Open(c);
  ASSERT_EQ(
      c.Run("create table r(k INTEGER, a BIGINT, skip1 VARCHAR(8), b VARCHAR(8), c REAL, skip2 BIGINT)"),
      KVX_SUCCESS);
  ASSERT_EQ(c.Run("insert into r values (1, 10, 'no', 'one', 1.5, 99), (2, NULL, 'no', NULL, NULL, 98),"
                  " (3, 30, NULL, 'three', -2, NULL), (4, NULL, 'no', '', 0.25, 97)"),
            KVX_SUCCESS);
  Stmt s(c);
  ASSERT_EQ(kvx_prepare(s.h, "select a, skip1, b, c, skip2 from r order by k"), KVX_SUCCESS);
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS);
  int64_t a = 0;
  char b[9] = {};
  double cv = 0;
  uint16_t ind[3] = {};
  ASSERT_EQ(kvx_bind_column(s.h, 0, KVX_TYPE_BIGINT, 8, &a, &ind[0]), KVX_SUCCESS);
  ASSERT_EQ(kvx_bind_column(s.h, 2, KVX_TYPE_VARCHAR, 9, b, &ind[1]), KVX_SUCCESS);
  ASSERT_EQ(kvx_bind_column(s.h, 3, KVX_TYPE_REAL, 8, &cv, &ind[2]), KVX_SUCCESS);
  // Each row as "a|b|c" with "null" for NULL.
  const std::vector<std::string> want = {"10|one|1.5", "null|null|null", "30|three|-2", "null||0.25"};
  std::vector<std::string> got;
  for (;;) {
    uint32_t rows = 0;
    ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS) << LastError(c.h).second;
    if (rows == 0) break;
    std::ostringstream out;
    out << (ind[0] == KVX_NULL_DATA ? "null" : std::to_string(a)) << '|'
        << (ind[1] == KVX_NULL_DATA ? "null" : std::string(b, ind[1])) << '|';
    if (ind[2] == KVX_NULL_DATA) {
      out << "null";
    } else {
      out << cv;
    }
    got.push_back(out.str());
  }
  EXPECT_EQ(got, want);
}

// A kept statement serves one handle at a time: a second handle preparing the same text while
// the first reads its rows gets a statement of its own, a handle keeps its statement however
// many other texts pass through the cache, even when all the kept ones are in use, and one still
// prepared at disconnect is freed once.
TEST_F(ClientTest, AKeptStatementServesOneHandleAtATime) {
  Conn c;
  Open(c);
  ASSERT_EQ(c.Run("create table q(a BIGINT)"), KVX_SUCCESS);
  ASSERT_EQ(c.Run("insert into q values (1), (2), (3)"), KVX_SUCCESS);
  const char* text = "select a from q order by a";
  {
    Stmt warm(c);  // leaves the text prepared in the connection's cache
    ASSERT_EQ(kvx_prepare(warm.h, text), KVX_SUCCESS);
    ASSERT_EQ(kvx_execute(warm.h), KVX_SUCCESS);
  }
  struct Reader {
    Stmt s;
    int64_t v = 0;
    uint16_t ind = 0;
    explicit Reader(Conn& c) : s(c) {}
    void Start(const char* sql) {
      ASSERT_EQ(kvx_prepare(s.h, sql), KVX_SUCCESS);
      ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS);
      ASSERT_EQ(kvx_bind_column(s.h, 0, KVX_TYPE_BIGINT, 8, &v, &ind), KVX_SUCCESS);
    }
    int64_t Next() {
      uint32_t rows = 0;
      if (kvx_fetch(s.h, &rows) != KVX_SUCCESS) return -1;
      return rows == 1 ? v : 0;
    }
  };
  Reader first(c), second(c);
  first.Start(text);
  EXPECT_EQ(first.Next(), 1);
  second.Start(text);  // the kept statement is in use by `first`
  EXPECT_EQ(second.Next(), 1);
  EXPECT_EQ(first.Next(), 2);
  EXPECT_EQ(second.Next(), 2);
  // More texts than the cache keeps pass through it while `first` holds its statement.
  for (int i = 0; i < 80; ++i) {
    const std::string other = "select " + std::to_string(i);
    ASSERT_EQ(c.Run(other.c_str()), KVX_SUCCESS) << LastError(c.h).second;
  }
  EXPECT_EQ(first.Next(), 3);
  EXPECT_EQ(first.Next(), 0);
  EXPECT_EQ(second.Next(), 3);
  // Both give their statements back; the text is prepared again from the cache and reads anew.
  first.Start("select 1");
  second.Start("select 2");
  Reader third(c);
  third.Start(text);
  EXPECT_EQ(third.Next(), 1);
  // Every kept statement in use at once (the cache holds 64): a new text finds nothing to
  // make room with and is not kept; the handles still read their own statements.
  std::vector<std::unique_ptr<Reader>> holders;
  for (int i = 0; i < 64; ++i) {
    const std::string sql = "select " + std::to_string(100 + i);
    ASSERT_EQ(c.Run(sql.c_str()), KVX_SUCCESS);  // kept
  }
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_unique<Reader>(c));
    holders.back()->Start(("select " + std::to_string(100 + i)).c_str());  // taken from the cache
  }
  ASSERT_EQ(c.Run("select 999"), KVX_SUCCESS);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(holders[static_cast<std::size_t>(i)]->Next(), 100 + i);
  holders.clear();
  // Disconnecting with `third` still prepared finalizes its statement once (a second
  // finalization would show as a crash or a sanitizer report).
  kvx_disconnect(c.h);
  EXPECT_EQ(third.Next(), -1);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_NOT_CONNECTED);
}

// The statement count that benchmarks compare with a direct SQLite peer: every statement a
// caller starts counts once, whichever call runs it; one that fails before it runs does not.
TEST_F(ClientTest, StatementCountCountsEachStatementACallerRuns) {
  Conn c;
  Open(c);
  ASSERT_EQ(c.Run("create table t(a INTEGER)"), KVX_SUCCESS);
  Stmt s(c);
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    int64_t counted;
  };
  const std::vector<Case> cases = {
      {"a text run once", [&] { return c.Run("SELECT 1"); }, KVX_SUCCESS, 1},
      {"the same text again (kept prepared)", [&] { return c.Run("SELECT 1"); }, KVX_SUCCESS, 1},
      {"two statements in one text",
       [&] { return kvx_query_multiple(c.h, "insert into t values (1); insert into t values (2)"); },
       KVX_SUCCESS, 2},
      {"a text that does not prepare", [&] { return c.Run("selec 1"); }, KVX_ERROR, 0},
      {"an executed query",
       [&] {
         if (kvx_prepare(s.h, "select a from t") != KVX_SUCCESS) return KVX_ERROR;
         return kvx_execute(s.h);
       },
       KVX_SUCCESS, 1},
      {"the prepared query executed again", [&] { return kvx_execute(s.h); }, KVX_SUCCESS, 1},
      {"an injected failure of the execution",
       [&] {
         kvx_test_inject_failure("kvx_execute", 0, 1, KVX_ERR_EXECUTE);
         return kvx_execute(s.h);
       },
       KVX_ERROR, 0},
  };
  for (const Case& k : cases) {
    const int64_t before = kvx_test_statements_run();
    EXPECT_EQ(k.call(), k.result) << k.what << ": " << LastError(c.h).second;
    EXPECT_EQ(kvx_test_statements_run() - before, k.counted) << k.what;
  }
}

// A connection keeps statements it prepared for the next preparation of the same text; each
// preparation still sees the tables as they are now, whoever changed them.
TEST_F(ClientTest, ARepeatedTextSeesTheTableAsItIsNow) {
  Conn c, other;
  Open(c);
  Open(other);
  ASSERT_EQ(c.Run("create table r(a BIGINT)"), KVX_SUCCESS);
  ASSERT_EQ(c.Run("insert into r values (7)"), KVX_SUCCESS);
  struct Column {
    std::string name;
    uint16_t type;
    uint8_t nullable;
  };
  // Runs "select * from r" on a fresh handle: its columns, and the first column of each row read
  // as a BIGINT (or -1 where that fails).
  auto selectAll = [&](std::vector<int64_t>& firsts) {
    std::vector<Column> cols;
    Stmt s(c);
    EXPECT_EQ(kvx_prepare(s.h, "select * from r where 1=1"), KVX_SUCCESS) << LastError(c.h).second;
    EXPECT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(c.h).second;
    uint32_t n = 0;
    EXPECT_EQ(kvx_get_column_count(s.h, &n), KVX_SUCCESS);
    for (uint32_t k = 0; k < n; ++k) {
      st_kvx_column_desc d{};
      EXPECT_EQ(kvx_desc_column_by_id(s.h, k, &d), KVX_SUCCESS) << LastError(c.h).second;
      cols.push_back({d.name, d.type, d.nullable});
    }
    int64_t v = 0;
    uint16_t ind = 0;
    EXPECT_EQ(kvx_bind_column(s.h, 0, KVX_TYPE_BIGINT, 8, &v, &ind), KVX_SUCCESS);
    uint32_t rows = 0;
    for (;;) {
      if (kvx_fetch(s.h, &rows) != KVX_SUCCESS) {
        firsts.push_back(-1);
        break;
      }
      if (rows == 0) break;
      firsts.push_back(v);
    }
    return cols;
  };
  std::vector<int64_t> firsts;
  auto cols = selectAll(firsts);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].type, KVX_TYPE_BIGINT);
  EXPECT_EQ(firsts, std::vector<int64_t>{7});
  // Another connection replaces the table: the same column with another type and nullability...
  ASSERT_EQ(other.Run("drop table r"), KVX_SUCCESS);
  ASSERT_EQ(other.Run("create table r(a UINT64 NOT NULL)"), KVX_SUCCESS);
  ASSERT_EQ(other.Run("insert into r values (-2)"), KVX_SUCCESS);  // 2^64-2 as unsigned
  firsts.clear();
  cols = selectAll(firsts);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].type, KVX_TYPE_UINT64);
  EXPECT_EQ(cols[0].nullable, 0);
  // Read as unsigned, the value does not fit a BIGINT (-1 marks the failed fetch).
  EXPECT_EQ(firsts, std::vector<int64_t>{-1});
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_VALUE_DOES_NOT_FIT);
  // ...then more columns.
  ASSERT_EQ(other.Run("drop table r"), KVX_SUCCESS);
  ASSERT_EQ(other.Run("create table r(a BIGINT, b VARCHAR(3))"), KVX_SUCCESS);
  ASSERT_EQ(other.Run("insert into r values (-2, 'x')"), KVX_SUCCESS);
  firsts.clear();
  cols = selectAll(firsts);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].type, KVX_TYPE_BIGINT);
  EXPECT_EQ(cols[0].nullable, 1);
  EXPECT_EQ(cols[1].name, "b");
  EXPECT_EQ(cols[1].type, KVX_TYPE_VARCHAR);
  EXPECT_EQ(firsts, std::vector<int64_t>{-2});
  // The same creating text run twice records its owner both times.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(c.Run("create table o(x INTEGER)"), KVX_SUCCESS);
    int64_t n = -1;
    {
      Stmt s(c);
      ASSERT_EQ(kvx_prepare(s.h, "select count(*) from DB_TABLES where TABLE_NAME = 'o'"), KVX_SUCCESS);
      ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS);
      uint16_t ind = 0;
      kvx_bind_column(s.h, 0, KVX_TYPE_BIGINT, 8, &n, &ind);
      uint32_t rows = 0;
      ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS);
    }
    EXPECT_EQ(n, 1) << "round " << round;
    ASSERT_EQ(c.Run("drop table o"), KVX_SUCCESS) << LastError(c.h).second;
  }
}

TEST_F(ClientTest, BatchesAndLocatorsWriteRows) {
  Conn c;
  Open(c);
  ASSERT_EQ(c.Run("create table b(id INTEGER, name VARCHAR(10), doc CLOB)"), KVX_SUCCESS);
  Stmt s(c);
  ASSERT_EQ(kvx_prepare(s.h, "insert into b(id, name) values (?, ?)"), KVX_SUCCESS);
  int32_t ids[3] = {1, 2, 3};
  char names[3 * 4] = {'a', 0, 0, 0, 'b', 'c', 0, 0, 'd', 'e', 'f', 0};
  uint16_t lens[3] = {1, 2, 3};
  kvx_set_paramset_size(s.h, 3);
  ASSERT_EQ(kvx_bind_by_pos2(s.h, 0, KVX_TYPE_INTEGER, ids, 4, nullptr, KVX_PARAM_INPUT), KVX_SUCCESS);
  ASSERT_EQ(kvx_bind_by_pos2(s.h, 1, KVX_TYPE_VARCHAR, names, 4, lens, KVX_PARAM_INPUT), KVX_SUCCESS);
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(c.h).second;
  EXPECT_EQ(kvx_get_affected_rows(s.h), 3u);
  EXPECT_EQ(DirectCount("b"), 3);
  // A failing row rolls the whole batch back.
  lens[2] = 9;  // longer than its 4-byte slot
  EXPECT_EQ(kvx_execute(s.h), KVX_ERROR);
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_BIND);
  EXPECT_EQ(DirectCount("b"), 3);

  ASSERT_EQ(kvx_prepare(s.h, "insert into b(id, doc) values (9, ?)"), KVX_SUCCESS);
  st_kvx_lob lob{};
  std::string doc(20000, 'q');
  doc[19999] = 'z';
  EXPECT_EQ(kvx_bind_by_pos2(s.h, 0, KVX_TYPE_CLOB, &lob, 8, nullptr, KVX_PARAM_INPUT),
            KVX_ERROR);  // not a locator
  ASSERT_EQ(kvx_bind_by_pos2(s.h, 0, KVX_TYPE_CLOB, &lob, 16, nullptr, KVX_PARAM_INPUT), KVX_SUCCESS);
  EXPECT_EQ(kvx_write_blob(s.h, 0, doc.data(), 4), KVX_ERROR);  // bound as CLOB
  ASSERT_EQ(kvx_write_clob(s.h, 0, doc.data(), static_cast<uint32_t>(doc.size()), nullptr), KVX_SUCCESS);
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS) << LastError(c.h).second;
  int64_t id = 0;
  ASSERT_EQ(kvx_get_conn_attr(c.h, KVX_ATTR_LAST_INSERT_ID, &id, 8, nullptr), KVX_SUCCESS);
  EXPECT_EQ(id, 4);

  ASSERT_EQ(kvx_prepare(s.h, "select doc from b where id = 9"), KVX_SUCCESS);
  ASSERT_EQ(kvx_execute(s.h), KVX_SUCCESS);
  uint32_t rows = 0, bytes = 0, chars = 0, end = 0;
  char piece[8192];
  EXPECT_EQ(kvx_read_clob_by_id(s.h, 0, 0, piece, sizeof piece, &chars, &bytes, &end),
            KVX_ERROR);  // no row yet
  ASSERT_EQ(kvx_fetch(s.h, &rows), KVX_SUCCESS);
  std::string got;
  std::vector<uint32_t> sizes;
  do {
    ASSERT_EQ(kvx_read_clob_by_id(s.h, 0, static_cast<uint32_t>(got.size()), piece, sizeof piece, &chars,
                                  &bytes, &end),
              KVX_SUCCESS);
    got.append(piece, bytes);
    sizes.push_back(bytes);
  } while (end != 1);
  EXPECT_EQ(got, doc);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{8192, 8192, 3616}));
}

TEST_F(ClientTest, CallsOnNullOrFreedHandlesFailCleanly) {
  EXPECT_EQ(kvx_connect(nullptr, "a:1", "u", "p"), KVX_ERROR);
  EXPECT_EQ(LastError(nullptr).first, KVX_ERR_INVALID_HANDLE);
  EXPECT_EQ(kvx_prepare(nullptr, "select 1"), KVX_ERROR);
  EXPECT_EQ(kvx_get_affected_rows(nullptr), 0u);
  kvx_disconnect(nullptr);
  kvx_free_stmt(nullptr);
  kvx_free_conn(nullptr);
  Conn c;
  kvx_stmt_t s = nullptr;
  EXPECT_EQ(kvx_alloc_stmt(c.h, &s), KVX_ERROR);  // not connected
  EXPECT_EQ(LastError(c.h).first, KVX_ERR_NOT_CONNECTED);

  // Freed handles: every call fails with "invalid handle", a second free does nothing. (Under
  // the sanitizers any read of the freed objects would end the test.)
  kvx_conn_t h = nullptr;
  ASSERT_EQ(kvx_alloc_conn(&h), KVX_SUCCESS);
  ASSERT_EQ(kvx_connect(h, "127.0.0.1:1611", "zezivazurazir", "s3cret@pw"), KVX_SUCCESS);
  ASSERT_EQ(kvx_alloc_stmt(h, &s), KVX_SUCCESS);
  ASSERT_EQ(kvx_prepare(s, "select 1"), KVX_SUCCESS);  // the handle was just found alive
  kvx_free_stmt(s);
  EXPECT_EQ(kvx_prepare(s, "select 1"), KVX_ERROR);
  EXPECT_EQ(LastError(nullptr).first, KVX_ERR_INVALID_HANDLE);
  EXPECT_EQ(kvx_execute(s), KVX_ERROR);
  EXPECT_EQ(LastError(nullptr).first, KVX_ERR_INVALID_HANDLE);
  EXPECT_EQ(kvx_get_affected_rows(s), 0u);
  kvx_free_stmt(s);
  EXPECT_EQ(kvx_query(h, "select 1"), KVX_SUCCESS) << "the connection is untouched";
  kvx_free_conn(h);
  EXPECT_EQ(kvx_query(h, "select 1"), KVX_ERROR);
  EXPECT_EQ(LastError(nullptr).first, KVX_ERR_INVALID_HANDLE);
  EXPECT_EQ(kvx_alloc_stmt(h, &s), KVX_ERROR);
  EXPECT_EQ(LastError(nullptr).first, KVX_ERR_INVALID_HANDLE);
  kvx_disconnect(h);
  kvx_free_conn(h);
  int64_t conns = -1, stmts = -1, peak = -1;
  kvx_test_handle_counts(&conns, &stmts, &peak);
  EXPECT_EQ(conns, 1);  // c only
  EXPECT_EQ(stmts, 0);
}

TEST_F(ClientTest, StatementsOutliveTheirConnectionSafely) {
  kvx_conn_t h = nullptr;
  ASSERT_EQ(kvx_alloc_conn(&h), KVX_SUCCESS);
  ASSERT_EQ(kvx_connect(h, "127.0.0.1:1611", "zezivazurazir", "s3cret@pw"), KVX_SUCCESS);
  kvx_stmt_t s = nullptr;
  ASSERT_EQ(kvx_alloc_stmt(h, &s), KVX_SUCCESS);
  ASSERT_EQ(kvx_prepare(s, "select 1"), KVX_SUCCESS);
  kvx_free_conn(h);  // disconnects; the statement stays a valid handle until freed
  int64_t conns = -1, stmts = -1, peak = -1;
  kvx_test_handle_counts(&conns, &stmts, &peak);
  EXPECT_EQ(conns, 0);
  EXPECT_EQ(stmts, 1);
  // Calls on the statement see a connection that is gone, not an invalid handle.
  EXPECT_EQ(kvx_execute(s), KVX_ERROR);
  EXPECT_EQ(LastError(nullptr).first, KVX_ERR_NOT_CONNECTED);
  EXPECT_EQ(kvx_prepare(s, "select 2"), KVX_ERROR);
  EXPECT_EQ(LastError(nullptr).first, KVX_ERR_NOT_CONNECTED);
  kvx_free_stmt(s);
  kvx_test_handle_counts(&conns, &stmts, &peak);
  EXPECT_EQ(stmts, 0);
}

}  // namespace
