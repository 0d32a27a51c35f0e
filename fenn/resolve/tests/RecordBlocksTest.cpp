// Storage of records made from rows: records outlive the plan that made them, are freed in any
// order and on any thread, and give back every chunk and everything their values hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenn/resolve/commontypesfuncs.h"

namespace graphqlresolve {
namespace {

using graphql::Value;

const RecordType& Child() {
  static const RecordType t("Child", {FieldDesc("Id", R"(json:"id")", {Kind::Int64})});
  return t;
}

const RecordType& Emp() {
  static const RecordType t(
      "Emp",
      {FieldDesc("Id", R"(json:"id")", {Kind::Int64}), FieldDesc("Name", R"(json:"name")", {Kind::String}),
       FieldDesc("Salary", R"(json:"salary")", {Kind::Float64}),
       FieldDesc("Boss", R"(json:"boss")", {Kind::Record, Kind::Other, &Child()})});
  return t;
}

// Row i: its id, a name that is short for even rows and too long to be kept inline for odd
// ones (so that only some records own storage: the sanitizer build reports a text not freed),
// and a salary that is NULL for every third row.
std::vector<sqldb::Value> Row(std::int64_t i) {
  std::string name = i % 2 == 0 ? "e" + std::to_string(i) : std::string(40, 'n') + std::to_string(i);
  return {i, std::move(name), i % 3 == 0 ? sqldb::Value{} : sqldb::Value{static_cast<double>(i) / 2}};
}

RowFill EmpFill() { return RowFill(Emp(), {{0, 0}, {1, 1}, {2, 2}}); }

void ExpectRecordOfRow(const Record& r, std::int64_t i) {
  const auto row = Row(i);
  EXPECT_EQ(r.Get(0), Value(i));
  EXPECT_EQ(r.Get(1), Value(std::get<std::string>(row[1])));
  EXPECT_EQ(r.Get(2), Value(i % 3 == 0 ? 0.0 : static_cast<double>(i) / 2));
  EXPECT_TRUE(r.Get(3).IsNull());
}

TEST(RecordBlocksTest, RecordsOutliveTheirPlanAndAreFreedInAnyOrder) {
  enum class Order { Made, Reverse, EveryThirdFirst };
  struct Case {
    std::size_t rows;
    std::size_t expect;  // rows announced to the plan (0: none)
    Order order;
  };
  const Case cases[] = {
      {0, 0, Order::Made},
      {1, 0, Order::Made},
      {1, 20, Order::Reverse},
      {4, 0, Order::Reverse},
      {5, 0, Order::Made},
      {20, 0, Order::EveryThirdFirst},
      {20, 20, Order::Made},
      {21, 20, Order::Reverse},
      {64, 64, Order::EveryThirdFirst},
      {65, 0, Order::Reverse},
      {300, 5, Order::EveryThirdFirst},
      {300, 1000, Order::Made},
  };
  const std::size_t before = RecordBlocks::LiveChunks();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.expect) + " expected, order " +
                 std::to_string(static_cast<int>(c.order)));
    std::vector<std::shared_ptr<Record>> recs;
    {
      const RowFill fill = EmpFill();
      if (c.expect > 0) fill.ExpectRows(c.expect);
      for (std::size_t i = 0; i < c.rows; ++i) recs.push_back(fill.Make(Row(static_cast<std::int64_t>(i))));
      // A page whose size was announced lies in one chunk, or in full chunks for a long one.
      if (c.expect >= c.rows) {
        const std::size_t per = RecordBlocks::kMaxPerChunk;
        EXPECT_EQ(RecordBlocks::LiveChunks(), before + (c.rows + per - 1) / per);
      }
    }
    std::vector<std::size_t> order(c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) order[i] = i;
    if (c.order == Order::Reverse) std::reverse(order.begin(), order.end());
    if (c.order == Order::EveryThirdFirst)
      std::stable_partition(order.begin(), order.end(), [](std::size_t i) { return i % 3 == 0; });
    for (std::size_t k = 0; k < order.size(); ++k) {
      recs[order[k]].reset();
      // The records not freed yet still hold their rows.
      if (k == order.size() / 2)
        for (std::size_t i = 0; i < c.rows; ++i)
          if (recs[i]) ExpectRecordOfRow(*recs[i], static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(RecordBlocks::LiveChunks(), before) << "every chunk is given back";
  }
}

// A record whose values own nothing is freed without visiting them; a value that owns storage,
// given to such a record in any way after it was made, is still released with the record (for a
// record made from a row: with its chunk, once its plan has moved on).
TEST(RecordBlocksTest, FreeingARecordReleasesWhatItsValuesWereGivenLater) {
  // Numbers, a short text and a record field: nothing owned until a record is set.
  static const RecordType plain(
      "Plain",
      {FieldDesc("Id", R"(json:"id")", {Kind::Int64}), FieldDesc("Name", R"(json:"name")", {Kind::String}),
       FieldDesc("Boss", R"(json:"boss")", {Kind::Record, Kind::Other, &Child()})});
  enum class Made { New, Clone, FromRow };
  enum class Given { Set, SetChecked };
  for (Made made : {Made::New, Made::Clone, Made::FromRow}) {
    for (Given given : {Given::Set, Given::SetChecked}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(made)) + "/" + std::to_string(static_cast<int>(given)));
      std::shared_ptr<Record> rec;
      {
        const RowFill fill(plain, {{0, 0}, {1, 1}});
        rec = made == Made::New     ? plain.New()
              : made == Made::Clone ? fill.Make(Row(2))->Clone()
                                    : fill.Make(Row(4));
      }
      auto child = Child().New();
      if (given == Given::Set)
        ASSERT_TRUE(rec->Set(2, RecordValue(child)));
      else
        rec->SetChecked(2, RecordValue(child));
      EXPECT_EQ(child.use_count(), 2) << "held here and by the record";
      rec.reset();
      EXPECT_EQ(child.use_count(), 1) << "the record let go of its value";
    }
  }
  // A list field: the child appended is released with the record too.
  const RecordType holder("Holder", {FieldDesc("Kids", R"(json:"kids")", {Kind::List, Kind::Record})});
  auto h = holder.New();
  auto child = Child().New();
  ASSERT_TRUE(h->Append(0, RecordValue(child)));
  h.reset();
  EXPECT_EQ(child.use_count(), 1);
}

// A record of a chunk given a record of the same chunk (a field, a list item, a list) holds a copy
// of it: the chunk does not hold itself and is given back once its records are let go.
TEST(RecordBlocksTest, ARecordGivenOneOfItsChunkDoesNotKeepTheChunk) {
  static const RecordType node("Node", {FieldDesc("Id", R"(json:"id")", {Kind::Int64}),
                                        FieldDesc("Next", R"(json:"next")", {Kind::Record}),
                                        FieldDesc("Kids", R"(json:"kids")", {Kind::List, Kind::Record})});
  enum class Given { Set, Append, SetList };
  const std::size_t before = RecordBlocks::LiveChunks();
  for (Given given : {Given::Set, Given::Append, Given::SetList}) {
    SCOPED_TRACE(static_cast<int>(given));
    std::shared_ptr<Record> a, b;
    {
      const RowFill fill(node, {{0, 0}});
      a = fill.Make(std::vector<sqldb::Value>{std::int64_t{1}});
      b = fill.Make(std::vector<sqldb::Value>{std::int64_t{2}});
    }
    if (given == Given::Set) {
      ASSERT_TRUE(a->Set(1, RecordValue(b)));
    } else if (given == Given::Append) {
      ASSERT_TRUE(a->Append(2, RecordValue(b)));
    } else {
      ASSERT_TRUE(a->Set(2, Value(graphql::ListItems{RecordValue(b), RecordValue(a)})));
    }
    const Value& held = given == Given::Set ? a->Get(1) : a->Get(2).AsList().at(0);
    ASSERT_NE(AsRecord(held), nullptr);
    EXPECT_EQ(AsRecord(held)->Get(0), Value(2));
    a.reset();
    b.reset();
    EXPECT_EQ(RecordBlocks::LiveChunks(), before) << "the chunk is given back";
  }
}

// A record made from a row keeps only the fields its row fills (and those its plan holds): the
// others read as their zero value through every way of reading, and setting, appending to or
// copying one of them gives what a record holding every field gives. Each case runs on a record
// of a plan already gone, made directly or by a copy of the plan (Again), and compares every field
// with a full record given the same row and change; the records, what their values were given and
// their chunk are all let go.
TEST(RecordBlocksTest, ARecordKeepingSomeFieldsReadsAndChangesAsAFullOne) {
  static const RecordType staff(
      "Staff",
      {FieldDesc("Id", R"(json:"id")", {Kind::Int64}), FieldDesc("Name", R"(json:"name")", {Kind::String}),
       FieldDesc("Note", R"(json:"note")", {Kind::String}),
       FieldDesc("Rate", R"(json:"rate")", {Kind::Float64}),
       FieldDesc("Boss", R"(json:"boss")", {Kind::Record, Kind::Other, &Child()}),
       FieldDesc("Kids", R"(json:"kids")", {Kind::List, Kind::Record, &Child()}),
       FieldDesc("Flag", R"(json:"flag")", {Kind::Bool})});
  const std::string longText(48, 'l');  // kept outside the value: the sanitizer build sees a leak
  const std::vector<sqldb::Value> row = {std::int64_t{7}, longText, std::string("note")};
  // Held: Id and Name from their columns, Flag (no column) because the plan is told to.
  const std::vector<std::size_t> kept = {0, 1, 6};
  auto child = Child().New();
  struct Case {
    const char* name;
    std::function<void(Record&)> change;  // on the record from the row and on the full one alike
    bool widens;                          // the record then keeps every field
  };
  const Case cases[] = {
      {"read only", [](Record&) {}, false},
      {"kept field set", [&](Record& r) { ASSERT_TRUE(r.Set(1, Value(longText + "2"))); }, false},
      {"held field set", [](Record& r) { r.SetChecked(6, Value(true)); }, false},
      {"absent text set", [&](Record& r) { ASSERT_TRUE(r.Set(2, Value(longText + "3"))); }, true},
      {"absent float set by an integer", [](Record& r) { ASSERT_TRUE(r.Set(3, Value(4))); }, true},
      {"absent field set checked", [](Record& r) { r.SetChecked(3, Value(1.5)); }, true},
      {"absent record set", [&](Record& r) { ASSERT_TRUE(r.Set(4, RecordValue(child))); }, true},
      {"absent list appended to",
       [&](Record& r) {
         ASSERT_TRUE(r.Append(5, RecordValue(child)));
         ASSERT_TRUE(r.Append(5, RecordValue(child)));
       },
       true},
      {"absent field set wrongly", [](Record& r) { ASSERT_FALSE(r.Set(3, Value("x"))); }, false},
      {"absent field set, then a kept one",
       [&](Record& r) {
         ASSERT_TRUE(r.Set(2, Value("n")));
         ASSERT_TRUE(r.Set(0, Value(9)));
         ASSERT_TRUE(r.Set(1, Value(longText + "4")));
       },
       true},
  };
  const std::size_t before = RecordBlocks::LiveChunks();
  for (const Case& c : cases) {
    for (bool again : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (again ? ", plan copied" : ""));
      std::shared_ptr<Record> rec, clone;
      {
        const RowFill fill(staff, {{0, 0}, {1, 1}}, std::uint64_t{1} << 2, kept);
        rec = again ? fill.Again().Make(row) : fill.Make(row);
      }
      auto want = staff.New();
      for (std::size_t f : {0, 1}) (void)setFieldFromColumn(*want, f, row[f]);
      for (std::size_t f = 0; f < staff.NumField(); ++f)
        EXPECT_EQ(rec->Holds(f), std::find(kept.begin(), kept.end(), f) != kept.end()) << f;
      EXPECT_EQ(rec->Unread(), std::uint64_t{1} << 2);
      c.change(*rec);
      c.change(*want);
      for (std::size_t f = 0; f < staff.NumField(); ++f) {
        SCOPED_TRACE(staff.Field(f).name);
        EXPECT_EQ(rec->Get(f), want->Get(f));
        EXPECT_EQ(rec->Holds(f), c.widens || std::find(kept.begin(), kept.end(), f) != kept.end());
        // The engine's ways of reading a field, with a hint of the field or of another one.
        const std::string& json = staff.Field(f).Json();
        Value scratch;
        EXPECT_EQ(rec->GetField(json), want->Get(f));
        const Value* found = rec->FindField(json, scratch);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, want->Get(f));
        graphql::FieldHint hint, wrong;
        wrong.Set(static_cast<std::uint32_t>((f + 1) % staff.NumField()));
        EXPECT_EQ(rec->FindFieldHinted(json, scratch, hint), found);
        EXPECT_EQ(hint.Get(), f);
        EXPECT_EQ(rec->FindFieldHinted(json, scratch, hint), found);
        EXPECT_EQ(rec->FindFieldHinted(json, scratch, wrong), found);
      }
      // A copy holds every field, and changing it leaves the record as it was.
      clone = rec->Clone();
      for (std::size_t f = 0; f < staff.NumField(); ++f) {
        EXPECT_EQ(clone->Get(f), want->Get(f)) << f;
        EXPECT_TRUE(clone->Holds(f));
      }
      EXPECT_EQ(clone->Unread(), rec->Unread());
      ASSERT_TRUE(clone->Set(2, Value("copy's")));
      ASSERT_TRUE(clone->Append(5, RecordValue(child)));
      EXPECT_EQ(rec->Get(2), want->Get(2));
      EXPECT_EQ(rec->Get(5), want->Get(5));
      // Absent zero values are the type's: a list appended to elsewhere stays empty here.
      EXPECT_TRUE(staff.ZeroValues()[5].AsList().empty());
      rec.reset();
      clone.reset();
      want.reset();
      EXPECT_EQ(child.use_count(), 1) << "every holder of the child let it go";
      EXPECT_EQ(RecordBlocks::LiveChunks(), before) << "the chunk is given back";
    }
  }
}

// A page's records keep the fields their rows fill, side by side in one chunk, whatever each was
// given later: the chunk goes with the last of them, with what the widened ones hold.
TEST(RecordBlocksTest, APageOfRecordsKeepingSomeFieldsIsFreedWithItsChunk) {
  const std::size_t before = RecordBlocks::LiveChunks();
  auto child = Child().New();
  {
    std::vector<std::shared_ptr<Record>> recs;
    {
      const RowFill fill(Emp(), {{0, 0}, {1, 1}});
      fill.ExpectRows(20);
      for (std::int64_t i = 0; i < 20; ++i) recs.push_back(fill.Make(Row(i)));
    }
    EXPECT_EQ(RecordBlocks::LiveChunks(), before + 1);
    for (std::size_t i = 0; i < recs.size(); i += 3) ASSERT_TRUE(recs[i]->Set(3, RecordValue(child)));
    for (std::size_t i = 1; i < recs.size(); i += 3) ASSERT_TRUE(recs[i]->Set(2, Value(0.5)));
    for (std::size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      const Record& r = *recs[i];
      const auto row = Row(static_cast<std::int64_t>(i));
      EXPECT_EQ(r.Get(0), Value(static_cast<std::int64_t>(i)));
      EXPECT_EQ(r.Get(1), Value(std::get<std::string>(row[1])));
      EXPECT_EQ(r.Get(2), Value(i % 3 == 1 ? 0.5 : 0.0));
      EXPECT_EQ(AsRecord(r.Get(3)), i % 3 == 0 ? child.get() : nullptr);
    }
    EXPECT_EQ(child.use_count(), 1 + 7);
    // Let go from the middle out: the chunk stays until the last.
    std::stable_partition(recs.begin(), recs.end(), [&](const auto& r) { return r->Get(0).AsInt() >= 10; });
    for (std::size_t k = 0; k + 1 < recs.size(); ++k) recs[k].reset();
    EXPECT_EQ(RecordBlocks::LiveChunks(), before + 1);
  }
  EXPECT_EQ(RecordBlocks::LiveChunks(), before);
  EXPECT_EQ(child.use_count(), 1);
}

// Making a record may fail midway (a value that cannot be made): the values made until then are
// let go, its block is taken back for the next record, and the records made before and after
// are as they were made.
TEST(RecordBlocksTest, ARecordWhoseMakingFailsMidwayLeavesNothingAndItsBlockIsUsedAgain) {
  const std::size_t before = RecordBlocks::LiveChunks();
  const std::string longText(64, 'x');  // owns storage: the sanitizer build reports it if kept
  const RecordType& t = Emp();
  {
    RecordBlocks blocks;
    blocks.Expect(8);
    // Makes every field, or fails when about to make field `failAt`.
    const auto make = [&](std::size_t failAt, std::int64_t id) {
      return t.NewFilled(
          [&](Record&, Value* values, std::size_t& made) {
            const Value all[] = {Value(id), Value(longText), Value(0.5), Value()};
            for (std::size_t i = 0; i < t.NumField(); ++i) {
              if (i == failAt) throw std::runtime_error("the value cannot be made");
              ::new (static_cast<void*>(values + i)) Value(all[i]);
              made = i + 1;
            }
            return true;
          },
          blocks);
    };
    const auto first = make(t.NumField(), 1);
    for (std::size_t failAt : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(failAt);
      EXPECT_THROW(make(failAt, 2), std::runtime_error);
    }
    const auto second = make(t.NumField(), 3);
    // Side by side in one chunk: the failed ones took no room.
    EXPECT_EQ(reinterpret_cast<const char*>(second.get()) - reinterpret_cast<const char*>(first.get()),
              static_cast<std::ptrdiff_t>(Record::BlockBytes(t.NumField())));
    EXPECT_EQ(RecordBlocks::LiveChunks(), before + 1);
    for (const auto& [rec, id] : {std::pair{first, 1}, std::pair{second, 3}}) {
      EXPECT_EQ(rec->Get(0), Value(std::int64_t{id}));
      EXPECT_EQ(rec->Get(1), Value(longText));
      EXPECT_EQ(rec->Get(2), Value(0.5));
    }
  }
  EXPECT_EQ(RecordBlocks::LiveChunks(), before);
}

// Records are made on one thread and freed on others while the maker goes on with the same plan.
TEST(RecordBlocksTest, RecordsFreedOnOtherThreadsWhileThePlanMakesMore) {
  constexpr int kRecords = 4000;
  constexpr int kFreers = 4;
  const std::size_t before = RecordBlocks::LiveChunks();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::int64_t, std::shared_ptr<Record>>> queue;
  bool done = false;
  std::vector<std::thread> freers;
  for (int t = 0; t < kFreers; ++t) {
    freers.emplace_back([&] {
      for (;;) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        auto [i, rec] = std::move(queue.front());
        queue.pop_front();
        lk.unlock();
        ExpectRecordOfRow(*rec, i);
        rec.reset();
      }
    });
  }
  {
    const RowFill fill = EmpFill();
    fill.ExpectRows(20);
    for (std::int64_t i = 0; i < kRecords; ++i) {
      auto rec = fill.Make(Row(i));
      std::lock_guard lk(mu);
      queue.emplace_back(i, std::move(rec));
      cv.notify_one();
    }
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : freers) t.join();
  EXPECT_EQ(RecordBlocks::LiveChunks(), before);
}

}  // namespace
}  // namespace graphqlresolve
