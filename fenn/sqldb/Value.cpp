/*
 * Builds the value helpers: type names for error texts, RFC 3339 text for timestamps, conversion
 * between a Value and the Cell a driver fills per row, and the raw text of a value. TypeName and
 * ToText dispatch with std::visit over the variant, and ToText falls back to TypeName for arrays
 * and custom values. A Text or Other cell from CellOf points into the Value it came from, so
 * ValueOf on it must run while that Value still lives.
 */
#include "fenn/sqldb/Value.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace sqldb {
namespace {

// Names each scalar alternative and each array element type; any type not listed gives "?".
template <class T>
constexpr const char* ScalarName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "int8_t";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "int16_t";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32_t";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64_t";
  else if constexpr (std::is_same_v<T, Int>)
    return "sqldb::Int";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "uint8_t";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "uint16_t";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32_t";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "uint64_t";
  else if constexpr (std::is_same_v<T, Uint>)
    return "sqldb::Uint";
  else if constexpr (std::is_same_v<T, Uintptr>)
    return "sqldb::Uintptr";
  else if constexpr (std::is_same_v<T, float>)
    return "float";
  else if constexpr (std::is_same_v<T, double>)
    return "double";
  else if constexpr (std::is_same_v<T, std::string>)
    return "std::string";
  else if constexpr (std::is_same_v<T, Bytes>)
    return "sqldb::Bytes";
  else if constexpr (std::is_same_v<T, Timestamp>)
    return "sqldb::Timestamp";
  else
    return "?";
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};

// 32 chars hold any 64-bit integer, at most 20 digits plus a sign.
template <class N>
std::string Decimal(N n) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string TypeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const CustomValue>>) {
          // A null custom pointer reads as "null", like a NULL value.
          return x ? x->TypeName() : "null";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return "sqldb::Bytes";
        } else if constexpr (IsVector<T>::value) {
          return std::string("std::vector<") + ScalarName<typename IsVector<T>::Elem>() + ">";
        } else {
          return ScalarName<T>();
        }
      },
      v);
}

std::string FormatTimestamp(const Timestamp& t) {
  using namespace std::chrono;
  // Shifts the instant into local wall-clock time: 946684800000000 micros with offset 28800 gives
  // 2000-01-01T08:00:00.
  std::int64_t wall = t.unixMicros + static_cast<std::int64_t>(t.offsetSeconds) * 1000000;
  std::int64_t secs = wall / 1000000;
  std::int64_t frac = wall % 1000000;
  // Integer division truncates toward zero, so a negative remainder borrows a second: wall -1
  // gives secs -1, frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // The same borrow for days: secs -1 gives days -1, rem 86399, printed as 1969-12-31T23:59:59.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Six digits, then trailing zeros trimmed: frac 500000 gives ".5".
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // Offset seconds beyond whole minutes are not shown.
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int o = t.offsetSeconds;
    char sign = o < 0 ? '-' : '+';
    o = std::abs(o);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, o / 3600, o / 60 % 60);
    out += buf;
  }
  return out;
}

// NULL gives the default cell with tag Null; an int32 is widened into i and keeps its own tag so
// ValueOf restores the same kind.
Cell CellOf(const Value& v) {
  Cell c;
  if (std::holds_alternative<std::monostate>(v)) return c;
  if (const auto* i64 = std::get_if<std::int64_t>(&v)) {
    c.tag = Cell::Tag::Int64;
    c.i = *i64;
  } else if (const auto* i32 = std::get_if<std::int32_t>(&v)) {
    c.tag = Cell::Tag::Int32;
    c.i = *i32;
  } else if (const auto* d = std::get_if<double>(&v)) {
    c.tag = Cell::Tag::Double;
    c.d = *d;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    c.tag = Cell::Tag::Text;
    // The cell views the string's own buffer, valid only while v is alive and unchanged.
    c.chars = s->data();
    c.size = s->size();
  } else {
    c.tag = Cell::Tag::Other;
    c.other = &v;
  }
  return c;
}

Value ValueOf(const Cell& c) {
  switch (c.tag) {
    case Cell::Tag::Null:
      return Value();
    case Cell::Tag::Int32:
      return Value(static_cast<std::int32_t>(c.i));
    case Cell::Tag::Int64:
      return Value(c.i);
    case Cell::Tag::Double:
      return Value(c.d);
    case Cell::Tag::Text:
      return Value(std::string(c.Text()));
    case Cell::Tag::Other:
      // Copies the referenced value; a null pointer reads as NULL.
      return c.other != nullptr ? *c.other : Value();
  }
  // Reached only for a tag value outside the enum.
  return Value();
}

std::optional<std::string> ToText(const Value& v) {
  return std::visit(
      [&](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Int> || std::is_same_v<T, Uint> ||
                             std::is_same_v<T, Uintptr>) {
          // The wrapper types print the integer they hold.
          return Decimal(x.v);
        } else if constexpr (std::is_integral_v<T>) {
          return Decimal(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          char buf[64];
          // to_chars with no format gives the shortest text that reads back to the same value.
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          return std::string(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes are copied as raw chars, not encoded.
          return std::string(x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return FormatTimestamp(x);
        } else {
          // Arrays and custom values reach here and give their type name.
          return TypeName(v);
        }
      },
      v);
}

}  // namespace sqldb
