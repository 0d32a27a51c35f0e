// The configuration store: look-ups before and after the start-up load, merges, and the
// start-up load that keeps what a publication stored meanwhile.
#include <gtest/gtest.h>

#include <algorithm>

#include "scheduler/scheduler/AppStore.h"
#include "scheduler/testutil/LogCapture.h"

using namespace scheduler;
using viviriridi::api::AppConfigData;

namespace {
// Builds a record with an empty module list, so it logs as "{shop v1.2  []}": the two spaces hold
// the empty description.
AppConfigData Rec(const char* name, const char* version, const char* desc = "") {
  return AppConfigData{name, version, desc, std::nullopt};
}
}  // namespace

// Before SetInitialised, every look-up fails with "appcfg init not ok" and logs that text. After
// it, an empty version asks for the latest. "shop" gives v1.10 rather than v1.2, so versions
// compare by number (10 > 2) and not as text. Names match case-sensitively. "crm" has no latest
// from its only version "1.2.x", yet the exact look-up finds it.
TEST(AppStoreTest, LookUps) {
  schedtest::LogCapture logs;
  AppStore store;
  auto before = store.getAppCfgLock("shop", "");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "appcfg init not ok");
  EXPECT_TRUE(logs->Has("appcfg init not ok"));

  // The records are logged in the order given, right after they are stored.
  store.SetAppInfLock({Rec("shop", "v1.2"), Rec("shop", "v1.10", "ten"), Rec("crm", "1.2.x")});
  store.SetInitialised();
  EXPECT_TRUE(logs->Has("appcfg [{shop v1.2  []} {shop v1.10 ten []} {crm 1.2.x  []}]"));

  struct Case {
    const char* name;
    const char* version;
    // For an unknown name or version, the look-up succeeds with an empty result; only an
    // uninitialised store returns an error.
    const char* found;  // version found, or nullptr
  } cases[] = {
      {"shop", "", "v1.10"}, {"shop", "v1.2", "v1.2"},  {"SHOP", "", nullptr}, {"shop", "v3", nullptr},
      {"crm", "", nullptr},  {"crm", "1.2.x", "1.2.x"}, {"none", "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = store.getAppCfgLock(c.name, c.version);
    ASSERT_TRUE(r) << c.name;
    if (c.found) {
      ASSERT_TRUE(r->has_value()) << c.name << " " << c.version;
      EXPECT_EQ((*r)->Version, c.found);
    } else {
      EXPECT_FALSE(r->has_value()) << c.name << " " << c.version;
    }
  }
  // Only a name with no record at all gets this log line; an unknown version of a known name does
  // not.
  EXPECT_TRUE(logs->Has("get appcfg fail none"));
}

// A module's VmArgs is logged with each "=value" cut up to the next ';' or space.
// "export->DB_PASS=s3cret;vmArgs->-Dpassword=s3cret -Xmx64m" becomes
// "export->DB_PASS;vmArgs->-Dpassword -Xmx64m".
TEST(AppStoreTest, StoredRecordsAreLoggedWithStartOptionsByNameOnly) {
  schedtest::LogCapture logs;
  AppStore store;
  viviriridi::api::AppModuleCfgData m;
  m.Name = "orders";
  m.Version = "1.0";
  m.Location = "/opt/m";
  m.Type = "TOMCAT";
  m.VmArgs = "export->DB_PASS=s3cret;vmArgs->-Dpassword=s3cret -Xmx64m";
  m.UrlPatterns = std::vector<std::string>{"/orders"};
  AppConfigData rec = Rec("shop", "1");
  rec.Modules = std::vector<viviriridi::api::AppModuleCfgData>{m};
  store.SetAppInfLock({rec});
  EXPECT_TRUE(logs->Has(
      "appcfg [{shop 1  [{orders 1.0 /opt/m TOMCAT export->DB_PASS;vmArgs->-Dpassword -Xmx64m [/orders] "
      "map[]}]}]"));
  // No captured line may carry the value, even though the stored record keeps it unchanged.
  for (const auto& line : logs->Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(store.Snapshot().at(0), rec);  // stored whole
}

// CompareAppCfgLock returns, in input order, each record that is new or that differs from the
// stored one with the same name and version. The second merge reports b v2 (new, appended) and
// then a v1 with description "y" (changed, replaced in place). It skips b v1, which is equal to
// what is stored.
TEST(AppStoreTest, MergeReportsNewAndChangedRecordsOnly) {
  schedtest::LogCapture logs;
  AppStore store;
  store.SetAppInfLock({Rec("a", "v1", "x"), Rec("b", "v1")});
  EXPECT_TRUE(store.CompareAppCfgLock({Rec("a", "v1", "x"), Rec("b", "v1")}).empty());
  auto changed = store.CompareAppCfgLock({Rec("b", "v2"), Rec("a", "v1", "y"), Rec("b", "v1")});
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].Version, "v2");
  EXPECT_EQ(changed[1].Description, "y");
  EXPECT_TRUE(logs->Has("found new App, name: b  version: v2"));
  auto all = store.Snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Description, "y");  // replaced in place
  EXPECT_EQ(all[2].Version, "v2");     // appended
  // A version listed twice in one merge: each differing occurrence is reported, the later stays.
  changed = store.CompareAppCfgLock({Rec("c", "v1", "first"), Rec("c", "v1", "first"),
                                     Rec("c", "v1", "second"), Rec("a", "v1", "z"), Rec("a", "v1", "y")});
  // Each record is compared with what the store holds at that point. "c first" is new, and its
  // repeat equals it, so it is skipped. "c second" differs, "a z" differs from y, and "a y"
  // differs from z. That gives four reports, and a ends as y.
  ASSERT_EQ(changed.size(), 4u);
  EXPECT_EQ(changed[1].Description, "second");
  all = store.Snapshot();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].Description, "second");
  EXPECT_EQ(all[0].Description, "y");
  EXPECT_EQ(store.Size(), 4u);
}

// The publication stores a v2 before the load runs. The load still adds a v1, but its "stale copy"
// of v2 does not overwrite the published one, which leaves two records.
TEST(AppStoreTest, StartUpLoadKeepsWhatAPublicationStoredMeanwhile) {
  schedtest::LogCapture logs;
  AppStore store;
  // A publication arrives while the start-up load is still reading.
  store.CompareAppCfgLock({Rec("a", "v2", "published")});
  store.SetAppInfLock({Rec("a", "v1", "old"), Rec("a", "v2", "stale copy")});
  store.SetInitialised();
  auto r = store.getAppCfgLock("a", "");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->Description, "published");
  EXPECT_EQ(store.Snapshot().size(), 2u);
}

// Past the bound of versions per application the lowest go (those without a number first, then
// by number, the oldest added among equals), never the latest nor the pinned one; other
// applications keep theirs; the start-up load is bounded as a merge is.
TEST(AppStoreTest, VersionsPastTheBoundAreDroppedLowestFirstNeverTheLatestOrThePinned) {
  // Each case bounds "shop" while "crm" gets three versions first, to show the bound counts per
  // application.
  struct Case {
    const char* name;
    std::size_t bound;
    const char* pin;                     // "" for none
    std::vector<const char*> published;  // one merge each, in this order
    std::vector<std::string> kept;       // in the order added
  };
  // Take "the pinned stays": with bound 2 and pin v1, v2 and then v3 go as the lowest unpinned,
  // leaving v1 and v4. A bound of 0 keeps everything.
  const std::vector<Case> cases = {
      {"no bound", 0, "", {"v1", "v2", "v3", "v4"}, {"v1", "v2", "v3", "v4"}},
      {"the lowest go", 2, "", {"v1", "v2", "v3", "v4"}, {"v3", "v4"}},
      {"by number, not by arrival", 2, "", {"v3", "v1", "v4", "v2"}, {"v3", "v4"}},
      {"the pinned stays", 2, "v1", {"v1", "v2", "v3", "v4"}, {"v1", "v4"}},
      {"the latest stays though published first", 1, "", {"v9", "v1", "v2"}, {"v9"}},
      {"versions without a number go first", 2, "", {"x", "v1", "y", "v2"}, {"v1", "v2"}},
      {"without any number the last added stays", 1, "", {"x", "y", "z"}, {"z"}},
      {"the pinned and the latest may hold the bound", 1, "v1", {"v1", "v2", "v3"}, {"v1", "v3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    schedtest::LogCapture logs;
    AppStore store;
    store.SetMaxVersionsPerApp(c.bound);
    // A non-empty pin string pins that version of shop.
    if (*c.pin) store.Pin("shop", c.pin);
    store.CompareAppCfgLock({Rec("crm", "v1"), Rec("crm", "v2"), Rec("crm", "v3")});
    for (const char* v : c.published) store.CompareAppCfgLock({Rec("shop", v)});
    std::vector<std::string> kept;
    std::size_t crm = 0;
    for (const auto& r : store.Snapshot()) {
      if (r.Name == "shop")
        kept.push_back(r.Version);
      else
        ++crm;
    }
    EXPECT_EQ(kept, c.kept);
    // crm keeps min(3, bound) versions, or all three when the bound is 0.
    EXPECT_EQ(crm, c.bound == 0 ? 3u : std::min<std::size_t>(3, c.bound));
    EXPECT_EQ(store.Size(), kept.size() + crm);
  }

  // The start-up load: in one step.
  schedtest::LogCapture logs;
  // With bound 2, loading v1, v3 and v2 in one step drops only v1, logs it with the setting's key,
  // and keeps v3 as latest.
  AppStore store;
  store.SetMaxVersionsPerApp(2);
  store.SetAppInfLock({Rec("shop", "v1"), Rec("shop", "v3"), Rec("shop", "v2")});
  store.SetInitialised();
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.LatestVersion("shop"), "v3");
  auto v1 = store.getAppCfgLock("shop", "v1");
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->has_value());
  EXPECT_TRUE(logs->Has("version dropped from the store (scheduler.maxversionsperapp): shop v1"));
}
