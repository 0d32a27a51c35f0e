// Results of the service programs: a value or an Error carrying a fixed English text.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace ormel {

// An error as the service programs pass it up: a text, possibly wrapping an inner error's text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const noexcept { return text_; }

  // A new error whose text is `outer`, `sep` and this error's text ("read conf: open failed").
  Error Wrap(std::string_view outer, std::string_view sep = ": ") const {
    std::string t;
    t.reserve(outer.size() + sep.size() + text_.size());
    t.append(outer).append(sep).append(text_);
    return Error(std::move(t));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

// `return Fail("text");` from a function returning any Result<T>.
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Success of a Status.
inline Status Ok() { return {}; }

}  // namespace ormel
