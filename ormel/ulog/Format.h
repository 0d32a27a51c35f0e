// Text forms of the values handed to the loggers: the default form of a value, the joined
// message of the plain operations, the bracketed list form and printf-style formatting with
// the verbs the service programs' texts use (%v %+v %s %d %q %x %X %t %f %g %e %c %p %o %b %%).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ormel/result/Result.h"
#include "ormel/ulog/LogText.h"

namespace ormel::ulog {

// One value as the text forms need it: numbers keep their kind for the numeric verbs,
// everything else is turned into text when the Arg is made.
class Arg {
 public:
  enum class Kind : std::uint8_t {
    Nil,      // null pointer, nullptr, empty optional: "<nil>"
    Bool,     // "true" / "false"
    Int,      // signed integers, enums
    Uint,     // unsigned integers
    Float,    // float, double
    String,   // texts and single characters
    Error,    // ormel::Error, exceptions, error codes: the error's text
    Pointer,  // other pointers: 0x… in hexadecimal
    Text,     // anything else, already in its default text form (lists, maps, durations, …)
  };

  Arg() = default;
  Arg(const Arg&) = default;
  Arg(Arg&&) noexcept = default;
  Arg& operator=(const Arg&) = default;
  Arg& operator=(Arg&&) noexcept = default;

  template <class T>
  requires(!std::is_base_of_v<Arg, std::remove_cvref_t<T>>)
      Arg(const T& v) {  // NOLINT(google-explicit-constructor): values convert implicitly
    Set(v);
  }

  // A value already in text form that is not a string for the verbs (no quoting by %q).
  static Arg FromText(std::string text) {
    Arg a;
    a.kind_ = Kind::Text;
    a.s_ = std::move(text);
    return a;
  }

  Kind kind() const noexcept { return kind_; }
  std::int64_t AsInt() const noexcept { return i_; }
  std::uint64_t AsUint() const noexcept { return u_; }
  double AsFloat() const noexcept { return f_; }
  bool AsBool() const noexcept { return b_; }
  const std::string& AsString() const noexcept { return s_; }

  // The default text form (%v). For an error: its message.
  std::string Text() const;
  // Text() appended to out.
  void AppendText(std::string& out) const;
  // The detailed form (%+v). For an error: its full text; otherwise the default form.
  std::string Detailed() const;

 private:
  template <class T>
  void Set(const T& v);

  Kind kind_ = Kind::Nil;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double f_;
    bool b_;
  };
  std::string s_;
};

namespace detail {
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<const T&>;
template <class T>
concept Duration = requires {
  typename T::rep;
  typename T::period;
}
&&std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <class T>
concept PairLike = requires(const T& p) {
  p.first;
  p.second;
}
&&std::tuple_size<T>::value == 2;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string DurationText(std::chrono::nanoseconds d);
std::string ExceptionText(const std::exception_ptr& e);
std::string PointerText(const void* p);
}  // namespace detail

template <class T>
void Arg::Set(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    kind_ = Kind::Bool;
    b_ = v;
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char8_t>) {
    kind_ = Kind::String;
    s_.assign(1, static_cast<char>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    kind_ = Kind::Int;
    i_ = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    kind_ = Kind::Uint;
    u_ = static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_enum_v<D>) {
    Set(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    kind_ = Kind::Float;
    f_ = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    kind_ = Kind::Nil;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      kind_ = Kind::Nil;
    } else {
      kind_ = Kind::String;
      s_ = v;
    }
  } else if constexpr (detail::StringLike<D>) {
    kind_ = Kind::String;
    s_ = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    kind_ = Kind::String;
    s_ = v.string();
  } else if constexpr (std::is_base_of_v<ormel::Error, D>) {
    kind_ = Kind::Error;
    s_ = v.Text();
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    kind_ = Kind::Error;
    s_ = v.what();
  } else if constexpr (std::is_same_v<D, std::error_code>) {
    kind_ = Kind::Error;
    s_ = v.message();
  } else if constexpr (std::is_same_v<D, std::exception_ptr>) {
    if (!v) {
      kind_ = Kind::Nil;
    } else {
      kind_ = Kind::Error;
      s_ = detail::ExceptionText(v);
    }
  } else if constexpr (detail::IsOptional<D>::value) {
    if (v) {
      Set(*v);
    } else {
      kind_ = Kind::Nil;
    }
  } else if constexpr (detail::Duration<D>) {
    kind_ = Kind::Text;
    s_ = detail::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      kind_ = Kind::Nil;
    } else {
      kind_ = Kind::Pointer;
      u_ = reinterpret_cast<std::uintptr_t>(static_cast<const void*>(v));
    }
  } else if constexpr (detail::MapLike<D>) {
    kind_ = Kind::Text;
    s_ = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) s_ += ' ';
      first = false;
      s_ += Arg(k).Text();
      s_ += ':';
      s_ += Arg(val).Text();
    }
    s_ += ']';
  } else if constexpr (std::ranges::range<const D&>) {
    kind_ = Kind::Text;
    s_ = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) s_ += ' ';
      first = false;
      s_ += Arg(e).Text();
    }
    s_ += ']';
  } else if constexpr (detail::PairLike<D>) {
    kind_ = Kind::Text;
    s_ = "{" + Arg(v.first).Text() + " " + Arg(v.second).Text() + "}";
  } else if constexpr (fmt::is_formattable<D>::value) {
    kind_ = Kind::Text;
    s_ = fmt::format("{}", v);
  } else {
    static_assert(sizeof(D) == 0, "ulog: this type has no text form (give it a fmt::formatter)");
  }
}

// How the values' texts enter a message: as they are, or with their control characters (bytes below
// 0x20 and 0x7f) written as escapes, so that a value from outside cannot end the log line or start
// a forged one (the loggers' messages). The fixed text of a format is never escaped.
enum class Controls : bool { Keep, Escape };

// The message of the plain operations: each value's text (an error's detailed text), joined by
// single spaces, except that a piece following a text that ends with a newline follows it
// directly, without its own leading newline, and an empty piece there adds nothing.
std::string Join(std::initializer_list<Arg> args, Controls controls = Controls::Keep);

// The list form: the values' default texts separated by single spaces inside square brackets.
std::string ListText(std::initializer_list<Arg> args, Controls controls = Controls::Keep);

// printf-style formatting with the verbs listed at the top of this file; flags "+-# 0", width
// and precision (also "*"). A missing value gives "%!v(MISSING)", values left over give
// "%!(EXTRA …)". A verb that does not fit its value writes the value's default text form.
std::string Sprintf(std::string_view format, std::initializer_list<Arg> args,
                    Controls controls = Controls::Keep);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Sprintf(format, std::initializer_list<Arg>{Arg(args)...});
}

// The list form of the values, as one value (an Arg whose text is "[v1 v2 …]").
template <class... A>
Arg List(const A&... args) {
  return Arg::FromText(ListText(std::initializer_list<Arg>{Arg(args)...}));
}

}  // namespace ormel::ulog
