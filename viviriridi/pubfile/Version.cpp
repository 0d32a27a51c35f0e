/*
 * Turns a version text into one integer by joining four dot-separated parts, each padded to four
 * digits. For example, "V2.10-beta" drops the V and the suffix, then 2, 10 and two missing parts
 * give "0002001000000000", read as 2001000000000.
 */
#include "viviriridi/pubfile/Version.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace pubfile {

ormel::Result<std::int64_t> VersionNumber(std::string_view version) {
  std::string_view v = version;
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  v = v.substr(0, v.find('-'));
  std::string joined;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view part;
    // The first part is always taken, so an empty text gives "0000" four times, which is 0. Parts
    // past the fourth are dropped, and a part longer than four digits is kept whole.
    if (!v.empty() || i == 0) {
      const std::size_t dot = v.find('.');
      part = v.substr(0, dot);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    std::string piece(part);
    if (piece.size() < 4) piece.insert(0, 4 - piece.size(), '0');
    joined += piece;
  }
  for (char c : joined)
    if (c < '0' || c > '9')
      return ormel::Fail("strconv.ParseInt: parsing \"" + joined + "\": invalid syntax");
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(joined.c_str(), &end, 10);
  if (errno == ERANGE) return ormel::Fail("strconv.ParseInt: parsing \"" + joined + "\": value out of range");
  return static_cast<std::int64_t>(n);
}

}  // namespace pubfile
