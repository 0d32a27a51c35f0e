// Values that cross the SQL access layer: statement arguments in the caller's own form and
// the values of result rows. A driver receives arguments unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
