// How a log line carries a text from outside (a peer's words, a request's path, a file name): one
// line whatever it holds, and, where it may be long, cut to a bound that the line names. A small
// library of its own, for programs that write their lines without the loggers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ormel::ulog {

// Whether the text holds a control character (a byte below 0x20, or 0x7f).
bool HasControl(std::string_view text) noexcept;
// Appends a control character (below 0x20, or 0x7f) as its escape: a backslash and its C letter
// ("\a", "\b", "\f", "\n", "\r", "\t", "\v"), else "\x" and two lower-case hex digits ("\x1b").
void AppendControlEscape(std::string& out, unsigned char c);
// Appends the text with its control characters escaped as %q writes them (AppendControlEscape);
// every other byte (UTF-8 too) is kept. Copies the text in one piece when it holds none.
void AppendEscaped(std::string& out, std::string_view text);
// The text with its control characters escaped (AppendEscaped).
std::string Escaped(std::string_view text);

// The longest start of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// character (the whole text when it is not longer).
std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes);
// Appends what follows a cut text: "... (N bytes)", N the whole text's length.
void AppendCutMark(std::string& out, std::size_t wholeBytes);
// Appends `value` as a log line carries it: escaped (AppendEscaped), and, when longer than
// `maxBytes`, cut there (CutAtCharacter) and followed by its cut mark.
void AppendLogValue(std::string& out, std::string_view value, std::size_t maxBytes);
// The same as a text of its own.
std::string LogValue(std::string_view value, std::size_t maxBytes);

}  // namespace ormel::ulog
