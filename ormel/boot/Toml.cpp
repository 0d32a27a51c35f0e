/*
 * Turns TOML text into a flat map of dotted keys, one line at a time: a [table] header sets the
 * prefix for the keys below it, each key = value line is read through the Cursor helpers, and
 * arrays become lists of their items' text forms. The first bad line ends parsing with its number
 * in the error, while entries stored from earlier lines remain in the map. LoadToml reads a whole
 * file into a string and wraps any parse error with the path.
 */
#include "ormel/boot/Toml.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ormel::boot {

namespace {

// A position within one line; Peek yields '\0' past the end, so callers compare characters without
// checking End first.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  void Ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool End() const { return i >= s.size(); }
  char Peek() const { return i < s.size() ? s[i] : '\0'; }
};

// Entered on the opening quote, which is also the closing one; only double-quoted strings decode
// escapes, so 'lit\n' keeps the backslash and the n. A line that ends before the closing quote
// fails.
Result<std::string> ParseString(Cursor& c) {
  char q = c.s[c.i++];
  std::string out;
  while (!c.End()) {
    char ch = c.s[c.i++];
    if (ch == q) return out;
    if (ch == '\\' && q == '"') {
      if (c.End()) break;
      char e = c.s[c.i++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        default:
          return Fail("unsupported escape \\" + std::string(1, e));
      }
      continue;
    }
    out.push_back(ch);
  }
  return Fail("unterminated string");
}

Result<std::string> ParseKeyPart(Cursor& c) {
  c.Ws();
  if (c.Peek() == '"' || c.Peek() == '\'') return ParseString(c);
  std::size_t b = c.i;
  while (!c.End() &&
         (std::isalnum(static_cast<unsigned char>(c.Peek())) || c.Peek() == '_' || c.Peek() == '-'))
    ++c.i;
  if (b == c.i) return Fail("expected a key");
  return std::string(c.s.substr(b, c.i - b));
}

// Joins bare or quoted parts with dots, allowing spaces around each dot: a . b gives "a.b".
Result<std::string> ParseKey(Cursor& c) {
  std::string key;
  for (;;) {
    auto part = ParseKeyPart(c);
    if (!part) return part;
    key += (key.empty() ? "" : ".") + *part;
    c.Ws();
    if (c.Peek() != '.') return key;
    ++c.i;
  }
}

// A bare token runs to a comma, ], #, space or tab; unless it is true or false it is tried as an
// integer with underscores removed, then as a float, so 1_000 gives 1000 and 1.5 stops strtoll at
// the dot and parses as a double.
Result<PropertyValue> ParseScalar(Cursor& c) {
  c.Ws();
  if (c.Peek() == '"' || c.Peek() == '\'') {
    auto s = ParseString(c);
    if (!s) return Fail(s.error());
    return PropertyValue(*s);
  }
  std::size_t b = c.i;
  while (!c.End() && c.Peek() != ',' && c.Peek() != ']' && c.Peek() != '#' && c.Peek() != ' ' &&
         c.Peek() != '\t')
    ++c.i;
  std::string t(c.s.substr(b, c.i - b));
  if (t == "true") return PropertyValue(true);
  if (t == "false") return PropertyValue(false);
  std::string digits;
  for (char ch : t)
    if (ch != '_') digits.push_back(ch);
  if (digits.empty()) return Fail("expected a value");
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts a prefix, so 0x10 gives 16.
  long long i = std::strtoll(digits.c_str(), &end, 0);
  if (*end == '\0' && errno == 0) return PropertyValue(std::int64_t(i));
  errno = 0;
  double d = std::strtod(digits.c_str(), &end);
  if (*end == '\0' && errno == 0) return PropertyValue(d);
  return Fail("unsupported value " + t);
}

}  // namespace

Status ParseToml(std::string_view text, std::map<std::string, PropertyValue>& out) {
  std::string table;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  // Using <= also handles a last line without a newline; text ending in a newline yields one empty
  // final line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    auto fail = [&](const std::string& what) {
      return Fail("toml line " + std::to_string(lineNo) + ": " + what);
    };
    Cursor c{line};
    c.Ws();
    // A leading '\r' is a blank line of CRLF text.
    if (c.End() || c.Peek() == '#' || c.Peek() == '\r') continue;
    if (c.Peek() == '[') {
      ++c.i;
      if (c.Peek() == '[') return fail("arrays of tables are not supported");
      auto key = ParseKey(c);
      if (!key) return fail(key.error().Text());
      c.Ws();
      if (c.Peek() != ']') return fail("expected ]");
      table = *key;
      continue;
    }
    auto key = ParseKey(c);
    if (!key) return fail(key.error().Text());
    c.Ws();
    if (c.Peek() != '=') return fail("expected =");
    ++c.i;
    c.Ws();
    // Keys under a table get its prefix, so c under [a.b] is stored as a.b.c; a repeated full key
    // overwrites the earlier value.
    std::string full = table.empty() ? *key : table + "." + *key;
    if (c.Peek() == '[') {
      ++c.i;
      std::vector<std::string> list;
      for (;;) {
        c.Ws();
        if (c.Peek() == ']') {
          ++c.i;
          break;
        }
        auto v = ParseScalar(c);
        if (!v) return fail(v.error().Text());
        // Items are kept as text: [1, "x", true] stores "1", "x" and "true".
        list.push_back(ToText(*v));
        c.Ws();
        if (c.Peek() == ',')
          ++c.i;
        else if (c.Peek() != ']')
          return fail("expected , or ]");
      }
      out[full] = list;
    } else {
      auto v = ParseScalar(c);
      if (!v) return fail(v.error().Text());
      out[full] = *v;
    }
    c.Ws();
    if (!c.End() && c.Peek() != '#' && c.Peek() != '\r') return fail("unexpected text after the value");
  }
  return Ok();
}

Status LoadToml(const std::string& path, std::map<std::string, PropertyValue>& out) {
  std::ifstream in(path);
  if (!in) return Fail("read " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (auto st = ParseToml(ss.str(), out); !st) return Fail(st.error().Wrap(path));
  return Ok();
}

}  // namespace ormel::boot
