// The application configuration records and their JSON form.
#include <gtest/gtest.h>

#include "viviriridi/api/AppConfig.h"

namespace viviriridi::api {
namespace {

// A record that exercises every field: a description with characters that ToJSON escapes, a module
// with all fields set, and a bare module whose UrlPatterns is set but empty while Dependencies
// stays unset.
AppConfigData Shop() {
  AppConfigData c;
  c.Name = "shop";
  c.Version = "1.0";
  c.Description = "a <b> & c";
  AppModuleCfgData orders;
  orders.Name = "orders";
  orders.Version = "1.0";
  orders.Location = "/opt/m";
  orders.Type = "C_MODULE";
  orders.VmArgs = "-Xmx1g";
  orders.UrlPatterns = std::vector<std::string>{"/orders", "/o"};
  // Inserted as z, a, B, but std::map orders keys by byte value, so the JSON lists B, a, z.
  orders.Dependencies = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}, {"B", "3"}};
  AppModuleCfgData bare;
  bare.Name = "x";
  bare.UrlPatterns = std::vector<std::string>{};
  c.Modules = std::vector<AppModuleCfgData>{orders, bare};
  return c;
}

// ToJSON(Shop()) exactly: no whitespace, fields in declaration order, the bare module's empty list
// as [] and its unset map as null.
const char* kShopJson =
    R"({"Name":"shop","Version":"1.0","Description":"a \u003cb\u003e \u0026 c","Modules":[)"
    R"({"Name":"orders","Version":"1.0","Location":"/opt/m","Type":"C_MODULE","VmArgs":"-Xmx1g",)"
    R"("UrlPatterns":["/orders","/o"],"Dependencies":{"B":"3","a":"2","z":"1"}},)"
    R"({"Name":"x","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":[],"Dependencies":null}]})";

TEST(AppConfigJsonTest, TheLogFormShowsStartOptionsByNameOnly) {
  AppConfigData c = Shop();
  (*c.Modules)[0].VmArgs = "-Dpassword=s3cret -Xmx1g";
  const std::string logged = ToLogJSON(c);
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  // Everything else as ToJSON writes it.
  (*c.Modules)[0].VmArgs = "-Dpassword -Xmx1g";
  EXPECT_EQ(logged, ToJSON(c));
  EXPECT_EQ(ToLogJSON(AppConfigData{}), ToJSON(AppConfigData{}));
}

TEST(AppConfigJsonTest, EncodesFieldsInOrderWithoutBlanksAndSortedKeys) {
  EXPECT_EQ(ToJSON(Shop()), kShopJson);
  EXPECT_EQ(ToJSON(AppConfigData{}), R"({"Name":"","Version":"","Description":"","Modules":null})");
  AppConfigData noModules;
  // A list that is set but empty writes [], unlike the unset list above, which writes null.
  noModules.Modules = std::vector<AppModuleCfgData>{};
  EXPECT_EQ(ToJSON(noModules), R"({"Name":"","Version":"","Description":"","Modules":[]})");
  AppModuleCfgData emptyDeps;
  emptyDeps.Dependencies = std::map<std::string, std::string>{};
  EXPECT_EQ(
      ToJSON(emptyDeps),
      R"({"Name":"","Version":"","Location":"","Type":"","VmArgs":"","UrlPatterns":null,"Dependencies":{}})");
}

TEST(AppConfigJsonTest, AllAppConfigKeepsNullApartFromEmpty) {
  EXPECT_EQ(ToJSON(AllAppConfig{}), R"({"AppConfig":null})");
  EXPECT_EQ(ToJSON(AllAppConfig{std::vector<AppConfigData>{}}), R"({"AppConfig":[]})");
  EXPECT_EQ(ToJSON(AllAppConfig{std::vector<AppConfigData>{Shop()}}),
            std::string(R"({"AppConfig":[)") + kShopJson + "]}");
}

TEST(AppConfigJsonTest, EscapeTable) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"plain", R"("plain")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"/", R"("/")"},
  };
  for (const auto& r : rows) EXPECT_EQ(QuoteJSON(r.in), r.out) << r.in;
}

TEST(AppConfigJsonTest, DecodesWhatItEncodes) {
  // Decoding the fixed text must give back Shop() and encode to the same bytes again.
  auto c = ParseAppConfigData(kShopJson);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(*c, Shop());
  EXPECT_EQ(ToJSON(*c), kShopJson);
  // A default record inside the list must survive the round trip as a default record.
  auto all = ParseAllAppConfig(ToJSON(AllAppConfig{std::vector<AppConfigData>{Shop(), AppConfigData{}}}));
  ASSERT_TRUE(all.has_value());
  ASSERT_TRUE(all->AppConfig.has_value());
  EXPECT_EQ(all->AppConfig->size(), 2u);
  EXPECT_EQ((*all->AppConfig)[0], Shop());
  EXPECT_EQ((*all->AppConfig)[1], AppConfigData{});
}

TEST(AppConfigJsonTest, KeysMatchWithoutRegardToCase) {
  // Every key is written in a different case from the one ToJSON uses, including all lower and all
  // upper case.
  auto lower = ParseAllAppConfig(
      R"({"appconfig":[{"name":"shop","VERSION":"2","description":"d","modules":[)"
      R"({"name":"m","version":"1","location":"/l","type":"GO","vmargs":"-v","urlpatterns":["/m"],"dependencies":{"k":"v"}}]}]})");
  ASSERT_TRUE(lower.has_value()) << lower.error().Text();
  AppConfigData want;
  want.Name = "shop";
  want.Version = "2";
  want.Description = "d";
  // Aggregate order is Name, Version, Location, Type, VmArgs, UrlPatterns, Dependencies, the same
  // order ToJSON writes.
  AppModuleCfgData m{"m",
                     "1",
                     "/l",
                     "GO",
                     "-v",
                     std::vector<std::string>{"/m"},
                     std::map<std::string, std::string>{{"k", "v"}}};
  want.Modules = std::vector<AppModuleCfgData>{m};
  EXPECT_EQ(*lower, (AllAppConfig{std::vector<AppConfigData>{want}}));
}

TEST(AppConfigJsonTest, MissingNullAndUnknownKeys) {
  // A null field reads as the empty value and unknown keys of any shape are skipped. A null module
  // reads as a default module, and null inside lists or maps becomes an empty text.
  auto c = ParseAppConfigData(
      R"({"Name":null,"Extra":{"deep":[1,2]},"Modules":[null,{"UrlPatterns":[null,"/a"],"Dependencies":{"k":null}}]})");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Name, "");
  ASSERT_TRUE(c->Modules.has_value());
  ASSERT_EQ(c->Modules->size(), 2u);
  EXPECT_EQ((*c->Modules)[0], AppModuleCfgData{});
  EXPECT_EQ((*c->Modules)[1].UrlPatterns, (std::vector<std::string>{"", "/a"}));
  EXPECT_EQ((*c->Modules)[1].Dependencies, (std::map<std::string, std::string>{{"k", ""}}));
  // The null map value keeps its key, so the map is not empty.
  EXPECT_FALSE((*c->Modules)[1].Dependencies->empty());

  auto nulls = ParseAppConfigData(R"({"Modules":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->Modules.has_value());
  auto empty = ParseAppConfigData(R"({"Modules":[]})");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->Modules.has_value());
  EXPECT_TRUE(empty->Modules->empty());

  // A null document is accepted and gives a default record.
  auto whole = ParseAppConfigData("null");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, AppConfigData{});
}

TEST(AppConfigJsonTest, WrongTypeAnywhereRejectsTheWholeText) {
  // Each message names the JSON kind found, the record and field, and the expected type; a bad
  // list or map element names the element type rather than the container type.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"Name":1})", "json: cannot unmarshal number into field AppConfigData.Name of type string"},
      {R"({"Version":true})", "json: cannot unmarshal bool into field AppConfigData.Version of type string"},
      {R"({"Modules":{}})",
       "json: cannot unmarshal object into field AppConfigData.Modules of type []AppModuleCfgData"},
      {R"({"Modules":["m"]})",
       "json: cannot unmarshal string into field AppModuleCfgData of type AppModuleCfgData"},
      {R"({"Modules":[{"UrlPatterns":"/a"}]})",
       "json: cannot unmarshal string into field AppModuleCfgData.UrlPatterns of type []string"},
      {R"({"Modules":[{"UrlPatterns":["/a",2]}]})",
       "json: cannot unmarshal number into field AppModuleCfgData.UrlPatterns of type string"},
      {R"({"Modules":[{"Dependencies":{"a":1}}]})",
       "json: cannot unmarshal number into field AppModuleCfgData.Dependencies of type string"},
      {R"({"Modules":[{"Dependencies":[]}]})",
       "json: cannot unmarshal array into field AppModuleCfgData.Dependencies of type map[string]string"},
      {R"(["x"])", "json: cannot unmarshal array into field AppConfigData of type AppConfigData"},
  };
  for (const auto& [text, err] : rows) {
    auto c = ParseAppConfigData(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_EQ(c.error().Text(), err) << text;
  }
  // One wrong element anywhere in the list refuses the whole text.
  auto all = ParseAllAppConfig(R"({"AppConfig":[{"Name":"a"},{"Name":5}]})");
  ASSERT_FALSE(all.has_value());
  auto notList = ParseAllAppConfig(R"({"AppConfig":{"Name":"a"}})");
  ASSERT_FALSE(notList.has_value());
}

TEST(AppConfigJsonTest, TextThatIsNotJsonIsRefused) {
  // Empty text, plain words, an unclosed object and text trailing a complete object all carry the
  // "invalid JSON: " prefix.
  for (const char* text : {"", "appcfg init not ok", "{\"Name\":\"a\"", "{\"Name\":\"a\"} x"}) {
    auto c = ParseAppConfigData(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_EQ(c.error().Text().rfind("invalid JSON: ", 0), 0u) << c.error().Text();
  }
}

}  // namespace
}  // namespace viviriridi::api
