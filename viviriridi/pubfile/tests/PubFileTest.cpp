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
