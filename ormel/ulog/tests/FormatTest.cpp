#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ormel/ulog/Format.h"

namespace {

using namespace ormel::ulog;
using namespace std::chrono_literals;

TEST(JoinTest, SpacesBetweenPiecesExceptAfterANewline) {
  EXPECT_EQ(Join({"a", "b"}), "a b");
  EXPECT_EQ(Join({"a\n", "b"}), "a\nb");
  EXPECT_EQ(Join({"a\n", "\nb"}), "a\nb");
  EXPECT_EQ(Join({"a\n", ""}), "a\n");
  EXPECT_EQ(Join({"", "x"}), "x");
  EXPECT_EQ(Join({"", "", "x", ""}), "x ");
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"n", 1, -2, 3u, 2.5, true, nullptr}), "n 1 -2 3 2.5 true <nil>");
  EXPECT_EQ(Join({"failed:", ormel::Error("open x: denied")}), "failed: open x: denied");
  EXPECT_EQ(Join({std::runtime_error("boom"), 'c'}), "boom c");
}

// The loggers' plain operations join with the values' control characters escaped: the pieces are
// joined by the newline rule on their own texts, and the line feeds are then written as escapes
// (a value cannot start a line of its own).
TEST(JoinTest, TheNewlineRuleHoldsWhenControlsAreEscapedAsTheLoggersDo) {
  // Each case joins its values with the given treatment of control characters.
  using Joined = std::string (*)(Controls);
  struct Case {
    Joined join;
    const char* want;
  } cases[] = {
      {[](Controls k) {
         return Join({"a", "b"}, k);
       },
       "a b"},
      {[](Controls k) {
         return Join({"a\n", "b"}, k);
       },
       "a\\nb"},
      {[](Controls k) {
         return Join({"a\n", "\nb"}, k);
       },
       "a\\nb"},
      {[](Controls k) {
         return Join({"a\n", ""}, k);
       },
       "a\\n"},
      {[](Controls k) {
         return Join({"a\n", "\n"}, k);
       },
       "a\\n"},
      {[](Controls k) {
         return Join({"a\n", 1, "\tc"}, k);
       },
       "a\\n1 \\tc"},
      {[](Controls k) {
         return Join({"x\r\n", ormel::Error("e\n"), "y"}, k);
       },
       "x\\r\\ne\\ny"},
      {[](Controls k) {
         return Join({"", "x"}, k);
       },
       "x"},
  };
  for (const auto& c : cases) {
    const std::string kept = c.join(Controls::Keep);
    EXPECT_EQ(c.join(Controls::Escape), c.want) << kept;
    EXPECT_EQ(c.join(Controls::Escape), Escaped(kept));
  }
}

TEST(ListTextTest, BracketedValuesAndNestedLists) {
  EXPECT_EQ(ListText({1, "a"}), "[1 a]");
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({List(1, "a")}), "[[1 a]]");
  EXPECT_EQ(ListText({"", ""}), "[ ]");
}

TEST(ArgTest, DefaultTextForms) {
  std::vector<int> v{1, 2, 3};
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  std::optional<int> none, some = 7;
  const char* nul = nullptr;
  int x = 0;
  struct Case {
    Arg arg;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Arg(v), "[1 2 3]"},
           {Arg(m), "map[a:1 b:2]"},
           {Arg(none), "<nil>"},
           {Arg(some), "7"},
           {Arg(nul), "<nil>"},
           {Arg(std::string("s")), "s"},
           {Arg(std::string_view("sv")), "sv"},
           {Arg(static_cast<std::int8_t>(-5)), "-5"},
           {Arg(static_cast<std::uint8_t>(200)), "200"},
           {Arg(0.1), "0.1"},
           {Arg(1e20), "100000000000000000000"},
           {Arg(1e21), "1e+21"},
           {Arg(1.5e-7), "1.5e-07"},
           {Arg(-0.0), "-0"},
           {Arg(1500ms), "1.5s"},
           {Arg(150ms), "150ms"},
           {Arg(3723s), "1h2m3s"},
           {Arg(0s), "0s"},
           {Arg(std::make_pair(1, "b")), "{1 b}"},
           {Arg(std::make_error_code(std::errc::permission_denied)), "Permission denied"},
           {Arg(std::filesystem::path("/a/b")), "/a/b"},
       }) {
    EXPECT_EQ(c.arg.Text(), c.text);
  }
  EXPECT_TRUE(Arg(&x).Text().starts_with("0x"));
}

TEST(SprintfTest, VerbsFlagsWidthAndPrecision) {
  struct Case {
    std::string got, want;
  };
  ormel::Error err("inner failed");
  for (const auto& c : std::vector<Case>{
           {Sprintf("Log Root Path: %s, prefix: %s, ext: %s", "/tmp/log", "gw", ".log"),
            "Log Root Path: /tmp/log, prefix: gw, ext: .log"},
           {Sprintf("%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b", 42, 42, 42, -42, 7, 255, 255, 255, 8, 5),
            "42|   42|42   |-0042|+7|ff|FF|0xff|10|101"},
           {Sprintf("%v %+v %s", err, err, err), "inner failed inner failed inner failed"},
           {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
           {Sprintf("%t %v", true, false), "true false"},
           {Sprintf("%.2f|%8.3f|%e|%g|%v", 3.14159, 2.5, 1234.5678, 0.000012, 2.0),
            "3.14|   2.500|1.234568e+03|1.2e-05|2"},
           {Sprintf("%s|%10s|%-4s|%.2s", "abc", "abc", "ab", "abcdef"), "abc|       abc|ab  |ab"},
           {Sprintf("%x %X", "hi", "hi"), "6869 6869"},
           {Sprintf("%c%c", 72, 0x263A), "H\xE2\x98\xBA"},
           {Sprintf("100%%"), "100%"},
           {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
           {Sprintf("%d", 1, 2, "x"), "1%!(EXTRA 2, x)"},
           {Sprintf("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
           {Sprintf("%s %d", 5, "x"), "5 x"},
           {Sprintf("%v %v", std::vector<std::string>{"a", "b"}, nullptr), "[a b] <nil>"},
           {Sprintf("%v", 2s), "2s"},
           {Sprintf("trailing %"), "trailing %!(NOVERB)"},
           {Sprintf("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
           {Sprintf("%d", 18446744073709551615ULL), "18446744073709551615"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

// Texts from outside as the logger's values: every control character escaped, everything else
// (UTF-8 too) kept byte for byte.
struct ControlCase {
  const char* name;
  std::string in;
  std::string want;
};
const std::vector<ControlCase> kControlCases = {
    {"plain", "/dapo/sh", "/dapo/sh"},
    {"CR", "/a\rFAKE", "/a\\rFAKE"},
    {"LF", "/a\nFAKE", "/a\\nFAKE"},
    {"CRLF", "/dapo/sh\r\nFAKE LINE", "/dapo/sh\\r\\nFAKE LINE"},
    {"ESC", "\x1b[31mred", "\\x1b[31mred"},
    {"NUL", std::string("a\0b", 3), "a\\x00b"},
    {"DEL", "a\x7f", "a\\x7f"},
    {"TAB and the other named ones", "\t\a\b\f\v", "\\t\\a\\b\\f\\v"},
    {"unit separator", "\x1f", "\\x1f"},
    {"UTF-8", "/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80",
     "/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80"},
    {"backslash kept", "a\\nb", "a\\nb"},
    // Texts are scanned eight bytes at a time: controls at each place of a word and after it, and
    // bytes from 0x80 (whose low seven bits would be controls) beside them.
    {"LF ending the second word", "0123456789abcde\n", "0123456789abcde\\n"},
    {"DEL in the tail", "01234567890\x7f", "01234567890\\x7f"},
    {"bytes from 0x80", "\x80\x9f\xa0\xff\xfe\x81\x9b\xc2\x85\x8a\x8d",
     "\x80\x9f\xa0\xff\xfe\x81\x9b\xc2\x85\x8a\x8d"},
    {"high bytes around a CR", "\xff\xff\xff\r\xa0\xa0\xa0\xa0", "\xff\xff\xff\\r\xa0\xa0\xa0\xa0"},
    {"space and tilde", "        ~~~~~~~~ !", "        ~~~~~~~~ !"},
    {"empty", "", ""},
};

TEST(EscapeTest, ControlCharactersOfValuesAreEscapedEverywhereAValueEntersAMessage) {
  for (const auto& c : kControlCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasControl(c.in), c.in != c.want);
    EXPECT_EQ(Escaped(c.in), c.want);
    // A piece after a value that ends with a newline follows it directly (the newline rule).
    const std::string gap = c.in.ends_with('\n') ? "" : " ";
    EXPECT_EQ(Join({"path:", c.in, 7}, Controls::Escape), "path: " + c.want + gap + "7");
    EXPECT_EQ(Join({c.in}, Controls::Escape), c.want);
    EXPECT_EQ(Join({"err:", ormel::Error("bad " + c.in)}, Controls::Escape), "err: bad " + c.want);
    EXPECT_EQ(Join({"list", List(c.in, 1)}, Controls::Escape), "list [" + c.want + " 1]");
    EXPECT_EQ(ListText({c.in}, Controls::Escape), "[" + c.want + "]");
    EXPECT_EQ(Sprintf("[Fenn] %s|%v|%5s", {c.in, c.in, "ab"}, Controls::Escape),
              "[Fenn] " + c.want + "|" + c.want + "|   ab");
    EXPECT_EQ(Sprintf("%+v", {ormel::Error(c.in)}, Controls::Escape), c.want);
    EXPECT_EQ(Sprintf("x", {c.in}, Controls::Escape), "x%!(EXTRA " + c.want + ")");
  }
}

TEST(EscapeTest, EachControlByteAtEachPlaceOfAWordIsFound) {
  for (int c = 0; c < 256; ++c) {
    const bool control = c < 0x20 || c == 0x7f;
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, 'a');
      text[at] = static_cast<char>(c);
      EXPECT_EQ(HasControl(text), control) << c << " at " << at;
    }
  }
}

TEST(EscapeTest, FormatTextIsKeptAndValuesStayRawUnlessAsked) {
  // The fixed text of a format is the caller's own: a newline there stays a newline.
  EXPECT_EQ(Sprintf("a\n%s\n", {"b\nc"}, Controls::Escape), "a\nb\\nc\n");
  // %q and %x already write control characters in their own forms.
  EXPECT_EQ(Sprintf("%q %x", {"a\nb", "\n"}, Controls::Escape), "\"a\\nb\" 0a");
  // %c of a control character's code is escaped like a text.
  EXPECT_EQ(Sprintf("%c", {10}, Controls::Escape), "\\n");
  // Without Controls::Escape the texts are joined and formatted as they are.
  EXPECT_EQ(Join({"a", "b\nc"}), "a b\nc");
  EXPECT_EQ(Sprintf("%s", {"b\nc"}), "b\nc");
  EXPECT_EQ(ListText({"b\nc"}), "[b\nc]");
}

TEST(SprintfTest, HugeWidthIsBounded) {
  std::string s = Sprintf("%999999999d", 1);
  EXPECT_EQ(s.size(), 1000000u);
}

}  // namespace
