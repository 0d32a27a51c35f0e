/*
 * Builds texts for logs and queries: option names with their values hidden, a process-unique
 * nanosecond counter, and the comma-joined text of lists. Each list element goes through the
 * header's AppendElement, which hands std::any and JSON values to AppendAny and AppendJson here;
 * these call back into the typed Append functions. Each element is written into a scratch piece
 * first, so an element that gives nothing adds no comma.
 */
#include "ormel/utils/stringex.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace ormel::stringex {

std::string OptionNames(std::string_view options) {
  constexpr std::string_view kSeparators = " \t\r\n,;";
  std::string out;
  out.reserve(options.size());
  std::size_t i = 0;
  while (i < options.size()) {
    // find_first_of gives npos when no separator follows, and min turns that into the end of the
    // input, so the last piece runs to the end.
    const std::size_t end = std::min(options.find_first_of(kSeparators, i), options.size());
    const std::string_view piece = options.substr(i, end - i);
    // "-Dk=v" gives "-Dk", "x" gives "*", and an empty piece between two adjacent separators adds
    // nothing.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      out += piece.substr(0, eq);
    } else if (!piece.empty()) {
      out += piece.front() == '-' ? piece : std::string_view("*");
    }
    // The separator itself is copied. `i` then steps past it, and after the last piece `i` exceeds
    // the size and the loop ends.
    if (end < options.size()) out.push_back(options[end]);
    i = end + 1;
  }
  return out;
}

std::string GetSimpleUUID() {
  // Shared by every thread; holds the last value returned.
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t prev = last.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  // If another thread moved `last` meanwhile, compare_exchange_weak reloads `prev` and the value
  // is recomputed. With now = 100 and prev = 100 the result is 101.
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return std::to_string(next);
}

namespace detail {

void AppendBool(std::string& out, bool v) { out.push_back(v ? '1' : '0'); }

void AppendInt(std::string& out, long long v) { out += std::to_string(v); }

void AppendUint(std::string& out, unsigned long long v) { out += std::to_string(v); }

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The largest double has 309 digits before the point.
  char buf[400];
  // Fixed notation with six decimals needs at most a sign, 309 digits, the point and 6 digits,
  // which fits in buf. On an error nothing is appended.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendText(std::string& out, std::string_view v, bool quote) {
  if (!quote) {
    out += v;
    return;
  }
  out.push_back('\'');
  for (char c : v) {
    // Doubling gives it's -> 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

namespace {

// Returns true whenever `v` holds T, even if appending gave nothing, so AppendHeld's fold stops at
// the first match. `done` carries the append's own result.
template <class T>
bool AppendIfHeld(std::string& out, const std::any& v, bool quote, bool& done) {
  const T* p = std::any_cast<T>(&v);
  if (p == nullptr) return false;
  done = AppendElement(out, *p, quote);
  return true;
}

template <class... Ts>
bool AppendHeld(std::string& out, const std::any& v, bool quote) {
  bool done = false;
  (AppendIfHeld<Ts>(out, v, quote, done) || ...);
  return done;
}

}  // namespace

bool AppendAny(std::string& out, const std::any& v, bool quote) {
  if (!v.has_value()) return false;
  // Only these exact held types are tried; a held char, long double, JSON value or nested list
  // gives false.
  return AppendHeld<bool, signed char, short, int, long, long long, unsigned char, unsigned short,
                    unsigned int, unsigned long, unsigned long long, float, double, std::string,
                    std::string_view, const char*, char*>(out, v, quote);
}

bool AppendJson(std::string& out, const nlohmann::json& v, bool quote) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      AppendBool(out, v.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
      // Integers are read as 64-bit signed or unsigned according to the JSON value's stored kind.
      AppendInt(out, v.get<std::int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      AppendUint(out, v.get<std::uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return true;
    case nlohmann::json::value_t::string:
      AppendText(out, v.get_ref<const std::string&>(), quote);
      return true;
    default:
      return false;
  }
}

}  // namespace detail

std::string ToString4Array(const std::any& list, bool quote) {
  // Delegates to the template form, whose elements are each std::any; any other held type gives
  // the empty text.
  if (const auto* l = std::any_cast<std::vector<std::any>>(&list)) return ToString4Array(*l, quote);
  return {};
}

// Anything but a JSON array, objects included, gives the empty text.
std::string ToString4Array(const nlohmann::json& list, bool quote) {
  std::string out;
  if (!list.is_array()) return out;
  std::string piece;
  bool first = true;
  for (const auto& e : list) {
    piece.clear();
    if (!detail::AppendJson(piece, e, quote)) continue;
    if (!first) out.push_back(',');
    out += piece;
    first = false;
  }
  return out;
}

}  // namespace ormel::stringex
