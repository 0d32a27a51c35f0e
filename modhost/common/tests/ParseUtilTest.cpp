// The container's codec of the gateway socket. Frames are written by hand.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "modhost/common/ParseUtil.h"
#include "tests/modhost/TestSupport.h"

namespace modhost {
namespace {

// Each frame is an array header "*count", then per element "$length" and the raw bytes, every part
// ending in CR LF. Length counts bytes, so "line\r\nbreak" travels as 11 bytes, and an empty
// element is "$0" followed by an empty line.
TEST(ModhostParseUtil, ToArrayReply) {
  EXPECT_EQ(ToArrayReply({"pullreq", "orders||1.0||4242"}),
            "*2\r\n$7\r\npullreq\r\n$17\r\norders||1.0||4242\r\n");
  EXPECT_EQ(ToArrayReply({"a", "", "b"}), "*3\r\n$1\r\na\r\n$0\r\n\r\n$1\r\nb\r\n");
  EXPECT_EQ(ToArrayReply({}), "*0\r\n");
  EXPECT_EQ(ToArrayReply({"line\r\nbreak"}), "*1\r\n$11\r\nline\r\nbreak\r\n");
}

// By the table, parseSchema handles frames as follows. Empty bulk values add no word but still
// count toward the array length, and a null element ($-1) also counts, so "b" after it lies past
// *2 and is not read. A lone bulk adds one word, null frames add none, "+OK" is logged as unknown,
// a bad count adds nothing, and LF-only line ends are accepted.
TEST(ModhostParseUtil, ParseSchemaTable) {
  test::LogSetup log;
  struct {
    std::string text;
    WordList words;
  } cases[] = {
      {"*2\r\n$6\r\nappcfg\r\n$9\r\n{\"a\":\"b\"}\r\n", {"appcfg", "{\"a\":\"b\"}"}},
      {"*1\r\n$6\r\nappcfg\r\n", {"appcfg"}},
      {"*2\r\n$6\r\nappcfg\r\n$0\r\n\r\n", {"appcfg"}},
      {"*2\r\n$14\r\npullmodloadrsp\r\n$11\r\norders||1.0\r\n", {"pullmodloadrsp", "orders||1.0"}},
      {"*3\r\n$1\r\na\r\n$0\r\n\r\n$1\r\nb\r\n", {"a", "b"}},
      {"*2\r\n$1\r\na\r\n$-1\r\n$1\r\nb\r\n", {"a"}},
      {"*0\r\n", {}},
      {"*-1\r\n", {}},
      {"$5\r\nhello\r\n", {"hello"}},
      {"$-1\r\n", {}},
      {"+OK\r\n", {}},
      {"*1x\r\n$1\r\na\r\n", {}},
      {"*2\n$1\na\n$1\nb\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    // Starting from "kept" shows that parseSchema appends words rather than replacing them.
    WordList words{"kept"};
    parseSchema(c.text, words);
    WordList expected{"kept"};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(words, expected) << c.text;
  }
  EXPECT_TRUE(log.Contains("unknow schema,+OK["));
}

// ParseInt skips the type character and reads the rest as int64. "-1" becomes 0 for both markers,
// while other negatives are kept. A text shorter than its minimum writes a notice to stdout and
// returns -1, and non-digits, spaces or overflow throw bad_lexical_cast.
TEST(ModhostParseUtil, ParseIntTable) {
  EXPECT_EQ(ParseInt("*12"), 12);
  EXPECT_EQ(ParseInt("$-1"), 0);
  EXPECT_EQ(ParseInt("*-1"), 0);
  EXPECT_EQ(ParseInt("$-2"), -2);
  EXPECT_EQ(ParseInt("*+3"), 3);
  EXPECT_EQ(ParseInt("*9223372036854775807"), INT64_MAX);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ParseInt("*"), -1);
  EXPECT_EQ(ParseInt(""), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ParseInt] b[] < 4\n[ParseInt] b[] < 4\n");
  EXPECT_THROW(ParseInt("*1x"), boost::bad_lexical_cast);
  EXPECT_THROW(ParseInt("*9223372036854775808"), boost::bad_lexical_cast);
  EXPECT_THROW(ParseInt("* 1"), boost::bad_lexical_cast);
}

// IsNullReply matches "$-1" and "*-1" exactly, not as prefixes. PairValues walks header/value
// pairs, drops null ones, and ignores a trailing header that has no value.
TEST(ModhostParseUtil, HeadersAndPairs) {
  EXPECT_TRUE(IsNullReply("$-1"));
  EXPECT_TRUE(IsNullReply("*-1"));
  EXPECT_FALSE(IsNullReply("$-10"));
  EXPECT_TRUE(IsBulkHeader("$3"));
  EXPECT_FALSE(IsBulkHeader(""));
  EXPECT_TRUE(IsArrayHeader("*3"));
  EXPECT_FALSE(IsArrayHeader("$3"));
  EXPECT_EQ(PairValue("$-1", "x"), "");
  EXPECT_EQ(PairValue("$1", "x"), "x");
  EXPECT_EQ(PairValues({"$1", "a", "$-1", "", "$1", "b", "$1"}), (WordList{"a", "b"}));
}

// FramedReplyLength gives the byte length of the first complete frame at the start of the buffer.
// It returns 0 when more bytes are needed and -1 when the frame can never be valid. Bulk values
// are read by their declared length: "*1\r\n$6\r\nap\r\nxy\r\n" is 4 + 4 + 6 + 2 = 16 bytes. Too
// large counts, negative counts other than -1, non-bulk elements, lengths past kMaxReplyBytes and
// overlong count digits all give -1.
TEST(ModhostParseUtil, FramedReplyLengthTable) {
  const std::string whole = "*2\r\n$6\r\nappcfg\r\n$3\r\n{x}\r\n";
  struct {
    std::string text;
    int64_t length;
  } cases[] = {
      {"", 0},
      {whole, static_cast<int64_t>(whole.size())},
      {whole + "*1\r\n", static_cast<int64_t>(whole.size())},
      {whole.substr(0, whole.size() - 1), 0},
      {whole.substr(0, 3), 0},
      {"*2\r\n$6\r\nap\r\nxy\r\n$3\r\n", 0},  // a value holding CR LF is read by its length
      {"*1\r\n$6\r\nap\r\nxy\r\n", 16},
      {"*1\r\n$-1\r\n", 9},
      {"*-1\r\n", 5},
      {"*0\r\n", 4},
      {"$3\r\nabc\r\n", 9},
      {"$-1\r\n", 5},
      {"*2\n$1\na\r\n$1\nb\r\n", 15},  // header lines may end in LF alone
      {"+OK\r\n", 5},
      {"*1x\r\n", -1},
      {"*-2\r\n", -1},
      {"*100000\r\n", -1},
      {"*1\r\n:1\r\n", -1},
      {"*1\r\n$-5\r\n", -1},
      {"*1\r\n$999999999999\r\n", -1},
      {"*1\r\n$" + std::to_string(kMaxReplyBytes + 1) + "\r\n", -1},
      {"*" + std::string(100, '1'), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FramedReplyLength(c.text), c.length) << c.text.substr(0, 40);
  }
}

// Keys join name and version with "||", and KeyPidString appends "||pid". StringToKey splits at
// the first "||", so any further "||" stays in the version; text with no separator gives an empty
// name and version.
TEST(ModhostParseUtil, KeyTexts) {
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(GetPidStr(), pid);
  EXPECT_EQ(KeyToString(ModuleKey("orders", "1.0")), "orders||1.0");
  EXPECT_EQ(KeyPidString(ModuleKey("orders", "1.0")), "orders||1.0||" + pid);
  const ModuleKey a = StringToKey("orders||1.0");
  EXPECT_EQ(a.getName(), "orders");
  EXPECT_EQ(a.getVersion(), "1.0");
  const ModuleKey b = StringToKey("orders||1.0||4242");
  EXPECT_EQ(b.getName(), "orders");
  EXPECT_EQ(b.getVersion(), "1.0||4242");
  const ModuleKey c = StringToKey("orders");
  EXPECT_EQ(c.getName(), "");
  EXPECT_EQ(c.getVersion(), "");
}

TEST(ModhostParseUtil, ProcessIdOfAForkedChildIsItsOwn) {
  // The id is read once per process; the worker is a forked child of the
  // master and must name itself, not the master, in its keys.
  ASSERT_EQ(GetPidStr(), std::to_string(getpid()));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // The child cannot report assertions to the parent's test run, so it writes its three results
    // as one string down the pipe.
    const std::string got =
        GetPidStr() + " " + std::to_string(getpid()) + " " + KeyPidString(ModuleKey("orders", "1.0"));
    const ssize_t n = write(fds[1], got.data(), got.size());
    _exit(n == static_cast<ssize_t>(got.size()) ? 0 : 1);
  }
  // The parent closes its write end so that read sees end of file once the child exits.
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string c = std::to_string(child);
  // GetPidStr, getpid and the key's pid suffix must all name the child.
  EXPECT_EQ(got, c + " " + c + " orders||1.0||" + c);
  // The parent keeps its own.
  EXPECT_EQ(GetPidStr(), std::to_string(getpid()));
}

// BuildPullReq and BuildResponseReq append to the list. The response adds six words, with the
// status as decimal text and empty fields kept as empty words.
TEST(ModhostParseUtil, WorkerMessages) {
  const std::string pid = std::to_string(getpid());
  WordList words{"kept"};
  BuildPullReq(ModuleKey("orders", "1.0"), words);
  EXPECT_EQ(words, (WordList{"kept", "pullreq", "orders||1.0||" + pid}));
  WordList reply;
  BuildResponseReq(ResponsePojo("orders", "1.0", "17", 200, "", ""), reply);
  EXPECT_EQ(reply, (WordList{"responsereq", "orders||1.0||" + pid, "17", "200", "", ""}));
  // "orders||1.0||" is 13 bytes, so the key's bulk length is 13 plus the pid's digits.
  EXPECT_EQ(ToArrayReply(reply), "*6\r\n$11\r\nresponsereq\r\n$" + std::to_string(13 + pid.size()) +
                                     "\r\norders||1.0||" + pid +
                                     "\r\n$2\r\n17\r\n$3\r\n200\r\n$0\r\n\r\n$0\r\n\r\n");
}

// JSON settings and records: a text nested past the bound is refused before the recursive reader
// sees it (it would exhaust the stack), as a text or a file, the file's failure naming it.
TEST(ModhostParseUtil, ReadJsonTable) {
  using boost::property_tree::json_parser_error;
  // Builds depth opening texts, the value 1, then depth closing texts: ("[", "]", 2) gives
  // "[[1]]".
  const auto nested = [](const std::string& open, const std::string& close, size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // An empty failure means the text must read; otherwise the thrown message must contain that
  // text.
  struct {
    std::string name;
    std::string text;
    std::string failure;  // empty: reads
  } cases[] = {
      {"settings", R"({"moduleIdleTime": 5, "list": [1, {"a": "]]"}]})", ""},
      {"arrays at the bound", nested("[", "]", kMaxJsonDepth), ""},
      {"objects at the bound", nested(R"({"a":)", "}", kMaxJsonDepth), ""},
      {"brackets in strings do not count", "[\"" + std::string(1000, '[') + "\"]", ""},
      {"arrays past the bound", nested("[", "]", kMaxJsonDepth + 1), "nested deeper than 64 levels"},
      {"deep arrays", nested("[", "]", 200000), "nested deeper than 64 levels"},
      {"deep objects", nested(R"({"a":)", "}", 100000), "nested deeper than 64 levels"},
      {"unclosed deep arrays", std::string(100000, '['), "nested deeper than 64 levels"},
      {"bad JSON", R"({"a": })", "expected value"},
      {"empty", "", "expected value"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is written to the same file and read both from the file and as text. The filename
    // in the error is set only when reading the file.
    const std::string path = dir / "settings.json";
    test::WriteFile(path, c.text);
    for (const bool file : {false, true}) {
      boost::property_tree::ptree tree;
      try {
        if (file) {
          ReadJsonFile(path, tree);
        } else {
          ReadJsonText(c.text, tree);
        }
        EXPECT_EQ(c.failure, "") << "read";
      } catch (const json_parser_error& e) {
        EXPECT_NE(c.failure, "") << e.what();
        EXPECT_NE(std::string(e.message()).find(c.failure), std::string::npos) << e.what();
        EXPECT_EQ(e.filename(), file ? path : "");
      }
    }
  }
  // A "]]" inside a string value comes back intact from a normal read, not only when it is counted
  // for depth.
  boost::property_tree::ptree tree;
  ReadJsonText(R"({"list": [1, {"a": "]]"}]})", tree);
  EXPECT_EQ(tree.get_child("list").back().second.get<std::string>("a"), "]]");
  try {
    // A missing file throws json_parser_error with "cannot open file" and the path, not a depth or
    // syntax message.
    ReadJsonFile(dir / "missing.json", tree);
    ADD_FAILURE() << "a missing file reads";
  } catch (const json_parser_error& e) {
    EXPECT_EQ(e.message(), "cannot open file");
    EXPECT_EQ(e.filename(), dir / "missing.json");
  }
}

}  // namespace
}  // namespace modhost
