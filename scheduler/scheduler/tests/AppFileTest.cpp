// Publication texts to records: key folding, YAML typing, list items, absent against empty
// lists and maps, and every defect with its logged text.
#include <gtest/gtest.h>

#include "scheduler/scheduler/AppFile.h"
#include "scheduler/testutil/LogCapture.h"

using namespace scheduler;
using viviriridi::api::AllAppConfig;
using viviriridi::api::ToJSON;

namespace {

// The records of a publication text as JSON, or the load error.
std::string Records(const std::string& yaml) {
  // Load errors come back as text, so the table can hold both the expected JSON and the expected
  // error in one column.
  auto doc = LoadPubDocument(yaml);
  if (!doc) return "load error: " + doc.error().Text();
  AllAppConfig all;
  // parseAppFile fills `all` from the document's app entry; an empty or absent entry leaves
  // AppConfig null in the JSON.
  parseAppFile(AppEntry(*doc), all);
  return ToJSON(all);
}

}  // namespace

TEST(AppFileTest, RecordsOfPublicationTexts) {
  // 20 000 applications, the last one repeating an earlier name in other letters.
  std::string many = "app:\n";
  // "A123" folds to "a123", which collides with the entry made when i is 123, so duplicate
  // detection after folding is tested across a 20 000-key mapping.
  for (int i = 0; i < 20000; ++i) many += "  a" + std::to_string(i) + ": {}\n";
  many += "  A123: {}\n";
  struct Case {
    const char* name;
    const char* yaml;
    const char* json;
  } cases[] = {
      {"names and versions folded to lower case",
       "APP:\n  MyApp:\n    V1.0.0:\n      - description: Shop\n  other:\n    v2: []\n",
       R"({"AppConfig":[{"Name":"myapp","Version":"v1.0.0","Description":"Shop","Modules":null},)"
       R"({"Name":"other","Version":"v2","Description":"","Modules":null}]})"},
      {"number and boolean keys as their shortest text",
       "app:\n  a:\n    1.10: []\n    2.0: []\n    12: []\n    yes: []\n  0x10:\n    ~: []\n",
       R"({"AppConfig":[{"Name":"a","Version":"1.1","Description":"","Modules":null},)"
       R"({"Name":"a","Version":"2","Description":"","Modules":null},)"
       R"({"Name":"a","Version":"12","Description":"","Modules":null},)"
       R"({"Name":"a","Version":"true","Description":"","Modules":null},)"
       R"({"Name":"16","Version":"","Description":"","Modules":null}]})"},
      {"a full module",
       "app:\n  shop:\n    v1:\n      - description: d\n        mods:\n          Orders:\n"
       "            urlpatterns: [/orders, /o2]\n            version: '1.0'\n            location: /opt/o\n"
       "            type: C_MODULE\n            vmArgs: -Xmx1g\n            dependencies: {db: kavrin}\n",
       R"({"AppConfig":[{"Name":"shop","Version":"v1","Description":"d","Modules":[{"Name":"Orders","Version":"1.0",)"
       R"("Location":"/opt/o","Type":"C_MODULE","VmArgs":"-Xmx1g","UrlPatterns":["/orders","/o2"],"Dependencies":{"db":"kavrin"}}]}]})"},
      {"two items add up, the last description wins; item keys keep their case",
       "app:\n  s:\n    v1:\n      - description: a\n        mods: {m1: {type: GO}}\n"
       "      - description: b\n        Mods: {ignored: {type: GO}}\n        mods: {m2: {vmargs: x, "
       "urlpatterns: []}}\n",
       R"({"AppConfig":[{"Name":"s","Version":"v1","Description":"b","Modules":[)"
       R"({"Name":"m1","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
       R"({"Name":"m2","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":null}]}]})"},
      {"plain numbers and booleans are not texts where texts are expected",
       "app:\n  s:\n    v1:\n      - mods:\n          m:\n            version: 1.0\n            type: yes\n"
       "            location: '1.0'\n            urlpatterns: [/a, 12, on, '/b']\n            dependencies: "
       "{a: 1, b: 'on', 3: c}\n",
       R"({"AppConfig":[{"Name":"s","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"",)"
       R"("Location":"1.0","Type":"","VmArgs":"","UrlPatterns":["/a","/b"],"Dependencies":{"b":"on"}}]}]})"},
      {"absent dependencies are null, an empty mapping is empty, a non-mapping is empty",
       "app:\n  s:\n    v1:\n      - mods:\n          a: {type: GO}\n          b: {dependencies: {}}\n       "
       "   c: {dependencies: ~}\n",
       R"({"AppConfig":[{"Name":"s","Version":"v1","Description":"","Modules":[)"
       R"({"Name":"a","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null},)"
       R"({"Name":"b","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}},)"
       R"({"Name":"c","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}}]}]})"},
      {"an empty mods mapping leaves the modules absent", "app:\n  s:\n    v1:\n      - mods: {}\n",
       R"({"AppConfig":[{"Name":"s","Version":"v1","Description":"","Modules":null}]})"},
      {"no app entry", "other: 1\n", R"({"AppConfig":null})"},
      {"an empty file", "", R"({"AppConfig":null})"},
      {"a repeated key", "app:\n  a:\n    v1: []\n    v1: []\n",
       "load error: duplicate mapping key \"v1\" at line 4, column 5"},
      {"keys that repeat once folded", "app:\n  Shop:\n    v1: []\n  shop:\n    v2: []\n",
       "load error: duplicate mapping key \"shop\" (keys are read in lower case)"},
      {"not YAML", "app: [\n", "load error: yaml: "},
      {"keys that repeat once folded, among many", many.c_str(),
       "load error: duplicate mapping key \"a123\" (keys are read in lower case)"},
  };
  // Expected texts that begin with "load error" are matched as prefixes, since messages such as
  // the YAML parser's go on past the part given.
  for (const auto& c : cases) {
    std::string got = Records(c.yaml);
    if (std::string(c.json).rfind("load error", 0) == 0)
      EXPECT_EQ(got.rfind(c.json, 0), 0u) << c.name << "\n" << got;
    else
      EXPECT_EQ(got, c.json) << c.name;
  }
}

// Each defect is logged and parsing goes on: the json column shows what survives once the bad part
// is skipped.
TEST(AppFileTest, EachDefectIsLoggedWithItsText) {
  struct Case {
    const char* yaml;
    const char* message;
    const char* json;  // what is still read
  } cases[] = {
      {"app: [1]\n", "appConfigMap type error", R"({"AppConfig":null})"},
      {"app:\n  a: 1\n  b:\n    v1: []\n", "appConfigVerMapInf type error",
       R"({"AppConfig":[{"Name":"b","Version":"v1","Description":"","Modules":null}]})"},
      {"app:\n  a:\n    v1: text\n", "The appConfigInf type error.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":null}]})"},
      {"app:\n  a:\n    v1:\n      -\n      - description: d\n", "The appVersionProps[idx] type error.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"d","Modules":null}]})"},
      {"app:\n  a:\n    v1:\n      - 1: x\n        description: d\n", "The key type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"d","Modules":null}]})"},
      {"app:\n  a:\n    v1:\n      - description: d\n      - description: 1.5\n",
       "The mapData[strKey] type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":null}]})"},
      {"app:\n  a:\n    v1:\n      - mods: [x]\n", "The mapData[key] type error.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":null}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: x, n: }\n", "The modsGenData[key] type error.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":null}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {1.5: {type: GO}}\n", "The modsGenData key type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":null}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: {true: x, type: GO}}\n", "The modPropKey type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"","Location":"","Type":"GO","VmArgs":"","UrlPatterns":[],"Dependencies":null}]}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: {urlpatterns: /x}}\n", "The modData[modPropKey] type error.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":null}]}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: {urlpatterns: [1]}}\n",
       "The urlpatterns item type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":null}]}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: {vmArgs: [x]}}\n",
       "The modData[modPropKey] type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":null}]}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: {dependencies: [x]}}\n", "modData[modPropKey] type error",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}}]}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: {dependencies: {1: x, k: v}}}\n",
       "The depGenKey type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{"k":"v"}}]}]})"},
      {"app:\n  a:\n    v1:\n      - mods: {m: {dependencies: {k: 2}}}\n",
       "The modDependenciesGenData[depGenKey] type is not string.",
       R"({"AppConfig":[{"Name":"a","Version":"v1","Description":"","Modules":[{"Name":"m","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":{}}]}]})"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's messages from satisfying the next case's
    // check.
    schedtest::LogCapture logs;
    // Each case checks both the records that are still read and the logged message.
    EXPECT_EQ(Records(c.yaml), c.json) << c.yaml;
    EXPECT_TRUE(logs->Has(c.message)) << c.yaml << " should log " << c.message;
  }
}

// A defect line is the defect's own text; the line after it names the place in the file, so that
// an operator finds what to mend.
TEST(AppFileTest, EachDefectNamesWhereItIs) {
  // place names where the defect is; when it is null, no place line may be logged at all.
  struct Case {
    const char* yaml;
    const char* line;
    const char* place;  // nullptr: no place line
  } cases[] = {
      {"app:\n  shop:\n    v1: text\n", "The appConfigInf type error.", "application shop, version v1"},
      {"app:\n  shop:\n    v1:\n      - description: d\n      - 3\n", "The appVersionProps[idx] type error.",
       "application shop, version v1, item 1"},
      {"app:\n  shop:\n    v1:\n      - mods: [x]\n", "The mapData[key] type error.",
       "application shop, version v1, item 0"},
      {"app:\n  shop:\n    v1:\n      - mods: {orders: {urlpatterns: /orders}}\n",
       "The modData[modPropKey] type error.", "application shop, version v1, module orders, key urlpatterns"},
      {"app:\n  shop:\n    v1:\n      - mods: {orders: {location: [a]}}\n",
       "The modData[modPropKey] type is not string.",
       "application shop, version v1, module orders, key location"},
      {"app:\n  shop:\n    v1:\n      - mods: {orders: {dependencies: {db: [1]}}}\n",
       "The modDependenciesGenData[depGenKey] type is not string.",
       "application shop, version v1, module orders, dependency db"},
      {"app: [1]\n", "appConfigMap type error", nullptr},
  };
  for (const auto& c : cases) {
    schedtest::LogCapture logs;
    Records(c.yaml);
    const auto lines = logs->Lines();
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != c.line) ++at;
    ASSERT_LT(at, lines.size()) << c.yaml << " should log exactly " << c.line;
    if (c.place) {
      // The place line must come right after the defect line, with no other line in between.
      ASSERT_LT(at + 1, lines.size()) << c.yaml;
      EXPECT_EQ(lines[at + 1], std::string("the defect above is at: ") + c.place) << c.yaml;
    } else {
      // A defect in the top-level app entry has no application or version to name, so no place
      // line appears.
      EXPECT_EQ(logs->Count("the defect above is at:"), 0u) << c.yaml;
    }
  }
}

TEST(AppFileTest, EachVersionIsLoggedAsParsed) {
  schedtest::LogCapture logs;
  Records("app:\n  shop:\n    v1: []\n    v2: []\n");
  // The expected text has two spaces before "version", matching the log format exactly.
  EXPECT_TRUE(logs->Has("parse Application file for appName: shop  version: v1"));
  EXPECT_TRUE(logs->Has("parse Application file for appName: shop  version: v2"));
}

TEST(AppFileTest, HugeTextIsRefused) {
  // The description alone is kMaxPubFileBytes long, so the whole text with its keys is past the
  // bound and must be refused before parsing.
  std::string huge = "app:\n  a:\n    v1:\n      - description: " + std::string(kMaxPubFileBytes, 'x') + "\n";
  auto doc = LoadPubDocument(huge);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().Text().find("larger than"), std::string::npos);
}
