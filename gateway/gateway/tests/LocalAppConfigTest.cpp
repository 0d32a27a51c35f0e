/*
 * These tests check how ParseApplicationYaml turns an application YAML text into a list of
 * AppConfigData, one per application and version, each with its description and modules, and how
 * ReadLocalAppConfig reads that text from a file below a root directory. Each test installs a
 * LogCapture, so the gateway's log lines can be checked beside the returned list. Values of the
 * wrong type are logged and skipped, and the parse still succeeds. Only text that is not YAML, a
 * missing file, or a file past the reader's bound makes the call return an error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gateway/gateway/LocalAppConfig.h"
#include "gateway/gateway/tests/LogCapture.h"
#include "viviriridi/pubfile/PubFile.h"

namespace {

using gateway::app::ParseApplicationYaml;
using gateway::app::ReadLocalAppConfig;
using viviriridi::api::AppConfigData;
using viviriridi::api::ToJSON;

// Both list items of version "1.0" feed one configuration: their modules are appended in item
// order (orders, then pay), and the description is taken from the items in turn. The exact-case
// key vmArgs fills VmArgs, while VMARGS does not override it. Dependencies are compared as a
// std::map, so the expected order is by key: cache before db.
TEST(LocalAppConfig, ReadsApplicationsVersionsItemsAndModules) {
  gwtest::LogCapture logs;
  auto list = ParseApplicationYaml(R"(
app:
  MyApp:
    "1.0":
      - description: first
        mods:
          orders:
            urlpatterns: [/orders, /order-items]
            version: "1.0"
            location: /opt/mods/orders
            type: C_MODULE
            vmArgs: "-Xmx64m"
            VMARGS: "-Xmx1g"
            dependencies: {db: kavrin, cache: "2.1"}
            extra: ignored
      - description: shop & more <b>
        mods:
          pay:
            version: v2
            type: TOMCAT
)");
  // The streamed error text shows why the parse failed when this assertion stops the test.
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const AppConfigData& c = list->front();
  EXPECT_EQ(c.Name, "myapp");
  EXPECT_EQ(c.Version, "1.0");
  EXPECT_EQ(c.Description, "shop & more <b>");  // the last item that has one
  ASSERT_TRUE(c.Modules);
  ASSERT_EQ(c.Modules->size(), 2u);
  const auto& orders = (*c.Modules)[0];
  EXPECT_EQ(orders.Name, "orders");
  EXPECT_EQ(orders.Version, "1.0");
  EXPECT_EQ(orders.Location, "/opt/mods/orders");
  EXPECT_EQ(orders.Type, "C_MODULE");
  EXPECT_EQ(orders.VmArgs, "-Xmx64m");
  EXPECT_EQ(orders.UrlPatterns, (std::vector<std::string>{"/orders", "/order-items"}));
  EXPECT_EQ(orders.Dependencies, (std::map<std::string, std::string>{{"cache", "2.1"}, {"db", "kavrin"}}));
  // Without urlpatterns: an empty list; without dependencies: absent (null in JSON).
  EXPECT_EQ(
      ToJSON((*c.Modules)[1]),
      R"({"Name":"pay","Version":"v2","Location":"","Type":"TOMCAT","VmArgs":"","UrlPatterns":[],"Dependencies":null})");
  // The log line carries the lower-cased application name, not "MyApp" as written.
  EXPECT_TRUE(logs->Has("parse Application file for appName:myapp version:1.0"));
}

// "APP", "ShopApp" and "V1.0-RC" are all recognised whatever their case, and come back as
// "shopapp" and "v1.0-rc".
TEST(LocalAppConfig, KeysAboveTheListsAreMatchedAndDeliveredInLowerCase) {
  gwtest::LogCapture logs;
  auto list = ParseApplicationYaml("APP:\n  ShopApp:\n    V1.0-RC:\n      - mods: {m: {version: x}}\n");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "shopapp");
  EXPECT_EQ((*list)[0].Version, "v1.0-rc");
  ASSERT_EQ((*list)[0].Modules->size(), 1u);
  EXPECT_EQ((*list)[0].Modules->front().Version, "x");
}

// Inside an item only exact lower-case keys count. "Description" and "MODS" are ignored, and
// inside module "M" so are "Version" and "vmargs", which leaves both fields empty. The module name
// itself keeps its case.
TEST(LocalAppConfig, KeysInsideItemsKeepTheirCase) {
  gwtest::LogCapture logs;
  auto list = ParseApplicationYaml(
      "app:\n  a:\n    '1':\n      - Description: no\n        MODS: {m: {}}\n        mods: {M: {Version: "
      "'9', vmargs: z}}\n");
  ASSERT_TRUE(list);
  const auto& c = list->front();
  EXPECT_EQ(c.Description, "");
  ASSERT_EQ(c.Modules->size(), 1u);
  EXPECT_EQ(c.Modules->front().Name, "M");
  EXPECT_EQ(c.Modules->front().Version, "");
  EXPECT_EQ(c.Modules->front().VmArgs, "");
}

// Each case gives the log text expected, the number of configurations still returned, and the
// module count of the first one. For example, in "application not a mapping", a: text is skipped
// with a log line, while b still yields one configuration with one module.
TEST(LocalAppConfig, ValuesOfTheWrongTypeAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* logText;
    std::size_t configs;
    std::size_t modules;  // of the first configuration
  } cases[] = {
      {"app not a mapping", "app: [1, 2]\n", "appConfigMap type error", 0, 0},
      {"no app at all", "other: 1\n", "appConfigMap type error", 0, 0},
      {"application not a mapping", "app:\n  a: text\n  b:\n    '1': [{mods: {m: {}}}]\n",
       "appConfigVerMapInf type error", 1, 1},
      // still listed, with no description and no modules
      {"version not a list", "app:\n  a:\n    '1': {mods: {}}\n    '2': [{mods: {m: {}}}]\n",
       "appConfigInf type error", 2, 0},
      {"list item not a mapping", "app:\n  a:\n    '1': [text, {mods: {m: {}}}]\n",
       "appVersionProps[idx] type error", 1, 1},
      {"item key not a text", "app:\n  a:\n    '1': [{7: x, mods: {m: {}}}]\n", "The key type is not string.",
       1, 1},
      {"description not a text", "app:\n  a:\n    '1': [{description: [x]}]\n",
       "The mapData[strKey] type is not string.", 1, 0},
      {"mods not a mapping", "app:\n  a:\n    '1': [{mods: [m]}]\n", "mapData[key] type error", 1, 0},
      {"module not a mapping", "app:\n  a:\n    '1': [{mods: {m: x, nn: {}}}]\n",
       "modsGenData[modKey] type error", 1, 1},
      {"module name not a text", "app:\n  a:\n    '1': [{mods: {123: {}, nn: {}}}]\n",
       "The modKey type is not string.", 1, 1},
      {"module key not a text", "app:\n  a:\n    '1': [{mods: {m: {1: x}}}]\n",
       "The modPropKey type is not string.", 1, 1},
      {"urlpatterns not a list", "app:\n  a:\n    '1': [{mods: {m: {urlpatterns: /x}}}]\n",
       "modData[modPropKey] type error", 1, 1},
      {"dependencies not a mapping", "app:\n  a:\n    '1': [{mods: {m: {dependencies: [a]}}}]\n",
       "modData[modPropKey] type error", 1, 1},
      {"version a plain number", "app:\n  a:\n    '1': [{mods: {m: {version: 1.0}}}]\n",
       "The modData[modPropKey] type is not string.", 1, 1},
      {"type a boolean", "app:\n  a:\n    '1': [{mods: {m: {type: yes}}}]\n",
       "The modData[modPropKey] type is not string.", 1, 1},
      {"location null", "app:\n  a:\n    '1': [{mods: {m: {location: ~}}}]\n",
       "The modData[modPropKey] type is not string.", 1, 1},
      {"dependency key not a text", "app:\n  a:\n    '1': [{mods: {m: {dependencies: {1: x}}}}]\n",
       "The depGenKey type is not string.", 1, 1},
      {"dependency value not a text", "app:\n  a:\n    '1': [{mods: {m: {dependencies: {a: 2}}}}]\n",
       "The modDependenciesGenData[depGenKey] type is not string.", 1, 1},
  };
  // SCOPED_TRACE labels any failure with the case name. A fresh LogCapture per case keeps one
  // case's lines from matching another's check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gwtest::LogCapture logs;
    auto list = ParseApplicationYaml(c.yaml);
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_TRUE(logs->Has(c.logText));
    ASSERT_EQ(list->size(), c.configs);
    if (c.configs > 0) {
      // A version without modules has no module list at all (null in JSON), not an empty one.
      EXPECT_EQ(list->front().Modules.has_value(), c.modules > 0);
      EXPECT_EQ(list->front().Modules.value_or(std::vector<viviriridi::api::AppModuleCfgData>{}).size(),
                c.modules);
    }
  }
}

// The second item's description 12 is of the wrong type and leaves the description empty, even
// though an earlier item said "kept". In urlpatterns and dependencies only text entries survive:
// 7, [x] and b: 2 are dropped. !!str makes 42 a text.
TEST(LocalAppConfig, FieldsOfTheWrongTypeStayEmpty) {
  gwtest::LogCapture logs;
  auto list = ParseApplicationYaml(R"(
app:
  a:
    '1':
      - description: kept
      - description: 12
        mods:
          m:
            version: 1.0
            location: "/quoted"
            type: !!str 42
            urlpatterns: [/a, 7, "/b", [x]]
            dependencies: {a: "1", b: 2}
)");
  ASSERT_TRUE(list);
  const auto& c = list->front();
  EXPECT_EQ(c.Description, "");  // a later description of the wrong type empties it
  const auto& m = c.Modules->front();
  EXPECT_EQ(m.Version, "");
  EXPECT_EQ(m.Location, "/quoted");
  EXPECT_EQ(m.Type, "42");
  EXPECT_EQ(m.UrlPatterns, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(m.Dependencies, (std::map<std::string, std::string>{{"a", "1"}}));
}

// Each scalar is spliced in as a module's version. A text must give a non-empty Version, and
// anything YAML types otherwise must give an empty one. Only emptiness is checked, because quoted
// forms lose their quotes.
TEST(LocalAppConfig, PlainScalarsAreTypedLikeYaml) {
  gwtest::LogCapture logs;
  // YAML 1.1: 08, 09, 0o17, 1e3 and dates are texts; 1:20 (base 60) and 1.5e+3 are numbers.
  const char* texts[] = {"1.0.0", "v1", "0.1a", "-",   "'1.0'",     "\"true\"",
                         "08",    "09", "0o17", "1e3", "2024-01-31"};
  const char* others[] = {"1",    "1.5",  ".5",  "1.5e+3", "0x1F", "017",
                          "1:20", "true", "off", "null",   "~",    "1_000"};
  for (const char* t : texts) {
    auto list = ParseApplicationYaml(std::string("app: {a: {'1': [{mods: {m: {version: ") + t + "}}}]}}\n");
    ASSERT_TRUE(list) << t;
    EXPECT_NE(list->front().Modules->front().Version, "") << t;
  }
  for (const char* t : others) {
    auto list = ParseApplicationYaml(std::string("app: {a: {'1': [{mods: {m: {version: ") + t + "}}}]}}\n");
    ASSERT_TRUE(list) << t;
    EXPECT_EQ(list->front().Modules->front().Version, "") << t;
  }
}

// Malformed YAML fails the whole call. The error and the log both carry "Failed to load
// application.yaml".
TEST(LocalAppConfig, TextThatIsNotYamlFails) {
  gwtest::LogCapture logs;
  auto list = ParseApplicationYaml("app: [unclosed\n  - : :");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Text().find("Failed to load application.yaml"), std::string::npos);
  EXPECT_TRUE(logs->Has("Failed to load application.yaml"));
}

// Each test gets a fresh directory from mkdtemp, removed again in TearDown. Write puts the file at
// root/pub/vandscheduler/application.yaml, the path ReadLocalAppConfig looks under.
class LocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/gwapp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& text) {
    std::filesystem::create_directories(root_ / "pub/vandscheduler");
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(root_ / "pub/vandscheduler/application.yaml") << text;
  }
  std::filesystem::path root_;
};

// The error names the relative path below the root, not the temporary directory.
TEST_F(LocalFile, MissingFileIsAnError) {
  gwtest::LogCapture logs;
  auto list = ReadLocalAppConfig(root_.string());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(),
            "in local mode, there is no application.yaml in: pub/vandscheduler/application.yaml");
  EXPECT_TRUE(
      logs->Has("in local mode, there is no application.yaml in: pub/vandscheduler/application.yaml"));
}

TEST_F(LocalFile, ReadsTheFileBelowTheRoot) {
  gwtest::LogCapture logs;
  Write("app:\n  shop:\n    '2.0':\n      - mods: {orders: {urlpatterns: [/orders], version: '1.0'}}\n");
  auto list = ReadLocalAppConfig(root_.string());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Name, "shop");
  EXPECT_EQ(list->front().Version, "2.0");
  EXPECT_EQ(list->front().Modules->front().UrlPatterns, (std::vector<std::string>{"/orders"}));
}

TEST_F(LocalFile, FileBeyondTheReadersBoundIsRefused) {
  gwtest::LogCapture logs;
  // A description of kMaxFileBytes characters, plus the surrounding keys, makes the file larger
  // than the reader's bound.
  Write("app:\n  shop:\n    v1:\n      - description: " + std::string(pubfile::kMaxFileBytes, 'x') + "\n");
  auto list = ReadLocalAppConfig(root_.string());
  ASSERT_FALSE(list);
  // rfind with position 0 is a prefix test: it returns 0 only when the text starts with the
  // phrase.
  EXPECT_EQ(list.error().Text().rfind("Failed to load application.yaml", 0), 0u) << list.error().Text();
  EXPECT_NE(list.error().Text().find("larger than"), std::string::npos) << list.error().Text();
  EXPECT_TRUE(logs->Has("Failed to load application.yaml"));
}

}  // namespace

namespace {

// The local file's mistakes that the format lets pass are named at warn: the key, the module and
// the file; the module is still read.
TEST(LocalAppConfig, UnknownKeysAndModulesWithoutPatternsAreWarned) {
  // warned lists, in order, every Warn line a case must produce; an empty list means no warning at
  // all.
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> warned;
  } cases[] = {
      {"urlpattern for urlpatterns",
       "app:\n  a:\n    '1': [{mods: {m: {urlpattern: [/m]}}}]\n",
       {"module key not known, ignored: urlpattern module: m application: a version: 1 file: "
        "pub/vandscheduler/application.yaml",
        "module without URL patterns, no request reaches it: module: m application: a version: 1 file: "
        "pub/vandscheduler/application.yaml"}},
      {"Type in capitals",
       "app:\n  a:\n    '1': [{mods: {m: {urlpatterns: [/m], Type: GO}}}]\n",
       {"module key not known, ignored: Type module: m application: a version: 1 file: "
        "pub/vandscheduler/application.yaml"}},
      {"every key known",
       "app:\n  a:\n    '1': [{mods: {m: {urlpatterns: [/m], type: GO, vmArgs: x}}}]\n",
       {}},
  };
  // Only Warn entries are collected and compared as a whole vector, so an extra, missing or
  // reordered warning fails the case. The size check shows the module is still read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gwtest::LogCapture logs;
    auto list = ParseApplicationYaml(c.yaml);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().Modules.value_or(std::vector<viviriridi::api::AppModuleCfgData>{}).size(), 1u);
    std::vector<std::string> warned;
    for (const auto& e : logs->Entries())
      if (e.level == ormel::ulog::Level::Warn) warned.push_back(e.text);
    EXPECT_EQ(warned, c.warned);
  }
}

}  // namespace
