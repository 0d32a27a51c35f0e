// The frame reader and writer of the gateway socket, against hand-written frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gateway/uds/Codec.h"

namespace gateway::uds {
namespace {

using namespace std::string_literals;

// Shorthands that keep the expected values in the table short: T builds a text, N an absent
// element and L a list.
Value T(std::string s) { return Value::Text(std::move(s)); }
Value N() { return Value::Absent(); }
Value L(List items) { return Value::Of(std::move(items)); }

// One step of a reading: a value, or the error that ends the stream.
struct Step {
  // Empty for an error step. Show and the wantsError check use this to tell a value step from the
  // error that ends a reading.
  std::optional<Value> value;
  std::string error;
};
// V builds a value step and E builds an error step. E's text must match the parser's error text
// byte for byte.
Step V(Value v) { return Step{std::move(v), {}}; }
Step E(std::string text) { return Step{std::nullopt, std::move(text)}; }

struct ReadCase {
  std::string name;
  std::string input;
  std::vector<Step> steps;      // values in order, then at most one error
  bool endsIncomplete = false;  // the input stops inside a frame
};

// Flattens the steps into one string, so that a whole reading is compared with a single EXPECT_EQ
// and a failure prints every step. Each step ends in "; ", so a reading with an extra step never
// looks the same as one without it.
std::string Show(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) out += (s.value ? Describe(*s.value) : "error " + s.error) + "; ";
  return out;
}

// Drains the parser: every value it has, and the error if one comes.
bool Drain(FrameParser& p, std::vector<Step>& got) {
  // Next has three outcomes: an error, an empty optional when no whole frame is buffered, or a
  // value. So the loop ends either on the first error (returning false) or when the buffered bytes
  // run out (returning true).
  for (;;) {
    auto r = p.Next();
    if (!r) {
      got.push_back(E(r.error().Text()));
      return false;
    }
    if (!*r) return true;
    got.push_back(V(std::move(**r)));
  }
}

// Each case's input is fed whole in one test and byte by byte in another, so every expected step
// must hold for any split.
std::vector<ReadCase> ReadCases() {
  // This line has 150 bytes, so BadFirstByteCutAt100 can check that the quoted line in the error
  // stops after 100 characters.
  const std::string longLine(150, 'x');
  const std::string big(10000, 'b');
  std::string deep;
  // There are 17 arrays of one element each, nested one inside the other. This is one level more
  // than the 16 that NestedTooDeep expects in its error text.
  for (int i = 0; i < 17; ++i) deep += "*1\r\n";
  // A header of 4095 bytes plus LF fits the 4096-byte line buffer exactly.
  const std::string fitting = "$" + std::string(4093, '0') + "3\nabc\r\n";
  std::string elements64, elements65;
  List x64, x65;
  for (int i = 0; i < 65; ++i) {
    (i < 64 ? elements64 : elements65) += "$1\r\nx\r\n";
    (i < 64 ? x64 : x65).push_back(T("x"));
  }
  x65.insert(x65.begin(), x64.begin(), x64.end());
  return {
      {"BulkInArray", "*1\r\n$3\r\nabc\r\n", {V(L({T("abc")}))}},
      // Whole arrays of texts are read in one pass; each form below must read as the general
      // reader reads it byte for byte.
      {"LeadingZerosAndEmptyText", "*02\r\n$003\r\nabc\r\n$0\r\n\r\n", {V(L({T("abc"), T("")}))}},
      {"SignedLengths", "*+1\r\n$+2\r\nab\r\n", {V(L({T("ab")}))}},
      {"EighteenAndNineteenDigitLengths",
       "*1\r\n$000000000000000003\r\nabc\r\n*1\r\n$0000000000000000003\r\nabc\r\n",
       {V(L({T("abc")})), V(L({T("abc")}))}},
      {"SixtyFourElements", "*64\r\n" + elements64, {V(L(x64))}},
      {"SixtyFiveElements", "*65\r\n" + elements64 + elements65, {V(L(x65))}},
      {"BytesAfterEachBulkNotChecked",
       "*2\r\n$1\r\naXY$1\r\nbZZ*1\r\n$0\r\n\r\n",
       {V(L({T("a"), T("b")})), V(L({T("")}))}},
      {"LfOnlyLaterHeader", "*2\r\n$1\r\na\r\n$1\nb\r\n", {V(L({T("a"), T("b")}))}},
      {"ErrorAfterWholeFrame",
       "*1\r\n$1\r\na\r\n*1\r\n$-7\r\n",
       {V(L({T("a")})), E("uds: negative bulk length \"$-7\"")}},
      {"Command", "*2\r\n$7\r\npullreq\r\n$10\r\nm||1.0||42\r\n", {V(L({T("pullreq"), T("m||1.0||42")}))}},
      {"EmptyArray", "*0\r\n", {V(L({}))}},
      {"TextAndNil", "*2\r\n$3\r\nabc\r\n$-1\r\n", {V(L({T("abc"), N()}))}},
      {"ArrayNilInsideArray", "*2\r\n*-1\r\n$1\r\nx\r\n", {V(L({N(), T("x")}))}},
      {"NestedArray", "*1\r\n*1\r\n$1\r\nx\r\n", {V(L({L({T("x")})}))}},
      {"NestedMixed",
       "*3\r\n$1\r\na\r\n*2\r\n$0\r\n\r\n*0\r\n$1\r\nb\r\n",
       {V(L({T("a"), L({T(""), L({})}), T("b")}))}},
      {"TopLevelBulk", "$5\r\nhello\r\n", {V(T("hello"))}},
      {"BinaryBulk", "$4\r\n\0\r\n\xff\r\n"s, {V(T("\0\r\n\xff"s))}},
      {"TwoFramesBackToBack", "*1\r\n$1\r\na\r\n*1\r\n$1\r\nb\r\n", {V(L({T("a")})), V(L({T("b")}))}},
      {"TopLevelNilBulk", "$-1\r\n", {E("uds: nil")}},
      {"TopLevelNilArray", "*-1\r\n", {E("uds: nil")}},
      {"LfOnlyHeaders", "*2\n$3\nabc\r\n$2\nde\r\n", {V(L({T("abc"), T("de")}))}},
      // The two bytes after the data are consumed unchecked: after an LF-ended bulk the
      // next line loses its first byte.
      {"LfOnlyBulkEatsNextByte", "$3\nabc\n*1\r\n", {V(T("abc")), E("redis: can't parse \"1\"")}},
      {"BytesAfterDataNotChecked", "$3\r\nabcXY", {V(T("abc"))}},
      {"IntegerLine", ":1\r\n", {E("redis: can't parse \":1\"")}},
      {"SimpleStringLine", "+OK\r\n", {E("redis: can't parse \"+OK\"")}},
      {"BadFirstByteEscapes",
       "\x01"
       "a\tb\"c\\d\r\n",
       {E(R"(redis: can't parse "\x01a\tb\"c\\d")")}},
      {"BadFirstByteInvalidUtf8", "\xff\xc3\xa9\x7f\r\n", {E("redis: can't parse \"\\xff\xc3\xa9\\x7f\"")}},
      {"BadFirstByteCutAt100",
       longLine + "\r\n",
       {E("redis: can't parse \"" + std::string(100, 'x') + "\"")}},
      {"BadElementAbandonsArray", "*2\r\n$1\r\na\r\n:5\r\n", {E("redis: can't parse \":5\"")}},
      {"EmptyLine", "\r\n", {E("redis: reply is empty")}},
      {"EmptyLineLf", "\n", {E("redis: reply is empty")}},
      {"EmptyLineInsideArray", "*1\r\n\r\n", {E("redis: reply is empty")}},
      {"HeaderFitsBuffer", fitting, {V(T("abc"))}},
      {"HeaderLongerThanBuffer", "*" + std::string(4100, '1') + "\r\n", {E(std::string(kBufferFullText))}},
      {"NegativeBulkLength", "$-5\r\n", {E("uds: negative bulk length \"$-5\"")}},
      {"NegativeArrayCount", "*-2\r\n", {E("uds: negative array count \"*-2\"")}},
      {"HugeBulkLength",
       "$99999999999999\r\n",
       {E("uds: bulk length 99999999999999 exceeds the limit 536870912")}},
      {"HugeArrayCount", "*99999999999\r\n", {E("uds: array count 99999999999 exceeds the limit 1048576")}},
      {"BulkLengthOverflow",
       "$99999999999999999999999\r\n",
       {E("uds: bulk length out of range \"$99999999999999999999999\"")}},
      {"BulkLengthNotANumber", "$abc\r\n", {E("uds: invalid bulk length \"$abc\"")}},
      {"ArrayCountMissing", "*\r\n", {E("uds: invalid array count \"*\"")}},
      {"NestedTooDeep", deep, {E("uds: arrays nested deeper than 16")}},
      {"LargeBulk", "*1\r\n$10000\r\n" + big + "\r\n", {V(L({T(big)}))}},
      {"IncompleteFrame", "*2\r\n$3\r\nab", {}, true},
      {"IncompleteAfterValue", "*1\r\n$1\r\na\r\n*1\r\n", {V(L({T("a")}))}, true},
  };
}

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, WholeAndByteByByteGiveTheSameSteps) {
  const ReadCase& c = GetParam();
  const std::string want = Show(c.steps);

  // The first reading: the whole input is fed at once and then drained in one go.
  FrameParser whole;
  whole.Feed(c.input);
  std::vector<Step> gotWhole;
  const bool wholeOk = Drain(whole, gotWhole);
  EXPECT_EQ(Show(gotWhole), want) << "fed whole";

  FrameParser single;
  std::vector<Step> gotSingle;
  bool singleOk = true;
  // The second reading: one byte is fed at a time and the parser is drained after each. It stops
  // at the first error, because a failed parser gives nothing more.
  for (char ch : c.input) {
    single.Feed(std::string_view(&ch, 1));
    if (!(singleOk = Drain(single, gotSingle))) break;
  }
  EXPECT_EQ(Show(gotSingle), want) << "fed byte by byte";

  // The case expects an error exactly when its last step has no value.
  const bool wantsError = !c.steps.empty() && !c.steps.back().value;
  EXPECT_EQ(!wholeOk, wantsError);
  EXPECT_EQ(!singleOk, wantsError);
  if (!wantsError) {
    // When the case ends inside a frame this check always holds. Otherwise the parser must have
    // consumed every byte it was given.
    EXPECT_EQ(whole.Buffered() > 0 || c.endsIncomplete, c.endsIncomplete);
  } else {
    // A failed stream stays failed.
    EXPECT_FALSE(whole.Next().has_value());
  }
}

// The case's name becomes the test's name, so each name must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Frames, ReadTable, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return info.param.name; });

// The first Next gives neither an error nor a value. Once the rest arrives, the same frame
// completes with the bytes buffered earlier.
TEST(FrameParserTest, IncompleteFrameCompletesWithLaterBytes) {
  FrameParser p;
  p.Feed("*2\r\n$3\r\nab");
  auto r = p.Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  p.Feed("c\r\n$-1\r\n");
  r = p.Next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(**r, L({T("abc"), N()}));
}

TEST(FrameParserTest, LimitsAreSettings) {
  Limits small;
  small.maxBulkLength = 4;
  small.maxArrayCount = 2;
  small.maxDepth = 1;
  // The bulk length limit is inclusive: a length of 4 passes and a length of 5 fails.
  EXPECT_EQ(ParseOne("$4\r\nabcd\r\n", small).value(), T("abcd"));
  EXPECT_EQ(ParseOne("$5\r\nabcde\r\n", small).error().Text(), "uds: bulk length 5 exceeds the limit 4");
  EXPECT_EQ(ParseOne("*3\r\n", small).error().Text(), "uds: array count 3 exceeds the limit 2");
  // With maxDepth 1, an inner array that holds an element fails, while the empty inner array on
  // the next line is read.
  EXPECT_EQ(ParseOne("*1\r\n*1\r\n$1\r\nx\r\n", small).error().Text(), "uds: arrays nested deeper than 1");
  EXPECT_EQ(ParseOne("*1\r\n*0\r\n", small).value(), L({L({})}));
  // The second element breaks the limit even though the first passed, and the whole frame fails
  // with that error.
  EXPECT_EQ(ParseOne("*2\r\n$4\r\nabcd\r\n$5\r\nabcde\r\n", small).error().Text(),
            "uds: bulk length 5 exceeds the limit 4");
  Limits flat;
  // With maxDepth 0, even a flat array that holds one text fails.
  flat.maxDepth = 0;
  EXPECT_EQ(ParseOne("*1\r\n$1\r\nx\r\n", flat).error().Text(), "uds: arrays nested deeper than 0");
}

// Each bulk string and each count may be within its own bound while the frame as a whole is
// not: the frame is bounded too, and the bound counts again from zero for the next frame.
TEST(FrameParserTest, AWholeFrameIsBounded) {
  Limits l;
  l.maxBulkLength = 100;
  // The error texts below give 182 = 2 * kElementCost + 150 and 160 = 10 * kElementCost, so each
  // announced element costs 16 bytes. The two elements of 75 bytes use 32 + 150 = 182, exactly the
  // bound.
  l.maxFrameBytes = 2 * kElementCost + 150;
  // Two elements of 75 bytes: exactly at the bound.
  const std::string atBound =
      "*2\r\n$75\r\n" + std::string(75, 'a') + "\r\n$75\r\n" + std::string(75, 'b') + "\r\n";
  FrameParser p(l);
  p.Feed(atBound);
  // Two frames at the bound, back to back, both read. This shows the count starts again at zero
  // for each frame.
  p.Feed(atBound);
  for (int i = 0; i < 2; ++i) {
    auto v = p.Next();
    ASSERT_TRUE(v.has_value() && v->has_value()) << i;
    EXPECT_EQ((*v)->AsList().size(), 2u);
  }
  // One byte more fails as soon as the second length is announced, before its data arrives.
  FrameParser q(l);
  // The data so far adds up to 75 + 76 = 151 bytes, one more than the 150 left after the element
  // costs. The header "$76" fails on its own, before any of its data arrives.
  q.Feed("*2\r\n$75\r\n" + std::string(75, 'a') + "\r\n$76\r\n");
  auto v = q.Next();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "uds: frame exceeds the limit of 182 bytes");
  EXPECT_TRUE(q.Failed());
  // The same with the whole frame there at once.
  EXPECT_EQ(
      ParseOne("*2\r\n$75\r\n" + std::string(75, 'a') + "\r\n$76\r\n" + std::string(76, 'b') + "\r\n", l)
          .error()
          .Text(),
      "uds: frame exceeds the limit of 182 bytes");
  // A count alone can exceed it too: every announced element costs memory.
  Limits c;
  // The bound is 160 bytes, room for 10 elements. "*11" announces 11 * 16 = 176 bytes. The nested
  // "*4" and "*7" also add up to 11 elements, because counts at every depth go into the same frame
  // total.
  c.maxFrameBytes = 10 * kElementCost;
  EXPECT_EQ(ParseOne("*11\r\n", c).error().Text(), "uds: frame exceeds the limit of 160 bytes");
  EXPECT_EQ(ParseOne("*4\r\n*7\r\n", c).error().Text(), "uds: frame exceeds the limit of 160 bytes");
}

// A peer's text in a log line: as it is, on one line, bounded.
TEST(LogTextTest, BareOnOneLineAndBounded) {
  // Quotes and valid UTF-8 stay as they are. Line ends, NUL, tab and DEL are escaped, so one value
  // stays on one log line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PULLAPPCFG", "PULLAPPCFG"},
      {"a \"quoted\" word", "a \"quoted\" word"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {std::string("nul\0tab\t\x7f", 9), "nul\\x00tab\\t\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LogText(in), want) << in;
  // The second argument keeps the first 10 bytes, and the full size is added after "...".
  EXPECT_EQ(LogText(std::string(300, 'x'), 10), "xxxxxxxxxx... (300 bytes)");
}

TEST(QuoteTextTest, EscapesLikeTheErrorTextNeeds) {
  EXPECT_EQ(QuoteText("abc", 100), "\"abc\"");
  EXPECT_EQ(QuoteText("a\nb\r\x1b", 100), R"("a\nb\r\x1b")");
  EXPECT_EQ(QuoteText("\xc2\xa0\xe2\x80\xa8", 100), R"("\u00a0\u2028")");
  EXPECT_EQ(QuoteText("\xf0\x9f\x98\x80!", 100), "\"\xf0\x9f\x98\x80!\"");
  EXPECT_EQ(QuoteText("\xe2\x82", 100), R"("\xe2\x82")");
  // Characters, not bytes, are counted.
  EXPECT_EQ(QuoteText("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\"\xc3\xa9\xc3\xa9\"");
}

// ---- writer ----------------------------------------------------------------------------

struct Marshals {
  // Arg takes any type with a MarshalBinary member and writes the bytes it returns (see the
  // "binary form" row). FailsToMarshal returns an error instead, which the writer passes on.
  std::string bytes;
  ormel::Result<std::string> MarshalBinary() const { return bytes; }
};
struct FailsToMarshal {
  ormel::Result<std::string> MarshalBinary() const { return ormel::Fail("cannot marshal"); }
};

struct WriteCase {
  std::string name;
  std::string (*write)();
  std::string want;
};

// Writes all the arguments as one array, expects the write to succeed, and returns the bytes.
template <class... A>
std::string Write(A&&... args) {
  Writer w;
  auto st = w.WriteArgs({Arg(std::forward<A>(args))...});
  EXPECT_TRUE(st.has_value());
  return w.Take();
}

TEST(WriterTest, ByteExactTable) {
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0xff};
  // Shortest fixed notation for 5e-324: "0.", then 323 zeros, then "5", which is 326 bytes in all.
  const std::string tiny = "0." + std::string(323, '0') + "5";
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // Doubles are written as their shortest round-trip digits, never with an exponent, as the 1e21
  // and 1e-7 rows show. A float is widened first, so 0.1f prints as the double nearest to it. NaN
  // and the infinities are written as the words shown.
  const std::vector<Row> rows = {
      {"absent", Write(Arg::Absent), "*1\r\n$0\r\n\r\n"},
      {"nullopt", Write(std::nullopt), "*1\r\n$0\r\n\r\n"},
      {"text", Write("abc"), "*1\r\n$3\r\nabc\r\n"},
      {"empty text", Write(std::string()), "*1\r\n$0\r\n\r\n"},
      {"text with CRLF", Write(std::string_view("a\r\nb")), "*1\r\n$4\r\na\r\nb\r\n"},
      {"bytes", Write(bytes), "*1\r\n$3\r\n\x00\x01\xff\r\n"s},
      {"bools", Write(true, false), "*2\r\n$1\r\n1\r\n$1\r\n0\r\n"},
      {"bool, int, double", Write(true, -5, 0.1), "*3\r\n$1\r\n1\r\n$2\r\n-5\r\n$3\r\n0.1\r\n"},
      {"signed minima",
       Write(std::int8_t{-128}, std::int16_t{-32768}, std::numeric_limits<std::int32_t>::min(),
             std::numeric_limits<std::int64_t>::min()),
       "*4\r\n$4\r\n-128\r\n$6\r\n-32768\r\n$11\r\n-2147483648\r\n$20\r\n-9223372036854775808\r\n"},
      {"unsigned maxima",
       Write(std::uint8_t{255}, std::uint16_t{65535}, std::numeric_limits<std::uint32_t>::max(),
             std::numeric_limits<std::uint64_t>::max()),
       "*4\r\n$3\r\n255\r\n$5\r\n65535\r\n$10\r\n4294967295\r\n$20\r\n18446744073709551615\r\n"},
      {"zero", Write(0), "*1\r\n$1\r\n0\r\n"},
      {"1e21 in fixed notation", Write(1e21), "*1\r\n$22\r\n1000000000000000000000\r\n"},
      {"whole double", Write(100.0), "*1\r\n$3\r\n100\r\n"},
      {"negative zero", Write(-0.0), "*1\r\n$2\r\n-0\r\n"},
      {"small double", Write(1e-7), "*1\r\n$9\r\n0.0000001\r\n"},
      {"float widened", Write(0.1f), "*1\r\n$19\r\n0.10000000149011612\r\n"},
      {"smallest subnormal", Write(5e-324), "*1\r\n$" + std::to_string(tiny.size()) + "\r\n" + tiny + "\r\n"},
      {"not a number", Write(std::nan("")), "*1\r\n$3\r\nNaN\r\n"},
      {"infinities", Write(HUGE_VAL, -HUGE_VAL), "*2\r\n$4\r\n+Inf\r\n$4\r\n-Inf\r\n"},
      {"binary form", Write(Marshals{"bin"}), "*1\r\n$3\r\nbin\r\n"},
      {"empty array",
       [] {
         // An empty span still writes an array header, with the count 0.
         Writer w;
         EXPECT_TRUE(w.WriteArgs(std::span<const Arg>()).has_value());
         return w.Take();
       }(),
       "*0\r\n"},
      {"message reply", Write("message", "m||1.0", "17", "GET / HTTP/1.1\r\n\r\n"),
       "*4\r\n$7\r\nmessage\r\n$6\r\nm||1.0\r\n$2\r\n17\r\n$18\r\nGET / HTTP/1.1\r\n\r\n\r\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// The header "*3" and the first element are already written when the second Arg fails. The call
// stops there and leaves the partial frame in the buffer until Reset clears it.
TEST(WriterTest, FailingElementEndsTheCallAndKeepsWhatWasWritten) {
  Writer w;
  auto st = w.WriteArgs({Arg("a"), Arg(FailsToMarshal{}), Arg("never")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cannot marshal");
  EXPECT_EQ(w.Bytes(), "*3\r\n$1\r\na\r\n");
  w.Reset();
  EXPECT_EQ(w.Bytes(), "");
}

// Successive WriteArgs calls append to one buffer. Take returns the buffer's contents and leaves
// it empty.
TEST(WriterTest, SeveralArraysAccumulateUntilTaken) {
  Writer w;
  ASSERT_TRUE(w.WriteArgs({Arg("a")}).has_value());
  ASSERT_TRUE(w.WriteArgs({Arg(1u)}).has_value());
  EXPECT_EQ(w.Take(), "*1\r\n$1\r\na\r\n*1\r\n$1\r\n1\r\n");
  EXPECT_EQ(w.Take(), "");
}

// A "message" carrying a large request body is held once: the frame's buffer is not doubled when
// the value's line end follows it (the whole frame must stay within a few bytes of its size).
TEST(WriterTest, ALargeValueIsHeldInABufferOfItsOwnSize) {
  // Two sizes: 1 MiB and 8 MiB + 3.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{8} << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'b');
    Writer w;
    ASSERT_TRUE(w.WriteArgs({Arg("message"), Arg("m||1.0"), Arg(42u), Arg(body)}).has_value());
    const std::string frame = w.Take();
    // The expected size adds up as follows: "*4\r\n" is 4 bytes, "$7\r\nmessage\r\n" 13,
    // "$6\r\nm||1.0\r\n" 12 and "$2\r\n42\r\n" 8. The body then adds "$", its length's digits,
    // "\r\n", the data and a final "\r\n".
    EXPECT_EQ(frame.size(), 4 + 13 + 12 + 8 + 1 + std::to_string(size).size() + 2 + size + 2);
    // The capacity may exceed the frame's size by at most kRoomAfterLarge bytes.
    EXPECT_LE(frame.capacity(), frame.size() + Writer::kRoomAfterLarge);
  }
}

TEST(WriterTest, ShortestRoundTripDoubles) {
  // For each value: no exponent appears in the text, and strtod reads back exactly the same
  // double.
  for (double d : {0.1, 0.2 + 0.1, 1.0 / 3, 123456.789, 1e15 + 0.5, 2.5e-10, 1.7976931348623157e308}) {
    const std::string s = Writer::FormatDouble(d);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
  // 0.1 + 0.2 needs all 17 significant digits to round-trip.
  EXPECT_EQ(Writer::FormatDouble(0.30000000000000004), "0.30000000000000004");
}

}  // namespace
}  // namespace gateway::uds
