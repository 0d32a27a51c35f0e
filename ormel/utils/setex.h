// Membership of a value in a list or among the keys of a map.
#pragma once

#include <any>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ormel/result/Result.h"
#include "ormel/utils/reflectex.h"

namespace ormel::setex {

namespace detail {

// Texts: std::string, std::string_view and C strings are one kind.
template <class T>
inline constexpr bool kText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                              std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
std::optional<std::string_view> TextOf(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) return std::nullopt;
  }
  return std::string_view(v);
}

// The text held by a std::any (std::string, std::string_view or a non-null C string), if any.
std::optional<std::string_view> AnyText(const std::any& a);

// Whether two std::any hold values of the same type (texts count as one type) with equal values. Values of
// types other than bool, the integer, character and floating-point types and texts never compare equal.
bool AnyEquals(const std::any& a, const std::any& b);

template <class V>
bool AnyEqualsValue(const std::any& a, const V& v) {
  if (const V* p = std::any_cast<V>(&a)) {
    if constexpr (std::equality_comparable<V>) {
      return *p == v;
    }
  }
  return false;
}

template <class V, class E>
bool SameValue(const V& v, const E& e) {
  using DV = std::decay_t<V>;
  using DE = std::decay_t<E>;
  if constexpr (kText<DV> || kText<DE>) {
    std::optional<std::string_view> vt;
    std::optional<std::string_view> et;
    if constexpr (kText<DV>) {
      vt = TextOf(v);
    } else if constexpr (std::is_same_v<DV, std::any>) {
      vt = AnyText(v);
    }
    if constexpr (kText<DE>) {
      et = TextOf(e);
    } else if constexpr (std::is_same_v<DE, std::any>) {
      et = AnyText(e);
    }
    return vt && et && *vt == *et;
  } else if constexpr (std::is_same_v<DV, std::any> && std::is_same_v<DE, std::any>) {
    return AnyEquals(e, v);
  } else if constexpr (std::is_same_v<DE, std::any>) {
    return AnyEqualsValue<DV>(e, v);
  } else if constexpr (std::is_same_v<DV, std::any>) {
    return AnyEqualsValue<DE>(v, e);
  } else if constexpr (std::is_same_v<DV, DE> && std::equality_comparable<DV>) {
    return v == e;
  } else {
    return false;
  }
}

// A std::any holding std::vector<std::any> (elements) or a std::map / std::unordered_map from std::string
// to std::any (keys).
bool AnyContains(const std::any& v, const std::any& collection);

}  // namespace detail

// true when `collection` holds `v`:
// - a list or fixed-size array (std::vector, std::array, std::deque, std::list, std::span, C array): an
//   element of the same type as `v` (texts are one type; a std::any compares by the type it holds) with an
//   equal value, so a `long long` 1 is not found among `int` elements;
// - a map: `v` is one of its keys (same rules);
// - a std::any holding std::vector<std::any> or a map from std::string to std::any: as above.
// Otherwise, and when nothing matches, the error "not in array".
template <class V, class C>
Result<bool> IsContain(const V& v, const C& collection) {
  using DC = std::remove_cvref_t<C>;
  using DV = std::decay_t<V>;
  bool found = false;
  if constexpr (reflectex::kListLike<DC>) {
    for (const auto& e : collection) {
      if (detail::SameValue(v, e)) {
        found = true;
        break;
      }
    }
  } else if constexpr (reflectex::kMapLike<DC>) {
    using K = typename DC::key_type;
    if constexpr (std::is_same_v<K, DV>) {
      found = collection.find(v) != collection.end();
    } else {
      for (const auto& kv : collection) {
        if (detail::SameValue(v, kv.first)) {
          found = true;
          break;
        }
      }
    }
  } else if constexpr (std::is_same_v<DC, std::any>) {
    if constexpr (std::is_same_v<DV, std::any>) {
      found = detail::AnyContains(v, collection);
    } else if constexpr (detail::kText<DV>) {
      auto vt = detail::TextOf(v);
      found = vt && detail::AnyContains(std::any(std::string(*vt)), collection);
    } else {
      found = detail::AnyContains(std::any(v), collection);
    }
  }
  if (found) return true;
  return Fail("not in array");
}

}  // namespace ormel::setex
