/*
 * Tests what a std::any holds by comparing the held type's std::type_info with a fixed list of
 * exact types, so a held type outside the list, such as char, long double or an enumeration, is of
 * no kind.
 */
#include "ormel/utils/reflectex.h"

#include <typeinfo>

namespace ormel::reflectex {

namespace {

// The fold over || is true as soon as the held type equals one of Ts.
template <class... Ts>
bool HoldsOneOf(const std::any& v) {
  const std::type_info& t = v.type();
  return ((t == typeid(Ts)) || ...);
}

}  // namespace

bool IsIntType(const std::any& v) {
  return v.has_value() && HoldsOneOf<signed char, short, int, long, long long>(v);
}

bool IsUintType(const std::any& v) {
  return v.has_value() &&
         HoldsOneOf<unsigned char, unsigned short, unsigned int, unsigned long, unsigned long long>(v);
}

bool IsFloatType(const std::any& v) { return v.has_value() && HoldsOneOf<float, double>(v); }

// Only std::map and std::unordered_map from std::string to std::any are recognised. Each key goes
// in as a std::any holding std::string. A std::map gives its keys sorted, an unordered_map in its
// own iteration order.
std::pair<std::vector<std::any>, std::vector<std::any>> GetMapKeyValues(const std::any& m) {
  std::pair<std::vector<std::any>, std::vector<std::any>> kv;
  auto take = [&kv](const auto& map) {
    kv.first.reserve(map.size());
    kv.second.reserve(map.size());
    for (const auto& [k, v] : map) {
      kv.first.emplace_back(k);
      kv.second.push_back(v);
    }
  };
  if (const auto* om = std::any_cast<std::map<std::string, std::any>>(&m)) {
    take(*om);
  } else if (const auto* um = std::any_cast<std::unordered_map<std::string, std::any>>(&m)) {
    take(*um);
  }
  return kv;
}

}  // namespace ormel::reflectex
