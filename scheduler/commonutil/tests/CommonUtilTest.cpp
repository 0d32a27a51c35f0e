// Version numbers, the latest version of an application, and record equality.
#include <gtest/gtest.h>

#include "scheduler/commonutil/CommonUtil.h"
#include "scheduler/testutil/LogCapture.h"

using namespace scheduler::commonutil;
using viviriridi::api::AppConfigData;
using viviriridi::api::AppModuleCfgData;

// A number of -1 marks an expected failure. "12345.1" keeps its five-digit part whole: 12345,
// 0001, 0000, 0000 give 12345000100000000; "1.-2" is cut at "-" to "1."; "99999999.9999.9999.9999"
// has 20 digits and overflows.
TEST(CommonUtilTest, IntVer) {
  struct Case {
    const char* version;
    long long number;  // -1: an error
  } cases[] = {
      {"v1.2.3", 1000200030000},
      {"2.0-beta", 2000000000000},
      {"V10.1", 10000100000000},
      {"", 0},
      {"v1.2.3-rc", 1000200030000},
      {"vV1", 1000000000000},
      {"1.2.3.4.5", 1000200030004},
      {"12345.1", 12345000100000000},
      {"v1.10", 1001000000000},
      {"v1.2", 1000200000000},
      {"1.", 1000000000000},
      {"1.2.x", -1},
      {"1.-2", 1000000000000},
      {"a", -1},
      {"1.+2", -1},
      {"99999999.9999.9999.9999", -1},
      {"9223.3720.3685.4775", 9223372036854775},
  };
  for (const auto& c : cases) {
    auto n = IntVer(c.version);
    if (c.number < 0) {
      EXPECT_FALSE(n) << c.version;
    } else {
      ASSERT_TRUE(n) << c.version << ": " << n.error().Text();
      EXPECT_EQ(*n, c.number) << c.version;
    }
  }
}

// Each record has an empty description and no modules; the ranking reads only name and version.
TEST(CommonUtilTest, LatestVersion) {
  auto rec = [](const char* name, const char* version) {
    return AppConfigData{name, version, "", std::nullopt};
  };
  struct Case {
    const char* name;
    std::vector<AppConfigData> list;
    const char* latest;
  } cases[] = {
      {"ten beats two", {rec("a", "v1.2"), rec("a", "v1.10")}, "v1.10"},
      {"first wins on equal numbers", {rec("a", "v2.0"), rec("a", "v2.0.0")}, "v2.0"},
      {"a taken zero gives way", {rec("a", ""), rec("a", "v0.0.0"), rec("a", "v0.1")}, "v0.1"},
      {"other names and bad versions are skipped", {rec("b", "v9"), rec("a", "1.2.x"), rec("a", "v1")}, "v1"},
      {"names match exactly", {rec("A", "v9"), rec("a", "v1")}, "v1"},
      {"none", {rec("a", "x")}, ""},
  };
  // A fresh LogCapture per case takes the warnings that bad versions log.
  for (const auto& c : cases) {
    schedtest::LogCapture logs;
    EXPECT_EQ(GetLatestVersion("a", c.list), c.latest) << c.name;
  }
  // A lone bad record must leave an "IntVer fail" warning in the capture.
  schedtest::LogCapture logs;
  GetLatestVersion("a", {rec("a", "1.2.x")});
  EXPECT_TRUE(logs->Has("IntVer fail"));
}

TEST(CommonUtilTest, Equality) {
  // base holds one module; each edit below alters one field of a copy.
  AppModuleCfgData m{"m", "1", "/l", "GO", "", std::vector<std::string>{"/a"}, std::nullopt};
  AppConfigData base{"a", "v1", "d", std::vector<AppModuleCfgData>{m}};
  EXPECT_TRUE(CompareAppCfgEqual(base, base));
  auto changed = [&](auto edit) {
    AppConfigData c = base;
    edit(c);
    return !CompareAppCfgEqual(base, c);
  };
  EXPECT_TRUE(changed([](AppConfigData& c) { c.Description = "e"; }));
  EXPECT_TRUE(changed([](AppConfigData& c) { c.Modules->at(0).Dependencies.emplace(); }));  // absent ≠ empty
  // Appending a URL pattern counts as a change, as list length and order are compared.
  EXPECT_TRUE(changed([](AppConfigData& c) { c.Modules->at(0).UrlPatterns->push_back("/b"); }));
  // A duplicated module makes the module list longer.
  EXPECT_TRUE(changed([](AppConfigData& c) { c.Modules->push_back(c.Modules->at(0)); }));
  // reset makes the module list absent, which differs from one holding a module.
  EXPECT_TRUE(changed([](AppConfigData& c) { c.Modules.reset(); }));
  // A single space differs from an empty VmArgs: nothing is trimmed.
  EXPECT_TRUE(changed([](AppConfigData& c) { c.Modules->at(0).VmArgs = " "; }));
  // An untouched copy compares equal.
  EXPECT_FALSE(changed([](AppConfigData&) {}));
}
