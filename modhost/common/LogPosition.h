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
    virtual ~LogPosition() = default;

    std::string_view GetFile() const { return file_; }
    std::string_view GetFunction() const { return function_; }
    int32_t GetLine() const { return line_; }

private:
    std::string_view file_;
    std::string_view function_;
    int32_t line_;
};

}  // namespace modhost

// The call site of the line where it stands.
#define MH_POS ::modhost::LogPosition(__FILE__, __func__, __LINE__)
