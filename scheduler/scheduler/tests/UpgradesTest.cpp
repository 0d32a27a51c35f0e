// Upgrade bookkeeping: delivery once, replacement, the bound of waiting polls, entries removed
// when nobody waits; which upgrade a publication stores; the command line; request log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "scheduler/scheduler/AppStore.h"
#include "scheduler/scheduler/Controller.h"
#include "scheduler/scheduler/SchedulerMain.h"
#include "scheduler/scheduler/Upgrades.h"
#include "scheduler/scheduler/Upload.h"
#include "scheduler/testutil/LogCapture.h"

using namespace scheduler;
using namespace std::chrono_literals;
using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;

namespace {
// A record with an empty description and no modules.
AppConfigData Rec(const char* name, const char* version) {
  return AppConfigData{name, version, "", std::nullopt};
}
// Wraps one record as a whole upgrade payload.
AllAppConfig One(const char* name, const char* version) {
  return AllAppConfig{std::vector<AppConfigData>{Rec(name, version)}};
}
}  // namespace

// The first argument is the wait timeout and the second the bound of waiting polls (see the 10ms
// and 3 used below). putUpgradeCfg for the same name replaces the stored upgrade, and
// getAndRemoveUpgradeCfg hands it out once, then returns empty.
TEST(UpgradeBookTest, UpgradeDeliveredOnceNewerReplacesOlder) {
  UpgradeBook book(60s, 10);
  book.putUpgradeCfg("a", One("a", "v1"));
  book.putUpgradeCfg("a", One("a", "v2"));
  auto up = book.getAndRemoveUpgradeCfg("a");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->AppConfig->at(0).Version, "v2");
  EXPECT_FALSE(book.getAndRemoveUpgradeCfg("a"));
}

// A publication's upgrade never replaces a stored one of a higher version; an operator's
// upgrade (putUpgradeCfg) replaces whatever is stored.
TEST(UpgradeBookTest, PublicationUpgradesNeverReplaceANewerOne) {
  // With putUpgradeCfgArr, v3 then v2 keeps v3, and v2 then v3 moves up to v3. After that, the
  // operator's v1 replaces the stored v3.
  UpgradeBook book(60s, 10);
  book.putUpgradeCfgArr({Rec("a", "v3")});
  book.putUpgradeCfgArr({Rec("a", "v2")});
  EXPECT_EQ(book.getAndRemoveUpgradeCfg("a")->AppConfig->at(0).Version, "v3");
  book.putUpgradeCfgArr({Rec("a", "v2")});
  book.putUpgradeCfgArr({Rec("a", "v3")});
  EXPECT_EQ(book.getAndRemoveUpgradeCfg("a")->AppConfig->at(0).Version, "v3");
  book.putUpgradeCfgArr({Rec("a", "v3")});
  book.putUpgradeCfg("a", One("a", "v1"));
  EXPECT_EQ(book.getAndRemoveUpgradeCfg("a")->AppConfig->at(0).Version, "v1");
}

// Two publications at once, of v2 and of v3, in both orders and racing: the store's latest and
// the stored upgrade are v3 every time.
TEST(PublisherTest, ConcurrentPublicationsKeepTheNewerUpgrade) {
  // Rounds 0 and 1 publish one after the other in both orders. Every later round races two
  // threads, and the round's parity swaps which thread gets v2. Many rounds make different
  // interleavings likely.
  for (int round = 0; round < 300; ++round) {
    AppStore store;
    store.SetInitialised();
    UpgradeBook book(60s, 10);
    Publisher pub(store, book);
    const std::vector<AppConfigData> v2{Rec("shop", "v2")}, v3{Rec("shop", "v3")};
    if (round == 0) {
      pub.Publish(v2);
      pub.Publish(v3);
    } else if (round == 1) {
      pub.Publish(v3);
      pub.Publish(v2);
    } else {
      std::atomic<int> ready{0};
      auto run = [&](const std::vector<AppConfigData>& recs) {
        ready++;
        // Each thread spins until both have arrived, so the two Publish calls start as close
        // together as possible.
        while (ready < 2) {
        }
        pub.Publish(recs);
      };
      std::thread a(run, round % 2 ? v2 : v3), b(run, round % 2 ? v3 : v2);
      a.join();
      b.join();
    }
    EXPECT_EQ(store.LatestVersion("shop"), "v3") << round;
    auto up = book.getAndRemoveUpgradeCfg("shop");
    ASSERT_TRUE(up) << round;
    ASSERT_EQ(up->AppConfig->at(0).Version, "v3") << round;
  }
}

// A put wakes only the polls of its name, with Reason::Woken. b's poll and its wait entry stay, so
// both counts are 1.
TEST(UpgradeBookTest, PutWakesOnlyThatNamesPolls) {
  UpgradeBook book(60s, 10);
  std::promise<UpgradeBook::Reason> a;
  std::atomic<int> b{0};
  ASSERT_TRUE(book.Wait("a", [&](UpgradeBook::Reason r) { a.set_value(r); }));
  ASSERT_TRUE(book.Wait("b", [&](UpgradeBook::Reason) { b++; }));
  book.putUpgradeCfg("a", One("a", "v1"));
  EXPECT_EQ(a.get_future().get(), UpgradeBook::Reason::Woken);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(book.WaitingPolls(), 1u);
  EXPECT_EQ(book.WaitEntries(), 1u);
}

// A poll whose wait ended is still answering when its client goes away: its late Leave must not
// take out another poll of the same name that joined meanwhile (the ended wait's entry was
// removed, so the newer poll waits in a new condition). Also across names and many rounds.
TEST(UpgradeBookTest, ALateLeaveOfAnEndedPollNeverCancelsAnotherPoll) {
  UpgradeBook book(60s, 10);
  for (const char* second : {"a", "b"}) {
    SCOPED_TRACE(second);
    std::promise<UpgradeBook::Reason> first;
    auto t1 = book.Wait("a", [&](UpgradeBook::Reason r) { first.set_value(r); });
    ASSERT_TRUE(t1);
    book.putUpgradeCfg("a", One("a", "v1"));  // the first poll's wait ends: it is answering now
    ASSERT_EQ(first.get_future().get(), UpgradeBook::Reason::Woken);
    // Once the woken poll's entry is gone, a later Wait of the same name creates a new entry.
    ASSERT_TRUE(book.getAndRemoveUpgradeCfg("a"));
    EXPECT_EQ(book.WaitEntries(), 0u);

    std::promise<UpgradeBook::Reason> next;
    auto t2 = book.Wait(second, [&](UpgradeBook::Reason r) { next.set_value(r); });
    ASSERT_TRUE(t2);
    // Leave with a ticket whose wait already ended returns false and must not touch the newer
    // poll, so one poll still waits.
    EXPECT_FALSE(book.Leave(*t1)) << "the first poll's client went away after its wait ended";
    EXPECT_EQ(book.WaitingPolls(), 1u);
    book.putUpgradeCfg(second, One(second, "v2"));
    auto got = next.get_future();
    // The ten-second bound turns a cancelled poll into a failure instead of a hang.
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the second poll was cancelled";
    EXPECT_EQ(got.get(), UpgradeBook::Reason::Woken);
    EXPECT_EQ(book.getAndRemoveUpgradeCfg(second)->AppConfig->at(0).Version, "v2");
  }
}

// With a bound of 3, the fourth concurrent Wait is refused. Once all three leave, the counts drop
// to zero and a new Wait is accepted again.
TEST(UpgradeBookTest, BoundOfWaitingPollsAndEntriesRemovedWhenNobodyWaits) {
  UpgradeBook book(60s, 3);
  std::vector<UpgradeBook::Ticket> tickets;
  for (const char* n : {"a", "b", "c"}) tickets.push_back(*book.Wait(n, [](UpgradeBook::Reason) {}));
  EXPECT_FALSE(book.Wait("d", [](UpgradeBook::Reason) {}));
  EXPECT_EQ(book.WaitEntries(), 3u);
  for (auto& t : tickets) book.Leave(t);
  book.Leave(tickets[0]);  // a second leave changes nothing
  EXPECT_EQ(book.WaitingPolls(), 0u);
  EXPECT_EQ(book.WaitEntries(), 0u);
  EXPECT_TRUE(book.Wait("d", [](UpgradeBook::Reason) {}));
}

// Polls of ten thousand names that leave: no wait entry, no waiting count and no completion (with
// what a real poll's completion holds on to) stays behind, round after round.
TEST(UpgradeBookTest, TenThousandDistinctNamesLeaveNothingBehind) {
  // The bound of 20000 exceeds the 10000 polls per round, so no Wait is refused. Each completion
  // holds a shared string, and the weak pointers in held show whether any completion is still kept
  // alive.
  UpgradeBook book(600s, 20000);
  std::vector<std::weak_ptr<std::string>> held;
  for (int r = 0; r < 3; ++r) {
    std::vector<UpgradeBook::Ticket> tickets;
    for (int i = 0; i < 10000; ++i) {
      auto answer = std::make_shared<std::string>(64, 'x');
      held.push_back(answer);
      auto t =
          book.Wait("app-" + std::to_string(r) + "-" + std::to_string(i), [answer](UpgradeBook::Reason) {});
      ASSERT_TRUE(t);
      tickets.push_back(*t);
    }
    EXPECT_EQ(book.WaitEntries(), 10000u);
    EXPECT_EQ(book.WaitingPolls(), 10000u);
    for (auto& t : tickets) book.Leave(t);
    EXPECT_EQ(book.WaitingPolls(), 0u);
    EXPECT_EQ(book.WaitEntries(), 0u);
  }
  book.SyncTimers();  // the cancelled timers are released on the timer thread
  // Counts the strings still owned somewhere, meaning completions that were never released.
  const auto alive = std::count_if(held.begin(), held.end(), [](const auto& w) { return !w.expired(); });
  EXPECT_EQ(alive, 0) << "completions of polls that left are still held";
}

TEST(UpgradeBookTest, TimedOutPollsLeaveTheirEntry) {
  // With a 10ms timeout, each of the 50 polls must end with Reason::TimedOut and never Woken.
  UpgradeBook book(10ms, 100);
  std::vector<std::future<void>> done;
  std::vector<std::shared_ptr<std::promise<void>>> ps;
  for (int i = 0; i < 50; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    ASSERT_TRUE(book.Wait("app" + std::to_string(i), [p](UpgradeBook::Reason r) {
      EXPECT_EQ(r, UpgradeBook::Reason::TimedOut);
      p->set_value();
    }));
  }
  // Each completion gets up to ten seconds to run.
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The entry goes just before the completion runs.
  EXPECT_EQ(book.WaitingPolls(), 0u);
  EXPECT_EQ(book.WaitEntries(), 0u);
}

// ChooseUpgrades keeps, per application, the highest-numbered changed version, and only when it is
// not older than the store's latest. On equal numbers the later wins (v2.0 against v2.0.0 gives
// v2.0.0). Versions without a number lose to numbered ones. Applications keep their order of first
// appearance.
TEST(ChooseUpgradesTest, LatestChangedVersionPerApplicationNeverOlderThanTheStore) {
  struct Case {
    const char* name;
    std::vector<AppConfigData> changed;
    std::map<std::string, std::string> latest;  // store's latest per app
    std::vector<std::string> stored;            // "app version"
  } cases[] = {
      {"v2 added and v1 edited, either order", {Rec("a", "v2"), Rec("a", "v1")}, {{"a", "v2"}}, {"a v2"}},
      {"v1 edited and v2 added", {Rec("a", "v1"), Rec("a", "v2")}, {{"a", "v2"}}, {"a v2"}},
      {"an older version edited alone", {Rec("a", "v1")}, {{"a", "v3"}}, {}},
      {"equal numbers: the later one", {Rec("a", "v2.0"), Rec("a", "v2.0.0")}, {{"a", "v2.0"}}, {"a v2.0.0"}},
      {"a version without number gives way", {Rec("a", "x.y"), Rec("a", "v1")}, {{"a", "v1"}}, {"a v1"}},
      {"only versions without number: the last", {Rec("a", "x"), Rec("a", "y")}, {{"a", "x"}}, {"a y"}},
      {"two applications keep their order",
       {Rec("b", "v1"), Rec("a", "v1")},
       {{"a", "v1"}, {"b", "v1"}},
       {"b v1", "a v1"}},
  };
  for (const auto& c : cases) {
    schedtest::LogCapture logs;
    // The callback looks up the store's latest; at() throws for an absent name, so each case lists
    // every application it mentions.
    auto got = ChooseUpgrades(c.changed, [&](const std::string& n) { return c.latest.at(n); });
    std::vector<std::string> names;
    for (auto& r : got) names.push_back(r.Name + " " + r.Version);
    EXPECT_EQ(names, c.stored) << c.name;
  }
}

// "DModelLib-<app>-<version>[.zip]" yields the app and the version with a "v" added if missing
// ("1.2.0" becomes "v1.2.0"). No app part, or a dash inside it ("a-b"), yields an empty app and
// v1.0.0.
TEST(UploadTest, LibraryFileNames) {
  struct Case {
    const char* base;
    const char* app;
    const char* version;
  } cases[] = {
      {"DModelLib-shop-1.2.0.zip", "shop", "v1.2.0"}, {"DModelLib-shop-v1.2.0.zip", "shop", "v1.2.0"},
      {"DModelLib-crm-1.0.zip", "crm", "v1.0"},       {"DModelLib.zip", "", "v1.0.0"},
      {"DModelLib-a-b-1.zip", "", "v1.0.0"},          {"DModelLib-shop-2", "shop", "v2"},
  };
  for (const auto& c : cases) {
    auto [app, ver] = DModelLibAppAndVersion(c.base);
    EXPECT_EQ(app, c.app) << c.base;
    EXPECT_EQ(ver, c.version) << c.base;
  }
}

// A library is read only from a regular file whose upload the data service takes: a FIFO (which
// would block), a directory, a missing file or one too large fails that entry before anything
// is sent.
TEST(UploadTest, LibrariesThatCannotBeReadFailBeforeAnyUpload) {
  // mkdtemp needs the trailing XXXXXX and rewrites it in the buffer, so the string's writable data
  // is passed.
  std::string t = (std::filesystem::temp_directory_path() / "schedlib-XXXXXX").string();
  const std::string dir = ::mkdtemp(t.data());
  // Ten bytes, against the limit of 4 passed to uploadDModelLib below.
  std::ofstream(dir + "/DModelLib-big-1.zip") << "0123456789";
  ASSERT_EQ(::mkfifo((dir + "/DModelLib-fifo-1.zip").c_str(), 0600), 0);
  std::filesystem::create_directories(dir + "/DModelLib-dir-1.zip");
  struct Case {
    const char* key;
    const char* line;    // the error line logged
    const char* detail;  // part of the result's text
  } cases[] = {
      {"DModelLib-fifo-1.zip", "Failed to open the file. file name: DModelLib-fifo-1.zip",
       "not a regular file"},
      {"DModelLib-dir-1.zip", "Failed to open the file. file name: DModelLib-dir-1.zip",
       "not a regular file"},
      {"DModelLib-gone-1.zip", "Failed to open the file. file name: DModelLib-gone-1.zip", "No such file"},
      {"DModelLib-big-1.zip", "library DModelLib-big-1.zip not uploaded: its upload is ",
       " bytes, more than the data service takes (4 bytes, scheduler.upload.maxbytes)"},
  };
  for (const auto& c : cases) {
    schedtest::LogCapture logs;
    pub::PubModel m;
    m.BasePath = dir;
    m.Files = {{c.key, "1"}};
    // The last argument is the byte limit quoted in the "4 bytes" message.
    auto st = uploadDModelLib(m, pub::PathRule{}, 1s, 4);
    ASSERT_FALSE(st) << c.key;
    EXPECT_NE(st.error().Text().find(c.detail), std::string::npos) << st.error().Text();
    // Each failure must be logged exactly once.
    EXPECT_EQ(logs->Count(c.line), 1u) << c.key;
  }
  std::filesystem::remove_all(dir);
}

// Known codes get their standard reason phrase; an unlisted code such as 470 yields the bare
// number.
TEST(UploadTest, StatusLinesCarryTheReasonPhraseOfEveryStatus) {
  struct Case {
    long status;
    const char* line;
  } cases[] = {
      {200, "200 OK"},
      {202, "202 Accepted"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {409, "409 Conflict"},
      {413, "413 Payload Too Large"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {470, "470"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine(c.status), c.line);
}

// The defaults are "." and "scheduler". A flag's value may follow "=" or come as the next
// argument, and one or two dashes both work. Parsing stops at the first non-flag ("rest") or at a
// help flag, so a later "-bogus" is not checked. An unknown flag, or a value flag with nothing
// after it, is refused with usage text.
TEST(SchedulerMainTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* logDir;  // nullptr: refused
    const char* prcn;
    bool help = false;
  } cases[] = {
      {{}, ".", "scheduler"},
      {{"-log.dir=/var/log", "--PRCN", "s2"}, "/var/log", "s2"},
      {{"-PRCN=", "rest", "-bogus"}, ".", ""},
      {{"-bogus"}, nullptr, nullptr},
      {{"-h"}, ".", "scheduler", true},
      {{"-PRCN", "s3", "--help", "-bogus"}, ".", "s3", true},
      {{"-log.dir"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    if (!c.logDir) {
      ASSERT_FALSE(cl);
      EXPECT_NE(cl.error().Text().find("usage: scheduler"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(cl) << cl.error().Text();
    EXPECT_EQ(cl->logDir, c.logDir);
    EXPECT_EQ(cl->prcn, c.prcn);
    EXPECT_EQ(cl->help, c.help);
  }
}

TEST(ControllerTest, RequestLogLineCarriesNoSecrets) {
  // The 11 is HTTP/1.1 in Boost.Beast's version encoding.
  ormel::webapp::HttpRequest req{boost::beast::http::verb::post, "/rest/scheduler/v1/pubfiles", 11};
  req.set(boost::beast::http::field::authorization, "Basic c2VjcmV0");
  req.set(boost::beast::http::field::cookie, "session=abc");
  req.set("X-Trace", "t1");
  req.body() = R"({"basePath":"/p"})";
  // Without the body flag, the body shows only as its size: {"basePath":"/p"} is 17 bytes. The
  // Authorization value is masked as "***", the cookie value is left out, and other headers appear
  // as they are.
  const std::string info = RequestText(req, false);
  EXPECT_EQ(info.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(info.find("session=abc"), std::string::npos);
  EXPECT_NE(info.find("Authorization: ***"), std::string::npos);
  EXPECT_NE(info.find("X-Trace: t1"), std::string::npos);
  EXPECT_NE(info.find("(body of 17 bytes)"), std::string::npos);
  EXPECT_EQ(info.find("basePath"), std::string::npos);
  // With the flag the body is included, yet the credential stays masked.
  EXPECT_NE(RequestText(req, true).find(R"({"basePath":"/p"})"), std::string::npos);
  EXPECT_EQ(RequestText(req, true).find("c2VjcmV0"), std::string::npos);
}
