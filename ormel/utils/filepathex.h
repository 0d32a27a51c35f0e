// Path tests.
#pragma once

#include <string>

#include "ormel/result/Result.h"

namespace ormel::filepathex {

// Whether something exists at `path` (symbolic links followed): true; nothing there: false; any other
// failure to examine it (permission, a file where a directory is expected...): that error.
Result<bool> IsPathExisted(const std::string& path);

}  // namespace ormel::filepathex
