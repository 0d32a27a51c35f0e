// Values that cross the SQL access layer: statement arguments in the caller's own form and
// the values of result rows. A driver receives arguments unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sqldb {

using Bytes = std::vector<std::uint8_t>;

// An instant (microseconds since 1970-01-01 00:00:00 UTC) with the UTC offset and the name
// of the zone it is shown in.
struct Timestamp {
  std::int64_t unixMicros = 0;
  std::int32_t offsetSeconds = 0;
  std::string zone = "UTC";
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The integers of native width and the unsigned integer of pointer width, told apart from
// the fixed-width ones.
struct Int {
  std::int64_t v = 0;
  friend bool operator==(const Int&, const Int&) = default;
};
struct Uint {
  std::uint64_t v = 0;
  friend bool operator==(const Uint&, const Uint&) = default;
};
struct Uintptr {
  std::uintptr_t v = 0;
  friend bool operator==(const Uintptr&, const Uintptr&) = default;
};

// An argument of a driver's own type (the driver recognises it by dynamic type).
class CustomValue {
 public:
  virtual ~CustomValue() = default;
  virtual std::string TypeName() const = 0;
};

using Value = std::variant<
    std::monostate,  // NULL
    bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, Int, std::uint8_t, std::uint16_t,
    std::uint32_t, std::uint64_t, Uint, Uintptr, float, double, std::string, Bytes, Timestamp,
    // arrays: one row per element
    std::vector<std::string>, std::vector<Bytes>, std::vector<std::int8_t>, std::vector<std::int16_t>,
    std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<Int>, std::vector<std::uint16_t>,
    std::vector<std::uint32_t>, std::vector<std::uint64_t>, std::vector<Uint>, std::vector<Timestamp>,
    std::vector<bool>, std::vector<float>, std::vector<double>, std::vector<Uintptr>,
    std::shared_ptr<const CustomValue>>;

// One cell of a result row as the driver read it: NULL, a whole number (of 32 or 64 bits), a
// double or a text (viewed where the driver holds it, valid until the next row), or any other
// value in its general form (`other`, held by the rows until the next row).
struct Cell {
  enum class Tag : std::uint8_t { Null, Int32, Int64, Double, Text, Other };
  Tag tag = Tag::Null;
  std::size_t size = 0;  // a text's length
  union {
    std::int64_t i = 0;
    double d;
    const char* chars;
    const Value* other;
  };
  std::string_view Text() const { return {chars, size}; }
};

// The bytes of a row's texts and byte strings (what a result keeps of a row besides its values).
inline std::size_t DataBytes(const Cell& c);

// The cell of a value (a text is viewed in it, any other kind referred to).
Cell CellOf(const Value& v);
// The value a cell stands for (the same kind as the value it came from).
Value ValueOf(const Cell& c);

inline std::size_t DataBytes(const Cell& c) {
  if (c.tag == Cell::Tag::Text) return c.size;
  if (c.tag == Cell::Tag::Other)
    if (const auto* bytes = std::get_if<Bytes>(c.other)) return bytes->size();
  return 0;
}

// The name of a value's type, as error texts show it ("std::vector<float>").
std::string TypeName(const Value& v);

// The raw text of a scalar value, or nothing for NULL: integers in decimal, floats in their
// shortest exact form, booleans as true/false, texts and bytes as they are, timestamps in
// RFC 3339 form in their own offset. Arrays and custom values give their type name.
std::optional<std::string> ToText(const Value& v);

// RFC 3339 text of a timestamp, with microseconds when they are not zero
// ("2000-01-01T08:00:00+08:00", "2000-01-01T00:00:00.5Z").
std::string FormatTimestamp(const Timestamp& t);

}  // namespace sqldb
