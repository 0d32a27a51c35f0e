// Version numbers of publication version texts, shared by every program that compares versions
// of an application (the scheduler's latest version, the gateway's resynchronisation).
#pragma once

#include <cstdint>
#include <string_view>

#include "ormel/result/Result.h"

namespace pubfile {

// The version number of a version text: leading "v"/"V" removed, cut at the first "-", split at
// ".", the first four parts left-padded with "0" to four characters (missing ones "0000"), joined
// and read as a signed 64-bit decimal. "v1.2.3" → 1000200030000, "" → 0. Fails for a part that is
// not all digits or a number beyond 64 bits.
ormel::Result<std::int64_t> VersionNumber(std::string_view version);

}  // namespace pubfile
