#include "ormel/ulog/LogText.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace ormel::ulog {

// A control character (below 0x20, or 0x7f) as its escape: a backslash and its C letter (\n, \t,
// ...), else \x and two lower-case hex digits.
void AppendControlEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  switch (c) {
    case '\a':
      out += 'a';
      break;
    case '\b':
      out += 'b';
      break;
    case '\f':
      out += 'f';
      break;
    case '\n':
      out += 'n';
      break;
    case '\r':
      out += 'r';
      break;
    case '\t':
      out += 't';
      break;
    case '\v':
      out += 'v';
      break;
    default:
      out += 'x';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

bool HasControl(std::string_view text) noexcept {
  // Eight bytes at a time: a byte below 0x20 or equal to 0x7f sets its high bit in `found` (the
  // lowest such byte exactly, so "any" is exact; bytes from 0x80 never count).
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t del = w ^ (kOnes * 0x7f);
    if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh) return true;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void AppendEscaped(std::string& out, std::string_view text) {
  if (!HasControl(text)) {
    out.append(text);
    return;
  }
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f)
      out += ch;
    else
      AppendControlEscape(out, c);
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // inside a character
  return text.substr(0, n);
}

void AppendCutMark(std::string& out, std::size_t wholeBytes) {
  char num[24];
  const auto end = std::to_chars(num, num + sizeof num, wholeBytes).ptr;
  out.append("... (").append(num, end).append(" bytes)");
}

void AppendLogValue(std::string& out, std::string_view value, std::size_t maxBytes) {
  AppendEscaped(out, CutAtCharacter(value, maxBytes));
  if (value.size() > maxBytes) AppendCutMark(out, value.size());
}

std::string LogValue(std::string_view value, std::size_t maxBytes) {
  std::string out;
  AppendLogValue(out, value, maxBytes);
  return out;
}

}  // namespace ormel::ulog
