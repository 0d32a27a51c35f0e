/*
 * Checks AppendQuotedString byte for byte in three styles: each byte value alone, then multi-byte
 * texts. Json replaces each byte of invalid UTF-8 with U+FFFD. JsonBytes copies such bytes
 * unchanged. GraphqlLiteral also escapes DEL and the C1 controls, with capital hex digits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "graphql/JsonString.h"

namespace graphql {
namespace {

std::string Quoted(std::string_view s, StringStyle style) {
  // The leading x shows that the call appends to existing text instead of replacing it; substr(1)
  // then drops it.
  std::string out = "x";  // appended to what is there
  AppendQuotedString(out, s, style);
  return out.substr(1);
}

std::string U(unsigned b, bool capitals) {
  char buf[16];
  std::snprintf(buf, sizeof buf, capitals ? "\"\\u%04X\"" : "\"\\u%04x\"", b);
  return buf;
}

// Every byte value alone, in every style: what each range of bytes becomes.
TEST(JsonString, EveryByteValue) {
  const std::string kReplacement = "\"\xEF\xBF\xBD\"";
  // from and to are inclusive bounds.
  struct Range {
    unsigned from, to;
    // "" = the byte itself in quotes; "u" = \u00xx (capitals in the literal style); "R" = U+FFFD;
    // else the text between the quotes.
    const char* json;
    const char* jsonBytes;
    const char* literal;
  };
  const Range ranges[] = {
      {0x00, 0x07, "u", "u", "u"},       {0x08, 0x08, "\\b", "\\b", "\\b"},
      {0x09, 0x09, "\\t", "\\t", "\\t"}, {0x0A, 0x0A, "\\n", "\\n", "\\n"},
      {0x0B, 0x0B, "u", "u", "u"},       {0x0C, 0x0C, "\\f", "\\f", "\\f"},
      {0x0D, 0x0D, "\\r", "\\r", "\\r"}, {0x0E, 0x1F, "u", "u", "u"},
      {0x20, 0x21, "", "", ""},          {0x22, 0x22, "\\\"", "\\\"", "\\\""},
      {0x23, 0x5B, "", "", ""},          {0x5C, 0x5C, "\\\\", "\\\\", "\\\\"},
      {0x5D, 0x7E, "", "", ""},          {0x7F, 0x7F, "", "", "u"},
      {0x80, 0xFF, "R", "", ""},  // alone, no byte from 0x80 is UTF-8
  };
  // Each range must start where the previous one ended, and the last must end at 0xFF.
  unsigned next = 0;
  for (const auto& r : ranges) {
    ASSERT_EQ(r.from, next) << "the ranges cover every byte in order";
    next = r.to + 1;
    for (unsigned b = r.from; b <= r.to; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const struct {
        StringStyle style;
        const char* rule;
        bool capitals;
      } styles[] = {{StringStyle::Json, r.json, false},
                    {StringStyle::JsonBytes, r.jsonBytes, false},
                    {StringStyle::GraphqlLiteral, r.literal, true}};
      for (const auto& s : styles) {
        const std::string rule = s.rule;
        // An empty rule means the byte itself in quotes, "u" the escape, "R" the replacement
        // character, and any other rule the text between the quotes.
        const std::string expected = rule.empty()  ? "\"" + byte + "\""
                                     : rule == "u" ? U(b, s.capitals)
                                     : rule == "R" ? kReplacement
                                                   : "\"" + rule + "\"";
        EXPECT_EQ(Quoted(byte, s.style), expected)
            << "byte 0x" << std::hex << b << " style " << static_cast<int>(s.style);
      }
    }
  }
  EXPECT_EQ(next, 256u);
}

// Texts of several bytes: UTF-8 sequences, the C1 controls, and runs copied whole.
TEST(JsonString, Sequences) {
  // The UTF-8 bytes of U+FFFD, as used in the table above.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;
    std::string json, jsonBytes, literal;  // between the quotes
  } cases[] = {
      {"empty", "", "", "", ""},
      {"plain text copied whole", "SELECT name FROM dept", "SELECT name FROM dept", "SELECT name FROM dept",
       "SELECT name FROM dept"},
      {"escapes between runs", "a\"b\\c\nd", "a\\\"b\\\\c\\nd", "a\\\"b\\\\c\\nd", "a\\\"b\\\\c\\nd"},
      {"two, three and four byte UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"C1 control U+0085", "a\xC2\x85z", "a\xC2\x85z", "a\xC2\x85z", "a\\u0085z"},
      {"C1 controls first and last", "\xC2\x80\xC2\x9F", "\xC2\x80\xC2\x9F", "\xC2\x80\xC2\x9F",
       "\\u0080\\u009F"},
      {"U+00A0 is no control", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
      {"0xC2 at the end", "a\xC2", "a" + r, "a\xC2", "a\xC2"},
      {"overlong NUL", "\xC0\x80", r + r, "\xC0\x80", "\xC0\x80"},
      {"surrogate", "\xED\xA0\x80", r + r + r, "\xED\xA0\x80", "\xED\xA0\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"truncated sequence, then ASCII", "\xE2\x82x", r + r + "x", "\xE2\x82x", "\xE2\x82x"},
      {"NUL inside", std::string("a\0b", 3), "a\\u0000b", "a\\u0000b", "a\\u0000b"},
  };
  // Each case is checked in all three styles. Json writes one replacement per byte of an invalid
  // sequence, so a three-byte surrogate gives three replacements.
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.text, StringStyle::Json), "\"" + c.json + "\"") << c.name;
    EXPECT_EQ(Quoted(c.text, StringStyle::JsonBytes), "\"" + c.jsonBytes + "\"") << c.name;
    EXPECT_EQ(Quoted(c.text, StringStyle::GraphqlLiteral), "\"" + c.literal + "\"") << c.name;
  }
}

}  // namespace
}  // namespace graphql
