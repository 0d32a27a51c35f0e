// A table of publication files, each written to disk and read through both real paths: the
// scheduler's reading of a listed publication file (GetAppConfigByPubPath) and the gateway's
// local mode (ReadLocalAppConfig under APP_ROOT). Both must give the expected records, as JSON,
// and so the same ones; each program logs a defect in its own words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/gateway/LocalAppConfig.h"
#include "gateway/gateway/tests/LogCapture.h"
#include "scheduler/pub/Pub.h"
#include "scheduler/testutil/LogCapture.h"

namespace {

using viviriridi::api::AllAppConfig;
using viviriridi::api::AppConfigData;

// Text that either reader's result becomes when the file is refused. It is compared as plain text,
// like the JSON, and the tables use it where the whole file must be rejected.
constexpr const char* kLoadError = "load error";

// The records as JSON ({"AppConfig":[...]}), or kLoadError when the file was refused.
std::string Json(const std::vector<AppConfigData>& records) {
  // Both readers' records go through the same ToJSON, so equal strings mean equal records in the
  // same order, field for field.
  AllAppConfig all;
  all.AppConfig = records;
  return viviriridi::api::ToJSON(all);
}

// Each test gets its own directory from mkdtemp, so the files of one test never reach another. An
// ASSERT in SetUp skips the test body when no directory can be made. The pub/vandscheduler
// directory exists before any file is written.
class SameRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pubfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "pub/vandscheduler");
  }
  // Removes the whole tree, including the file written by the last case.
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& yaml) {
    // Truncates, so each case sees only its own text, and binary mode writes the bytes as given.
    // An empty string leaves an empty file, which the table expects to read as no records.
    std::ofstream(root_ / gateway::app::kLocalAppFile, std::ios::binary | std::ios::trunc) << yaml;
  }
  // The file as the scheduler reads a listed publication file.
  scheduler::pub::PubRead SchedulerRead() {
    // The model has the root as base path, the file listed under its fixed name with value "1",
    // and a default PathRule. The result carries both records and failures.
    scheduler::pub::PubModel m;
    m.BasePath = root_.string();
    m.Files[std::string(gateway::app::kLocalAppFile)] = "1";
    return scheduler::pub::GetAppConfigByPubPath(m, scheduler::pub::PathRule{});
  }
  std::string Scheduler() {
    auto read = SchedulerRead();
    // Any failure turns the whole read into kLoadError, even when some records were read, so
    // partial results are never compared as records.
    if (!read.failures.empty()) return kLoadError;
    return Json(read.records);
  }
  std::string Gateway() {
    // The gateway gets only the root and reads the file by its fixed name kLocalAppFile under it.
    // An empty result means the file was refused.
    auto list = gateway::app::ReadLocalAppConfig(root_.string());
    if (!list) return kLoadError;
    return Json(*list);
  }

  // SetUp sets this temporary root and TearDown deletes it.
  std::filesystem::path root_;
};

// A module record's JSON with only the name given: every other field empty or absent.
#define EMPTY_MOD(name) \
  R"({"Name":")" name   \
  R"(","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":null})"
// A version record's JSON without modules.
#define BARE(app, ver, desc) \
  R"({"Name":")" app R"(","Version":")" ver R"(","Description":")" desc R"(","Modules":null})"

TEST_F(SameRecords, BothProgramsReadEachFileAlike) {
  // Each case is one YAML text plus the JSON of the records both readers must produce. The table
  // fixes YAML 1.1 typing of keys: 010 is octal 8, 1:20:30 is base-60 4830 (3600+1200+30), 1:20.5
  // is 80.5 and 0x10 is 16, while 08, 0o17 and 1e3 stay texts. Keys of the first three levels fold
  // to lower case, names below keep their case, and two keys that fold alike refuse the file.
  struct Case {
    const char* name;
    const char* yaml;
    const char* json;  // expected records, or kLoadError
  } cases[] = {
      // Keys of the first three levels that YAML types as numbers or booleans: their shortest text.
      {"version keys typed as numbers and booleans",
       "app:\n  shop:\n    1.10: []\n    2.0: []\n    010: []\n    On: []\n    NO: []\n",
       "{\"AppConfig\":[" BARE("shop", "1.1", "") "," BARE("shop", "2", "") "," BARE(
           "shop", "8", "") "," BARE("shop", "true", "") "," BARE("shop", "false", "") "]}"},
      {"every YAML 1.1 scalar form as a key",
       "app:\n  0x10:\n    0b101: []\n    017: []\n    0x1F: []\n    1_000: []\n    -3: []\n    1:20:30: []\n"
       "    1.5e+3: []\n    .5: []\n    .inf: []\n    .NaN: []\n    ~: []\n    2024-01-31: []\n    1e3: []\n"
       "    08: []\n    0o17: []\n    1:20.5: []\n  yes:\n    off: []\n",
       "{\"AppConfig\":[" BARE("16", "5", "") "," BARE("16", "15", "") "," BARE("16", "31", "") "," BARE(
           "16", "1000",
           "") "," BARE("16", "-3",
                        "") "," BARE("16", "4830",
                                     "") "," BARE("16", "1500",
                                                  "") "," BARE("16", "0.5",
                                                               "") "," BARE("16", "+inf",
                                                                            "") "," BARE("16", "nan",
                                                                                         "") "," BARE("16",
                                                                                                      "",
                                                                                                      "") "," BARE("16",
                                                                                                                   "2024-01-31",
                                                                                                                   "") "," BARE("16",
                                                                                                                                "1e3",
                                                                                                                                "") "," BARE("16",
                                                                                                                                             "08",
                                                                                                                                             "") "," BARE("16",
                                                                                                                                                          "0o17",
                                                                                                                                                          "") "," BARE("16",
                                                                                                                                                                       "80.5",
                                                                                                                                                                       "") "," BARE("true",
                                                                                                                                                                                    "false",
                                                                                                                                                                                    "") "]}"},
      // A version without modules has no module list; an empty mods mapping adds none.
      {"versions without modules",
       "app:\n  shop:\n    v1: [{description: d}]\n    v2: []\n    v3: [{mods: {}}]\n    v4: [{mods: ~}]\n",
       "{\"AppConfig\":[" BARE("shop", "v1", "d") "," BARE("shop", "v2", "") "," BARE(
           "shop", "v3", "") "," BARE("shop", "v4", "") "]}"},
      // dependencies: absent → null; present but not a mapping → empty map.
      {"dependencies absent, empty, null, a list, a text, a mapping",
       "app:\n  shop:\n    v1:\n      - mods:\n          a: {type: GO}\n          b: {dependencies: }\n"
       "          c: {dependencies: ~}\n          d: {dependencies: [x]}\n          e: {dependencies: text}\n"
       "          f: {dependencies: {}}\n          g: {dependencies: {db: kavrin}}\n",
       R"({"AppConfig":[{"Name":"shop","Version":"v1","Description":"","Modules":[)"
       R"({"Name":"a","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
       R"({"Name":"b","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}},)"
       R"({"Name":"c","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}},)"
       R"({"Name":"d","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}},)"
       R"({"Name":"e","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}},)"
       R"({"Name":"f","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}},)"
       R"({"Name":"g","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{"db":"kavrin"}}]}]})"},
      // The "-" forgotten: the version is still listed, empty.
      {"version values that are not lists",
       "app:\n  shop:\n    v1:\n      mods: {m: {type: GO}}\n    v2: text\n    v3:\n    v4: [{mods: {m: "
       "{type: GO}}}]\n",
       "{\"AppConfig\":[" BARE("shop", "v1", "") "," BARE("shop", "v2", "") "," BARE(
           "shop", "v3",
           "") ","
               R"({"Name":"shop","Version":"v4","Description":"","Modules":[)"
               R"({"Name":"m","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null}]}]})"},
      // YAML 1.1 typing of values where texts are expected: only texts are kept.
      {"values typed by YAML 1.1",
       "app:\n  shop:\n    v1:\n      - mods:\n          m08: {version: 08}\n          m09: {version: 09, "
       "type: 0o17, location: 1e3, vmArgs: 2024-01-31}\n"
       "          mnum: {version: 1.0, type: 0x1F, location: ~, vmArgs: yes}\n"
       "          mb60: {version: 1:20, type: 1.5e+3, location: .inf, vmArgs: 0b11}\n"
       "          urls: {urlpatterns: [/a, 12, 0b11, 017, 1:20, .inf, 2024-01-31, on, null, '08', 08, "
       "1.0.0]}\n"
       "          deps: {dependencies: {a: 1.0, b: '1.0', c: 2024-01-31, d: off, e: 0o17, f: 1:20}}\n",
       R"({"AppConfig":[{"Name":"shop","Version":"v1","Description":"","Modules":[)"
       R"({"Name":"m08","Version":"08","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
       R"({"Name":"m09","Version":"09","Location":"1e3","Type":"0o17","VmArgs":"2024-01-31","UrlPatterns":[],"Dependencies":null},)" EMPTY_MOD(
           "mnum") "," EMPTY_MOD("mb60") ","
                                         R"({"Name":"urls","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":["/a","2024-01-31","08","08","1.0.0"],"Dependencies":null},)"
                                         R"({"Name":"deps","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{"b":"1.0","c":"2024-01-31","e":"0o17"}}]}]})"},
      // Lower case by Unicode at the first three levels; names below keep their case.
      {"non-ASCII keys folded",
       "APP:\n  CAFÉ:\n    V1-ÄÖ:\n      - mods: {ÉCOLE: {type: GO, dependencies: {ÜBER: Ä}}}\n  ΑΒΓ:\n    "
       "Ω: []\n",
       R"({"AppConfig":[{"Name":"café","Version":"v1-äö","Description":"","Modules":[)"
       R"({"Name":"ÉCOLE","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":{"ÜBER":"Ä"}}]},)" BARE(
           "αβγ", "ω", "") "]}"},
      {"keys folded at the first three levels, exact below",
       "APP:\n  MyApp:\n    V1.0:\n      - Description: ignored\n        MODS: {x: {type: GO}}\n"
       "        mods:\n          Orders:\n            VERSION: '9'\n            vmargs: a\n            "
       "VmArgs: b\n"
       "            vmArgs: c\n            URLPatterns: [/x]\n            Dependencies: {a: b}\n"
       "            dependencies: {DB: Kavrin}\n",
       R"({"AppConfig":[{"Name":"myapp","Version":"v1.0","Description":"","Modules":[)"
       R"({"Name":"Orders","Version":"","Location":"","Type":"","VmArgs":"c","UrlPatterns":[],"Dependencies":{"DB":"Kavrin"}}]}]})"},
      {"keys that repeat once folded", "app:\n  Shop:\n    v1: []\n  shop:\n    v2: []\n", kLoadError},
      {"absent, null and empty at every level",
       "app:\n  a: ~\n  b: {}\n  c:\n    v1: ~\n    v2: []\n    v3:\n      - ~\n      - {}\n      - mods:\n"
       "          absent: {type: GO}\n          nul: {urlpatterns: ~, type: GO}\n          empty: "
       "{urlpatterns: [], type: GO}\n"
       "          none: ~\n          emptymod: {}\n",
       "{\"AppConfig\":[" BARE("c", "v1", "") "," BARE(
           "c", "v2",
           "") ","
               R"({"Name":"c","Version":"v3","Description":"","Modules":[)"
               R"({"Name":"absent","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
               R"({"Name":"nul","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
               R"({"Name":"empty","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null},)" EMPTY_MOD(
                   "emptymod") "]}]}"},
      {"app null", "app: ~\n", R"({"AppConfig":[]})"},
      {"app empty", "app: {}\n", R"({"AppConfig":[]})"},
      {"no app entry", "other: {a: {v1: []}}\n", R"({"AppConfig":[]})"},
      {"an empty file", "", R"({"AppConfig":[]})"},
      {"several items under one version: modules add up, the last description wins",
       "app:\n  shop:\n    v1:\n      - description: a\n        mods: {m1: {type: GO}}\n      -\n"
       "      - description: b\n        mods: {m2: {type: C_MODULE}, m1: {type: TOMCAT}}\n      - mods: {m3: "
       "{}}\n"
       "  other:\n    v1:\n      - description: x\n      - description: 12\n",
       R"({"AppConfig":[{"Name":"shop","Version":"v1","Description":"b","Modules":[)"
       R"({"Name":"m1","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
       R"({"Name":"m2","Version":"","Location":"","Type":"C_MODULE","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
       R"({"Name":"m1","Version":"","Location":"","Type":"TOMCAT","VmArgs":"","UrlPatterns":[],"Dependencies":null},)" EMPTY_MOD(
           "m3") "]}," BARE("other", "v1", "") "]}"},
      {"anchors and aliases",
       "defaults: &mod {type: GO, version: '1.0', urlpatterns: [/a]}\n"
       "app:\n  shop:\n    v1:\n      - mods:\n          a: *mod\n          b: {dependencies: &deps {db: "
       "kavrin}}\n"
       "          c: {dependencies: *deps}\n    v2: &items\n      - description: shared\n    v3: *items\n",
       R"({"AppConfig":[{"Name":"shop","Version":"v1","Description":"","Modules":[)"
       R"({"Name":"a","Version":"1.0","Location":"","Type":"GO","VmArgs":"","UrlPatterns":["/a"],"Dependencies":null},)"
       R"({"Name":"b","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{"db":"kavrin"}},)"
       R"({"Name":"c","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{"db":"kavrin"}}]},)" BARE(
           "shop", "v2", "shared") "," BARE("shop", "v3", "shared") "]}"},
      {"an alias to an unknown anchor", "app:\n  shop: *nowhere\n", kLoadError},
      {"not YAML", "app: [\n  - : :\n", kLoadError},
      {"tab indentation", "app:\n\tshop: {}\n", kLoadError},
      {"a repeated key", "app:\n  shop:\n    v1: []\n    v1: []\n", kLoadError},
      {"a full module",
       "app:\n  shop:\n    v1.0.0:\n      - description: shop & more <b>\n        mods:\n          orders:\n"
       "            urlpatterns: [/orders, /order-items]\n            version: '1.0'\n            location: "
       "/opt/mods/orders\n"
       "            type: C_MODULE\n            vmArgs: -Xmx64m\n            dependencies: {db: kavrin, "
       "cache: '2.1'}\n",
       R"({"AppConfig":[{"Name":"shop","Version":"v1.0.0","Description":"shop \u0026 more \u003cb\u003e","Modules":[)"
       R"({"Name":"orders","Version":"1.0","Location":"/opt/mods/orders","Type":"C_MODULE","VmArgs":"-Xmx64m",)"
       R"("UrlPatterns":["/orders","/order-items"],"Dependencies":{"cache":"2.1","db":"kavrin"}}]}]})"},
  };
  // All cases share one file, overwritten each time. The scheduler is checked against the table
  // first; the gateway is then compared with the scheduler, so when the scheduler is wrong the
  // gateway is judged against the scheduler's result, not the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.yaml);
    const std::string sched = Scheduler();
    const std::string gw = Gateway();
    EXPECT_EQ(sched, c.json);
    EXPECT_EQ(gw, sched);
  }
}

// The same defect, the same records, each program's own text.
TEST_F(SameRecords, EachProgramKeepsItsOwnMessages) {
  // Each case pairs a defect with the text each program logs for it. The scheduler's text is
  // fixed, while the gateway's adds the key or names involved.
  struct Case {
    const char* yaml;
    const char* schedulerText;
    const char* gatewayText;
  } cases[] = {
      {"app:\n  shop:\n    v1: text\n", "The appConfigInf type error.", "appConfigInf type error shop v1"},
      {"app:\n  shop:\n    v1: [{mods: [x]}]\n", "The mapData[key] type error.",
       "mapData[key] type error mods"},
      {"app:\n  shop:\n    v1: [{mods: {m: x}}]\n", "The modsGenData[key] type error.",
       "modsGenData[modKey] type error m"},
      {"app:\n  shop:\n    v1: [{mods: {m: {version: 08.0}}}]\n",
       "The modData[modPropKey] type is not string.", "The modData[modPropKey] type is not string. version"},
      {"app:\n  shop:\n    v1: [{mods: {m: {dependencies: [x]}}}]\n", "modData[modPropKey] type error",
       "modData[modPropKey] type error dependencies"},
      {"app:\n  shop:\n    v1: []\n", "parse Application file for appName: shop  version: v1",
       "parse Application file for appName:shop version:v1"},
  };
  // The captures start after the file is written and before both reads, so they hold only what the
  // reads log. The records must still agree. Each program must log its own text, and the scheduler
  // must not log the gateway's. Where the gateway's text contains the scheduler's, as in both
  // modData cases, the gateway's log holds the scheduler's text by necessity, so that last check
  // is skipped. The final case is a valid file; both programs log their parse line for shop and
  // v1, spaced differently.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Write(c.yaml);
    schedtest::LogCapture schedLogs;
    gwtest::LogCapture gwLogs;
    EXPECT_EQ(Scheduler(), Gateway());
    EXPECT_TRUE(schedLogs->Has(c.schedulerText));
    EXPECT_TRUE(gwLogs->Has(c.gatewayText));
    EXPECT_FALSE(schedLogs->Has(c.gatewayText));
    if (std::string_view(c.gatewayText).find(c.schedulerText) == std::string_view::npos)
      EXPECT_FALSE(gwLogs->Has(c.schedulerText));
  }
}

// A file that is not YAML: each program refuses it with its own message.
TEST_F(SameRecords, NotYamlIsRefusedByBoth) {
  // An unclosed flow sequence. The gateway's error text must start with the message, tested as a
  // prefix by rfind at position 0, and its log must hold the same words. The scheduler turns its
  // failure into kLoadError and logs them too.
  Write("app: [\n");
  schedtest::LogCapture schedLogs;
  gwtest::LogCapture gwLogs;
  auto list = gateway::app::ReadLocalAppConfig(root_.string());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text().rfind("Failed to load application.yaml", 0), 0u) << list.error().Text();
  EXPECT_TRUE(gwLogs->Has("Failed to load application.yaml"));
  EXPECT_EQ(Scheduler(), kLoadError);
  EXPECT_TRUE(schedLogs->Has("Failed to load application.yaml"));
}

// The name the gateway asks the scheduler for is the name the scheduler stored from the file.
TEST_F(SameRecords, TheGatewaysApplicationNameIsTheStoredOne) {
  // APP_NAME is saved and restored around the loop, so other tests see the environment as before.
  // For each name, the file uses that name as the app key and APP_NAME is set to the same text.
  // The scheduler stores the name folded (MyApp becomes myapp in the first test's table), so
  // PublishedAppName must fold APP_NAME the same way, non-ASCII letters included. The argument "x"
  // equals none of the stored names, so a match cannot come from it.
  const char* old = std::getenv("APP_NAME");
  const std::string saved = old ? old : "";
  for (const char* name : {"MyApp", "CAFÉ", "ΑΒΓ-Shop"}) {
    SCOPED_TRACE(name);
    Write(std::string("app:\n  ") + name + ":\n    v1: []\n");
    ::setenv("APP_NAME", name, 1);
    auto read = SchedulerRead();
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(gateway::app::PublishedAppName("x"), read.records[0].Name);
  }
  if (old)
    ::setenv("APP_NAME", saved.c_str(), 1);
  else
    ::unsetenv("APP_NAME");
}

}  // namespace
