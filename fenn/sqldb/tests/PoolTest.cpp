// The access layer's pool, transactions and rows over a scripted in-memory driver, where
// the order of events can be controlled exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fenn/sqldb/DB.h"

namespace sqldb {
namespace {

// Every FakeConn and the FakeDriver of one test share this one object. All its fields are read and
// written under mu, which is also the mutex that Close waits on through closeGate. live counts
// connections opened and not yet closed, and peak is the highest value live has reached.
struct Counters {
  std::mutex mu;
  int opens = 0, closes = 0, live = 0, peak = 0, resets = 0, commits = 0, rollbacks = 0;
  // Open takes one off this count for each open it fails, and a failed open adds nothing to opens
  // or live.
  int failOpens = 0;  // the next n opens fail
  std::vector<std::string> execs;
  // While set, Close waits until it is cleared (a close that takes its time); closing counts them.
  bool holdCloses = false;
  int closing = 0;
  // Whoever clears holdCloses must call notify_all, or a Close already waiting never wakes to
  // check it again.
  std::condition_variable closeGate;
};

// Gives n rows with one int64 column "n", counting down. For example, n = 3 gives 3, 2 and 1, and
// then Next returns false with no error.
class FakeRows : public DriverRows {
 public:
  explicit FakeRows(int n) : left_(n) {}
  std::vector<std::string> Columns() const override { return {"n"}; }
  ormel::Result<bool> Next(std::vector<Value>& dest) override {
    if (left_ == 0) return false;
    dest = {std::int64_t{left_--}};
    return true;
  }
  ormel::Status Close() override { return ormel::Ok(); }

 private:
  int left_;
};

// One object is both the connection and its transaction, because Begin returns this. Commits and
// rollbacks therefore count against the connection the transaction was begun on.
class FakeConn : public DriverConn, public DriverTx {
 public:
  FakeConn(Counters& c, int id) : c_(c), id_(id) {}
  ormel::Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view) override { return ormel::Fail("no"); }
  ormel::Result<std::unique_ptr<DriverResult>> Exec(std::string_view sql,
                                                    const std::vector<Value>&) override {
    // The text "bad" fails with ErrBadConn before anything is recorded, so a refused try never
    // shows up in execs.
    if (sql == "bad") return tl::unexpected(ErrBadConn);
    std::lock_guard<std::mutex> lk(c_.mu);
    // Each statement is recorded as "sql@id", so a test can tell which connection ran it. For
    // example, "two@1" is "two" run on the first connection opened.
    c_.execs.push_back(std::string(sql) + "@" + std::to_string(id_));
    struct R : DriverResult {
      ormel::Result<std::int64_t> LastInsertId() const override { return 1; }
      std::int64_t RowsAffected() const override { return 1; }
    };
    return std::unique_ptr<DriverResult>(std::make_unique<R>());
  }
  ormel::Result<std::unique_ptr<DriverRows>> Query(std::string_view, const std::vector<Value>&) override {
    // The text and arguments are ignored: every query gives the three rows 3, 2 and 1.
    return std::unique_ptr<DriverRows>(std::make_unique<FakeRows>(3));
  }
  ormel::Result<DriverTx*> Begin() override { return static_cast<DriverTx*>(this); }
  ormel::Status Commit() override {
    std::lock_guard<std::mutex> lk(c_.mu);
    ++c_.commits;
    return ormel::Ok();
  }
  ormel::Status Rollback() override {
    std::lock_guard<std::mutex> lk(c_.mu);
    ++c_.rollbacks;
    if (failRollback) return ormel::Fail("rollback failed");
    return ormel::Ok();
  }
  // Every call is counted, failing ones included. A connection marked broken answers ErrBadConn,
  // and the replacement test expects the pool to close it and open another.
  ormel::Status ResetSession() override {
    std::lock_guard<std::mutex> lk(c_.mu);
    ++c_.resets;
    if (broken) return tl::unexpected(ErrBadConn);
    return ormel::Ok();
  }
  ormel::Status CheckNamedValue(Value&) override { return ormel::Ok(); }
  ormel::Status Close() override {
    std::unique_lock<std::mutex> lk(c_.mu);
    ++c_.closing;
    // The wait releases mu while blocked, so the test can take mu and clear holdCloses. closing
    // stays raised for the whole wait, and that is what the tests poll for.
    c_.closeGate.wait(lk, [&] { return !c_.holdCloses; });
    --c_.closing;
    ++c_.closes;
    --c_.live;
    return ormel::Ok();
  }
  // Tests set these through driver_->last without taking mu, before the connection's next use.
  bool broken = false;
  bool failRollback = false;
  int id() const { return id_; }

 private:
  Counters& c_;
  int id_;
};

// last points at the most recently opened connection without owning it. The pool owns the
// connection, so last is only good while that connection is open.
class FakeDriver : public Driver {
 public:
  explicit FakeDriver(Counters& c) : c_(c) {}
  ormel::Result<std::unique_ptr<DriverConn>> Open(const std::string& dsn) override {
    std::lock_guard<std::mutex> lk(c_.mu);
    if (c_.failOpens > 0) {
      --c_.failOpens;
      return ormel::Fail("cannot connect to " + dsn);
    }
    ++c_.opens;
    ++c_.live;
    c_.peak = std::max(c_.peak, c_.live);
    // The id is opens after its increment, so connections are numbered 1, 2, 3… in the order they
    // were opened.
    auto conn = std::make_unique<FakeConn>(c_, c_.opens);
    last = conn.get();
    return std::unique_ptr<DriverConn>(std::move(conn));
  }
  FakeConn* last = nullptr;

 private:
  Counters& c_;
};

// Each test registers its own driver under a unique name.
std::string RegisterFake(Counters& c, FakeDriver** out) {
  // Static across the whole test binary, so every test gets a new name. Register refuses a name
  // already in use, as RegistrationIsByUniqueName checks.
  static std::atomic<int> n{0};
  std::string name = "fake" + std::to_string(n++);
  auto d = std::make_shared<FakeDriver>(c);
  *out = d.get();
  EXPECT_TRUE(Register(name, d));
  return name;
}

// Spins with yield until p holds. It returns false after 20 seconds so that callers can ASSERT on
// it instead of hanging.
template <class Pred>
bool WaitFor(Pred p) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = RegisterFake(c_, &driver_);
    auto db = Open(name_, "fake-dsn");
    ASSERT_TRUE(db);
    db_ = *db;
  }
  // Members are destroyed in reverse order, so db_, and with it every connection that holds a
  // reference to c_, goes before c_ does.
  Counters c_;
  FakeDriver* driver_ = nullptr;
  std::string name_;
  std::shared_ptr<DB> db_;
};

TEST_F(PoolTest, RegistrationIsByUniqueName) {
  EXPECT_FALSE(Register(name_, std::make_shared<FakeDriver>(c_)));
  EXPECT_FALSE(Register("nil-driver", nullptr));
  auto db = Open("no-such-driver", "x");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "sqldb: unknown driver \"no-such-driver\"");
}

TEST_F(PoolTest, OpensLazilyAndReusesAnIdleConnectionAfterAReset) {
  EXPECT_EQ(c_.opens, 0);
  ASSERT_TRUE(db_->Exec("one"));
  ASSERT_TRUE(db_->Exec("two"));
  EXPECT_EQ(c_.opens, 1);
  // One reset for two uses: the test expects a reset only when an idle connection is taken again,
  // not on a fresh open.
  EXPECT_EQ(c_.resets, 1);  // before the second use
  EXPECT_EQ(db_->Stats().idle, 1);
  EXPECT_EQ(c_.execs, (std::vector<std::string>{"one@1", "two@1"}));
}

TEST_F(PoolTest, ABadIdleConnectionIsReplaced) {
  ASSERT_TRUE(db_->Exec("one"));
  // The idle connection's ResetSession now fails, so taking it for "two" should close it and open
  // connection 2.
  driver_->last->broken = true;
  ASSERT_TRUE(db_->Exec("two"));
  EXPECT_EQ(c_.opens, 2);
  EXPECT_EQ(c_.closes, 1);
  EXPECT_EQ(c_.execs.back(), "two@2");
  EXPECT_EQ(db_->Stats().open, 1);
}

TEST_F(PoolTest, AStatementRefusedWithBadConnectionIsRetriedOnAnotherConnection) {
  auto r = db_->Exec("bad");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsBadConn(r.error()));
  // Each try gets ErrBadConn from a new connection. live of 0 shows that each refused connection
  // was closed and not pooled.
  EXPECT_EQ(c_.opens, 3);  // the first try and two retries, each on a new connection
  EXPECT_EQ(c_.live, 0);
}

TEST_F(PoolTest, OpenFailureIsReturnedAndFreesItsPlace) {
  db_->SetMaxOpenConns(1);
  // The driver's text comes back unchanged. open of 0 shows that the failed open gave its place
  // back, so "two" can still open under a limit of 1.
  c_.failOpens = 1;
  auto r = db_->Exec("one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot connect to fake-dsn");
  EXPECT_EQ(db_->Stats().open, 0);
  ASSERT_TRUE(db_->Exec("two"));
}

TEST_F(PoolTest, AConnectionBeingClosedKeepsItsPlaceUntilItIsClosed) {
  db_->SetMaxOpenConns(1);
  db_->SetMaxIdleConns(0);  // every released connection is closed
  {
    std::lock_guard<std::mutex> lk(c_.mu);
    c_.holdCloses = true;
  }
  std::thread first([&] { EXPECT_TRUE(db_->Exec("one")); });
  // Waits until the first connection's Close is blocked on closeGate, after "one" has run.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(c_.mu);
    return c_.closing == 1;
  }));
  // The first connection is still being closed: the next caller waits for its place.
  std::thread second([&] { EXPECT_TRUE(db_->Exec("two")); });
  // waitCount of 1 means "two" is queued rather than opening. opens is still checked as 1 while
  // the close is held.
  ASSERT_TRUE(WaitFor([&] { return db_->Stats().waitCount == 1; }));
  {
    std::lock_guard<std::mutex> lk(c_.mu);
    EXPECT_EQ(c_.opens, 1);
    c_.holdCloses = false;
  }
  c_.closeGate.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(c_.opens, 2);
  // peak of 1 shows that the second connection opened only after the first one's Close returned.
  EXPECT_EQ(c_.peak, 1);  // never two client connections at once
}

TEST_F(PoolTest, CallersWaitInOrderWhenTheLimitIsReached) {
  db_->SetMaxOpenConns(1);
  auto first = db_->Begin();
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto tx = db_->Begin();
      ASSERT_TRUE(tx);
      {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back(i);
      }
      ASSERT_TRUE(tx->Commit());
    });
    // The next caller starts only once this one is queued.
    ASSERT_TRUE(WaitFor([&] { return db_->Stats().waitCount == i + 1; }));
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(order.empty());
  }
  ASSERT_TRUE(first->Commit());
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(c_.peak, 1);
  // Five commits: the first transaction's and one for each of the four threads.
  EXPECT_EQ(c_.commits, 5);
}

TEST_F(PoolTest, AWaitBeyondItsLimitFailsAndLeavesTheLine) {
  db_->SetMaxOpenConns(1);
  db_->SetConnWaitLimit(std::chrono::milliseconds(50));
  auto held = db_->Begin();
  ASSERT_TRUE(held);
  auto late = db_->Exec("late");
  ASSERT_FALSE(late);
  // With no transaction commit or rollback, the held connection stays busy past the 50 ms limit.
  EXPECT_EQ(late.error().Text(), "sqldb: no connection became free within 50 ms");
  EXPECT_EQ(db_->Stats().waitTimeouts, 1);

  // The caller that gave up is out of the line: the connection goes to the next caller,
  // who waits without a limit and is served once the transaction ends.
  db_->SetConnWaitLimit(std::chrono::milliseconds(0));
  std::thread next([&] { EXPECT_TRUE(db_->Exec("next")); });
  // waitCount is 2 here because it counts the wait that timed out too. It counts waits started,
  // not callers waiting now.
  ASSERT_TRUE(WaitFor([&] { return db_->Stats().waitCount == 2; }));
  ASSERT_TRUE(held->Commit());
  next.join();
  EXPECT_EQ(db_->Stats().inUse, 0);
  EXPECT_EQ(c_.peak, 1);
}

TEST_F(PoolTest, ATransactionIsPinnedAndRolledBackWhenDropped) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("a"));
    // "b" runs on connection 2 while the transaction keeps connection 1. inUse of 1 after "b"
    // returns shows connection 2 is back in the pool.
    ASSERT_TRUE(db_->Exec("b"));  // the pool uses another connection meanwhile
    ASSERT_TRUE(tx->Exec("c"));
    EXPECT_EQ(db_->Stats().inUse, 1);
  }
  EXPECT_EQ(c_.rollbacks, 1);
  EXPECT_EQ(db_->Stats().inUse, 0);
  EXPECT_EQ(c_.execs, (std::vector<std::string>{"a@1", "b@2", "c@1"}));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Rollback());
  // After a rollback, both Commit and Exec fail, with the text shown for Commit.
  EXPECT_EQ(tx->Commit().error().Text(), "sqldb: transaction has already been committed or rolled back");
  EXPECT_FALSE(tx->Exec("x"));
}

TEST_F(PoolTest, AConnectionWhoseRollbackFailedIsNotPooledAgain) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  driver_->last->failRollback = true;
  EXPECT_FALSE(tx->Rollback());
  // The connection is closed instead of going back idle: closes is 1 and open is 0.
  EXPECT_EQ(c_.closes, 1);
  EXPECT_EQ(db_->Stats().open, 0);
}

TEST_F(PoolTest, RowsHoldTheirConnectionUntilClosed) {
  db_->SetMaxOpenConns(1);
  auto rows = db_->Query("q");
  ASSERT_TRUE(rows);
  EXPECT_EQ(db_->Stats().inUse, 1);
  std::vector<std::int64_t> got;
  while (rows->Next()) got.push_back(std::get<std::int64_t>(rows->Values()[0]));
  EXPECT_EQ(got, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_TRUE(rows->Err());
  // Reading past the last row closes the rows and gives their connection back, without a call to
  // Close.
  EXPECT_EQ(db_->Stats().inUse, 0);  // the end of the rows closed them
  auto early = db_->Query("q");
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->Next());
  EXPECT_EQ(early->Text(0), "3");
  EXPECT_EQ(early->Columns(), (std::vector<std::string>{"n"}));
  EXPECT_TRUE(early->Close());
  // A second Close also succeeds.
  EXPECT_TRUE(early->Close());
  EXPECT_EQ(db_->Stats().inUse, 0);
}

TEST_F(PoolTest, AStatementOnATransactionClosesItsOpenRows) {
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  auto rows = tx->Query("q");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(tx->Exec("later"));
  // The later Exec on the same transaction closed these rows, so Next returns false and Err
  // carries the reason.
  EXPECT_FALSE(rows->Next());
  ASSERT_FALSE(rows->Err());
  EXPECT_EQ(rows->Err().error().Text(), "sqldb: rows closed by a later use of their transaction");
  ASSERT_TRUE(tx->Commit());
}

TEST_F(PoolTest, IdleConnectionsAreKeptUpToTheLimit) {
  db_->SetMaxIdleConns(1);
  {
    // Two transactions open at once need two connections. With an idle limit of 1, the second
    // release closes its connection.
    auto a = db_->Begin();
    auto b = db_->Begin();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Commit());
    ASSERT_TRUE(b->Commit());
  }
  EXPECT_EQ(db_->Stats().idle, 1);
  EXPECT_EQ(c_.closes, 1);
  // Lowering the limit closes idle connections right away, not at their next release.
  db_->SetMaxIdleConns(0);
  EXPECT_EQ(db_->Stats().idle, 0);
  EXPECT_EQ(c_.live, 0);
}

TEST_F(PoolTest, CloseWakesWaitersAndRefusesLaterCalls) {
  db_->SetMaxOpenConns(1);
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  std::thread waiter([&] {
    auto r = db_->Exec("late");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "sqldb: database is closed");
  });
  ASSERT_TRUE(WaitFor([&] { return db_->Stats().waitCount == 1; }));
  // Close wakes the waiter with "database is closed". The transaction still held commits normally,
  // and its connection is then closed, leaving live at 0.
  EXPECT_TRUE(db_->Close());
  waiter.join();
  ASSERT_TRUE(tx->Commit());  // the transaction in use ends normally; its connection is closed
  EXPECT_EQ(c_.live, 0);
  EXPECT_FALSE(db_->Exec("after"));
}

}  // namespace
}  // namespace sqldb
