// Value tests by kind: signed and unsigned integers, floating-point numbers, and the keys and values of a
// map. Each test has a static form (the argument's C++ type decides) and a dynamic form for a value held in
// a std::any (the held value's type decides; an empty std::any is of no kind).
#pragma once

#include <any>
#include <array>
#include <deque>
#include <list>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ormel::reflectex {

// Signed integers of 8, 16, 32 and 64 bits and of the word size. Character types (char, wchar_t,
// char8_t, char16_t, char32_t) and bool are not integers here; neither are enumerations.
template <class T>
inline constexpr bool kSignedIntKind =
    std::is_same_v<T, signed char> || std::is_same_v<T, short> || std::is_same_v<T, int> ||
    std::is_same_v<T, long> || std::is_same_v<T, long long>;

template <class T>
inline constexpr bool kUnsignedIntKind =
    std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long> ||
    std::is_same_v<T, unsigned long long>;

// 32- and 64-bit floating-point numbers (long double is not one of them).
template <class T>
inline constexpr bool kFloatKind = std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
constexpr bool IsIntType(const T&) {
  return kSignedIntKind<std::remove_cvref_t<T>>;
}
template <class T>
constexpr bool IsUintType(const T&) {
  return kUnsignedIntKind<std::remove_cvref_t<T>>;
}
template <class T>
constexpr bool IsFloatType(const T&) {
  return kFloatKind<std::remove_cvref_t<T>>;
}

// Dynamic forms: the kind of the value held; false for an empty std::any.
bool IsIntType(const std::any& v);
bool IsUintType(const std::any& v);
bool IsFloatType(const std::any& v);

// Lists and fixed-size arrays: std::vector, std::array, std::deque, std::list, std::span and C arrays.
template <class T>
struct IsListLike : std::bool_constant<std::is_array_v<T>> {};
template <class T, class A>
struct IsListLike<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsListLike<std::array<T, N>> : std::true_type {};
template <class T, class A>
struct IsListLike<std::deque<T, A>> : std::true_type {};
template <class T, class A>
struct IsListLike<std::list<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsListLike<std::span<T, N>> : std::true_type {};
template <class T>
inline constexpr bool kListLike = IsListLike<std::remove_cvref_t<T>>::value;

// Maps: std::map and std::unordered_map.
template <class T>
struct IsMapLike : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapLike<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMapLike<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
inline constexpr bool kMapLike = IsMapLike<std::remove_cvref_t<T>>::value;

// The keys of a map and, at the same positions, their values, in the map's iteration order.
template <class M>
requires kMapLike<M> std::pair<std::vector<typename M::key_type>, std::vector<typename M::mapped_type>>
GetMapKeyValues(const M& m) {
  std::pair<std::vector<typename M::key_type>, std::vector<typename M::mapped_type>> kv;
  kv.first.reserve(m.size());
  kv.second.reserve(m.size());
  for (const auto& [k, v] : m) {
    kv.first.push_back(k);
    kv.second.push_back(v);
  }
  return kv;
}

// Anything that is not a map gives two empty lists.
template <class T>
requires(!kMapLike<T> && !std::is_same_v<std::remove_cvref_t<T>, std::any>)
    std::pair<std::vector<std::any>, std::vector<std::any>> GetMapKeyValues(const T&) {
  return {};
}

// A std::any holding a std::map or std::unordered_map from std::string to std::any gives its keys (as
// std::string) and values; anything else two empty lists.
std::pair<std::vector<std::any>, std::vector<std::any>> GetMapKeyValues(const std::any& m);

}  // namespace ormel::reflectex
