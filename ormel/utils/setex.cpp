/*
 * Compares values held in std::any for the membership tests. AnyText turns every text kind into
 * one std::string_view. AnyEquals compares two held values of the exact same type, and AnyContains
 * applies it to list elements or looks a text up among map keys.
 */
#include "ormel/utils/setex.h"

#include <map>
#include <unordered_map>
#include <vector>

namespace ormel::setex::detail {

namespace {

// Sets `known` once `a` holds T, even when `b` does not, so the caller's fold stops at the first
// type `a` holds.
template <class T>
bool EqualAs(const std::any& a, const std::any& b, bool& known) {
  const T* x = std::any_cast<T>(&a);
  if (x == nullptr) return false;
  known = true;
  const T* y = std::any_cast<T>(&b);
  return y != nullptr && *x == *y;
}

template <class... Ts>
bool EqualAsOneOf(const std::any& a, const std::any& b) {
  bool known = false;
  bool eq = false;
  ((eq = EqualAs<Ts>(a, b, known), known) || ...);
  return eq;
}

}  // namespace

std::optional<std::string_view> AnyText(const std::any& a) {
  if (const auto* s = std::any_cast<std::string>(&a)) return std::string_view(*s);
  if (const auto* sv = std::any_cast<std::string_view>(&a)) return *sv;
  if (const auto* cs = std::any_cast<const char*>(&a); cs != nullptr && *cs != nullptr) {
    return std::string_view(*cs);
  }
  if (const auto* ms = std::any_cast<char*>(&a); ms != nullptr && *ms != nullptr) {
    return std::string_view(*ms);
  }
  return std::nullopt;
}

bool AnyEquals(const std::any& a, const std::any& b) {
  if (!a.has_value() || !b.has_value()) return false;
  auto at = AnyText(a);
  auto bt = AnyText(b);
  // Texts compare by content across kinds, so a std::string "ab" equals a const char* "ab", and a
  // text never equals a non-text.
  if (at || bt) return at && bt && *at == *bt;
  if (a.type() != b.type()) return false;
  return EqualAsOneOf<bool, signed char, short, int, long, long long, unsigned char, unsigned short,
                      unsigned int, unsigned long, unsigned long long, char, wchar_t, char8_t, char16_t,
                      char32_t, float, double, long double>(a, b);
}

bool AnyContains(const std::any& v, const std::any& collection) {
  if (const auto* list = std::any_cast<std::vector<std::any>>(&collection)) {
    for (const auto& e : *list) {
      if (AnyEquals(e, v)) return true;
    }
    return false;
  }
  // The text is copied into a std::string key for the lookup; a `v` that is not a text is never a
  // key.
  auto inKeys = [&v](const auto& map) {
    auto vt = AnyText(v);
    return vt && map.find(std::string(*vt)) != map.end();
  };
  if (const auto* om = std::any_cast<std::map<std::string, std::any>>(&collection)) return inKeys(*om);
  if (const auto* um = std::any_cast<std::unordered_map<std::string, std::any>>(&collection)) {
    return inKeys(*um);
  }
  return false;
}

}  // namespace ormel::setex::detail
