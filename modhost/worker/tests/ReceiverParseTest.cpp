// Reading the gateway's answers (ParseOneMsg, parseRequest) and the HTTP text
// of a pulled request (what a C module receives).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modhost/worker/CModuleRequestReceiver.h"
#include "modhost/worker/RequestHandler.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

using Assembly = CModuleRequestReceiver::ReplyAssembly;

// Framing written by hand, independent of the container's codec.
std::string Frame(const std::vector<std::string>& words) {
  // Each word is written as "$" plus its byte length, a CRLF, the bytes and a CRLF, after an "*N"
  // header. For example, {"a","b"} becomes "*2\r\n$1\r\na\r\n$1\r\nb\r\n" (16 bytes). Values that
  // contain CRLF are bounded only by their announced length.
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) {
    out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  }
  return out;
}

// Outcome of one Feed run. result starts as kParseMore, so empty text reports "more" with nothing
// used.
struct Fed {
  int result = CModuleRequestReceiver::kParseMore;
  size_t used = 0;  // bytes taken in total up to the result
  std::vector<std::string> values;
};

// Feeds text in pieces of at most piece bytes until a result other than
// "more" (or the end).
Fed Feed(const std::string& text, size_t piece) {
  // One Assembly lives across all pieces, because ParseOneMsg keeps a partly read answer in it and
  // resumes there on the next call.
  Assembly st;
  Fed fed;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t n = std::min(piece, text.size() - pos);
    size_t used = 0;
    fed.result = CModuleRequestReceiver::ParseOneMsg(st, text.data() + pos, n, used);
    EXPECT_LE(used, n);
    // pos moves by what the parser took, not by n. When the answer ends inside a piece, the bytes
    // after it stay unread, and fed.used is exactly the answer's length.
    pos += used;
    if (fed.result != CModuleRequestReceiver::kParseMore) {
      break;
    }
    EXPECT_EQ(used, n) << "a piece is taken whole while the answer goes on";
  }
  fed.used = pos;
  fed.values = st.values;
  return fed;
}

class ModhostReceiverParse : public ::testing::Test {
 protected:
  test::InProcessLog log_;
};

// The Content-Length of 24 counts the body "*3\r\n$5\r\nhello\r\n$-1\r\n*0\r\n" (4+4+7+5+4 bytes).
// The body itself looks like framing, so the parser must rely on the announced length rather than
// on what the value contains.
const std::string kHttp =
    "POST /echo/a?x=1 HTTP/1.1\r\nHost: gw\r\nContent-Length: 24\r\n\r\n*3\r\n$5\r\nhello\r\n$-1\r\n*0\r\n";

TEST_F(ModhostReceiverParse, WholeAnswersInAnyPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"message", {"message", "echo||1.0", "1700000000000000001", kHttp}},
      {"value with header-like lines", {"message", "k||1", "7", "*3\r\n$5\r\nabcde\r\n$-1\r\n\r\n*0\r\n"}},
      {"one byte values", {"a", "b"}},
      {"value of CRLF only", {"x", "\r\n"}},
      {"long value", {"message", "k||1", "9", std::string(25000, 'v')}},
  };
  for (const Case& c : cases) {
    const std::string text = Frame(c.words);
    // Pieces of 1, 2, 3 and 7 bytes put cuts inside headers, inside lengths and between CR and LF.
    // The whole text and 10240 deliver most cases in one call.
    for (size_t piece : {text.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{10240}}) {
      const Fed fed = Feed(text, piece);
      EXPECT_EQ(fed.result, CModuleRequestReceiver::kParseDone) << c.name << " piece " << piece;
      EXPECT_EQ(fed.used, text.size()) << c.name << " piece " << piece;
      EXPECT_EQ(fed.values, c.words) << c.name << " piece " << piece;
    }
  }
}

TEST_F(ModhostReceiverParse, LongValueIn10240ByteChunks) {
  // A 30,000-byte value arrives as two full 10,240-byte reads and a short one.
  const std::string value(30000 - 40, 'q');
  const std::string text = Frame({"message", "k||1", "3", value});
  Assembly st;
  size_t pos = 0;
  int result = CModuleRequestReceiver::kParseMore;
  int reads = 0;
  // The loop ends as soon as the result leaves kParseMore, so reads counts the ParseOneMsg calls
  // the answer needed.
  while (pos < text.size() && result == CModuleRequestReceiver::kParseMore) {
    const size_t n = std::min<size_t>(CModuleRequestReceiver::kBufferSize, text.size() - pos);
    size_t used = 0;
    result = CModuleRequestReceiver::ParseOneMsg(st, text.data() + pos, n, used);
    pos += used;
    ++reads;
  }
  EXPECT_EQ(result, CModuleRequestReceiver::kParseDone);
  EXPECT_EQ(reads, 3);
  ASSERT_EQ(st.values.size(), 4u);
  EXPECT_EQ(st.values[3], value);
}

TEST_F(ModhostReceiverParse, BrokenFramingFails) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"array count 0", "*0\r\n"},
      {"array count -1 (nil)", "*-1\r\n"},
      {"bulk length 0 (empty element)", "*2\r\n$0\r\n\r\n"},
      {"bulk length -1 (nil element)", "*2\r\n$-1\r\n"},
      {"count not a number", "*x2\r\n"},
      {"length not a number", "*1\r\n$5a\r\nhello\r\n"},
      {"bulk without an array", "$5\r\nhello\r\n"},
      {"no header where one is due", "hello\r\n"},
      {"line feed alone as a line", "\n"},
      {"header line without digits", "*\r\n"},
      {"value not followed by CRLF", "*1\r\n$3\r\nabcXY"},
      {"value longer than announced", "*1\r\n$3\r\nabcd\r\n"},
      {"more values than a message has", "*5\r\n"},
      {"bulk length beyond the limit",
       "*1\r\n$" + std::to_string(CModuleRequestReceiver::kMaxAnswerBytes + 1) + "\r\n"},
      {"header line too long", "*1" + std::string(100, '0')},
  };
  for (const Case& c : cases) {
    // Each broken text must fail both when given whole and when given byte by byte, so the check
    // may not depend on a whole line being present.
    for (size_t piece : {c.text.size(), size_t{1}}) {
      const Fed fed = Feed(c.text, piece);
      EXPECT_EQ(fed.result, CModuleRequestReceiver::kParseFail) << c.name << " piece " << piece;
    }
  }
}

// What reading an answer writes to the log: text, level and call site. A header's
// line end is written as received, escaped.
TEST_F(ModhostReceiverParse, LogLinesOfReadingAnAnswer) {
  const std::string unit = "CModuleRequestReceiver";
  struct Case {
    const char* name;
    std::string text;
    std::vector<test::SiteLine> lines;
  };
  const Case cases[] = {
      {"array header with CRLF",
       Frame({"message", "k||1", "5", "GET / HTTP/1.1\r\n\r\n"}),
       {{"Info ", "ArrayReply:*4\\r\\n:4", "ParseOneMsg", unit},
        {"Info ", "Receiv:message", "ParseOneMsg", unit},
        {"Info ", "Receiv:k||1", "ParseOneMsg", unit},
        {"Info ", "Receiv:5", "ParseOneMsg", unit}}},
      {"array header with a line feed alone",
       "*1\n$2\nab\r\n",
       {{"Info ", "ArrayReply:*1\\n:1", "ParseOneMsg", unit}, {"Info ", "Receiv:ab", "ParseOneMsg", unit}}},
      {"array count 0", "*0\r\n", {{"Info ", "parseCmdLen fails, bytes:4", "ParseOneMsg", unit}}},
      {"array count -1", "*-1\r\n", {{"Info ", "parseCmdLen fails, bytes:5", "ParseOneMsg", unit}}},
      {"value line where a header is due",
       "hello\r\n",
       {{"Info ", "parseCmdLen fails, bytes:7", "ParseOneMsg", unit}}},
  };
  for (const Case& c : cases) {
    // Snapshots of the log before and after each feed. Counting the difference keeps earlier
    // cases' identical lines from counting, and requires each expected line exactly once per case.
    const std::vector<test::LogLine> before = log_.Lines();
    Feed(c.text, c.text.size());
    const std::vector<test::LogLine> after = log_.Lines();
    for (const test::SiteLine& line : c.lines) {
      EXPECT_EQ(test::CountLines(after, line) - test::CountLines(before, line), 1u)
          << c.name << ": " << test::Describe(line);
    }
  }
  // The request text, the fourth value, is never written.
  EXPECT_EQ(log_.Count("Receiv:GET"), 0u);

  struct RequestCase {
    std::vector<std::string> values;
    test::SiteLine line;
  };
  // Only the first value, the word "message", and the count of four values decide the outcome. The
  // third case passes both checks and logs the module key.
  const RequestCase requests[] = {
      {{"message", "k||1", "1"},
       {"Info ", "CModuleRequestReceiver::parseRequest input param error", "parseRequest", unit}},
      {{"appcfg", "k||1", "1", "x"}, {"Info ", "cmd not okappcfg", "parseRequest", unit}},
      {{"message", "k||1", "1", "x"},
       {"Info ", "CModuleRequestReceiver::parseRequest, k||1", "parseRequest", unit}},
  };
  for (const RequestCase& c : requests) {
    RequestPojo request;
    CModuleRequestReceiver::parseRequest(c.values, request);
    EXPECT_EQ(test::CountLines(log_.Lines(), c.line), 1u) << test::Describe(c.line);
  }
}

TEST_F(ModhostReceiverParse, ValuesTogetherBeyondTheAnswerLimitFail) {
  // Each value within the limit of one value, all of them beyond the
  // limit of one answer: refused at the header that crosses it.
  const size_t first = CModuleRequestReceiver::kMaxAnswerBytes / 2 + 1;
  const std::string text = "*4\r\n$" + std::to_string(first) + "\r\n" + std::string(first, 'a') + "\r\n$" +
                           std::to_string(first) + "\r\n";
  const Fed fed = Feed(text, 1 << 20);
  EXPECT_EQ(fed.result, CModuleRequestReceiver::kParseFail);
}

TEST_F(ModhostReceiverParse, ValueSplitAcrossReadsWaitsForItsBytes) {
  Assembly st;
  size_t used = 0;
  // The fourth value announces 10 bytes, but only "ab\r\n" (4 bytes) follows. The parser takes all
  // of head and keeps waiting, and that CRLF does not end the value.
  const std::string head = "*4\r\n$7\r\nmessage\r\n$4\r\nk||1\r\n$1\r\n5\r\n$10\r\nab\r\n";
  EXPECT_EQ(CModuleRequestReceiver::ParseOneMsg(st, head.data(), head.size(), used),
            CModuleRequestReceiver::kParseMore);
  EXPECT_EQ(used, head.size());
  EXPECT_EQ(st.values.size(), 3u);
  EXPECT_EQ(st.bulkLen, 10) << "the CRLF inside the value does not end it";
  // With these 6 bytes the value has its 10. It still needs the closing CRLF, so the result stays
  // "more".
  const std::string tail = "$2\r\n*1";  // the value's last 6 bytes
  EXPECT_EQ(CModuleRequestReceiver::ParseOneMsg(st, tail.data(), tail.size(), used),
            CModuleRequestReceiver::kParseMore);
  const std::string end = "\r\n";
  EXPECT_EQ(CModuleRequestReceiver::ParseOneMsg(st, end.data(), end.size(), used),
            CModuleRequestReceiver::kParseDone);
  ASSERT_EQ(st.values.size(), 4u);
  EXPECT_EQ(st.values[3], "ab\r\n$2\r\n*1");
}

TEST_F(ModhostReceiverParse, NewArrayStartsAgainAndLeavesTheRest) {
  // A new array header drops a partly read answer.
  const std::string restart = "*3\r\n$1\r\na\r\n*2\r\n$1\r\nb\r\n$1\r\nc\r\n";
  Fed fed = Feed(restart, restart.size());
  EXPECT_EQ(fed.result, CModuleRequestReceiver::kParseDone);
  EXPECT_EQ(fed.values, (std::vector<std::string>{"b", "c"}));

  // Two answers in one read: the first ends where its bytes end.
  const std::string first = Frame({"message", "k||1", "1", "x"});
  const std::string second = Frame({"message", "k||1", "2", "y"});
  const std::string both = first + second;
  Assembly st;
  size_t used = 0;
  EXPECT_EQ(CModuleRequestReceiver::ParseOneMsg(st, both.data(), both.size(), used),
            CModuleRequestReceiver::kParseDone);
  // used is exactly the first frame's length, so the second answer starts at that offset in the
  // same buffer.
  EXPECT_EQ(used, first.size());
  EXPECT_EQ(st.values[2], "1");
  // st still holds the finished answer's values. It must be reset before the next answer is parsed
  // into it.
  st.Reset();
  EXPECT_EQ(CModuleRequestReceiver::ParseOneMsg(st, both.data() + used, both.size() - used, used),
            CModuleRequestReceiver::kParseDone);
  EXPECT_EQ(st.values[2], "2");
}

TEST_F(ModhostReceiverParse, ParseRequestTable) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    int expected;
  };
  // parseRequest needs at least four values and an exact, case-sensitive "message" as the first.
  // Failures return -1. Values after the fourth are ignored.
  const Case cases[] = {
      {"no values", {}, -1},
      {"three values", {"message", "k||1", "1"}, -1},
      {"not a message", {"appcfg", "k||1", "1", "GET / HTTP/1.1\r\n\r\n"}, -1},
      {"message word in another case", {"MESSAGE", "k||1", "1", "x"}, -1},
      {"message", {"message", "k||1", "17", "GET / HTTP/1.1\r\n\r\n"}, 0},
      {"extra values ignored", {"message", "k||1", "18", "GET / HTTP/1.1\r\n\r\n", "more"}, 0},
  };
  for (const Case& c : cases) {
    RequestPojo request;
    EXPECT_EQ(CModuleRequestReceiver::parseRequest(c.values, request), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(request.getSerialNo(), c.values[2]) << c.name;
      EXPECT_EQ(request.getRequestStr(), c.values[3]) << c.name;
    } else {
      EXPECT_TRUE(request.getSerialNo().empty()) << c.name;
    }
  }
  EXPECT_TRUE(log_.Contains("cmd not okappcfg"));
  EXPECT_TRUE(log_.Contains("CModuleRequestReceiver::parseRequest input param error"));
}

TEST_F(ModhostReceiverParse, HttpTextGivesUrlMethodQueryAndBody) {
  struct Case {
    const char* name;
    std::string text;
    std::string url;
    std::string method;
    // Decoded query pairs; in the first case "x" appears twice and the expected map keeps only
    // "1", the value of its first occurrence.
    std::map<std::string, std::string> query;
    std::string body;
  };
  // Percent-escapes are decoded in path and query, and "+" becomes a space in query values. An
  // absolute target loses its scheme and authority. A fragment is dropped even when it follows "?"
  // directly.
  const Case cases[] = {
      {"get with query",
       "GET /echo/a%20b?x=1&y=two+words&x=2&z=%2F HTTP/1.1\r\nHost: gw\r\n\r\n",
       "/echo/a b",
       "GET",
       {{"x", "1"}, {"y", "two words"}, {"z", "/"}},
       ""},
      {"post with a body of CRLF lines",
       "POST /echo HTTP/1.1\r\nHost: gw\r\nContent-Length: 16\r\n\r\n*3\r\n$5\r\nhello\r\n$",
       "/echo",
       "POST",
       {},
       "*3\r\n$5\r\nhello\r\n$"},
      {"chunked body",
       "PUT /m/x HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "/m/x",
       "PUT",
       {},
       "abcde"},
      {"absolute target",
       "DELETE http://host:8080/m/y?k=v HTTP/1.1\r\n\r\n",
       "/m/y",
       "DELETE",
       {{"k", "v"}},
       ""},
      {"no path query only", "GET /m? HTTP/1.1\r\nHost: gw\r\n\r\n", "/m", "GET", {}, ""},
      // A fragment is no part of a request target: it is dropped, whatever stands before it.
      {"empty query before a fragment",
       "GET /m/a?#x=1;y=two HTTP/1.1\r\nHost: gw\r\n\r\n",
       "/m/a",
       "GET",
       {},
       ""},
      {"query before a fragment",
       "GET /m/a?k=v#x=1 HTTP/1.1\r\nHost: gw\r\n\r\n",
       "/m/a",
       "GET",
       {{"k", "v"}},
       ""},
      {"fragment without a query", "GET /m/a#f?x=1 HTTP/1.1\r\nHost: gw\r\n\r\n", "/m/a", "GET", {}, ""},
  };
  for (const Case& c : cases) {
    RequestPojo request;
    request.setRequestStr(c.text);
    ASSERT_EQ(RequestHandler::FillFromHttpText(request), 0) << c.name;
    EXPECT_EQ(request.getReqUrl(), c.url) << c.name;
    EXPECT_EQ(request.getMethod(), c.method) << c.name;
    EXPECT_EQ(request.getReqQuery(), c.query) << c.name;
    EXPECT_EQ(request.getReqBody(), c.body) << c.name;
  }
}

TEST_F(ModhostReceiverParse, HttpHeadersKeptAndRepeatedOnesJoined) {
  RequestPojo request;
  request.setRequestStr("GET /m HTTP/1.1\r\nHost: gw\r\nAccept: a\r\nAccept: b\r\nX-One: 1\r\n\r\n");
  ASSERT_EQ(RequestHandler::FillFromHttpText(request), 0);
  // A repeated header keeps one entry, with its values joined in order by ", ".
  EXPECT_EQ(request.getHeader().at("Accept"), "a, b");
  EXPECT_EQ(request.getHeader().at("X-One"), "1");
}

TEST_F(ModhostReceiverParse, TextThatIsNoHttpRequestIsRefused) {
  // The texts are refused because they are empty, have no request line, have a header line without
  // a colon, or have a body of 5 bytes where Content-Length announces 10.
  for (const std::string& text :
       {std::string(""), std::string("hello"), std::string("GET / HTTP/1.1\r\nHost gw\r\n\r\n"),
        std::string("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort")}) {
    RequestPojo request;
    request.setRequestStr(text);
    EXPECT_EQ(RequestHandler::FillFromHttpText(request), -1) << text;
  }
}

}  // namespace
}  // namespace modhost
