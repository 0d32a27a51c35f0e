// Process-unique time-based texts, the comma-joined text of a list of values and start options
// by name only.
#pragma once

#include <any>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "ormel/utils/reflectex.h"

namespace ormel::stringex {

// The Unix time in nanoseconds as a decimal text (19 digits for present dates). Never the same text twice in
// one process, from any number of threads: a call in the same nanosecond as the previous one (or after the
// clock stepped back) gets the previous value plus one.
std::string GetSimpleUUID();

// Start options (or a list of assignments) for a log line, by name only: in each piece separated
// by white space, "," or ";", an assignment "name=value" gives its name, an option beginning
// with "-" stays as it is, and any other piece (a value on its own) is written "*". The
// separators stay in place. "-Dpassword=s3cret -Xmx64m" gives "-Dpassword -Xmx64m".
std::string OptionNames(std::string_view options);

namespace detail {

void AppendBool(std::string& out, bool v);
void AppendInt(std::string& out, long long v);
void AppendUint(std::string& out, unsigned long long v);
// Decimal form with six digits after the point (1.5 gives 1.500000).
void AppendFloat(std::string& out, double v);
// The text, or with `quote` the text in single quotes with each single quote inside written twice.
void AppendText(std::string& out, std::string_view v, bool quote);
// By the kind of the held value; false (nothing appended) for other kinds and an empty std::any.
bool AppendAny(std::string& out, const std::any& v, bool quote);
// By the kind of the JSON value: boolean, integer, floating-point number or string; false for others.
bool AppendJson(std::string& out, const nlohmann::json& v, bool quote);

// Appends the text of one element; false when elements of its kind give nothing.
template <class E>
bool AppendElement(std::string& out, const E& e, bool quote) {
  using D = std::remove_cvref_t<E>;
  if constexpr (std::is_same_v<D, bool>) {
    AppendBool(out, e);
  } else if constexpr (reflectex::kSignedIntKind<D>) {
    AppendInt(out, e);
  } else if constexpr (reflectex::kUnsignedIntKind<D>) {
    AppendUint(out, e);
  } else if constexpr (reflectex::kFloatKind<D>) {
    AppendFloat(out, e);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    AppendText(out, e, quote);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (e == nullptr) return false;
    AppendText(out, e, quote);
  } else if constexpr (std::is_same_v<D, std::any>) {
    return AppendAny(out, e, quote);
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    return AppendJson(out, e, quote);
  } else {
    return false;
  }
  return true;
}

}  // namespace detail

// The elements of a list or fixed-size array (std::vector, std::array, std::deque, std::list, std::span, C
// array; a std::any holding std::vector<std::any>; a JSON array) joined with "," and no spaces. Each element
// by its kind (an element held in a std::any or JSON value by the kind of what it holds): a boolean gives "1"
// or "0"; an integer of any width its decimal form; a float or double its decimal form with six digits after
// the point; a text itself, or with `quote` in single quotes with every single quote inside written twice
// (the quoted-text form of SQL). Elements of other kinds (characters, null C strings, records, nested
// lists...) give nothing and take no place. Anything but a list gives the empty text.
template <class L>
std::string ToString4Array(const L& list, bool quote) {
  std::string out;
  if constexpr (reflectex::kListLike<L>) {
    std::string piece;
    bool first = true;
    for (const auto& e : list) {
      piece.clear();
      if (!detail::AppendElement(piece, e, quote)) continue;
      if (!first) out.push_back(',');
      out += piece;
      first = false;
    }
  }
  return out;
}
std::string ToString4Array(const std::any& list, bool quote);
std::string ToString4Array(const nlohmann::json& list, bool quote);

}  // namespace ormel::stringex
