/*
 * Encodes and decodes frames made of CRLF-ended lines, where '$' starts a bulk string of a given
 * length and '*' an array of a given count. FrameParser buffers the bytes it is fed, and Next
 * returns one complete top-level value per call. Partial arrays are kept on a stack and partial
 * bulk data across calls, and a fast path handles a whole flat array of bulk strings. Limits cap
 * bulk length, array count, nesting and the bytes counted for one frame. Once an error occurs it
 * is kept, and later calls return it. Writer builds arrays of bulk strings in one buffer.
 */
#include "gateway/uds/Codec.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "ormel/ulog/LogText.h"

namespace gateway::uds {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its width; an invalid or
// truncated sequence gives (-1, 1).
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  std::int32_t cp;
  std::int32_t min;
  // Lead bytes 0xC0, 0xC1 and above 0xF4 are refused. For example, E2 82 AC builds cp as 0x2, then
  // 0x82, then 0x20AC, with width 3.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + width > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < width; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values above U+10FFFF and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, width};
}

// Characters outside ASCII that are shown as they are: letters, marks, numbers, punctuation and
// symbols. Spaces other than the ASCII one, format and control characters, private-use
// characters and non-characters are escaped.
bool PrintableNonAscii(std::int32_t r) {
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches U+xxFFFE and U+xxFFFF in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xF0000) return false;                // private-use planes
  return true;
}

// Writes the low `digits` hex digits of v in lowercase, most significant first; any higher bits
// are dropped.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

// Accepts an optional sign and then decimal digits. The magnitude may reach INT64_MAX + 1 only
// when negative, so -9223372036854775808 parses.
ormel::Result<std::int64_t> ParseDecimal(std::string_view digits, std::string_view what,
                                         std::string_view line) {
  std::string_view d = digits;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  std::uint64_t v = 0;
  if (d.empty()) return ormel::Fail("uds: invalid " + std::string(what) + " " + QuoteText(line, 100));
  for (char c : d) {
    if (c < '0' || c > '9')
      return ormel::Fail("uds: invalid " + std::string(what) + " " + QuoteText(line, 100));
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0))
      return ormel::Fail("uds: " + std::string(what) + " out of range " + QuoteText(line, 100));
  }
  if (neg) return v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace

// maxChars counts decoded characters, with each invalid byte counting as one; output bytes are not
// counted. Input beyond the limit is dropped without a marker. For example, the bytes a, 0xFF and
// a newline give "a\xff\n".
std::string QuoteText(std::string_view s, std::size_t maxChars) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < maxChars; ++chars) {
    auto [r, w] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && PrintableNonAscii(r)) {
      // Printable non-ASCII characters are copied as their original bytes.
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<std::uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    // Advances by the decoded width, which is 1 for an invalid byte.
    i += w;
  }
  out.push_back('"');
  return out;
}

std::string LogText(std::string_view s, std::size_t maxBytes) { return ormel::ulog::LogValue(s, maxBytes); }

// Absent shows as <nil>, text is quoted to 200 characters, and lists are rendered recursively in
// brackets.
std::string Describe(const Value& v) {
  if (v.IsAbsent()) return "<nil>";
  if (v.IsText()) return QuoteText(v.AsText(), 200);
  std::string out = "[";
  bool first = true;
  for (const auto& e : v.AsList()) {
    if (!first) out += ", ";
    first = false;
    out += Describe(e);
  }
  return out + "]";
}

// ---- reader ----------------------------------------------------------------------------

void FrameParser::Feed(std::string_view bytes) {
  // After a failure, fed bytes are dropped.
  if (failed_) return;
  buf_.append(bytes);
}

// Drops consumed bytes only when all are read or at least kBufferSize lie behind pos_, so the
// buffer is not shifted on every call.
void FrameParser::Compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kBufferSize) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

// Records the error and discards all partial state, so every later Next returns the same error.
ormel::Result<std::optional<Value>> FrameParser::Fail(ormel::Error e) {
  failed_ = e;
  buf_.clear();
  pos_ = 0;
  stack_.clear();
  bulk_.clear();
  frameBytes_ = 0;
  return tl::unexpected(std::move(e));
}

// Searches only the first kBufferSize bytes. If no newline is there and that many bytes are
// waiting, the line is too long; with fewer, it returns an empty optional. The returned view
// points into buf_ and is valid only until buf_ changes.
ormel::Result<std::optional<std::string_view>> FrameParser::ReadLine() {
  const std::size_t avail = buf_.size() - pos_;
  const std::size_t window = std::min(avail, kBufferSize);
  const char* start = buf_.data() + pos_;
  const void* lf = std::memchr(start, '\n', window);
  if (lf == nullptr) {
    if (avail >= kBufferSize) return ormel::Fail(std::string(kBufferFullText));
    return std::optional<std::string_view>();
  }
  std::size_t len = static_cast<const char*>(lf) - start;
  pos_ += len + 1;
  // A trailing CR is removed, so a bare LF also ends a line.
  if (len > 0 && start[len - 1] == '\r') --len;
  const std::string_view line(start, len);
  if (line.empty()) return ormel::Fail(std::string(kEmptyText));
  // A nil bulk string or nil array comes back as an error. Inside an array, Next turns it into an
  // absent element.
  if (line == "$-1" || line == "*-1") return ormel::Fail(std::string(kNilText));
  return std::optional<std::string_view>(line);
}

// Adds v to the innermost open array, and each array that fills becomes a value for its parent.
// The top-level value is returned only once the stack is empty, and the frame byte count is then
// reset.
std::optional<Value> FrameParser::Complete(Value v) {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    top.items.push_back(std::move(v));
    if (--top.remaining > 0) return std::nullopt;
    v = Value::Of(std::move(top.items));
    stack_.pop_back();
  }
  frameBytes_ = 0;
  return v;
}

bool FrameParser::CountFrame(std::int64_t n) {
  // Compares against the room left instead of a sum, so nothing overflows. Refuses once the
  // frame's counted bytes would pass maxFrameBytes.
  if (n > limits_.maxFrameBytes - frameBytes_) return false;
  frameBytes_ += n;
  return true;
}

namespace {
ormel::Error FrameTooLarge(std::int64_t limit) {
  return ormel::Error("uds: frame exceeds the limit of " + std::to_string(limit) + " bytes");
}
}  // namespace

namespace {
// Reads "<digits>\r\n" at `p` (at most 18 digits, so no overflow); the number and the position
// after the line end, or nothing when the text is not of that form or not all there.
bool PlainLength(const char*& p, const char* end, std::int64_t& n) {
  std::int64_t v = 0;
  const char* q = p;
  while (q < end && *q >= '0' && *q <= '9') {
    // Eighteen digits always fit in int64.
    if (q - p == 18) return false;
    v = v * 10 + (*q - '0');
    ++q;
  }
  if (q == p || end - q < 2 || q[0] != '\r' || q[1] != '\n') return false;
  p = q + 2;
  n = v;
  return true;
}
}  // namespace

// Fast path for a complete top-level array of at most 64 bulk strings. If any part is missing or
// of another form, it returns nothing and consumes nothing, leaving the general path in Next to
// handle it.
std::optional<Value> FrameParser::WholeTextArray() {
  const char* const begin = buf_.data() + pos_;
  const char* const end = buf_.data() + buf_.size();
  const char* p = begin;
  std::int64_t count = 0;
  if (p == end || *p++ != '*' || !PlainLength(p, end, count)) return std::nullopt;
  // The arrays of the protocol have a handful of elements; larger ones take the general way.
  constexpr std::int64_t kMostElements = 64;
  if (count < 1 || count > kMostElements || count > limits_.maxArrayCount || limits_.maxDepth < 1)
    return std::nullopt;
  // Uses the same accounting as the general path: each element costs kElementCost plus its data
  // length.
  std::int64_t frame = count * kElementCost;
  if (frame > limits_.maxFrameBytes) return std::nullopt;
  // The elements are located first, so that nothing is made for a frame that is not all there.
  struct Span {
    const char* at;
    std::size_t len;
  };
  Span spans[kMostElements];
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t len = 0;
    if (p == end || *p++ != '$' || !PlainLength(p, end, len)) return std::nullopt;
    if (len > limits_.maxBulkLength || len > limits_.maxFrameBytes - frame) return std::nullopt;
    frame += len;
    if (end - p < len + 2) return std::nullopt;  // the data and the two bytes after it
    spans[i] = {p, static_cast<std::size_t>(len)};
    p += len + 2;
  }
  List items;
  items.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i)
    items.push_back(Value::Text(std::string(spans[i].at, spans[i].len)));
  // The input is consumed only here, once every element is present.
  pos_ += static_cast<std::size_t>(p - begin);
  frameBytes_ = 0;
  return Value::Of(std::move(items));
}

// Returns an error, a complete top-level value, or an empty optional when more bytes are needed.
ormel::Result<std::optional<Value>> FrameParser::Next() {
  if (failed_) return tl::unexpected(*failed_);
  // The fast path is tried only at a frame boundary, where no array or bulk read is in progress.
  if (want_ == Want::Header && stack_.empty()) {
    if (auto whole = WholeTextArray()) return whole;
  }
  for (;;) {
    if (want_ == Want::Bulk) {
      std::size_t avail = buf_.size() - pos_;
      // Data bytes first, then the two bytes after them, which are consumed and not checked.
      const std::int64_t dataLeft = bulkNeed_ - 2;
      if (dataLeft > 0) {
        const std::size_t take = std::min<std::size_t>(avail, static_cast<std::size_t>(dataLeft));
        bulk_.append(buf_, pos_, take);
        pos_ += take;
        bulkNeed_ -= static_cast<std::int64_t>(take);
        avail -= take;
      }
      // The data is still short, so what was read is kept and the parser waits for more.
      if (bulkNeed_ > 2) {
        Compact();
        return std::optional<Value>();
      }
      // bulkNeed_ now counts only the two trailing bytes, which may arrive later. For example,
      // with "$3\r\nabc" and then "\r\n", bulkNeed_ goes from 5 to 2, and the next call skips the
      // 2.
      const std::size_t skip = std::min<std::size_t>(avail, static_cast<std::size_t>(bulkNeed_));
      pos_ += skip;
      bulkNeed_ -= static_cast<std::int64_t>(skip);
      if (bulkNeed_ > 0) {
        Compact();
        return std::optional<Value>();
      }
      want_ = Want::Header;
      Value text = Value::Text(std::move(bulk_));
      // Resets the moved-from string to a known empty state.
      bulk_ = std::string();
      if (auto top = Complete(std::move(text))) return top;
      continue;
    }

    auto line = ReadLine();
    if (!line) {
      // A nil inside an array becomes an absent element; at the top level it is an error.
      if (IsNil(line.error()) && !stack_.empty()) {
        if (auto top = Complete(Value::Absent())) return top;
        continue;
      }
      return Fail(line.error());
    }
    if (!*line) {
      Compact();
      return std::optional<Value>();
    }
    const std::string_view l = **line;  // read before the buffer changes
    // l is never empty here, because ReadLine refuses empty lines.
    if (l[0] == '$') {
      auto n = ParseDecimal(l.substr(1), "bulk length", l);
      if (!n) return Fail(n.error());
      if (*n < 0) return Fail(ormel::Error("uds: negative bulk length " + QuoteText(l, 100)));
      if (*n > limits_.maxBulkLength)
        return Fail(ormel::Error("uds: bulk length " + std::to_string(*n) + " exceeds the limit " +
                                 std::to_string(limits_.maxBulkLength)));
      // Bulk data is counted against the frame limit before any of it is read.
      if (!CountFrame(*n)) return Fail(FrameTooLarge(limits_.maxFrameBytes));
      want_ = Want::Bulk;
      // Adds two for the line end after the data.
      bulkNeed_ = *n + 2;
      bulk_.clear();
      continue;
    }
    if (l[0] == '*') {
      auto n = ParseDecimal(l.substr(1), "array count", l);
      if (!n) return Fail(n.error());
      if (*n < 0) return Fail(ormel::Error("uds: negative array count " + QuoteText(l, 100)));
      if (*n > limits_.maxArrayCount)
        return Fail(ormel::Error("uds: array count " + std::to_string(*n) + " exceeds the limit " +
                                 std::to_string(limits_.maxArrayCount)));
      // Each element is charged kElementCost up front, so a large count is refused before its
      // elements are read.
      if (!CountFrame(*n * kElementCost)) return Fail(FrameTooLarge(limits_.maxFrameBytes));
      // An empty array completes at once, without a stack entry.
      if (*n == 0) {
        if (auto top = Complete(Value::Of({}))) return top;
        continue;
      }
      // Depth is checked only for non-empty arrays.
      if (static_cast<int>(stack_.size()) >= limits_.maxDepth)
        return Fail(ormel::Error("uds: arrays nested deeper than " + std::to_string(limits_.maxDepth)));
      Frame f{List(), *n};
      // The reservation is capped at 64, so a large declared count allocates nothing ahead of its
      // elements.
      f.items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(*n, 64)));
      stack_.push_back(std::move(f));
      continue;
    }
    return Fail(ormel::Error("redis: can't parse " + QuoteText(l, 100)));
  }
}

// Parses one value from a buffer that must hold it completely. Bytes after the first value are
// ignored.
ormel::Result<Value> ParseOne(std::string_view bytes, Limits limits) {
  FrameParser p(limits);
  p.Feed(bytes);
  auto v = p.Next();
  if (!v) return tl::unexpected(v.error());
  if (!*v) return ormel::Fail("uds: incomplete frame");
  return std::move(**v);
}

// ---- writer ----------------------------------------------------------------------------

std::string Writer::FormatDouble(double d) {
  // NaN and infinities use fixed words. Other values print in fixed notation, so 1e20 gives
  // 100000000000000000000.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Writes the prefix, n in decimal, and CRLF; for example, '*' and 3 give "*3\r\n".
void Writer::WriteHeader(char prefix, std::uint64_t n) {
  auto r = std::to_chars(lenBuf_, lenBuf_ + sizeof lenBuf_, n);
  buf_.push_back(prefix);
  buf_.append(lenBuf_, r.ptr);
  buf_.append("\r\n");
}

void Writer::WriteBulk(std::string_view bytes) {
  WriteHeader('$', bytes.size());
  // A large value (a request's body) gets room with its line end at once: appended alone, the
  // buffer would be exactly full and the line end would copy it into one twice as large.
  if (bytes.size() >= kExactRoomFrom && bytes.size() > buf_.capacity() - buf_.size())
    buf_.reserve(buf_.size() + bytes.size() + kRoomAfterLarge);
  buf_.append(bytes);
  buf_.append("\r\n");
}

// Every argument is written as a bulk string: absent as empty, bool as 1 or 0, numbers in decimal.
// A Binary argument that holds an error stops the write and returns that error.
ormel::Status Writer::WriteArgs(std::span<const Arg> args) {
  WriteHeader('*', args.size());
  for (const Arg& a : args) {
    switch (a.kind_) {
      case Arg::Kind::Absent:
        WriteBulk({});
        break;
      case Arg::Kind::Text:
        WriteBulk(a.text_);
        break;
      case Arg::Kind::Bool:
        WriteBulk(a.u_ ? "1" : "0");
        break;
      case Arg::Kind::Signed: {
        auto r = std::to_chars(numBuf_, numBuf_ + sizeof numBuf_, a.i_);
        WriteBulk(std::string_view(numBuf_, r.ptr - numBuf_));
        break;
      }
      case Arg::Kind::Unsigned: {
        auto r = std::to_chars(numBuf_, numBuf_ + sizeof numBuf_, a.u_);
        WriteBulk(std::string_view(numBuf_, r.ptr - numBuf_));
        break;
      }
      case Arg::Kind::Double:
        WriteBulk(FormatDouble(a.d_));
        break;
      case Arg::Kind::Binary:
        if (!a.binary_) return tl::unexpected(a.binary_.error());
        WriteBulk(*a.binary_);
        break;
    }
  }
  return ormel::Ok();
}

// Hands over the buffer and leaves the writer empty for reuse.
std::string Writer::Take() {
  std::string out;
  out.swap(buf_);
  return out;
}

// Turns each string into an Arg, ignores the write status, and returns the encoded array.
std::string EncodeTexts(std::span<const std::string> items) {
  std::vector<Arg> args;
  args.reserve(items.size());
  for (const auto& s : items) args.emplace_back(s);
  Writer w;
  (void)w.WriteArgs(args);
  return w.Take();
}

}  // namespace gateway::uds
