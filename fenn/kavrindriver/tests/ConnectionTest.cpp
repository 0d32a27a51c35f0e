// The driver's connections over the client stand-in: opening, execution, transactions,
// reset, closing and the client's error texts (failures injected in the stand-in).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/kavrindriver/Stmt.h"
#include "fenn/sqldb/DB.h"
#include "platform/kavrinclient/kvx_test.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace kavrindriver {
namespace {

constexpr const char* kAddr = "127.0.0.1:1611";
constexpr const char* kUser = "zezivazurazir";
// The password contains '@' and '$', so each Dsn text carries two '@'; the open-failure cases
// check that no error text repeats it.
constexpr const char* kPassword = "Pa$$w0rd@1";

// After every test, asks the test client whether any connection or statement handle is still alive
// and clears injected failures, so an injection left by a test that stopped early cannot reach the
// next one.
class NoLiveHandles : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    int64_t conns = -1, stmts = -1;
    kvx_test_handle_counts(&conns, &stmts, nullptr);
    EXPECT_EQ(conns, 0) << "client connections left alive";
    EXPECT_EQ(stmts, 0) << "client statements left alive";
    kvx_test_clear_failures();
  }
};
// Runs at static initialization, before any test; the listener list takes ownership of the new
// listener.
const bool kListenerAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NoLiveHandles);
  return true;
}();

// Collects the access layer's log lines.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink may be called from whichever thread logs, so each push and the test's read of lines
  // both hold mu.
  LogCapture() {
    sqldb::SetLogSink([this](sqldb::LogLevel, const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(t);
    });
  }
  // Removes the sink so the access layer no longer calls a lambda holding this destroyed object.
  ~LogCapture() { sqldb::SetLogSink(nullptr); }
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly created database with these credentials.
  void SetUp() override { data_.CreateDatabase(kAddr, kUser, kPassword); }

  std::string Dsn(const std::string& params = "?ssl_mode=PREFERRED") const {
    // The data service's form: database name, '/', password, '@', server, ':', port, parameters.
    return std::string(kUser) + "/" + kPassword + "@" + kAddr + params;
  }

  // Opens through the driver entry point and casts to the concrete type so tests can read its
  // fields; a failed open records a test failure and returns null, which callers ASSERT on.
  std::unique_ptr<kavrinConnection> OpenConn(const std::string& dsn) {
    KavrinStruct drv;
    auto c = drv.Open(dsn);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) return nullptr;
    return std::unique_ptr<kavrinConnection>(dynamic_cast<kavrinConnection*>(c->release()));
  }

  // Expects Open to fail and returns its error text; an unexpected success gives an empty string.
  std::string OpenError(const std::string& dsn) {
    KavrinStruct drv;
    auto c = drv.Open(dsn);
    EXPECT_FALSE(c);
    return c ? "" : c.error().Text();
  }

  // Reads through SQLite directly rather than the driver, so it sees only committed rows; -1 means
  // the query returned no row.
  int64_t DirectCount(const std::string& sql) {
    sqlite3* db = data_.OpenDirect(kAddr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  kavrin::testing::TestDataDir data_;
};

TEST_F(ConnectionTest, OpensWithTheDataServiceConnectionTexts) {
  std::string ca = data_.Path() + "/ca.pem", cert = data_.Path() + "/cert.pem",
              key = data_.Path() + "/key.pem";
  // Writes placeholder PEM files so each ssl path in the parameters names an existing file.
  for (const auto& f : {ca, cert, key}) std::ofstream(f) << "pem\n";
  for (const std::string& params :
       {std::string("?ssl_mode=PREFERRED"), "?ssl_mode=REQUIRED&ssl_ca=" + ca,
        "?ssl_mode=VERIFY_CA&ssl_cert=" + cert + "&ssl_ca=" + ca + "&ssl_key=" + key}) {
    SCOPED_TRACE(params);
    auto c = OpenConn(Dsn(params));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->closed);
    EXPECT_FALSE(c->inTransaction);
    EXPECT_TRUE(c->autoCommit);
    EXPECT_NE(c->sqlHandler, nullptr);
    // Address and credentials are gone once Open is done; the lists stay.
    EXPECT_EQ(c->dsn.URL, "");
    EXPECT_EQ(c->dsn.Username, "");
    EXPECT_EQ(c->dsn.Password, "");
    EXPECT_FALSE(c->dsn.ConnPara.empty());
    int32_t mode = -1;
    // The mode read back from the client is 1, 2 or 3 for PREFERRED, REQUIRED and VERIFY_CA.
    ASSERT_TRUE(c->getConnAttr(112, &mode, 4));
    EXPECT_EQ(mode, params.find("VERIFY_CA") != std::string::npos  ? 3
                    : params.find("REQUIRED") != std::string::npos ? 2
                                                                   : 1);
    // Each mode must yield a connection that runs statements, not only a handle.
    ASSERT_TRUE(c->Exec("create table if not exists t(a INTEGER)", {}));
  }
}

TEST_F(ConnectionTest, OpenFailuresCarryTheClientsErrorAndLeaveNothingOpen) {
  struct Case {
    const char* api;  // injected, or nullptr
    uint32_t skip;
    std::string dsn;
    std::string text;
  };
  const std::string e = "injected failure of ";
  // Injected failures use code 9001 and the message "injected failure of" plus the API, while the
  // client's own refusals carry their real codes. Every step of opening is failed once: allocating
  // the connection, setting its attributes, connecting, allocating the statement and setting a
  // statement attribute.
  const std::vector<Case> cases = {
      {"kvx_alloc_conn", 0, Dsn(),
       "kvxError at API kvx_alloc_conn error code is 9001 , error message is : " + e + "kvx_alloc_conn"},
      {"kvx_set_conn_attr", 0, Dsn(),
       "kvxError at API kvx_set_conn_attr error code is 9001 , error message is : " + e +
           "kvx_set_conn_attr"},
      {"kvx_connect", 0, Dsn(),
       "kvxError at API kvx_connect error code is 9001 , error message is : " + e + "kvx_connect"},
      {"kvx_alloc_stmt", 0, Dsn(),
       "kvxError at API kvx_alloc_stmt error code is 9001 , error message is : " + e + "kvx_alloc_stmt"},
      // the autocommit switch after the connection parameter
      {"kvx_set_conn_attr", 1, Dsn(),
       "kvxError at API kvx_set_conn_attr error code is 9001 , error message is : " + e +
           "kvx_set_conn_attr"},
      {"kvx_set_stmt_attr", 0, Dsn("?prefetch_rows=10"),
       "kvxError at API kvx_set_stmt_attr error code is 9001 , error message is : " + e +
           "kvx_set_stmt_attr"},
      // real refusals of the client
      {nullptr, 0, std::string(kUser) + "/wrong@" + kAddr,
       "kvxError at API kvx_connect error code is 511 , error message is : logon denied: invalid user name "
       "or password"},
      {nullptr, 0, std::string(kUser) + "/" + kPassword + "@10.9.9.9:1",
       "kvxError at API kvx_connect error code is 510 , error message is : cannot reach a database at "
       "address '10.9.9.9:1'"},
      {nullptr, 0, Dsn("?connect_timeout=-1"),
       "kvxError at API kvx_set_conn_attr error code is 505 , error message is : value refused for attribute "
       "116: expected seconds >= 0"},
      {nullptr, 0, Dsn("?prefetch_rows=-1"),
       "kvxError at API kvx_set_stmt_attr error code is 505 , error message is : value refused for attribute "
       "201: expected a count >= 0"},
      {nullptr, 0, "kavrin://",
       "kvxError at API kvx_connect error code is 510 , error message is : cannot reach a database at "
       "address ''"},
      // a parse error comes back unchanged
      {nullptr, 0, Dsn("?ssl_mode=Required"), "the value of parameter ssl_mode is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn + " " + (c.api ? c.api : ""));
    if (c.api) kvx_test_inject_failure(c.api, c.skip, 1, 9001);
    std::string text = OpenError(c.dsn);
    EXPECT_EQ(text, c.text);
    // No error text may carry the password, even from a refused logon.
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    kvx_test_clear_failures();
    // Whichever step failed, whatever was allocated before it has been freed: no connection or
    // statement handle remains.
    int64_t conns = -1, stmts = -1;
    kvx_test_handle_counts(&conns, &stmts, nullptr);
    EXPECT_EQ(conns, 0);
    EXPECT_EQ(stmts, 0);
  }
}

TEST_F(ConnectionTest, TransactionsBeginOnceAndEndOnce) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("create table acct(v INTEGER)", {}));
  // Commit and Rollback outside a transaction are refused.
  EXPECT_EQ(c->Commit().error().Text(), "Not in a transaction");
  EXPECT_EQ(c->Rollback().error().Text(), "Not in a transaction");
  auto tx = c->Begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(*tx, static_cast<sqldb::DriverTx*>(c.get()));  // the transaction is the connection
  // Begin switches autocommit off for the transaction.
  EXPECT_FALSE(c->autoCommit);
  auto again = c->Begin();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "other Tx is runing. Can not start a new one");
  EXPECT_TRUE(c->inTransaction);  // the first stays open
  ASSERT_TRUE(c->Exec("insert into acct values (?)", {std::int64_t{1}}));
  // The uncommitted insert is invisible to a separate SQLite connection until Commit.
  EXPECT_EQ(DirectCount("select count(*) from acct"), 0);
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(DirectCount("select count(*) from acct"), 1);
  // Commit ends the transaction and switches autocommit back on.
  EXPECT_TRUE(c->autoCommit);
  EXPECT_FALSE(c->inTransaction);
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("insert into acct values (2)", {}));
  ASSERT_TRUE(c->Rollback());
  // The rolled-back row 2 is gone; only the committed row 1 remains.
  EXPECT_EQ(DirectCount("select count(*) from acct"), 1);
  EXPECT_EQ(c->Commit().error().Text(), "Not in a transaction");
}

TEST_F(ConnectionTest, AFailedCommitLeavesNoTransactionOpen) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("create table acct(v INTEGER)", {}));
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("insert into acct values (1)", {}));
  kvx_test_inject_failure("kvx_commit", 0, 1, 77);
  // A failed Commit still ends the transaction and turns autocommit back on, so the connection
  // stays usable.
  auto st = c->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "kvxError at API kvx_commit error code is 77 , error message is : injected failure of kvx_commit");
  EXPECT_FALSE(c->inTransaction);
  EXPECT_TRUE(c->autoCommit);  // switched back on
  EXPECT_TRUE(c->IsValid());
  // Autocommit is really on: a statement now is visible at once.
  ASSERT_TRUE(c->Exec("insert into acct values (2)", {}));
  EXPECT_EQ(DirectCount("select count(*) from acct where v = 2"), 1);

  // When autocommit cannot be switched back on either, the connection is marked bad.
  ASSERT_TRUE(c->Begin());
  kvx_test_inject_failure("kvx_rollback", 0, 1, 78);
  kvx_test_inject_failure("kvx_set_conn_attr", 0, 1, 79);
  // Both the rollback and the autocommit switch fail, so the connection's state is unknown and
  // IsValid turns false.
  EXPECT_FALSE(c->Rollback());
  EXPECT_FALSE(c->IsValid());
  auto reset = c->ResetSession();
  ASSERT_FALSE(reset);
  // The reset reports the connection as bad through IsBadConn, which the access layer can tell
  // apart from an ordinary failure.
  EXPECT_TRUE(sqldb::IsBadConn(reset.error()));
}

TEST_F(ConnectionTest, ResetSessionReportsABrokenConnectionAsBad) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ResetSession());
  // Breaks the client connection; the next ResetSession notices, reports a bad connection and
  // keeps the client's code 508 and message on the connection.
  kvx_test_break_connection(c->connectionHandler);
  auto st = c->ResetSession();
  ASSERT_FALSE(st);
  EXPECT_TRUE(sqldb::IsBadConn(st.error()));
  EXPECT_EQ(c->errorCode, 508);
  EXPECT_STREQ(c->errorMsg, "connection to the server was lost");
}

TEST_F(ConnectionTest, CloseActsOnce) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  // Close frees the client handles and nulls both; the second Close below succeeds without doing
  // anything.
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->closed);
  EXPECT_EQ(c->connectionHandler, nullptr);
  EXPECT_EQ(c->sqlHandler, nullptr);
  int64_t conns = -1;
  kvx_test_handle_counts(&conns, nullptr, nullptr);
  EXPECT_EQ(conns, 0);
  EXPECT_TRUE(c->Close());
  // A closed connection is never valid, and its reset reports a bad connection.
  EXPECT_FALSE(c->IsValid());
  EXPECT_TRUE(sqldb::IsBadConn(c->ResetSession().error()));
}

TEST_F(ConnectionTest, SeveralStatementsRunWholeWithoutArguments) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  // Without arguments a text of several statements runs as a whole.
  auto r = c->Exec("create table m(x INTEGER); insert into m values (1); insert into m values (2)", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(DirectCount("select count(*) from m"), 2);
  // With arguments they are refused, not dropped: nothing runs.
  auto refused =
      c->Exec("insert into m values (?); insert into m values (?)", {std::int64_t{3}, std::int64_t{4}});
  ASSERT_FALSE(refused);
  // The error gives the number of arguments that were passed.
  EXPECT_EQ(refused.error().Text(), "a text of several statements cannot take arguments (2 given)");
  EXPECT_EQ(DirectCount("select count(*) from m"), 2);
  // Query has no such rule.
  auto q = c->Query("select 1; select 2", {});
  ASSERT_FALSE(q);
  // Query passes the text to kvx_prepare, which refuses it with code 515; only the prefix of the
  // message is compared.
  EXPECT_EQ(q.error().Text().rfind("kvxError at API kvx_prepare error code is 515 , error message is : ", 0),
            0u);
  // Another preparing failure runs nothing.
  auto bad = c->Exec("insert into nowhere values (1)", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "kvxError at API kvx_prepare error code is 520 , error message is : no such table: nowhere");
  // The client's error code is also kept on the connection.
  EXPECT_EQ(c->errorCode, 520);
}

TEST_F(ConnectionTest, ArgumentCountMustMatchTheMarkers) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("create table p(a INTEGER, b VARCHAR(10))", {}));
  // One argument for two markers is refused before execution, and so are two for one below;
  // neither inserts a row.
  auto e = c->Exec("insert into p values (?, ?)", {std::int32_t{1}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Parameter count not match");
  auto q = c->Query("select * from p where a = ?", {std::int32_t{1}, std::int32_t{2}});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "Parameter count not match");
  EXPECT_EQ(DirectCount("select count(*) from p"), 0);
  // Without arguments the marker count is not read.
  kvx_test_inject_failure("kvx_get_stmt_attr", 0, 1, 5);
  ASSERT_TRUE(c->Exec("insert into p values (1, 'x')", {}));
  kvx_test_clear_failures();
  auto r = c->Exec("insert into p values (?, ?)", {std::int32_t{-2}, std::string("y")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->RowsAffected(), 1);
  // The second row in p, so its insert id is 2.
  EXPECT_EQ(*(*r)->LastInsertId(), 2);
  EXPECT_EQ(DirectCount("select count(*) from p where a = -2 and b = 'y'"), 1);
}

// The connection keeps its binds' room from statement to statement: each statement runs with
// its own arguments only, whatever the one before bound (more or fewer, longer texts, other
// types) or whether its binding failed.
TEST_F(ConnectionTest, EachStatementRunsWithItsOwnArgumentsOnly) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("create table p(a INTEGER, b VARCHAR(40), c DOUBLE)", {}));
  struct Case {
    std::string sql;
    std::vector<sqldb::Value> args;
    bool ok;
  };
  // Case 3 gives one argument for three markers and fails, and the next statement must pick up
  // nothing from it. Case 4 binds a default Value as NULL for c, and case 5 binds no arguments at
  // all.
  const std::vector<Case> cases = {
      {"insert into p values (?, ?, ?)", {std::int64_t{1}, std::string(30, 'x'), 1.5}, true},
      {"insert into p values (?, ?, 2.5)", {std::int32_t{2}, std::string("y")}, true},
      {"insert into p values (?, ?, ?)", {std::int32_t{3}}, false},
      {"insert into p values (3, ?, ?)", {std::string("it's"), sqldb::Value{}}, true},
      {"insert into p values (4, 'none', 0)", {}, true},
      {"insert into p values (?, ?, ?)", {std::int64_t{5}, std::string(""), 5.0}, true},
  };
  for (const auto& k : cases) {
    auto r = c->Exec(k.sql, k.args);
    EXPECT_EQ(static_cast<bool>(r), k.ok) << k.sql;
  }
  // Five rows, since the failed case inserted nothing, and each row has exactly the values of its
  // own statement.
  const std::vector<std::pair<std::string, std::int64_t>> counts = {
      {"select count(*) from p", 5},
      {"select count(*) from p where a = 1 and b = '" + std::string(30, 'x') + "' and c = 1.5", 1},
      {"select count(*) from p where a = 2 and b = 'y' and c = 2.5", 1},
      {"select count(*) from p where a = 3 and b = 'it''s' and c is null", 1},
      {"select count(*) from p where a = 5 and b = '' and c = 5", 1},
  };
  for (const auto& [sql, n] : counts) EXPECT_EQ(DirectCount(sql), n) << sql;
  // Queries after one another: each reads by its own arguments.
  for (const auto& [a, b] : std::vector<std::pair<std::int64_t, std::string>>{
           {1, std::string(30, 'x')}, {2, "y"}, {5, ""}, {3, "it's"}}) {
    // Each query binds another value on the same connection handle, and the row after the match
    // must be the end.
    auto rows = c->Query("select b from p where a = ?", {a});
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<sqldb::Value> row;
    auto more = (*rows)->Next(row);
    ASSERT_TRUE(more && *more) << a;
    EXPECT_EQ(std::get<std::string>(row.at(0)), b) << a;
    more = (*rows)->Next(row);
    EXPECT_TRUE(more && !*more) << a;
    EXPECT_TRUE((*rows)->Close());
  }
}

TEST_F(ConnectionTest, AFailedInsertIdReadIsLoggedNotReportedAsAFailedInsert) {
  LogCapture log;
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("create table ids(v INTEGER)", {}));
  // The injected kvx_get_conn_attr failure hits the insert-id read, which must fail only
  // LastInsertId, not Exec.
  kvx_test_inject_failure("kvx_get_conn_attr", 0, 1, 66);
  auto r = c->Exec("insert into ids values (?)", {std::int64_t{7}});
  ASSERT_TRUE(r);  // the row is in: reporting a failure would invite a duplicating retry
  EXPECT_EQ((*r)->RowsAffected(), 1);
  auto id = (*r)->LastInsertId();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(),
            "kvxError at API kvx_get_conn_attr error code is 66 , error message is : injected failure of "
            "kvx_get_conn_attr");
  EXPECT_EQ(DirectCount("select count(*) from ids"), 1);
  std::lock_guard<std::mutex> lk(log.mu);
  ASSERT_EQ(log.lines.size(), 1u);
  // Exactly one log line, naming the failed read.
  EXPECT_NE(log.lines[0].find("last insert id could not be read"), std::string::npos);
}

TEST_F(ConnectionTest, ErrorTextOfCodeZeroEndsAfterTheColon) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  // With no error recorded, code 0 and an empty message still give the full prefix.
  EXPECT_EQ(c->getKvxErrror("kvx_fetch").Text(),
            "kvxError at API kvx_fetch error code is 0 , error message is : ");
}

TEST_F(ConnectionTest, ExecuteAndQueryFailuresNameTheirCall) {
  auto c = OpenConn(Dsn());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("create table u(a INTEGER PRIMARY KEY)", {}));
  ASSERT_TRUE(c->Exec("insert into u values (1)", {}));
  auto dup = c->Exec("insert into u values (1)", {});
  ASSERT_FALSE(dup);
  // A duplicate primary key fails at kvx_execute with code 527; only the start of the message is
  // fixed.
  EXPECT_EQ(dup.error().Text().rfind(
                "kvxError at API kvx_execute error code is 527 , error message is : UNIQUE", 0),
            0u)
      << dup.error().Text();
  // A failure while describing the result columns fails the Query itself.
  kvx_test_inject_failure("kvx_get_column_count", 0, 1, 3);
  auto q = c->Query("select a from u", {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(),
            "kvxError at API kvx_get_column_count error code is 3 , error message is : injected failure of "
            "kvx_get_column_count");
  // The connection stays usable after failures.
  auto ok = c->Query("select a from u where a = ?", {std::int64_t{1}});
  ASSERT_TRUE(ok);
  std::vector<sqldb::Value> row;
  auto more = (*ok)->Next(row);
  ASSERT_TRUE(more && *more);
  // An INTEGER column reads back as a 32-bit value.
  EXPECT_EQ(row[0], sqldb::Value(std::int32_t{1}));
  more = (*ok)->Next(row);
  ASSERT_TRUE(more);
  // At the end of the rows Next returns false with no error.
  EXPECT_FALSE(*more);
  EXPECT_TRUE((*ok)->Close());
}

TEST_F(ConnectionTest, PreparedStatementsCountTheirMarkersAndCloseOnce) {
  auto c = OpenConn(Dsn("?prefetch_rows=20"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("create table s(a INTEGER, b VARCHAR(8))", {}));
  auto s = c->Prepare("insert into s values (?, ?)");
  ASSERT_TRUE(s) << s.error().Text();
  // NumInput is the marker count of the prepared text.
  EXPECT_EQ((*s)->NumInput(), 2);
  auto* ks = dynamic_cast<kavrinStmt*>(s->get());
  int32_t prefetch = 0;
  ASSERT_EQ(kvx_get_stmt_attr(ks->stmtHandler, 201, &prefetch, 4, nullptr), 0);
  EXPECT_EQ(prefetch, 20);  // statement parameters reach the prepared handle
  for (int i = 0; i < 3; ++i) {
    auto r = (*s)->Exec({std::int32_t{i}, std::string("row") + std::to_string(i)});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->RowsAffected(), 1);
  }
  // Markers left unbound would read freed buffers: the count must match.
  auto none = (*s)->Exec({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Parameter count not match");
  // Only the three successful executions inserted rows.
  EXPECT_EQ(DirectCount("select count(*) from s"), 3);
  EXPECT_TRUE((*s)->Close());
  // The second Close does nothing and still succeeds.
  EXPECT_TRUE((*s)->Close());
  auto bad = c->Prepare("select * from missing");
  ASSERT_FALSE(bad);
  // A prepare failure returns the client's error and no statement.
  EXPECT_EQ(bad.error().Text(),
            "kvxError at API kvx_prepare error code is 520 , error message is : no such table: missing");
  kvx_test_inject_failure("kvx_alloc_stmt", 0, 1, 4);
  auto noHandle = c->Prepare("select 1");
  ASSERT_FALSE(noHandle);
  // Failing the handle allocation also fails Prepare with the client's error.
  EXPECT_EQ(noHandle.error().Text(),
            "kvxError at API kvx_alloc_stmt error code is 4 , error message is : injected failure of "
            "kvx_alloc_stmt");
}

TEST_F(ConnectionTest, RegistersUnderKavrinOnce) {
  ASSERT_TRUE(RegisterDriver());
  // Registering again succeeds instead of reporting a duplicate.
  EXPECT_TRUE(RegisterDriver());
  auto names = sqldb::Drivers();
  EXPECT_NE(std::find(names.begin(), names.end(), "kavrin"), names.end());
  auto db = sqldb::Open("mysql", "u:p@tcp(h:1)/d");
  ASSERT_FALSE(db);
  // An unregistered driver name fails Open with the access layer's own message.
  EXPECT_EQ(db.error().Text(), "sqldb: unknown driver \"mysql\"");
}

}  // namespace
}  // namespace kavrindriver
