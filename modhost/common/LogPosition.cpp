/*
 * Builds a call-site position from file, function and line, turning a null C string into an empty
 * view instead of reading through it.
 */
#include "modhost/common/LogPosition.h"

namespace modhost {

LogPosition::LogPosition(const char* file, const char* function, int32_t line)
    : file_(file != nullptr ? std::string_view(file) : std::string_view()),
      function_(function != nullptr ? std::string_view(function) : std::string_view()),
      line_(line) {}

// Takes the file as a view already, as MH_POS passes UnitName's result.
LogPosition::LogPosition(std::string_view file, const char* function, int32_t line)
    : file_(file),
      function_(function != nullptr ? std::string_view(function) : std::string_view()),
      line_(line) {}

}  // namespace modhost
