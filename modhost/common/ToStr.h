#pragma once
// Value-to-text for log messages: integers in decimal (8-bit integers as
// numbers, not characters), booleans as "true"/"false", C texts as they are
// (a null pointer gives an empty text); anything else as an output string
// stream writes it with default settings.

#include <sstream>
#include <string>
#include <type_traits>

namespace modhost {

std::string ToStr(const char* s);
std::string ToStr(char* s);
std::string ToStr(const std::string& s);
std::string ToStr(bool v);

template <typename T>
std::string ToStr(const T& v) {
  if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    if constexpr (std::is_signed_v<T>) {
      return std::to_string(static_cast<int>(static_cast<signed char>(v)));
    } else {
      return std::to_string(static_cast<unsigned>(static_cast<unsigned char>(v)));
    }
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

}  // namespace modhost
