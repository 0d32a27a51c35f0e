// Quoted texts: JSON strings and GraphQL string literals, written by one escaper.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace graphql {

enum class StringStyle : std::uint8_t {
  // A JSON string of a response: quote, backslash and the control characters below 0x20 escaped
  // (\b \f \n \r \t, the others as \u00xx); UTF-8 copied as it is; a byte that starts no valid
  // UTF-8 sequence written as U+FFFD, so that the text is always valid JSON.
  Json,
  // The same escapes, every byte from 0x80 copied as it is (the texts of messages, which are
  // checked when the response is written).
  JsonBytes,
  // A GraphQL string literal as the reference implementation prints it: quote, backslash, the
  // control characters, DEL and the C1 controls (U+0080 to U+009F) escaped (\b \f \n \r \t, the
  // others as \u00XX in capitals); other bytes copied as they are.
  GraphqlLiteral,
};

// Appends `s` in double quotes, escaped in `style`. Runs of bytes that need no escape (a whole
// text, most often) are copied in one append each.
void AppendQuotedString(std::string& out, std::string_view s, StringStyle style);

namespace detail {

inline constexpr std::size_t kStringStyles = 3;

// For each style, the bytes copied as they are; the others need a look.
inline constexpr auto kPlainBytes = [] {
  std::array<std::array<bool, 256>, kStringStyles> t{};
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
template <class Out>
void AppendEscape(Out& out, unsigned char c, bool capitals) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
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
inline std::size_t Utf8Length(std::string_view s, std::size_t i) {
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

}  // namespace detail

// AppendQuotedString into any text buffer with push_back(char) and append(const char*, size),
// for writers that keep their own buffer. The first `plain` bytes of `s` are known to need no
// escape in `style` (a caller that has tested them already).
template <class Out>
void AppendQuotedTo(Out& out, std::string_view s, StringStyle style, std::size_t plain = 0) {
  const auto& isPlain = detail::kPlainBytes[static_cast<std::size_t>(style)];
  const bool capitals = style == StringStyle::GraphqlLiteral;
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i == 0 ? plain : i;
    while (end < s.size() && isPlain[static_cast<unsigned char>(s[end])]) ++end;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      detail::AppendEscape(out, c, capitals);
      ++i;
    } else if (style == StringStyle::GraphqlLiteral) {
      // 0xC2: a C1 control when 0x80 to 0x9F follows.
      const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (next >= 0x80 && next <= 0x9F) {
        detail::AppendEscape(out, next, capitals);
        i += 2;
      } else {
        out.push_back(static_cast<char>(c));
        ++i;
      }
    } else if (const std::size_t n = detail::Utf8Length(s, i)) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD", 3);
      ++i;
    }
  }
  out.push_back('"');
}

}  // namespace graphql
