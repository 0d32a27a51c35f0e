// Lower case by Unicode for the keys that the reader folds: letters of every script, texts whose
// UTF-8 length changes, and bytes that are not UTF-8 (kept as they are).
#include <gtest/gtest.h>

#include "viviriridi/pubfile/PubFile.h"

TEST(PubFileTest, LowerCase) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"MyApp-V1.0_X", "myapp-v1.0_x"},
      {"CAFÉ", "café"},
      {"ÄÖÜ ÀÇ", "äöü àç"},
      {"ΑΒΓ ΣΩ", "αβγ σω"},
      {"ДОМ", "дом"},
      {"Ⱥ", "ⱥ"},  // two bytes become three
      {"𐐀", "𐐨"},  // four-byte letters
      {"日本 123 ß", "日本 123 ß"},
      {"A\xC3", "a\xC3"},                        // cut sequence
      {"\xC0\xC1Z", "\xC0\xC1z"},                // overlong lead bytes
      {"\xED\xA0\x80Q", "\xED\xA0\x80q"},        // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // beyond U+10FFFF
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(pubfile::LowerCase(c.in), c.out) << c.in;
}

namespace {
class Quiet final : public pubfile::Reporter {
 public:
  void OnDefect(pubfile::Defect, const pubfile::Where&) override {}
  void OnVersion(const viviriridi::api::AppConfigData&) override {}
};
}  // namespace

// Only the "app" entry is read: its key in any case, the application names and version keys
// below it folded; other top-level entries are ignored whatever their keys hold (keys that
// repeat once folded, containers as keys).
TEST(PubFileTest, FoldingAndItsChecksApplyUnderAppOnly) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // "name version" of each record, ";"-joined, or the error's start
  };
  const std::vector<Case> cases = {
      {"app in any case", "APP:\n  Shop:\n    V1: []\n", "shop v1"},
      {"keys under an ignored entry repeat once folded", "other:\n  X: 1\n  x: 2\napp:\n  a:\n    v1: []\n",
       "a v1"},
      {"ignored entries whose keys differ only in case", "Other: 1\nother: 2\napp:\n  a:\n    v1: []\n",
       "a v1"},
      {"a container as a key of an ignored entry", "other:\n  ? [1, 2]\n  : x\napp:\n  a:\n    v1: []\n",
       "a v1"},
      {"a container as a top-level key", "? [1, 2]\n: x\napp:\n  a:\n    v1: []\n", "a v1"},
      {"keys inside an ignored entry are kept as written", "Meta:\n  Owner: X\napp:\n  a:\n    V2: []\n",
       "a v2"},
      {"applications that repeat once folded", "app:\n  Shop:\n    v1: []\n  shop:\n    v2: []\n",
       "error: duplicate mapping key \"shop\" (keys are read in lower case)"},
      {"versions that repeat once folded", "app:\n  a:\n    V1: []\n    v1: []\n",
       "error: duplicate mapping key \"v1\" (keys are read in lower case)"},
      {"two app entries", "App:\n  a:\n    v1: []\napp:\n  b:\n    v1: []\n",
       "error: duplicate mapping key \"app\" (keys are read in lower case)"},
      {"a container as an application key", "app:\n  ? [1]\n  : {v1: []}\n",
       "error: a mapping key of the first levels is not a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = pubfile::LoadDocument(c.yaml);
    std::string got;
    if (!doc) {
      got = "error: " + doc.error().Text();
    } else {
      Quiet q;
      for (const auto& r : pubfile::ReadApps(pubfile::AppEntry(*doc), q))
        got += (got.empty() ? "" : ";") + r.Name + " " + r.Version;
    }
    EXPECT_EQ(got, c.want);
  }
}
