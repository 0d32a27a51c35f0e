#pragma once
// Call site of one log call: source file, function and line.

#include <cstdint>
#include <string_view>

namespace modhost {

class LogPosition {
 public:
  // A null file or function leaves that field empty. The texts are not
  // copied: a position lives only for the log call it is built for.
  LogPosition(const char* file, const char* function, int32_t line);
  LogPosition(std::string_view file, const char* function, int32_t line);
  virtual ~LogPosition() = default;

  std::string_view GetFile() const { return file_; }
  std::string_view GetFunction() const { return function_; }
  int32_t GetLine() const { return line_; }

 private:
  std::string_view file_;
  std::string_view function_;
  int32_t line_;
};

// The unit a source file holds: its name after the last "/" without its
// extension ("modhost/common/TimeGuard.cpp" gives "TimeGuard").
constexpr std::string_view UnitName(std::string_view file) {
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    file = file.substr(0, dot);
  }
  return file;
}

}  // namespace modhost

// The call site of the line where it stands: function, unit, line.
#define MH_POS ::modhost::LogPosition(::modhost::UnitName(__FILE__), __func__, __LINE__)
// The same, shown under the name of the function whose step the line
// belongs to (a helper that does part of that function's work).
#define MH_POS_AS(function) ::modhost::LogPosition(::modhost::UnitName(__FILE__), function, __LINE__)
