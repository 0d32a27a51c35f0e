// A client's HTTP request as the gateway keeps it, and its HTTP/1.1 text for the container
// (the "message" reply): the request dump.
#pragma once

#include <array>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormel/result/Result.h"

namespace gateway::core {

// What the HTTP front hands over of one request.
struct HttpRequest {
  std::string method = "GET";
  std::string target;  // the request URI as the client sent it ("/a/b?x=1")
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  // The header lines as received, in order (Host, Transfer-Encoding and Connection included).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the whole body, chunked framing removed
};

// The request taken from a parsed Beast request (body read whole).
HttpRequest FromBeast(const boost::beast::http::request<boost::beast::http::string_body>& req);

// The request's HTTP/1.1 text, line ends CRLF:
//   the request line (method, request URI as sent, "HTTP/<major>.<minor>");
//   "Host: <host>" unless the request URI is absolute (http:// or https://) or there is no host;
//   "Transfer-Encoding: chunked" when the body came chunked;
//   "Connection: close" when the connection closes after this request (an HTTP/1.1 "close"
//   token, or HTTP/1.0 without "keep-alive");
//   every other header with its name in canonical case ("content-type" → "Content-Type"), names
//   sorted, one line per value in the order received (Host, Transfer-Encoding, Trailer, a
//   Connection header that asked to close on HTTP/1.1 and, for a chunked body, Content-Length
//   left out); a value's CR and LF become spaces, leading and trailing blanks are trimmed;
//   an empty line; the body, in chunked form ("<hex length>\r\n<bytes>\r\n0\r\n\r\n") when it came chunked.
// Fails for a method or header name that is not an HTTP token and for a request URI with
// control characters or blanks.
ormel::Result<std::string> DumpRequest(const HttpRequest& req);

// Header name in canonical case; a name with characters outside HTTP tokens stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The characters of an HTTP token, one flag per byte value.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// True for a non-empty HTTP token (the characters allowed in methods and header names). Inline:
// every header name of every answer is checked.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  return true;
}

// True when `v` holds CR, LF or NUL (no header value may). One pass over the bytes: a search
// for any of a set of characters (`find_first_of`) looks each byte up in the set with a call.
inline bool HasLineBreakOrNul(std::string_view v) {
  for (const char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

// The path of a request URI, percent-decoded ("/a%20b?x" → "/a b"); an absolute URI gives the
// path after its authority. A path with a broken escape is returned as it is.
std::string TargetPath(std::string_view target);

// The query parameters of a request URI, decoded ("+" is a blank); the first value of each
// name. A pair with a broken escape is skipped.
std::map<std::string, std::string> TargetQuery(std::string_view target);

}  // namespace gateway::core
