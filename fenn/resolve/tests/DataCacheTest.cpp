// The result cache with an injected clock: hits, ageing by table, the sweep, and keys that
// keep different requests apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "fenn/resolve/datacache.h"

namespace graphqlresolve {
namespace {

using graphql::Value;

class DataCacheTest : public ::testing::Test {
 protected:
  std::atomic<std::int64_t> now_{1'000'000'000'000};
  DataCache cache_{[this] { return now_.load(); }, std::nullopt};
};

TEST_F(DataCacheTest, HitThenAgedByAWriteToItsTable) {
  const std::string sql = "select * from `user`  where 1=1  and `id`=? limit 1000";
  cache_.CacheData("app", sql, {std::int64_t{5}}, Value("rows"));
  EXPECT_EQ(cache_.findData("app", sql, {std::int64_t{5}}), Value("rows"));
  EXPECT_EQ(cache_.findData("other", sql, {std::int64_t{5}}), std::nullopt);
  EXPECT_EQ(cache_.findData("app", sql, {std::int64_t{6}}), std::nullopt);

  const std::string users = "select * from `users`  where 1=1  limit 1000";
  cache_.CacheData("app", users, {}, Value("users"));
  cache_.AgeData("app", "user");
  EXPECT_EQ(cache_.findData("app", sql, {std::int64_t{5}}), std::nullopt);
  EXPECT_EQ(cache_.findData("app", users, {}), Value("users"));  // another table
  EXPECT_EQ(cache_.Size("app"), 2u);                             // aged entries stay until swept
  cache_.CacheData("app", sql, {std::int64_t{5}}, Value("fresh"));
  EXPECT_EQ(cache_.findData("app", sql, {std::int64_t{5}}), Value("fresh"));
}

// A value read from a snapshot taken before a later write (its aging count no longer the
// application's) is not stored; a write in another application does not matter.
TEST_F(DataCacheTest, AValueReadBeforeALaterWriteIsNotStored) {
  struct Case {
    const char* name;
    const char* agedApp;  // where a write ages a table after the count was taken (nullptr: none)
    bool withCount;       // the store names the count it was read under
    bool stored;
  };
  const Case cases[] = {
      {"no write since", nullptr, true, true},
      {"a write to the application since", "app", true, false},
      {"a write to another application", "other", true, true},
      {"no count given", "app", false, true},
  };
  const std::string sql = "select * from `user`  where 1=1  limit 1000";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.AgeData("app", "user");  // whatever an earlier case stored is not served
    const std::uint64_t count = cache_.Agings("app");
    if (c.agedApp != nullptr) cache_.AgeData(c.agedApp, "group");
    cache_.CacheData("app", sql, {}, Value(c.name), {}, 0, c.withCount ? std::optional(count) : std::nullopt);
    EXPECT_EQ(cache_.findData("app", sql, {}), c.stored ? std::optional(Value(c.name)) : std::nullopt);
  }
}

TEST_F(DataCacheTest, SweepRemovesEntriesOlderThanThirtySeconds) {
  cache_.CacheData("app", "select 1", {}, Value(1));
  now_ += 10'000'000'000;
  cache_.CacheData("app", "select 2", {}, Value(2));
  now_ += 20'000'000'000;  // the first is exactly 30 s old: kept
  cache_.Sweep();
  EXPECT_EQ(cache_.Size("app"), 2u);
  now_ += 1;
  cache_.Sweep();
  EXPECT_EQ(cache_.findData("app", "select 1", {}), std::nullopt);
  EXPECT_EQ(cache_.findData("app", "select 2", {}), Value(2));
  now_ += 10'000'000'000;
  cache_.Sweep();
  EXPECT_EQ(cache_.Size("app"), 0u);
}

// A write ages exactly the entries whose statement names its table, whether the table was aged
// before the entries were stored or first after, whether the application has had more tables
// aged than the cache notes, and for an entry stored again under its key after it was aged.
TEST(DataCacheAgingTest, AWriteAgesTheEntriesNamingItsTableHoweverManyTablesWereAgedBefore) {
  struct Case {
    const char* name;
    int othersBefore;  // other tables aged before the stores
    bool tableBefore;  // the table aged once before the stores too
  };
  const Case cases[] = {
      {"the table first aged after the stores", 0, false},
      {"the table aged before the stores", 0, true},
      {"after a few other tables", 3, false},
      {"the table the last one noted", static_cast<int>(DataCache::kNotedTables) - 1, false},
      {"more tables aged than are noted", static_cast<int>(DataCache::kNotedTables), false},
      {"more tables than are noted, the table aged before the stores",
       static_cast<int>(DataCache::kNotedTables) + 5, true},
  };
  const std::string emp = "select * from `emp`  where 1=1  and `deptId`=? limit 20";
  const std::string dept = "select * from `dept`  where 1=1  limit 20";
  const std::string archive = "select * from `emp_archive`  where 1=1  limit 20";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataCache cache([] { return std::int64_t{1}; }, std::nullopt);
    cache.CacheData("app", "select 0", {}, Value(0));  // the application has entries from the start
    for (int i = 0; i < c.othersBefore; ++i) cache.AgeData("app", "t" + std::to_string(i));
    if (c.tableBefore) cache.AgeData("app", "emp");
    const auto store = [&](const std::string& sql, int v) {
      cache.CacheData("app", sql, {std::int64_t{7}}, Value(v));
    };
    const auto served = [&](const std::string& sql) { return cache.findData("app", sql, {std::int64_t{7}}); };
    store(emp, 1);
    store(dept, 2);
    store(archive, 3);
    cache.AgeData("app", "emp");
    EXPECT_EQ(served(emp), std::nullopt);
    EXPECT_EQ(served(dept), Value(2));
    EXPECT_EQ(served(archive), Value(3));
    // Stored again under its key it is served, until its table is written again.
    store(emp, 4);
    EXPECT_EQ(served(emp), Value(4));
    cache.AgeData("app", "dept");
    EXPECT_EQ(served(emp), Value(4));
    EXPECT_EQ(served(dept), std::nullopt);
    cache.AgeData("app", "emp");
    EXPECT_EQ(served(emp), std::nullopt);
    EXPECT_EQ(served(archive), Value(3));
    cache.AgeData("app", "emp_archive");
    EXPECT_EQ(served(archive), std::nullopt);
    EXPECT_EQ(cache.Size("app"), 4u);
  }
}

TEST_F(DataCacheTest, KeysKeepDifferentStatementsArgumentsAndShapesApart) {
  // Plain substitution would give all three the key "... `a`=x and `b`=y".
  cache_.CacheData("app", "select * from `t` where `a`=? and `b`=?", {std::string("x"), std::string("y")},
                   Value(1));
  EXPECT_EQ(cache_.findData("app", "select * from `t` where `a`=x and `b`=?", {std::string("y")}),
            std::nullopt);
  EXPECT_EQ(cache_.findData("app", "select * from `t` where `a`=? and `b`=?", {std::string("x and `b`=y")}),
            std::nullopt);
  // A text and an integer of the same text differ.
  cache_.CacheData("app", "select ?", {std::string("1")}, Value("text"));
  EXPECT_EQ(cache_.findData("app", "select ?", {std::int64_t{1}}), std::nullopt);
  // The same statement for a list and for a paged record.
  cache_.CacheData("app", "select * from `t`", {}, Value("list"), "list GDept");
  EXPECT_EQ(cache_.findData("app", "select * from `t`", {}, "paged Deptwithpage first=10"), std::nullopt);
  EXPECT_EQ(cache_.findData("app", "select * from `t`", {}, "list GDept"), Value("list"));
  EXPECT_NE(substituteSpaceHolder("?", {std::string("a,b")}), substituteSpaceHolder("?", {std::string("a")}));
}

// Keys keep apart every two requests that differ in an argument's type, length or text, in how
// the texts split into arguments or in the shape, however the parts could run into one another;
// equal requests meet under one key, made whole or from a head kept for the statement and shape.
TEST(DataCacheKeyTest, KeysTellApartEveryTwoDifferentRequests) {
  using namespace std::string_literals;
  struct Request {
    std::string sql;
    SqlArgs args;
    std::string shape;
  };
  const std::vector<Request> requests = {
      {"?", {"a\0'?"s}, "list T"},
      {"?", {"a"s}, "list T"},
      {"?", {""s}, "list T"},
      {"?", {std::monostate{}}, "list T"},
      {"?", {"NULL"s}, "list T"},
      {"?", {"1"s}, "list T"},
      {"?", {std::int64_t{1}}, "list T"},
      {"?", {std::int32_t{1}}, "list T"},
      {"?", {1.0}, "list T"},
      {"?", {"1.5"s}, "list T"},
      {"?", {1.5}, "list T"},
      {"?", {std::int64_t{-1234567890123}}, "list T"},
      {"?", {std::numeric_limits<std::int64_t>::min()}, "list T"},
      {"?", {std::string(40, 'x')}, "list T"},
      {"?", {std::string(41, 'x')}, "list T"},
      {"? ?", {"a"s, "b"s}, "list T"},
      {"? ?", {"a b"s, ""s}, "list T"},
      {"? ?", {"a"s, "b"s}, "list"},
      {"? ?", {"a"s, "b"s}, ""},
      {"?", {"a"s}, "list T|?"},
      {"", {}, "list T|?"},
      {"?", {"a"s}, ""},
  };
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    const std::string key = DataCache::MakeKey(r.sql, r.args, r.shape);
    const std::size_t marks = static_cast<std::size_t>(std::count(r.sql.begin(), r.sql.end(), '?'));
    EXPECT_EQ(DataCache::KeyOfHead(DataCache::MakeKeyHead(r.sql, r.shape), marks, r.args), key) << i;
    auto [at, fresh] = seen.emplace(key, i);
    EXPECT_TRUE(fresh) << "requests " << at->second << " and " << i << " share a key";
  }
}

// What an entry of `sql` without arguments or shape, whose value is estimated at `bytes`, costs
// the cache: measured on a cache of its own.
std::size_t Cost(const std::string& sql, std::size_t bytes) {
  DataCache measure({}, std::nullopt);
  measure.CacheData("m", sql, {}, Value(1), {}, bytes);
  return measure.Bytes();
}

// An entry costs its value's estimate and something for its key: more for a larger value, and
// the same for statements of one length.
TEST(DataCacheCostTest, AnEntryCostsItsValueAndItsKey) {
  EXPECT_GT(Cost("select 1", 1000), 1000u);
  EXPECT_EQ(Cost("select 1", 1000) - Cost("select 1", 0), 1000u);
  EXPECT_EQ(Cost("select 1", 10), Cost("select 2", 10));
  EXPECT_GT(Cost("select 12345", 10), Cost("select 1", 10));
}

TEST_F(DataCacheTest, TheOldestEntriesOfAnyApplicationMakeRoomPastTheBound) {
  // Room for three entries of 1,000 bytes: statements of one length cost the same.
  cache_.SetMaxBytes(3 * Cost("select 1", 1000));
  cache_.CacheData("a", "select 1", {}, Value(1), {}, 1000);
  cache_.CacheData("b", "select 2", {}, Value(2), {}, 1000);
  cache_.CacheData("a", "select 3", {}, Value(3), {}, 1000);
  EXPECT_EQ(cache_.Bytes(), 3 * Cost("select 1", 1000));
  cache_.CacheData("b", "select 4", {}, Value(4), {}, 1000);  // the first one leaves
  EXPECT_EQ(cache_.findData("a", "select 1", {}), std::nullopt);
  cache_.CacheData("b", "select 2", {}, Value(22), {}, 1000);  // stored again: now the newest
  cache_.CacheData("a", "select 5", {}, Value(5), {}, 1000);   // "select 3" is the oldest
  EXPECT_EQ(cache_.findData("a", "select 3", {}), std::nullopt);
  for (const auto& [app, sql, v] :
       {std::tuple{"b", "select 4", 4}, {"b", "select 2", 22}, {"a", "select 5", 5}})
    EXPECT_EQ(cache_.findData(app, sql, {}), Value(v)) << sql;
  EXPECT_EQ(cache_.Bytes(), 3 * Cost("select 1", 1000));
  // One entry worth all the room empties the cache for itself.
  cache_.CacheData("c", "select 6", {}, Value(6), {}, 3 * Cost("select 1", 1000) - Cost("select 6", 0));
  EXPECT_EQ(cache_.Size("a") + cache_.Size("b"), 0u);
  EXPECT_EQ(cache_.findData("c", "select 6", {}), Value(6));
}

TEST_F(DataCacheTest, BytesFollowEveryStoreReplaceRefusalAndSweep) {
  cache_.SetMaxBytes(10000);
  struct Step {
    const char* what;
    std::function<void()> run;
    std::size_t bytes;               // the cache's bytes after it
    std::optional<Value> selectOne;  // what "select 1" then gives
  };
  const Step steps[] = {
      {"stored", [&] { cache_.CacheData("a", "select 1", {}, Value(1), {}, 500); }, Cost("select 1", 500),
       Value(1)},
      {"replaced by a smaller value", [&] { cache_.CacheData("a", "select 1", {}, Value(2), {}, 100); },
       Cost("select 1", 100), Value(2)},
      {"a second entry", [&] { cache_.CacheData("a", "select 2", {}, Value(3), {}, 100); },
       2 * Cost("select 1", 100), Value(2)},
      // A value larger than the whole cache is not kept, and the older value of its key is gone.
      {"replaced by one too large to keep",
       [&] { cache_.CacheData("a", "select 1", {}, Value(4), {}, 10000); }, Cost("select 2", 100),
       std::nullopt},
      {"swept",
       [&] {
         now_ += DataCache::kMaxAgeNs + 1;
         cache_.Sweep();
       },
       0, std::nullopt},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(cache_.Bytes(), step.bytes) << step.what;
    EXPECT_EQ(cache_.findData("a", "select 1", {}), step.selectOne) << step.what;
  }
  // A hit gives the estimate it was stored with.
  cache_.CacheData("a", "select 7", {}, Value(7), {}, 321);
  std::size_t bytes = 0;
  EXPECT_EQ(cache_.findByKey("a", DataCache::MakeKey("select 7", {}), &bytes), Value(7));
  EXPECT_EQ(bytes, 321u);
}

// A value stored again under its key replaces the older one in place: it becomes the newest, its
// bytes and time are the new ones, and the room a larger value needs is made from the other
// entries, oldest first, never from the entry itself.
TEST_F(DataCacheTest, AReplacedEntryIsTheNewestAndMakesRoomFromTheOthers) {
  const std::size_t one = Cost("select 1", 1000);  // statements of one length cost the same
  cache_.SetMaxBytes(3 * one);
  const auto put = [&](const char* sql, int v, std::size_t bytes) {
    return [=, this] { cache_.CacheData("a", sql, {}, Value(v), {}, bytes); };
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    std::size_t bytes;                              // the cache's bytes after it
    std::vector<std::pair<const char*, int>> held;  // what each statement then gives (0: nothing)
  };
  const Step steps[] = {
      {"three entries fill it",
       [&] {
         put("select 1", 1, 1000)();
         put("select 2", 2, 1000)();
         put("select 3", 3, 1000)();
       },
       3 * one,
       {{"select 1", 1}, {"select 2", 2}, {"select 3", 3}}},
      {"the oldest replaced: nothing leaves",
       put("select 1", 11, 1000),
       3 * one,
       {{"select 1", 11}, {"select 2", 2}, {"select 3", 3}}},
      {"a fourth: the oldest is now the second",
       put("select 4", 4, 1000),
       3 * one,
       {{"select 1", 11}, {"select 2", 0}, {"select 3", 3}, {"select 4", 4}}},
      {"the third replaced by a larger value: the first leaves",
       put("select 3", 33, 2000),
       one + one + 1000,
       {{"select 1", 0}, {"select 3", 33}, {"select 4", 4}}},
      {"the third replaced by one worth all the room: only it stays",
       put("select 3", 333, 3 * one - Cost("select 3", 0)),
       3 * one,
       {{"select 3", 333}, {"select 4", 0}}},
      {"replaced by a smaller value, then 20 s later swept",
       [&] {
         now_ += 20'000'000'000;
         put("select 3", 3333, 1000)();
         now_ += 20'000'000'000;  // 40 s after the first store, 20 s after the replacement
         cache_.Sweep();
       },
       one,
       {{"select 3", 3333}}},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(cache_.Bytes(), step.bytes) << step.what;
    for (const auto& [sql, v] : step.held)
      EXPECT_EQ(cache_.findData("a", sql, {}), v == 0 ? std::nullopt : std::optional<Value>(Value(v)))
          << step.what << ": " << sql;
  }
  EXPECT_EQ(cache_.Size("a"), 1u);
}

// A value the cache lets go (replaced under its key, dropped to make room, refused as too large,
// swept) is freed after the cache's lock is released: freeing it may use the cache again.
TEST_F(DataCacheTest, ValuesLetGoAreFreedOutsideTheLock) {
  struct UsesCache final : graphql::HostObject {
    DataCache* cache;
    int* freed;
    UsesCache(DataCache* c, int* f) : cache(c), freed(f) {}
    ~UsesCache() override {
      (void)cache->Size("a");  // takes the cache's lock
      ++*freed;
    }
    std::optional<Value> GetField(std::string_view) const override { return std::nullopt; }
  };
  int freed = 0;
  const auto held = [&] {
    return Value(std::shared_ptr<const graphql::HostObject>(new UsesCache(&cache_, &freed)));
  };
  cache_.SetMaxBytes(3 * Cost("select 1", 1000));
  cache_.CacheData("a", "select 1", {}, held(), {}, 1000);
  cache_.CacheData("a", "select 1", {}, held(), {}, 1000);  // replaces the first
  EXPECT_EQ(freed, 1);
  cache_.CacheData("a", "select 2", {}, held(), {}, 1000);
  cache_.CacheData("a", "select 3", {}, held(), {}, 1000);
  cache_.CacheData("a", "select 4", {}, Value(4), {}, 1000);  // "select 1" makes room
  EXPECT_EQ(freed, 2);
  cache_.CacheData("a", "select 2", {}, Value(2), {}, 100000);  // too large: its older value goes
  EXPECT_EQ(freed, 3);
  now_ += DataCache::kMaxAgeNs + 1;
  cache_.Sweep();
  EXPECT_EQ(freed, 4);
  EXPECT_EQ(cache_.Size("a"), 0u);
}

// A store handed the ticket of the look-up before it replaces that entry; whatever happened to
// the cache in between (the entry swept or pushed out, many entries added, another key's or
// application's or cache's ticket), the store lands under its own key and the counts hold.
TEST(DataCacheTicketTest, AStoreAfterItsLookUpLandsUnderItsKeyWhateverHappenedBetween) {
  struct Case {
    const char* name;
    const char* lookUpApp;  // the application and statement the ticket was taken for
    const char* lookUpSql;
    std::function<void(DataCache& cache, std::atomic<std::int64_t>& now)> between;
    bool otherCache;  // the ticket was taken from another cache
    bool entryKept;   // the store's entry is still there when it runs
  };
  const auto nothing = [](DataCache&, std::atomic<std::int64_t>&) {};
  const Case cases[] = {
      {"nothing between", "a", "select 1", nothing, false, true},
      {"its entry swept", "a", "select 1",
       [](DataCache& c, std::atomic<std::int64_t>& now) {
         now += DataCache::kMaxAgeNs + 1;
         c.Sweep();
       },
       false, false},
      {"its entry pushed out by a newer one", "a", "select 1",
       [](DataCache& c, std::atomic<std::int64_t>&) {
         c.SetMaxBytes(c.Bytes());
         c.CacheData("a", "select 9", {}, Value(9), {}, 0);
       },
       false, false},
      {"many entries added (the table grows)", "a", "select 1",
       [](DataCache& c, std::atomic<std::int64_t>&) {
         for (int i = 100; i < 400; ++i) c.CacheData("a", "select " + std::to_string(i), {}, Value(i));
       },
       false, true},
      {"aged by a write", "a", "select 1",
       [](DataCache& c, std::atomic<std::int64_t>&) { c.AgeData("a", "t"); }, false, true},
      {"the ticket of another key", "a", "select 2", nothing, false, true},
      {"the ticket of another application", "b", "select 1", nothing, false, true},
      {"the ticket of another cache", "a", "select 1", nothing, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> now{1'000'000'000'000};
    DataCache cache([&] { return now.load(); }, std::nullopt);
    DataCache other([&] { return now.load(); }, std::nullopt);
    for (DataCache* d : {&cache, &other}) {
      d->CacheData("a", "select 1 from `t`", {}, Value(1), {}, 10);
      d->CacheData("a", "select 2 from `t`", {}, Value(2), {}, 10);
      d->CacheData("b", "select 1 from `t`", {}, Value(3), {}, 10);
    }
    DataCache::Ticket ticket;
    const std::string lookUpKey = DataCache::MakeKey(std::string(c.lookUpSql) + " from `t`", {});
    (void)(c.otherCache ? other : cache).findByKey(c.lookUpApp, lookUpKey, nullptr, &ticket);
    c.between(cache, now);
    const std::size_t bytesBefore = cache.Bytes();
    const std::size_t sizeBefore = cache.Size("a");
    const auto otherApp = cache.findData("b", "select 1 from `t`", {});
    const std::string key = DataCache::MakeKey("select 1 from `t`", {});
    cache.SetMaxBytes(DataCache::kDefaultMaxBytes);
    cache.CacheByKey("a", key, "select 1 from `t`", Value(11), 10, std::nullopt, &ticket);
    EXPECT_EQ(cache.findByKey("a", key), Value(11));
    // Another key's entry is never what the store replaced.
    EXPECT_NE(cache.findData("a", "select 2 from `t`", {}), Value(11));
    EXPECT_EQ(cache.findData("b", "select 1 from `t`", {}), otherApp);
    const std::size_t cost =
        key.size() + std::string_view("select 1 from `t`").size() + 10 + DataCache::kEntryOverhead;
    EXPECT_EQ(cache.Size("a"), c.entryKept ? sizeBefore : sizeBefore + 1);
    EXPECT_EQ(cache.Bytes(), c.entryKept ? bytesBefore : bytesBefore + cost);
  }
}

// Stores, replacements and sweeps in a long mixed sequence over a few hundred keys (entries
// removed from among others, the table growing): every key gives what a plain map of the same
// stores and sweeps holds, and the entry count is the map's.
TEST_F(DataCacheTest, ManyStoresAndSweepsKeepEveryOtherEntryFindable) {
  std::map<int, std::pair<int, std::int64_t>> model;  // key -> (value, time stored)
  std::uint64_t rng = 12345;
  const auto next = [&rng] {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>(rng >> 33);
  };
  const auto sql = [](int k) { return "select * from `t" + std::to_string(k) + "` limit 20"; };
  for (int step = 0; step < 6000; ++step) {
    if (next() % 10 == 0) {
      now_ += std::int64_t{next() % 8} * 1'000'000'000;
      cache_.Sweep();
      std::erase_if(model, [&](const auto& e) { return now_ - e.second.second > DataCache::kMaxAgeNs; });
    } else {
      const int k = next() % 400;
      cache_.CacheData("a", sql(k), {std::int64_t{k}}, Value(step));
      model[k] = {step, now_.load()};
    }
    if (step % 500 != 499) continue;
    ASSERT_EQ(cache_.Size("a"), model.size()) << step;
    for (int k = 0; k < 400; ++k) {
      const auto it = model.find(k);
      ASSERT_EQ(cache_.findData("a", sql(k), {std::int64_t{k}}),
                it == model.end() ? std::nullopt : std::optional<Value>(Value(it->second.first)))
          << "key " << k << " at step " << step;
    }
  }
}

TEST(DataCacheSweeperTest, BackgroundSweepRunsAndStops) {
  std::atomic<std::int64_t> now{0};
  DataCache cache([&] { return now.load(); }, std::chrono::milliseconds(5));
  cache.CacheData("app", "select 1", {}, Value(1));
  now = DataCache::kMaxAgeNs + 1;
  for (int i = 0; i < 2000 && cache.Size("app") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache.Size("app"), 0u);
}

}  // namespace
}  // namespace graphqlresolve
