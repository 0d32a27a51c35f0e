// Pools and transactions by id over the kavrin driver and its SQLite-backed stand-in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/resolve/appdbmanager.h"
#include "fenn/resolve/datacache.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace graphqlresolve {
namespace {

constexpr const char* kAddr = "127.0.0.1:1611";
const std::string kDsn = "zezivazurazir/pw#1@127.0.0.1:1611?ssl_mode=PREFERRED";

// Polls `p`, yielding between checks, until it holds or 20 seconds of steady-clock time pass; it
// returns false on timeout, so the caller's ASSERT fails instead of the test hanging.
template <class Pred>
bool WaitFor(Pred p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The kavrin driver, counting the connections it opens.
class CountingDriver : public sqldb::Driver {
 public:
  // Counts each open before handing it to the kavrin driver, so a test can tell a connection
  // reused from the pool (no new open) from a fresh one.
  ormel::Result<std::unique_ptr<sqldb::DriverConn>> Open(const std::string& dsn) override {
    ++opened;
    return inner_.Open(dsn);
  }
  std::atomic<int> opened{0};

 private:
  kavrindriver::KavrinStruct inner_;
};

// The function-local static runs its initializer once, so the driver is registered under
// "kavrin-counting" once however many tests call this; the heap-held shared pointer is never
// deleted, so the driver stays alive for any pool still using it.
CountingDriver& Counting() {
  static auto* d = [] {
    auto shared = std::make_shared<CountingDriver>();
    EXPECT_TRUE(sqldb::Register("kavrin-counting", shared));
    return new std::shared_ptr<CountingDriver>(shared);
  }();
  return **d;
}

class AppDBManagerTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly created database and a "shop" pool holding one empty table
  // `t`, which Count reads.
  void SetUp() override {
    kavrindriver::RegisterDriver();
    data_.CreateDatabase(kAddr, "zezivazurazir", "pw#1");
    ASSERT_TRUE(m_.OpenAppDB("shop", "kavrin", kDsn));
    ASSERT_TRUE(m_.getDB("shop")->Exec("create table `t` (`v` INTEGER)"));
  }
  // Returns -1 when the query fails or yields no row; closing the rows hands the connection back
  // to the pool before the next statement.
  int Count() {
    auto rows = m_.getDB("shop")->Query("select count(*) from `t`");
    EXPECT_TRUE(rows);
    if (!rows || !rows->Next()) return -1;
    const int n = std::stoi(*rows->Text(0));
    rows->Close();
    return n;
  }

  kavrin::testing::TestDataDir data_;
  AppDBManager m_;
};

// Every call naming an application without a pool fails with the name in the message, and both
// look-ups give null rather than an error.
TEST_F(AppDBManagerTest, UnknownApplicationIsRefusedByName) {
  EXPECT_EQ(m_.BeginTransaction("1", "nope").error().Text(), "invalid app:nope");
  EXPECT_EQ(m_.CommitTransaction("1", "nope").error().Text(), "invalid app:nope");
  EXPECT_EQ(m_.RollbackTransaction("1", "nope").error().Text(), "invalid app:nope");
  EXPECT_EQ(m_.getDB("nope"), nullptr);
  EXPECT_EQ(m_.getTransTx("1", "nope"), nullptr);
}

TEST_F(AppDBManagerTest, TransactionsByIdCommitAndRollBack) {
  // Both are open at once (SQLite takes one writer at a time, so b writes after a ended).
  ASSERT_TRUE(m_.BeginTransaction("a", "shop"));
  ASSERT_TRUE(m_.BeginTransaction("b", "shop"));
  ASSERT_TRUE(m_.getTransTx("a", "shop")->Exec("insert into `t` values (1)"));
  ASSERT_TRUE(m_.RollbackTransaction("a", "shop"));
  ASSERT_TRUE(m_.getTransTx("b", "shop")->Exec("insert into `t` values (2)"));
  ASSERT_TRUE(m_.CommitTransaction("b", "shop"));
  EXPECT_EQ(m_.getTransTx("a", "shop"), nullptr);
  EXPECT_EQ(m_.getTransTx("b", "shop"), nullptr);
  // Only b's insert of 2 remains: a's insert was rolled back, so the table holds one row.
  EXPECT_EQ(Count(), 1);
  // An id that was never begun: no error, nothing happens.
  EXPECT_TRUE(m_.CommitTransaction("never", "shop"));
  EXPECT_TRUE(m_.RollbackTransaction("never", "shop"));
}

// Each open transaction holds one pool connection until it ends; twenty are open here, which this
// test shows is the pool's bound.
TEST_F(AppDBManagerTest, TheTwentyFirstConnectionWaitsUntilOneIsReleased) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m_.BeginTransaction("t" + std::to_string(i), "shop"));
  auto db = m_.getDB("shop");
  EXPECT_EQ(db->Stats().open, 20);
  std::atomic<bool> begun{false};
  std::thread late([&] {
    ASSERT_TRUE(m_.BeginTransaction("t20", "shop"));
    begun = true;
  });
  // A wait count of 1 shows the 21st begin is blocked on the pool, not refused; `begun` still
  // false confirms it has not returned.
  ASSERT_TRUE(WaitFor([&] { return db->Stats().waitCount == 1; }));
  EXPECT_FALSE(begun.load());
  // Statements of open transactions still run while the begin waits.
  ASSERT_TRUE(m_.getTransTx("t3", "shop")->Exec("insert into `t` values (3)"));
  // Committing t3 frees its connection for the waiting begin, so the open count stays at 20 after
  // the join.
  ASSERT_TRUE(m_.CommitTransaction("t3", "shop"));
  late.join();
  EXPECT_TRUE(begun.load());
  EXPECT_EQ(db->Stats().open, 20);
  // t3 was already committed, so its rollback is the no-op of an id that is not open; rolling back
  // the others discards nothing, leaving only t3's row.
  for (int i = 0; i <= 20; ++i) ASSERT_TRUE(m_.RollbackTransaction("t" + std::to_string(i), "shop"));
  EXPECT_EQ(Count(), 1);
}

TEST_F(AppDBManagerTest, ABurstOfRequestsReusesTheConnectionsOfTheLastOne) {
  CountingDriver& driver = Counting();
  ASSERT_TRUE(m_.OpenAppDB("burst", "kavrin-counting", kDsn));
  auto db = m_.getDB("burst");
  constexpr int kBurst = 8;
  // All eight result sets are kept open together, so the pool must hold eight connections in use
  // at once.
  auto holdAll = [&] {
    // Each open result holds its connection until it is closed.
    std::vector<sqldb::Rows> held;
    for (int i = 0; i < kBurst; ++i) {
      auto rows = db->Query("select count(*) from `t`");
      EXPECT_TRUE(rows);
      if (rows) held.push_back(std::move(*rows));
    }
    EXPECT_EQ(db->Stats().inUse, kBurst);
  };
  holdAll();
  const int opened = driver.opened.load();
  // The first burst opens exactly eight connections; the second must reuse them without opening
  // more.
  EXPECT_EQ(opened, kBurst);
  EXPECT_EQ(db->Stats().idle, kBurst);  // every returned connection stays open
  holdAll();
  // Concurrent requests, never more at once than the pool keeps idle.
  std::vector<std::thread> clients;
  for (int c = 0; c < kBurst; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto rows = db->Query("select count(*) from `t`");
        ASSERT_TRUE(rows);
        while (rows->Next()) {
        }
        EXPECT_TRUE(rows->Err());
      }
    });
  for (auto& t : clients) t.join();
  // Across the second burst and 200 concurrent queries no connection was opened, since at most
  // eight run at a time and eight stay idle.
  EXPECT_EQ(driver.opened.load(), opened);
  EXPECT_EQ(db->Stats().open, kBurst);
}

// Reloading "shop" installs a new pool, while the old pool and the transaction begun on it keep
// working, so both inserts are counted.
TEST_F(AppDBManagerTest, AReloadLeavesThePoolInUseWorking) {
  auto old = m_.getDB("shop");
  ASSERT_TRUE(m_.BeginTransaction("open", "shop"));
  ASSERT_TRUE(m_.OpenAppDB("shop", "kavrin", kDsn));
  EXPECT_NE(m_.getDB("shop"), old);
  ASSERT_TRUE(old->Exec("insert into `t` values (7)"));
  ASSERT_TRUE(m_.getTransTx("open", "shop")->Exec("insert into `t` values (8)"));
  ASSERT_TRUE(m_.CommitTransaction("open", "shop"));
  EXPECT_EQ(Count(), 2);
  // A reload with an unregistered driver fails and leaves the installed pool in place.
  EXPECT_FALSE(m_.OpenAppDB("shop", "nosuchdriver", kDsn));
  EXPECT_EQ(Count(), 2);  // the installed pool stays
}

// The statement has the cache's form for table `t`, so ageing `t` reaches the entry.
TEST_F(AppDBManagerTest, ACommitAgesTheTablesItWroteAgain) {
  const std::string sql = "select * from `t`  where 1=1  limit 1000";
  ASSERT_TRUE(m_.BeginTransaction("w", "shop"));
  ASSERT_TRUE(m_.getTransTx("w", "shop")->Exec("insert into `t` values (1)"));
  // Records that transaction w wrote `t`, so its commit ages `t` again and drops the entry cached
  // between the write and the commit.
  m_.NoteWrite("w", "shop", "t");
  // A reader outside the transaction caches the old rows before the commit lands.
  dataCache().CacheData("shop", sql, {}, graphql::Value("old rows"));
  ASSERT_TRUE(m_.CommitTransaction("w", "shop"));
  EXPECT_EQ(dataCache().findData("shop", sql, {}), std::nullopt);
}

// APP_ROOT points at the test's data directory, which lacks etc/dbconf.json, so the settings
// cannot be read.
TEST_F(AppDBManagerTest, InitAppDBWithoutDatabaseSettingsFailsAndInstallsNothing) {
  const char* old = std::getenv("APP_ROOT");
  const std::string saved = old ? old : "";
  ::setenv("APP_ROOT", data_.Path().c_str(), 1);  // no etc/dbconf.json there
  auto st = m_.InitAppDB("other", "zezivazurazir");
  // Restores the earlier value, or removes the variable if there was none, before any check, so
  // later tests see the original environment.
  if (old)
    ::setenv("APP_ROOT", saved.c_str(), 1);
  else
    ::unsetenv("APP_ROOT");
  EXPECT_FALSE(st);
  EXPECT_EQ(m_.getDB("other"), nullptr);
}

}  // namespace
}  // namespace graphqlresolve
