// Unpacking of an uploaded domain-model library and the checks it passes before it is published.
#pragma once

#include <cstdint>
#include <string>

#include "ormel/multipart/Multipart.h"
#include "ormel/result/Result.h"

namespace fennservice {

// Saves `file` as "upload.zip" in the work directory `work` (emptied first) and unpacks every entry,
// sub-folders included, into work/files (absolute names, "..", links and entries beyond the limits
// refused; all entries together at most `maxBytes`). Returns work/files. On failure the work
// directory is removed (and the application's directory when nothing else is in it); texts name
// the entry, never a path of this server.
ormel::Result<std::string> UnpackLibrary(const ormel::multipart::FileHeader& file, const std::string& work,
                                         std::uint64_t maxBytes);

// Whether the unpacked library in `dir` can serve: both plug-ins at its top level, each opened
// (its ABI tag checked), every entry point of the schema plug-in present, GetSchema giving a
// schema and GetDBModels giving the models. `versionDir` is where the library will be published
// (the text of a missing migration plug-in names it). The loader's and the plug-ins' texts name
// the entry, not `dir`.
ormel::Status CheckLibrary(const std::string& dir, const std::string& versionDir);

// Bytes of the regular files below `dir` (0 when it does not exist).
std::uint64_t BytesBelow(const std::string& dir);

// Removes the work directory `work`, and the application's directory when nothing else is in it.
void RemoveWork(const std::string& work);

}  // namespace fennservice
