// Unpacking of an uploaded domain-model library into its version directory.
#pragma once

#include <string>

#include "ormel/multipart/Multipart.h"
#include "ormel/result/Result.h"

namespace fennservice {

// Saves `file` as "upload.zip" in the work directory `work` (emptied first), unpacks it there
// (absolute names, "..", links and entries beyond the limits refused), requires every entry to
// be a file at the top level, and renames the unpacked files to `target` in one step. The work
// directory is removed in every case; on failure `target` is not created.
ormel::Status UnpackLibrary(const ormel::multipart::FileHeader& file, const std::string& work,
                            const std::string& target);

}  // namespace fennservice
