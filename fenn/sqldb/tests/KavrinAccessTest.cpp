// The access layer with the kavrin driver over the client stand-in: lazy connections, the
// pool limit under load, waiting transactions, and the data service's statement shapes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fenn/kavrindriver/Connection.h"
#include "fenn/sqldb/DB.h"
#include "platform/kavrinclient/kvx_test.h"
#include "platform/kavrinclient/testing/TestDatabase.h"

namespace sqldb {
namespace {

constexpr const char* kAddr = "127.0.0.1:1611";
const std::string kDsn = "zezivazurazir/pw#1@127.0.0.1:1611?ssl_mode=PREFERRED";

template <class Pred>
bool WaitFor(Pred p) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class KavrinAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kavrindriver::RegisterDriver());
    data_.CreateDatabase(kAddr, "zezivazurazir", "pw#1");
    auto db = Open("kavrin", kDsn);
    ASSERT_TRUE(db);
    db_ = *db;
    db_->SetMaxOpenConns(20);
  }
  void TearDown() override {
    db_.reset();
    int64_t conns = -1, stmts = -1;
    kvx_test_handle_counts(&conns, &stmts, nullptr);
    EXPECT_EQ(conns, 0);
    EXPECT_EQ(stmts, 0);
  }

  int64_t Count(const std::string& sql) {
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Text());
    if (!rows || !rows->Next()) return -1;
    return std::stoll(*rows->Text(0));
  }

  kavrin::testing::TestDataDir data_;
  std::shared_ptr<DB> db_;
};

TEST_F(KavrinAccessTest, OpeningAnUnreachableAddressSucceedsAndTheFirstStatementFails) {
  auto db = Open("kavrin", "zezivazurazir/pw#1@10.1.1.1:9?ssl_mode=PREFERRED");
  ASSERT_TRUE(db);
  auto r = (*db)->Exec("select 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Text(),
      "kvxError at API kvx_connect error code is 510 , error message is : cannot reach a database at address "
      "'10.1.1.1:9'");
  EXPECT_EQ((*db)->Stats().open, 0);
  // A wrong password fails the same way, without the password in the text.
  auto wrong = Open("kavrin", "zezivazurazir/nope@127.0.0.1:1611");
  ASSERT_TRUE(wrong);
  auto w = (*wrong)->Ping();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text().find("nope"), std::string::npos);
}

TEST_F(KavrinAccessTest, FortyThreadsNeverHoldMoreThanTwentyClientConnections) {
  ASSERT_TRUE(db_->Exec("create table `hits` (`id` INTEGER PRIMARY KEY, `worker` INTEGER)"));
  kvx_test_reset_peak();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 40; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        if (!db_->Exec("insert into `hits` (`worker`) values (?)", {std::int32_t{w}})) ++failures;
        auto rows = db_->Query("select count(*) `cnt` from `hits` where `worker` = ?", {std::int32_t{w}});
        if (!rows || !rows->Next() || *rows->Text(0) != std::to_string(i + 1)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t peak = 0;
  kvx_test_handle_counts(nullptr, nullptr, &peak);
  EXPECT_LE(peak, 20);
  EXPECT_GE(peak, 1);
  EXPECT_LE(db_->Stats().open, 20);
  EXPECT_EQ(Count("select count(*) from `hits`"), 200);
}

TEST_F(KavrinAccessTest, BeginWaitsUntilAConnectionIsFree) {
  db_->SetMaxOpenConns(1);
  ASSERT_TRUE(db_->Exec("create table `t` (`v` INTEGER)"));
  auto first = db_->Begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Exec("insert into `t` values (1)"));
  std::atomic<bool> begun{false};
  std::thread second([&] {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    begun = true;
    auto rows = tx->Query("select count(*) from `t`");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Text(0), "1");  // it began after the first committed
    ASSERT_TRUE(rows->Close());
    ASSERT_TRUE(tx->Commit());
  });
  ASSERT_TRUE(WaitFor([&] { return db_->Stats().waitCount == 1; }));
  EXPECT_FALSE(begun.load());
  ASSERT_TRUE(first->Commit());
  second.join();
  EXPECT_TRUE(begun.load());
}

TEST_F(KavrinAccessTest, CommitIsVisibleRollbackIsNotAndADroppedTransactionRollsBack) {
  ASSERT_TRUE(db_->Exec("create table `acct` (`id` INTEGER PRIMARY KEY, `v` INTEGER)"));
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("insert into `acct` (`v`) values (?)", {std::int64_t{1}}));
    EXPECT_EQ(Count("select count(*) from `acct`"), 0);  // not yet, from another connection
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Count("select count(*) from `acct`"), 1);
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("insert into `acct` (`v`) values (2)"));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Count("select count(*) from `acct`"), 1);
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("insert into `acct` (`v`) values (3)"));
  }  // dropped
  EXPECT_EQ(Count("select count(*) from `acct`"), 1);
  // The connections went back with autocommit on: a plain statement is visible at once.
  ASSERT_TRUE(db_->Exec("insert into `acct` (`v`) values (4)"));
  sqlite3* direct = data_.OpenDirect(kAddr);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(direct, "select group_concat(v) from acct", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "1,4");
  sqlite3_finalize(st);
  sqlite3_close(direct);
}

// The kavrin driver, noting the connections it opens.
class SpyDriver : public Driver {
 public:
  ormel::Result<std::unique_ptr<DriverConn>> Open(const std::string& dsn) override {
    auto c = real_.Open(dsn);
    if (c) opened.push_back(dynamic_cast<kavrindriver::kavrinConnection*>(c->get()));
    return c;
  }
  std::vector<kavrindriver::kavrinConnection*> opened;

 private:
  kavrindriver::KavrinStruct real_;
};

TEST_F(KavrinAccessTest, AConnectionWhoseServerWentAwayIsReplacedBeforeReuse) {
  auto spy = std::make_shared<SpyDriver>();
  ASSERT_TRUE(Register("kavrin-spy", spy));
  auto db = Open("kavrin-spy", kDsn);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("create table `r` (`v` INTEGER)"));
  ASSERT_EQ(spy->opened.size(), 1u);
  kvx_test_break_connection(spy->opened[0]->connectionHandler);  // idle in the pool now
  auto r = (*db)->Exec("insert into `r` values (1)");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(spy->opened.size(), 2u);
  EXPECT_EQ((*db)->Stats().open, 1);
  EXPECT_EQ(Count("select count(*) from `r`"), 1);
}

// The runs of a statement on one connection share one kept list of its columns' names (a
// reader may know the columns by it: the list never changes); once its table changed, the
// statement's rows have a list of their own with the new names.
TEST_F(KavrinAccessTest, KeptColumnListsAreOnePerColumnsAndFollowAChangedTable) {
  ASSERT_TRUE(db_->Exec("create table `kc` (`id` INTEGER PRIMARY KEY, `a` INTEGER)"));
  ASSERT_TRUE(db_->Exec("insert into `kc` (`id`, `a`) values (1, 2)"));
  auto tx = db_->Begin();  // one connection for every statement below
  ASSERT_TRUE(tx);
  const auto kept = [&](const std::string& sql, const std::vector<std::string>& names) {
    auto rows = tx->Query(sql, {std::int64_t{0}});
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().Text());
    if (!rows) return std::shared_ptr<const std::vector<std::string>>();
    EXPECT_EQ(rows->Columns(), names) << sql;
    if (rows->KeptColumns() != nullptr) EXPECT_EQ(*rows->KeptColumns(), names) << sql;
    EXPECT_TRUE(rows->Next());
    return rows->KeptColumns();
  };
  const auto first = kept("select * from `kc` where `id` > ?", {"id", "a"});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kept("select * from `kc` where `id` > ?", {"id", "a"}), first);
  kept("select * from `kc` where `id` > ? limit 5", {"id", "a"});  // its own list or that one
  EXPECT_EQ(kept("select * from `kc` where `id` > ?", {"id", "a"}), first);
  const auto other = kept("select `a`, `id` from `kc` where `id` > ?", {"a", "id"});
  EXPECT_NE(other, first);
  ASSERT_TRUE(tx->Commit());
  {
    auto conn = db_->Begin();  // the same connection (the only one used so far) changes the table
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("alter table `kc` add column `b` INTEGER"));
    auto rows = conn->Query("select * from `kc` where `id` > ?", {std::int64_t{0}});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "a", "b"}));
    EXPECT_NE(rows->KeptColumns(), first);
    if (rows->KeptColumns() != nullptr)
      EXPECT_EQ(*rows->KeptColumns(), (std::vector<std::string>{"id", "a", "b"}));
    ASSERT_TRUE(conn->Commit());
  }
}

TEST_F(KavrinAccessTest, TheDataServicesStatementShapesRun) {
  // Migration: the table count in DB_TABLES, then the table.
  EXPECT_EQ(
      Count(
          "select count(*) `cnt` from DB_TABLES where TABLE_NAME = 'user_info' and OWNER = 'ZEZIVAZURAZIR'"),
      0);
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE `user_info` (`id` BIGINT PRIMARY KEY, `userName` VARCHAR(100), "
                "`age` INTEGER, `score` NUMBER(10,2), `active` BOOLEAN)"));
  EXPECT_EQ(
      Count(
          "select count(*) `cnt` from DB_TABLES where TABLE_NAME = 'user_info' and OWNER = 'ZEZIVAZURAZIR'"),
      1);
  // Inserts with ordered arguments.
  for (int i = 1; i <= 5; ++i) {
    auto r = db_->Exec(
        "insert into `user_info` (`id`, `userName`, `age`, `score`, `active`) values (?, ?, ?, ?, ?)",
        {std::int64_t{i}, std::string("user") + std::to_string(i), std::int32_t{20 + i}, 1.5 * i,
         i % 2 == 0});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->rowsAffected, 1);
    EXPECT_EQ(*r->lastInsertId, i);
  }
  // Update.
  auto u = db_->Exec("update `user_info` set `userName` = ?, `age` = ? where `id` = ?",
                     {std::string("renamed"), std::int32_t{99}, std::int64_t{2}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->rowsAffected, 1);
  // The cursor statement: offset and count.
  auto cur = db_->Query("select `id` from `user_info` where `age` > ? order by `id` desc limit 1, 1",
                        {std::int32_t{0}});
  ASSERT_TRUE(cur);
  ASSERT_TRUE(cur->Next());
  EXPECT_EQ(cur->Text(0), "4");
  EXPECT_FALSE(cur->Next());
  auto page = db_->Query("select * from `user_info` where `id` >= ? order by `id` asc limit 1000, 1",
                         {std::int64_t{1}});
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->Next());
  EXPECT_TRUE(page->Err());
  // The list statement, every value as raw text.
  auto list = db_->Query("select * from `user_info` order by `id` limit 1000");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Columns(), (std::vector<std::string>{"id", "userName", "age", "score", "active"}));
  std::vector<std::vector<std::optional<std::string>>> got;
  while (list->Next()) got.push_back(list->TextRow());
  ASSERT_TRUE(list->Err());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (std::vector<std::optional<std::string>>{"1", "user1", "21", "1.5", "false"}));
  EXPECT_EQ(got[1], (std::vector<std::optional<std::string>>{"2", "renamed", "99", "3", "true"}));
  // NULLs read as NULL.
  ASSERT_TRUE(db_->Exec("insert into `user_info` (`id`) values (?)", {std::int64_t{6}}));
  auto nulls = db_->Query("select `userName`, `age` from `user_info` where `id` = ?", {std::int64_t{6}});
  ASSERT_TRUE(nulls);
  ASSERT_TRUE(nulls->Next());
  EXPECT_EQ(nulls->TextRow(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  // Aggregation.
  auto agg = db_->Query("select count(`id`), max(`age`), sum(`score`) from `user_info` where `id` <= ?",
                        {std::int64_t{5}});
  ASSERT_TRUE(agg);
  ASSERT_TRUE(agg->Next());
  EXPECT_EQ(agg->TextRow(), (std::vector<std::optional<std::string>>{"5", "99", "22.5"}));
  // Delete.
  auto d = db_->Exec("delete from `user_info` where `id` = ?", {std::int64_t{6}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rowsAffected, 1);
}

// A reader that keeps every row in one vector gets each row's own values, whatever the rows
// before it held in the same columns (long and short texts, NULLs, a text after a NULL).
TEST_F(KavrinAccessTest, RowsMovedIntoOneVectorKeepEachRowsValues) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE `kept` (`id` BIGINT, `name` VARCHAR(200), `score` REAL)"));
  const std::string longText(120, 'L');
  const std::vector<std::vector<Value>> want = {
      {std::int64_t{1}, std::string("a text longer than a short string buffer"), 1.5},
      {std::int64_t{2}, std::monostate{}, std::monostate{}},
      {std::int64_t{3}, std::string("x"), -2.25},
      {std::int64_t{4}, longText, 0.0},
      {std::int64_t{5}, std::string(""), 3.0},
  };
  for (const auto& row : want) ASSERT_TRUE(db_->Exec("insert into `kept` values (?, ?, ?)", row));
  auto rows = db_->Query("select `id`, `name`, `score` from `kept` order by `id`");
  ASSERT_TRUE(rows);
  std::vector<Value> flat;
  while (rows->Next()) rows->AppendValuesTo(flat);
  ASSERT_TRUE(rows->Err());
  ASSERT_EQ(flat.size(), want.size() * 3);
  for (std::size_t r = 0; r < want.size(); ++r)
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_EQ(flat[r * 3 + c], want[r][c]) << "row " << r << " column " << c;
}

// Rows read as cells through the access layer stand for the values Next reads, with the bytes
// of their texts; the rows end (and free their connection) at the last row, and rows left
// after the first row are freed when dropped.
TEST_F(KavrinAccessTest, RowsReadAsCellsStandForTheirValues) {
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE `cells` (`id` BIGINT, `name` VARCHAR(200), `score` REAL, `n` INTEGER)"));
  const std::vector<std::vector<Value>> want = {
      {std::int64_t{1}, std::string("a text longer than a short string buffer"), 1.5, std::int32_t{-3}},
      {std::int64_t{2}, std::monostate{}, std::monostate{}, std::monostate{}},
      {std::int64_t{3}, std::string(""), -2.25, std::int32_t{2147483647}},
  };
  for (const auto& row : want) ASSERT_TRUE(db_->Exec("insert into `cells` values (?, ?, ?, ?)", row));
  const std::string sql = "select `id`, `name`, `score`, `n` from `cells` order by `id`";
  {
    auto rows = db_->Query(sql);
    ASSERT_TRUE(rows);
    std::size_t r = 0;
    for (; rows->NextCells(); ++r) {
      ASSERT_LT(r, want.size());
      const auto& cells = rows->Cells();
      ASSERT_EQ(cells.size(), 4u);
      std::size_t bytes = 0;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        EXPECT_EQ(ValueOf(cells[c]), want[r][c]) << "row " << r << " column " << c;
        bytes += DataBytes(cells[c]);
      }
      EXPECT_EQ(rows->CellBytes(), bytes);
    }
    EXPECT_EQ(r, want.size());
    EXPECT_TRUE(rows->Err());
    EXPECT_FALSE(rows->NextCells());  // ended: nothing more, no error
    EXPECT_TRUE(rows->Err());
  }
  for (int i = 0; i < 30; ++i) {  // more than the pool holds: each dropped rows object frees its connection
    auto rows = db_->Query(sql);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->NextCells());
    EXPECT_EQ(ValueOf(rows->Cells()[0]), Value(std::int64_t{1}));
  }
}

}  // namespace
}  // namespace sqldb
