/*
 * Turns a client's request into the HTTP/1.1 text handed to the container, and splits request URIs
 * into a decoded path and query. DumpRequest first rejects a bad method, target or header name. It
 * then reads Host, Connection and Transfer-Encoding to choose framing and closing, and writes the
 * request line, those lines, the remaining headers sorted by canonical name, and the body, chunked
 * again if it came chunked. TargetPath and TargetQuery cut the URI at "?" and "#" and decode it
 * through Unescape.
 */
#include <algorithm>
#include <array>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <cstdio>
#include <optional>

#include "gateway/core/HttpRequest.h"

namespace gateway::core {

namespace {

namespace http = boost::beast::http;

// ASCII only, with no locale, so bytes above 0x7f compare as they are.
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first, so std::equal never reads past the end of `b`.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLower(x) == ToLower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Trim, with CR and LF also taken as blanks.
std::string_view TrimLineBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Digits are written without locale or allocation; a version of 1 gives "1".
void AppendNumber(std::string& out, unsigned n) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Whether a comma-separated header value list holds `token` (case-insensitive).
bool HasToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (auto v : values) {
    std::size_t start = 0;
    // `<=` also checks the empty item after a trailing comma. For "keep-alive, close" the items
    // are "keep-alive", then " close", which trims to "close". When no comma is left, `start`
    // becomes size + 1 and the loop ends.
    while (start <= v.size()) {
      std::size_t comma = v.find(',', start);
      if (comma == std::string_view::npos) comma = v.size();
      if (EqualFold(Trim(v.substr(start, comma - start)), token)) return true;
      start = comma + 1;
    }
  }
  return false;
}

// True when a Transfer-Encoding value names "chunked", read as the HTTP front's parser reads
// it, so that a body the front took as chunked is handed on chunked (never without framing).
bool NamesChunked(const std::vector<std::string_view>& values) {
  // Uses Beast's token_list, the same reading of the list that the front's parser applies.
  for (auto v : values) {
    for (auto t : http::token_list(v)) {
      if (EqualFold(t, "chunked")) return true;
    }
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a "%" not followed by two hex digits: for "a%4", i = 1 and i + 2 = 3 ≥ 3 gives nullopt.
// "a%20b" gives "a b".
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view PathPart(std::string_view target) {
  std::string_view t = target;
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  if (auto f = t.find('#'); f != std::string_view::npos) t = t.substr(0, f);
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
    auto rest = t.substr(scheme + 3);
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return t;
}

}  // namespace

// A letter is upper case only at the start or after a "-": "content-type" gives "Content-Type" and
// "X-FOO" gives "X-Foo".
std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string TargetPath(std::string_view target) {
  const std::string_view path = PathPart(target);
  auto decoded = Unescape(path, false);
  return decoded ? *decoded : std::string(path);
}

// "a=1&a=2&b" gives {a: "1", b: ""}, because emplace keeps the first value of a name.
std::map<std::string, std::string> TargetQuery(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  if (auto f = query.find('#'); f != std::string_view::npos) query = query.substr(0, f);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as from "&&" or a trailing "&", are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));  // the first value of a name stays
  }
  return out;
}

HttpRequest FromBeast(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  // Beast keeps the version as major × 10 + minor, so 11 gives 1 and 1.
  out.versionMajor = req.version() / 10;
  out.versionMinor = req.version() % 10;
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = req.body();
  return out;
}

ormel::Result<std::string> DumpRequest(const HttpRequest& req) {
  if (!IsToken(req.method)) return ormel::Fail("invalid method " + req.method);
  // Rejects spaces, control bytes (≤ 0x20) and DEL, any of which would break the request line.
  if (req.target.empty() || std::any_of(req.target.begin(), req.target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return ormel::Fail("invalid request URI");

  std::string host;
  bool hostSeen = false;
  std::vector<std::string_view> connection, transferEncoding;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return ormel::Fail("invalid header name " + name);
    if (EqualFold(name, "Host")) {
      // Only the first Host header counts, trimmed; later ones are dropped from the dump.
      if (!hostSeen) host = std::string(Trim(value));
      hostSeen = true;
    } else if (EqualFold(name, "Connection")) {
      connection.push_back(value);
    } else if (EqualFold(name, "Transfer-Encoding")) {
      transferEncoding.push_back(value);
    }
  }
  const bool http11 = req.versionMajor == 1 && req.versionMinor >= 1;
  // Comma splitting and Beast's token reading are both tried, so a body the front read as chunked
  // is never written without framing.
  const bool chunked = HasToken(transferEncoding, "chunked") || NamesChunked(transferEncoding);
  const bool askedClose = HasToken(connection, "close");
  bool close;
  // HTTP 0.x always closes. HTTP/1.0 closes unless "keep-alive" is given without "close". HTTP/1.1
  // and later close only on a "close" token.
  if (req.versionMajor < 1)
    close = true;
  else if (req.versionMajor == 1 && req.versionMinor == 0)
    close = askedClose || !HasToken(connection, "keep-alive");
  else
    close = askedClose;
  // On HTTP/1.1 and later, the added "Connection: close" line replaces a header that asked to
  // close. On HTTP/1.0 the received header stays beside the added line.
  const bool dropConnection = askedClose && (http11 || req.versionMajor > 1);

  std::string out;
  out.reserve(256 + req.body.size());
  out += req.method;
  out += ' ';
  out += req.target;
  out += " HTTP/";
  AppendNumber(out, req.versionMajor);
  out += '.';
  AppendNumber(out, req.versionMinor);
  out += "\r\n";
  const bool absolute = req.target.starts_with("http://") || req.target.starts_with("https://");
  // An absolute URI carries its own authority, so no Host line is added.
  if (!absolute && !host.empty()) {
    out += "Host: ";
    out += host;
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";

  // The other headers: canonical names, sorted, values in the order received.
  std::vector<std::pair<std::string, std::string_view>> rest;
  rest.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    std::string key = CanonicalHeaderKey(name);
    // These headers are written above or dropped, so none appears twice.
    if (key == "Host" || key == "Transfer-Encoding" || key == "Trailer") continue;
    if (key == "Connection" && dropConnection) continue;
    if (key == "Content-Length" && chunked) continue;
    rest.emplace_back(std::move(key), value);
  }
  // The sort is stable, so the values of one name keep the order they were received in.
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : rest) {
    out += key;
    out += ": ";
    // CR and LF count as blanks: trimmed at the ends, spaces inside.
    const auto from = out.size();
    out += TrimLineBlanks(value);
    // Only the value just appended, from `from` on, is rewritten, not the text before it.
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
  out += "\r\n";

  if (chunked) {
    // An empty chunked body gives only the last chunk "0\r\n\r\n"; a 26-byte body starts with
    // "1a\r\n".
    if (!req.body.empty()) {
      char len[32];
      const int n = std::snprintf(len, sizeof len, "%zx\r\n", req.body.size());
      out.append(len, static_cast<std::size_t>(n));
      out += req.body;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += req.body;
  }
  return out;
}

}  // namespace gateway::core
