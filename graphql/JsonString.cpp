#include "graphql/JsonString.h"

#include <array>
#include <cstddef>

namespace graphql {

namespace {

constexpr std::size_t kStyles = 3;

// For each style, the bytes copied as they are; the others need a look.
constexpr auto kPlain = [] {
  std::array<std::array<bool, 256>, kStyles> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const bool ascii = b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    t[static_cast<std::size_t>(StringStyle::Json)][b] = ascii;
    t[static_cast<std::size_t>(StringStyle::JsonBytes)][b] = ascii || b >= 0x80;
    // 0xC2 may lead a C1 control.
    t[static_cast<std::size_t>(StringStyle::GraphqlLiteral)][b] =
        (ascii && b != 0x7F) || (b >= 0x80 && b != 0xC2);
  }
  return t;
}();

// The escape of a byte below 0x80 that is not plain, or of the C1 control U+0080 + (c - 0x80).
void AppendEscape(std::string& out, unsigned char c, bool capitals) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char* hex = capitals ? "0123456789ABCDEF" : "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// The length of the UTF-8 sequence that starts at s[i] (a byte of 0x80 or above), or 0 when no
// valid one does (a stray continuation byte, a truncated or overlong sequence, a surrogate, a code
// point beyond U+10FFFF).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07, min = 0x10000;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) ? n : 0;
}

}  // namespace

void AppendQuotedString(std::string& out, std::string_view s, StringStyle style) {
  const auto& plain = kPlain[static_cast<std::size_t>(style)];
  const bool capitals = style == StringStyle::GraphqlLiteral;
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;
    while (end < s.size() && plain[static_cast<unsigned char>(s[end])]) ++end;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscape(out, c, capitals);
      ++i;
    } else if (style == StringStyle::GraphqlLiteral) {
      // 0xC2: a C1 control when 0x80 to 0x9F follows.
      const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (next >= 0x80 && next <= 0x9F) {
        AppendEscape(out, next, capitals);
        i += 2;
      } else {
        out.push_back(static_cast<char>(c));
        ++i;
      }
    } else if (const std::size_t n = Utf8Length(s, i)) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out.push_back('"');
}

}  // namespace graphql
