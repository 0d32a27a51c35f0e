// The text of the web server's access line, one per answered request:
//   [WEB] 2026/12/15 - 12:00:00 | 200 |      12.345µs |       127.0.0.1 | GET     "/path"
// then one "Error #NN: <text>" line per error the handlers recorded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ormel::webbeans {

// The latency as a duration text: "<n>ns" below a microsecond, then "<x.xxx>µs", "<x.xxxx>ms" or
// "<x.xxxx>s". Written into `buf`.
std::string_view AccessLatency(std::chrono::nanoseconds d, char (&buf)[32]);

// Bytes of a request's value (method, path) or of an error's text kept in the line: a longer
// one is cut there (at a character's start) and followed by "... (N bytes)", N its whole length.
inline constexpr std::size_t kAccessValueBytes = 1024;

// Appends the line to `out`: `time` as given, the status right-aligned in 3 columns, the
// latency right-aligned in 13, the client right-aligned in 15, the method left-aligned in 7 and
// the path quoted (widths in characters of UTF-8 text; longer texts are not padded). The method,
// the path and each error are cut to kAccessValueBytes.
void AppendAccessLine(std::string& out, std::string_view time, int status, std::chrono::nanoseconds latency,
                      std::string_view client, std::string_view method, std::string_view path,
                      const std::vector<std::string>& errors);

}  // namespace ormel::webbeans
