// The HTTP/1.1 text of a client's request as the "message" reply carries it, byte for byte.
// Requests are parsed from raw bytes by Beast's parser, as the HTTP front receives them.
#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "gateway/core/HttpRequest.h"

namespace gateway::core {
namespace {

namespace http = boost::beast::http;

// Feeds all of `raw` to Beast's request parser in one put and converts the result with FromBeast;
// the expectations make a case fail here when the bytes hold a parse error, stop short of a whole
// message, or carry bytes past its end.
HttpRequest ParseRaw(const std::string& raw) {
  http::request_parser<http::string_body> parser;
  // Without eager mode put returns once the header is complete and leaves the body unread, so
  // is_done would be false and `used` short for every request with a body.
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done()) << raw;
  EXPECT_EQ(used, raw.size());
  return FromBeast(parser.get());
}

// One table row: `name` labels failures, `raw` is the bytes as they arrive on the wire, and `dump`
// is the exact text DumpRequest must return.
struct DumpCase {
  const char* name;
  std::string raw;
  std::string dump;
};

TEST(RequestDumpTest, ParsedRequestsDumpByteForByte) {
  // The dumps show the rules: Host first, other keys canonicalized and sorted, repeats of a key in
  // arrival order with trimmed values, chunks "hello" (5) and " world" (6) joined into one chunk
  // of 11 bytes written "b", Connection: close added only to HTTP/1.0 without keep-alive, and no
  // Host line for an absolute target.
  const std::vector<DumpCase> cases = {
      {"GET with a query",
       "GET /orders/list?id=7&name=a%20b HTTP/1.1\r\nHost: gw.local:8080\r\nUser-Agent: curl/8\r\naccept: "
       "*/*\r\n\r\n",
       "GET /orders/list?id=7&name=a%20b HTTP/1.1\r\nHost: gw.local:8080\r\nAccept: */*\r\nUser-Agent: "
       "curl/8\r\n\r\n"},
      {"POST with a body",
       "POST /orders HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: "
       "12\r\n\r\n{\"id\":\"a&b\"}",
       "POST /orders HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nContent-Type: "
       "application/json\r\n\r\n{\"id\":\"a&b\"}"},
      {"chunked transfer",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Trace: 1\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Trace: 1\r\n\r\nb\r\nhello "
       "world\r\n0\r\n\r\n"},
      {"chunked, empty", "POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"several values of one header",
       "GET /m HTTP/1.1\r\nHost: h\r\nX-Multi: one\r\nAccept: a\r\nx-multi: two\r\nX-Multi:  three \r\n\r\n",
       "GET /m HTTP/1.1\r\nHost: h\r\nAccept: a\r\nX-Multi: one\r\nX-Multi: two\r\nX-Multi: three\r\n\r\n"},
      {"close on HTTP/1.1", "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
      {"keep-alive on HTTP/1.1 stays a header",
       "GET /k HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n",
       "GET /k HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"HTTP/1.0 closes", "GET /old HTTP/1.0\r\n\r\n", "GET /old HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 with keep-alive", "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"absolute request URI has no Host line", "GET http://other/x?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET http://other/x?q=1 HTTP/1.1\r\n\r\n"},
      {"DELETE with cookie and authorization",
       "DELETE /orders/9 HTTP/1.1\r\nhost: h\r\nCookie: s=1\r\nauthorization: Bearer t\r\nContent-Length: "
       "0\r\n\r\n",
       "DELETE /orders/9 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\nContent-Length: 0\r\nCookie: "
       "s=1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto dump = DumpRequest(ParseRaw(c.raw));
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(dump.has_value()) << c.name;
    EXPECT_EQ(*dump, c.dump) << c.name;
  }
}

TEST(RequestDumpTest, HandBuiltRequests) {
  // Transfer-Encoding: chunked wins here: the dump drops Content-Length and Trailer and sends the
  // 3-byte body as chunk "3", and the CR and LF inside X-Odd's value become two spaces.
  HttpRequest r;
  r.method = "PUT";
  r.target = "/p";
  r.headers = {{"Host", "h"},
               {"X-Odd", "a\r\nb"},
               {"Content-Length", "3"},
               {"Transfer-Encoding", "chunked"},
               {"Trailer", "X-T"}};
  r.body = "abc";
  auto dump = DumpRequest(r);
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(
      *dump,
      "PUT /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Odd: a  b\r\n\r\n3\r\nabc\r\n0\r\n\r\n");

  // A request left at its defaults dumps as GET over HTTP/1.1; with no Host header no Host line is
  // written.
  HttpRequest noHost;
  noHost.target = "/";
  EXPECT_EQ(DumpRequest(noHost).value(), "GET / HTTP/1.1\r\n\r\n");

  // A space in the method, the target or a header name gives an empty result rather than malformed
  // text.
  HttpRequest bad = noHost;
  bad.method = "GE T";
  EXPECT_FALSE(DumpRequest(bad).has_value());
  bad = noHost;
  bad.target = "/a b";
  EXPECT_FALSE(DumpRequest(bad).has_value());
  bad = noHost;
  bad.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(DumpRequest(bad).has_value());
}

// A value's CR and LF are blanks: trimmed at its ends like spaces and tabs, spaces inside.
TEST(RequestDumpTest, LineBreaksInValuesAreBlanks) {
  // Last case traced: "\t\r a \r\n b\t" loses the blanks at both ends to "a \r\n b", then CR and
  // LF each become a space, leaving four spaces between a and b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v\r\n", "X-V: v\r\n"}, {"\r\n\t v", "X-V: v\r\n"}, {" a\rb\nc \n", "X-V: a b c\r\n"},
      {"\r\n", "X-V: \r\n"},   {"", "X-V: \r\n"},          {"\t\r a \r\n b\t", "X-V: a    b\r\n"},
  };
  for (const auto& [value, line] : cases) {
    HttpRequest r;
    r.target = "/";
    // HTTP/1.0 with keep-alive keeps Connection: close from being added; that header sorts before
    // X-V.
    r.versionMinor = 0;
    r.headers = {{"x-v", value}, {"Connection", "keep-alive"}};
    auto dump = DumpRequest(r);
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(*dump, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n" + line + "\r\n") << value;
  }
}

// Every byte value against the token characters of HTTP: ASCII letters and digits and
// "!#$%&'*+-.^_`|~"; nothing else (controls, blanks, separators, bytes above 0x7f).
TEST(RequestDumpTest, TokenCharactersByByte) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                          (b != 0 && marks.find(c) != std::string_view::npos);
    EXPECT_EQ(IsToken(std::string(1, c)), expected) << b;
    // Tested alone and inside a longer name, so a check of only the first or last byte fails.
    EXPECT_EQ(IsToken("X-" + std::string(1, c) + "y"), expected) << b;
  }
  EXPECT_FALSE(IsToken(""));
}

// Every byte value at the start, in the middle and at the end of a value: only CR, LF and NUL
// count, wherever they stand (bytes above 0x7f, tabs and other controls do not).
TEST(RequestDumpTest, LineBreakOrNulByByteAndPlace) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = c == '\r' || c == '\n' || c == '\0';
    for (const std::string& v : {std::string(1, c), c + std::string("abc"), "ab" + std::string(1, c) + "cd",
                                 "text/html; charset=utf-8" + std::string(1, c)})
      EXPECT_EQ(HasLineBreakOrNul(v), expected) << b << " in " << v.size() << " bytes";
  }
  EXPECT_FALSE(HasLineBreakOrNul(""));
  EXPECT_FALSE(HasLineBreakOrNul("Wed, 16 Dec 2026 10:00:00 GMT"));
}

TEST(RequestDumpTest, HeaderKeysPathsAndQueries) {
  // The first letter and each letter after a hyphen are uppercased, the rest lowercased; a
  // non-token key comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");

  // The path is percent-decoded without its query, returned undecoded when an escape is invalid,
  // and taken alone from an absolute URI.
  EXPECT_EQ(TargetPath("/a%20b/c?x=%zz"), "/a b/c");
  EXPECT_EQ(TargetPath("/broken%zz"), "/broken%zz");
  EXPECT_EQ(TargetPath("http://h:1/p/q?x"), "/p/q");
  EXPECT_EQ(TargetPath("/"), "/");

  // The first value of a repeated key wins (x is 1), + decodes to a space, a pair with a bad
  // escape is dropped, a bare key maps to "", an empty key is kept, and %41 decodes to A.
  const auto q = TargetQuery("/p?x=1&x=2&y=a+b&bad=%zz&z&=e&n=%41");
  const std::map<std::string, std::string> want{{"x", "1"}, {"y", "a b"}, {"z", ""}, {"", "e"}, {"n", "A"}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(TargetQuery("/p").empty());
}

}  // namespace
}  // namespace gateway::core
