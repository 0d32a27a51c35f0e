// The gateway's logger: set once at start (InitLog of the program), used by the gateway's
// packages. Until it is set, lines go to a logger that writes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ormel/ulog/LogText.h"
#include "ormel/ulog/Logger.h"

namespace gateway::core {

// The current logger handle; never null. The reference is this thread's copy of the handle:
// valid until this thread calls Logger() again after a SetLogger (copy it to keep it longer).
const ormel::ulog::Logger& Logger();
// Replaces the logger handle (null restores the one that writes nothing).
void SetLogger(ormel::ulog::Logger logger);

// The most bytes of one outside value (a request's path or query, a header, a peer's serial)
// that a log line carries. A request is named by four lines at info on its way (five with its
// query at debug): with the cut, a request with a path of any length adds less than 4 KiB.
inline constexpr std::size_t kLogValueBytes = 512;
// Appends `value` as a log line carries it (ormel::ulog::AppendLogValue): its control characters
// escaped, and, when longer than `maxBytes`, cut there and followed by "... (N bytes)" with its
// whole length.
inline void AppendLogValue(std::string& out, std::string_view value, std::size_t maxBytes = kLogValueBytes) {
  ormel::ulog::AppendLogValue(out, value, maxBytes);
}
// The same as a text of its own.
inline std::string LogValue(std::string_view value, std::size_t maxBytes = kLogValueBytes) {
  return ormel::ulog::LogValue(value, maxBytes);
}

}  // namespace gateway::core
