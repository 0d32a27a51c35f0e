// The minimal logger of every request context: levels without time or prefix.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ormel/logproxy/CancelContext.h"

namespace ormel::logproxy {

enum class Level { Debug, Error, Fatal, Info, Warn };

namespace detail {
template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (fmt::is_formattable<T>::value) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    std::ostringstream os;
    os << v;
    out.append(os.str());
  }
}
template <class... A>
std::string Join(const A&... a) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), first = false, AppendValue(out, a)), ...);
  return out;
}
}  // namespace detail

// A levelled logger. The plain forms join their values with single spaces; the f forms
// fill a format ("{}" placeholders).
class StdLogger {
 public:
  virtual ~StdLogger() = default;
  // Writes one finished message.
  virtual void Write(Level level, std::string_view text) = 0;
  // The logger's default text form.
  virtual std::string Describe() const = 0;

  template <class... A>
  void Debug(const A&... a) {
    Write(Level::Debug, detail::Join(a...));
  }
  template <class... A>
  void Error(const A&... a) {
    Write(Level::Error, detail::Join(a...));
  }
  template <class... A>
  void Fatal(const A&... a) {
    Write(Level::Fatal, detail::Join(a...));
  }
  template <class... A>
  void Info(const A&... a) {
    Write(Level::Info, detail::Join(a...));
  }
  template <class... A>
  void Warn(const A&... a) {
    Write(Level::Warn, detail::Join(a...));
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Fatal, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
};

// Writes each message and a newline on standard output; no level, time or prefix.
// Fatal does not end the process.
class console final : public StdLogger {
 public:
  void Write(Level level, std::string_view text) override;
  std::string Describe() const override { return "console"; }
};

// The package's console logger.
extern const std::shared_ptr<StdLogger> Console;

// Optional factory of request loggers (cancellation context, names) → logger. Unset by default.
using LoggerFunc =
    std::function<std::shared_ptr<StdLogger>(const CancelContext&, const std::vector<std::string>&)>;
extern LoggerFunc Logger;

// A cancellation context with a logger.
class DefaultLoggerContext {
 public:
  DefaultLoggerContext() = default;
  explicit DefaultLoggerContext(CancelContext ctx) : ctx_(std::move(ctx)) {}

  std::pair<CancelContext::Clock::time_point, bool> Deadline() const { return ctx_.Deadline(); }
  bool Done() const { return ctx_.Done(); }
  std::string Err() const { return ctx_.Err(); }
  std::any Value(const std::string& key) const { return ctx_.Value(key); }
  const CancelContext& Context() const { return ctx_; }
  void SetContext(CancelContext ctx) { ctx_ = std::move(ctx); }

  // The logger of `Logger` when set, else `Console`; prints which one it chose.
  std::shared_ptr<StdLogger> Logger(const std::vector<std::string>& names = {}) const;

  template <class... A>
  void LogDebug(const A&... a) const {
    Logger()->Debug(a...);
  }
  template <class... A>
  void LogError(const A&... a) const {
    Logger()->Error(a...);
  }
  template <class... A>
  void LogFatal(const A&... a) const {
    Logger()->Fatal(a...);
  }
  template <class... A>
  void LogInfo(const A&... a) const {
    Logger()->Info(a...);
  }
  template <class... A>
  void LogWarn(const A&... a) const {
    Logger()->Warn(a...);
  }
  template <class... A>
  void LogDebugf(fmt::format_string<A...> f, A&&... a) const {
    Logger()->Debugf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void LogErrorf(fmt::format_string<A...> f, A&&... a) const {
    Logger()->Errorf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void LogFatalf(fmt::format_string<A...> f, A&&... a) const {
    Logger()->Fatalf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void LogInfof(fmt::format_string<A...> f, A&&... a) const {
    Logger()->Infof(f, std::forward<A>(a)...);
  }
  template <class... A>
  void LogWarnf(fmt::format_string<A...> f, A&&... a) const {
    Logger()->Warnf(f, std::forward<A>(a)...);
  }

 private:
  CancelContext ctx_;
};

}  // namespace ormel::logproxy
