/*
 * Turns a UTF-8 GraphQL document into tokens one at a time. Advance resumes ReadToken at the end
 * offset of the current token. ReadToken skips blanks, commas, line ends, byte order marks and
 * comments, then dispatches on the first byte to punctuation, ReadNumber, ReadString,
 * ReadBlockString or an inline name scan. Each read overwrites the single Token the lexer owns, so
 * only the latest token is held. Non-ASCII bytes are checked through DecodeAt wherever they are
 * allowed, and the first fault ends the scan with a SyntaxError carrying its byte offset.
 */
#include "graphql/Lexer.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace graphql {

namespace {

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsNameStart(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// What a byte can be, looked up once per byte on the paths every token takes.
enum CharClass : std::uint8_t { kOther = 0, kIgnored = 1, kNameStart = 2, kDigit = 4 };
// Built at compile time. Every byte not listed stays kOther (0), including all bytes from 0x80 up,
// so ignored characters, names and digits are ASCII only.
constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c : {'\t', ' ', ',', '\n', '\r'}) t[c] = kIgnored;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameStart;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNameStart;
  t['_'] = kNameStart;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  return t;
}();
bool IsNameContinue(unsigned char c) { return kCharClass[c] & (kNameStart | kDigit); }
// Covers every code point up to 0x10FFFF except the surrogate range 0xD800 to 0xDFFF, which
// escapes may reach only as a leading and trailing pair.
bool IsScalarValue(std::int64_t cp) { return (cp >= 0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0x10FFFF); }
bool IsLeadingSurrogate(std::int64_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsTrailingSurrogate(std::int64_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Picks one to four bytes by range. For example, U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6) and then
// 0xA9 (0x80 | 0xE9 & 0x3F). Callers in this file pass only scalar values.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string TokenKindDesc(TokenKind k) {
  switch (k) {
    case TokenKind::SOF:
      return "<SOF>";
    case TokenKind::EndOfFile:
      return "<EOF>";
    case TokenKind::Bang:
      return "\"!\"";
    case TokenKind::Dollar:
      return "\"$\"";
    case TokenKind::Amp:
      return "\"&\"";
    case TokenKind::ParenL:
      return "\"(\"";
    case TokenKind::ParenR:
      return "\")\"";
    case TokenKind::Spread:
      return "\"...\"";
    case TokenKind::Colon:
      return "\":\"";
    case TokenKind::Equals:
      return "\"=\"";
    case TokenKind::At:
      return "\"@\"";
    case TokenKind::BracketL:
      return "\"[\"";
    case TokenKind::BracketR:
      return "\"]\"";
    case TokenKind::BraceL:
      return "\"{\"";
    case TokenKind::Pipe:
      return "\"|\"";
    case TokenKind::BraceR:
      return "\"}\"";
    case TokenKind::Name:
      return "Name";
    case TokenKind::Int:
      return "Int";
    case TokenKind::Float:
      return "Float";
    case TokenKind::String:
      return "String";
    case TokenKind::BlockString:
      return "BlockString";
  }
  return "?";
}

std::string TokenDesc(const Token& t) {
  std::string d = TokenKindDesc(t.kind);
  switch (t.kind) {
    case TokenKind::Name:
    case TokenKind::Int:
    case TokenKind::Float:
      d += " \"";
      d += t.raw;
      d += '"';
      break;
    case TokenKind::String:
    case TokenKind::BlockString:
      d += " \"";
      d += t.value;
      d += '"';
      break;
    default:
      break;
  }
  return d;
}

Lexer::Lexer(std::string_view source) : src_(source) {}

// Reading resumes at the current token's end offset, so from SOF (end 0) it starts at the
// beginning. Once EndOfFile is reached, further calls return it without rescanning.
const Token& Lexer::Advance() {
  if (token_.kind == TokenKind::EndOfFile) return token_;
  ReadToken(token_, token_.end);
  return token_;
}

// The lead byte fixes the length n and its payload bits, and min rejects overlong forms: 0xC0 0x80
// decodes to 0, which is below min 0x80, so it throws. Continuation bytes or lead bytes 0xF8 and
// up leave n at 0. Truncated sequences, bad continuation bytes, encoded surrogates and values past
// 0x10FFFF also throw, and the message names the lead byte.
char32_t Lexer::DecodeAt(std::size_t pos, std::size_t& len) const {
  const auto b0 = static_cast<unsigned char>(src_[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  }
  bool ok = n != 0 && pos + n <= src_.size();
  for (std::size_t i = 1; ok && i < n; ++i) {
    const auto b = static_cast<unsigned char>(src_[pos + i]);
    if ((b & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (!ok || cp < min || !IsScalarValue(cp)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Invalid UTF-8 byte 0x%02X.", b0);
    throw SyntaxError(pos, buf);
  }
  len = n;
  return cp;
}

// Used in error messages. Printable ASCII is shown quoted, a double quote in single quotes, and
// anything else as U+XXXX. It decodes through DecodeAt, so bad UTF-8 at pos raises that error
// instead.
std::string Lexer::DescribeCharAt(std::size_t pos) const {
  if (pos >= src_.size()) return "<EOF>";
  std::size_t len = 0;
  const char32_t cp = DecodeAt(pos, len);
  if (cp >= 0x20 && cp <= 0x7E) {
    if (cp == '"') return "'\"'";
    return std::string("\"") + static_cast<char>(cp) + "\"";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// Counts characters the way UTF-16 does: a four-byte lead byte counts as two, while any other lead
// byte or ASCII byte counts as one. It steps over the whole encoded length, and the end is clamped
// to the source size. Error messages use it to quote escape sequences.
std::string Lexer::SliceUnits(std::size_t pos, std::size_t units) const {
  std::size_t end = pos;
  std::size_t taken = 0;
  while (end < src_.size() && taken < units) {
    const auto b = static_cast<unsigned char>(src_[end]);
    std::size_t n = 1;
    if (b >= 0xF0)
      n = 4, taken += 2;
    else if (b >= 0xE0)
      n = 3, ++taken;
    else if (b >= 0xC0)
      n = 2, ++taken;
    else
      ++taken;
    end = std::min(src_.size(), end + n);
  }
  return std::string(src_.substr(pos, end - pos));
}

void Lexer::ReadToken(Token& t, std::size_t pos) {
  t.raw = {};
  t.value.clear();
  const std::size_t size = src_.size();
  // Fills kind and offsets for punctuation of len bytes at pos. Because it returns void, `return
  // punct(...)` both fills the token and ends the read.
  auto punct = [&](TokenKind k, std::size_t len) {
    t.kind = k;
    t.start = static_cast<std::uint32_t>(pos);
    t.end = static_cast<std::uint32_t>(pos + len);
  };
  const char* const text = src_.data();
  while (pos < size) {
    // Blanks, commas and line ends between tokens, the bulk of indented documents.
    if (kCharClass[static_cast<unsigned char>(text[pos])] == kIgnored) {
      ++pos;
      continue;
    }
    const int c = static_cast<unsigned char>(text[pos]);
    switch (c) {
      // A UTF-8 byte order mark is skipped wherever it appears between tokens, not only at the
      // start. A lone 0xEF falls through to the error path below.
      case 0xEF:  // byte order mark U+FEFF
        if (CharAt(pos + 1) == 0xBB && CharAt(pos + 2) == 0xBF) {
          pos += 3;
          continue;
        }
        break;
      case '\t':
      case ' ':
      case ',':
      case '\n':
      case '\r':
        ++pos;
        continue;
      // A comment runs up to the next line end, which is left for the loop to skip. Non-ASCII
      // bytes are decoded only so that invalid UTF-8 is rejected.
      case '#': {
        ++pos;
        while (pos < size) {
          const int d = CharAt(pos);
          if (d == '\n' || d == '\r') break;
          if (d < 0x80) {
            ++pos;
          } else {
            std::size_t len = 0;
            DecodeAt(pos, len);
            pos += len;
          }
        }
        continue;
      }
      case '!':
        return punct(TokenKind::Bang, 1);
      case '$':
        return punct(TokenKind::Dollar, 1);
      case '&':
        return punct(TokenKind::Amp, 1);
      case '(':
        return punct(TokenKind::ParenL, 1);
      case ')':
        return punct(TokenKind::ParenR, 1);
      // Only three dots form a spread; one or two dots reach the unexpected-character error.
      case '.':
        if (CharAt(pos + 1) == '.' && CharAt(pos + 2) == '.') return punct(TokenKind::Spread, 3);
        break;
      case ':':
        return punct(TokenKind::Colon, 1);
      case '=':
        return punct(TokenKind::Equals, 1);
      case '@':
        return punct(TokenKind::At, 1);
      case '[':
        return punct(TokenKind::BracketL, 1);
      case ']':
        return punct(TokenKind::BracketR, 1);
      case '{':
        return punct(TokenKind::BraceL, 1);
      case '|':
        return punct(TokenKind::Pipe, 1);
      case '}':
        return punct(TokenKind::BraceR, 1);
      case '"':
        if (CharAt(pos + 1) == '"' && CharAt(pos + 2) == '"') return ReadBlockString(t, pos);
        return ReadString(t, pos);
      default:
        break;
    }
    // A minus sign always starts a number, so "-" alone or "-x" fails inside ReadNumber with an
    // expected-digit error.
    if (IsDigit(c) || c == '-') return ReadNumber(t, pos);
    if (IsNameStart(c)) {
      // Names continue through letters, digits and underscore, and raw points into the source
      // instead of copying.
      std::size_t end = pos + 1;
      while (end < size && IsNameContinue(static_cast<unsigned char>(text[end]))) ++end;
      t.kind = TokenKind::Name;
      t.start = static_cast<std::uint32_t>(pos);
      t.end = static_cast<std::uint32_t>(end);
      t.raw = src_.substr(pos, end - pos);
      return;
    }
    if (c == '\'') {
      throw SyntaxError(pos,
                        "Unexpected single quote character ('), did you mean to use a double quote (\")?");
    }
    throw SyntaxError(pos, "Unexpected character: " + DescribeCharAt(pos) + ".");
  }
  t.kind = TokenKind::EndOfFile;
  t.start = t.end = static_cast<std::uint32_t>(size);
}

// Requires at least one digit at pos and returns the offset just past the run. CharAt gives -1
// past the end, so the end of input acts as a non-digit.
std::size_t Lexer::ReadDigits(std::size_t pos) {
  if (!IsDigit(CharAt(pos))) {
    throw SyntaxError(pos, "Invalid number, expected digit but got: " + DescribeCharAt(pos) + ".");
  }
  ++pos;
  while (IsDigit(CharAt(pos))) ++pos;
  return pos;
}

// Reads an optional sign, an integer part, a fraction and an exponent in that order. "-0.5e+3"
// takes '-', '0', ".5" and "e+3" and becomes a Float. "012" throws at '1', and "1." throws inside
// ReadDigits. "12ab" and "1.2.3" throw at the first character that may not follow a number. No
// numeric conversion happens here.
void Lexer::ReadNumber(Token& t, std::size_t start) {
  std::size_t pos = start;
  bool isFloat = false;
  if (CharAt(pos) == '-') ++pos;
  if (CharAt(pos) == '0') {
    ++pos;
    if (IsDigit(CharAt(pos))) {
      throw SyntaxError(pos, "Invalid number, unexpected digit after 0: " + DescribeCharAt(pos) + ".");
    }
  } else {
    pos = ReadDigits(pos);
  }
  if (CharAt(pos) == '.') {
    isFloat = true;
    pos = ReadDigits(pos + 1);
  }
  if (CharAt(pos) == 'E' || CharAt(pos) == 'e') {
    isFloat = true;
    ++pos;
    if (CharAt(pos) == '+' || CharAt(pos) == '-') ++pos;
    pos = ReadDigits(pos);
  }
  if (CharAt(pos) == '.' || IsNameStart(CharAt(pos))) {
    throw SyntaxError(pos, "Invalid number, expected digit but got: " + DescribeCharAt(pos) + ".");
  }
  t.kind = isFloat ? TokenKind::Float : TokenKind::Int;
  t.start = static_cast<std::uint32_t>(start);
  t.end = static_cast<std::uint32_t>(pos);
  t.raw = src_.substr(start, pos - start);
}

// chunk marks the start of unescaped text not yet copied. That text is appended in one piece at
// each escape and at the closing quote, and each escape appends its decoded form between them.
void Lexer::ReadString(Token& t, std::size_t start) {
  std::size_t pos = start + 1;
  std::size_t chunk = pos;
  std::string& value = t.value;
  while (pos < src_.size()) {
    const int c = CharAt(pos);
    if (c == '"') {
      value.append(src_.substr(chunk, pos - chunk));
      t.kind = TokenKind::String;
      t.start = static_cast<std::uint32_t>(start);
      t.end = static_cast<std::uint32_t>(pos + 1);
      return;
    }
    if (c == '\\') {
      value.append(src_.substr(chunk, pos - chunk));
      std::size_t size = 0;
      if (CharAt(pos + 1) == 'u' && CharAt(pos + 2) == '{') {
        // \u{X...}: up to eight hex digits, read as a 32-bit integer the way the reference does.
        std::int32_t point = 0;
        size = 3;
        bool ok = false;
        while (size < 12) {
          const int d = CharAt(pos + size++);
          if (d == '}') {
            ok = size >= 5 && IsScalarValue(point);
            break;
          }
          const int h = HexDigit(d);
          // A non-hex character or the end of input ORs in -1, which makes point negative, and so
          // does a value of 0x80000000 or more. Either case stops the loop with ok false.
          point = static_cast<std::int32_t>((static_cast<std::uint32_t>(point) << 4) |
                                            static_cast<std::uint32_t>(h));
          if (h < 0 || point < 0) break;
        }
        if (!ok)
          throw SyntaxError(pos, "Invalid Unicode escape sequence: \"" + SliceUnits(pos, size) + "\".");
        AppendUtf8(value, static_cast<char32_t>(point));
      } else if (CharAt(pos + 1) == 'u') {
        auto read16 = [&](std::size_t p) -> std::int64_t {
          std::int64_t v = 0;
          for (std::size_t i = 0; i < 4; ++i) {
            const int h = HexDigit(CharAt(p + i));
            if (h < 0) return -1;
            v = (v << 4) | h;
          }
          return v;
        };
        const std::int64_t code = read16(pos + 2);
        if (IsScalarValue(code)) {
          AppendUtf8(value, static_cast<char32_t>(code));
          size = 6;
        } else if (IsLeadingSurrogate(code) && CharAt(pos + 6) == '\\' && CharAt(pos + 7) == 'u' &&
                   IsTrailingSurrogate(read16(pos + 8))) {
          const std::int64_t trailing = read16(pos + 8);
          AppendUtf8(value, static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (trailing - 0xDC00)));
          size = 12;
        } else {
          throw SyntaxError(pos, "Invalid Unicode escape sequence: \"" + SliceUnits(pos, 6) + "\".");
        }
      } else {
        size = 2;
        switch (CharAt(pos + 1)) {
          case '"':
            value.push_back('"');
            break;
          case '\\':
            value.push_back('\\');
            break;
          case '/':
            value.push_back('/');
            break;
          case 'b':
            value.push_back('\b');
            break;
          case 'f':
            value.push_back('\f');
            break;
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          default:
            throw SyntaxError(pos, "Invalid character escape sequence: \"" + SliceUnits(pos, 2) + "\".");
        }
      }
      pos += size;
      chunk = pos;
      continue;
    }
    // A raw line break inside a plain string is reported as an unterminated string at the break.
    if (c == '\n' || c == '\r') break;
    if (c < 0x80) {
      ++pos;
    } else {
      std::size_t len = 0;
      DecodeAt(pos, len);
      pos += len;
    }
  }
  throw SyntaxError(pos, "Unterminated string.");
}

namespace {

std::size_t LeadingWhitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Removes the common indentation and the blank first and last lines of a block string.
std::string DedentBlockLines(const std::vector<std::string>& lines) {
  // Lines holding only spaces and tabs are ignored for the common indent and trimmed from both
  // ends. The first line never sets the indent and is kept whole. For example, lines "", "    a",
  // "      b", "" give common 4, first 1 and last 2, and the result is "a\n  b".
  std::size_t common = SIZE_MAX;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  bool any = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t indent = LeadingWhitespace(lines[i]);
    if (indent == lines[i].size()) continue;
    if (!first) first = i;
    last = i;
    any = true;
    if (i != 0 && indent < common) common = indent;
  }
  std::string out;
  if (!any) return out;
  for (std::size_t i = *first; i <= last; ++i) {
    if (i != *first) out.push_back('\n');
    if (i == 0) {
      out += lines[i];
    } else if (common < lines[i].size()) {
      out.append(lines[i], common);
    }
  }
  return out;
}

}  // namespace

// Splits the raw text into lines as it goes, with \r\n, \r or \n each ending one line, and dedents
// them only at the closing quotes. No other escapes are resolved.
void Lexer::ReadBlockString(Token& t, std::size_t start) {
  std::size_t pos = start + 3;
  std::size_t chunk = pos;
  std::string current;
  std::vector<std::string> lines;
  while (pos < src_.size()) {
    const int c = CharAt(pos);
    if (c == '"' && CharAt(pos + 1) == '"' && CharAt(pos + 2) == '"') {
      current.append(src_.substr(chunk, pos - chunk));
      lines.push_back(std::move(current));
      t.kind = TokenKind::BlockString;
      t.start = static_cast<std::uint32_t>(start);
      t.end = static_cast<std::uint32_t>(pos + 3);
      t.value = DedentBlockLines(lines);
      return;
    }
    // For an escaped triple quote, the text before the backslash is kept and chunk restarts just
    // past it. The three quotes are then copied later as text, while the backslash is dropped.
    if (c == '\\' && CharAt(pos + 1) == '"' && CharAt(pos + 2) == '"' && CharAt(pos + 3) == '"') {
      current.append(src_.substr(chunk, pos - chunk));
      chunk = pos + 1;
      pos += 4;
      continue;
    }
    if (c == '\n' || c == '\r') {
      current.append(src_.substr(chunk, pos - chunk));
      lines.push_back(std::move(current));
      current.clear();
      pos += (c == '\r' && CharAt(pos + 1) == '\n') ? 2 : 1;
      chunk = pos;
      continue;
    }
    if (c < 0x80) {
      ++pos;
    } else {
      std::size_t len = 0;
      DecodeAt(pos, len);
      pos += len;
    }
  }
  throw SyntaxError(pos, "Unterminated string.");
}

}  // namespace graphql
