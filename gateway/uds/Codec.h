// The bulk-string array framing of the gateway socket: the incremental reader
// (`FrameParser`) and the frame writer (`Writer`).
//
// Wire format: "*<count>\r\n" then the elements; a bulk string is "$<len>\r\n<bytes>\r\n";
// "$-1" and "*-1" are nil. The reader also accepts LF alone at the end of a header line.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gateway/uds/Value.h"
#include "ormel/result/Result.h"

namespace gateway::uds {

// Size of the line buffer: a header line and its line end must fit into it.
inline constexpr std::size_t kBufferSize = 4096;

// Error texts of the reader.
inline constexpr std::string_view kNilText = "uds: nil";
inline constexpr std::string_view kEmptyText = "redis: reply is empty";
inline constexpr std::string_view kBufferFullText = "uds: buffer full: header line longer than 4096 bytes";

// True when the error is the nil marker ("uds: nil").
inline bool IsNil(const ormel::Error& e) { return e.Text() == kNilText; }

// Bounds on what a peer may announce. A frame beyond them is an error that ends the connection.
struct Limits {
  std::int64_t maxBulkLength = 512LL * 1024 * 1024;  // bytes of one bulk string
  std::int64_t maxArrayCount = 1 << 20;              // elements of one array
  int maxDepth = 16;                                 // arrays inside arrays
  // One whole value: its bulk lengths plus kElementCost per announced array element.
  std::int64_t maxFrameBytes = 576LL * 1024 * 1024;
  // Bytes a connection may hold queued for a peer that does not read (a frame is always taken
  // into an empty queue); a frame beyond it ends the connection.
  std::int64_t maxQueuedBytes = 64LL * 1024 * 1024;
};

// What an announced array element counts against Limits::maxFrameBytes (the memory it holds
// even when empty).
inline constexpr std::int64_t kElementCost = 16;

// `s` cut to its first `maxChars` characters, in double quotes, with backslash escapes for
// quotes, backslashes, control characters, invalid UTF-8 bytes and non-printable characters.
std::string QuoteText(std::string_view s, std::size_t maxChars);

// A peer's text for a log line, as it is but on one line (ormel::ulog::LogValue): control
// characters are written as escapes (\n, \r, \t, ..., \xNN), and a text longer than `maxBytes` is
// cut there (never inside a UTF-8 character) and followed by "... (N bytes)".
std::string LogText(std::string_view s, std::size_t maxBytes = 256);

// Incremental reader of values. Bytes go in with Feed as they arrive (whole frames, pieces or
// single bytes alike); Next gives the next complete value, nothing while more bytes are needed,
// or an error. After an error the parser stays failed: the connection must end.
class FrameParser {
 public:
  explicit FrameParser(Limits limits = {}) : limits_(limits) {}

  void Feed(std::string_view bytes);

  // A value, std::nullopt when more bytes are needed, or the error that ends the stream.
  ormel::Result<std::optional<Value>> Next();

  // Bytes fed but not consumed yet.
  std::size_t Buffered() const { return buf_.size() - pos_; }
  // True when a value has begun and is not complete yet.
  bool InFrame() const { return Buffered() > 0 || !stack_.empty() || want_ == Want::Bulk; }
  bool Failed() const { return failed_.has_value(); }

 private:
  struct Frame {
    List items;
    std::int64_t remaining;
  };
  enum class Want { Header, Bulk };

  // Takes one header line if complete (a view into the buffer, valid until the buffer changes).
  // nullopt: more bytes needed.
  ormel::Result<std::optional<std::string_view>> ReadLine();
  // An array of bulk strings that lies whole in the buffer, in its common form (CRLF line ends,
  // plain lengths, no nil, nothing nested), read in one pass; nothing (and nothing consumed)
  // for anything else, which the general reader then takes byte for byte as it comes.
  std::optional<Value> WholeTextArray();
  // Counts `n` more bytes of the value being read; false past maxFrameBytes.
  bool CountFrame(std::int64_t n);
  // Adds a finished element to the innermost open array, or returns it as the top value.
  std::optional<Value> Complete(Value v);
  ormel::Result<std::optional<Value>> Fail(ormel::Error e);
  void Compact();

  Limits limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  Want want_ = Want::Header;
  std::int64_t bulkNeed_ = 0;  // bytes of data plus the two bytes after it
  std::string bulk_;
  std::vector<Frame> stack_;
  std::int64_t frameBytes_ = 0;  // counted against maxFrameBytes for the value being read
  std::optional<ormel::Error> failed_;
};

// The result of reading one value from text that holds whole frames: the helper for tests
// and tools. Error "uds: incomplete frame" when the text ends early.
ormel::Result<Value> ParseOne(std::string_view bytes, Limits limits = {});

// An element handed to Writer::WriteArgs.
class Arg {
 public:
  struct AbsentTag {};
  static constexpr AbsentTag Absent{};

  Arg(AbsentTag) : kind_(Kind::Absent) {}
  Arg(std::nullopt_t) : kind_(Kind::Absent) {}
  Arg(const char* s) : kind_(Kind::Text), text_(s ? std::string_view(s) : std::string_view()) {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(std::span<const std::byte> b)
      : kind_(Kind::Text), text_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Arg(const std::vector<std::uint8_t>& b)
      : kind_(Kind::Text), text_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Arg(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  template <class T>
  requires(std::signed_integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>) Arg(T v)
      : kind_(Kind::Signed), i_(v) {}
  template <class T>
  requires(std::unsigned_integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>) Arg(T v)
      : kind_(Kind::Unsigned), u_(v) {}
  Arg(float f) : kind_(Kind::Double), d_(static_cast<double>(f)) {}
  Arg(double d) : kind_(Kind::Double), d_(d) {}
  // A value that gives its own binary form: `ormel::Result<std::string> MarshalBinary() const`.
  template <class T>
  requires requires(const T& t) {
    { t.MarshalBinary() } -> std::same_as<ormel::Result<std::string>>;
  }
  Arg(const T& v) : kind_(Kind::Binary), binary_(v.MarshalBinary()) {}
  // A plain char would be ambiguous (a letter or a number): say which.
  Arg(char) = delete;

 private:
  friend class Writer;
  enum class Kind { Absent, Text, Bool, Signed, Unsigned, Double, Binary };
  Kind kind_;
  std::string_view text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  ormel::Result<std::string> binary_ = std::string();
};

// Writes arrays of bulk strings into an in-memory frame buffer; the connection's write queue
// sends the buffer whole (see UdsServer.h).
class Writer {
 public:
  // From this size on a value is given exactly the room it needs, plus kRoomAfterLarge for its
  // line end and a few headers after it, instead of a doubled buffer.
  static constexpr std::size_t kExactRoomFrom = 64 * 1024;
  static constexpr std::size_t kRoomAfterLarge = 64;

  // Appends one array. The first failing element ends the call; what was appended stays.
  ormel::Status WriteArgs(std::initializer_list<Arg> args) {
    return WriteArgs(std::span<const Arg>(args.begin(), args.size()));
  }
  ormel::Status WriteArgs(std::span<const Arg> args);

  const std::string& Bytes() const { return buf_; }
  // The buffered bytes; the writer is empty afterwards.
  std::string Take();
  // Discards the buffered bytes (the buffer's room stays for the next frames).
  void Reset() { buf_.clear(); }
  // The room of the buffer, and giving it back.
  std::size_t Capacity() const { return buf_.capacity(); }
  void Shrink() { std::string().swap(buf_); }

  // The shortest fixed-notation decimal text that reads back to `d` ("0.1", "1e21" as 22 digits).
  static std::string FormatDouble(double d);

 private:
  void WriteBulk(std::string_view bytes);
  void WriteHeader(char prefix, std::uint64_t n);

  std::string buf_;
  char lenBuf_[64];
  char numBuf_[64];
};

// Convenience: the frame of one array of texts.
std::string EncodeTexts(std::span<const std::string> items);

}  // namespace gateway::uds
