// Unpacking of an uploaded domain-model library and the checks it passes before it is published.
#pragma once

#include <cstdint>
#include <string>

#include "fenn/domainmodel/schema/DataSchema.h"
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

// Whether both plug-ins sit at the top level of the unpacked library in `dir`; the texts of a
// missing one name it below `versionDir`, where the library will be published.
ormel::Status CheckTopLevel(const std::string& dir, const std::string& versionDir);

// Whether the unpacked library in `dir` can serve: CheckTopLevel, each plug-in opened (its ABI tag
// checked), every entry point of the schema plug-in present, GetSchema giving a schema,
// GetDBModels giving the models, and every query field of the schema naming a model of
// schema.yaml. The loader's and the plug-ins' texts name the entry, not `dir`. It loads the
// plug-ins for good: only the check's child process calls it (LibraryCheck.h).
ormel::Status CheckLibrary(const std::string& dir, const std::string& versionDir);

// schema.yaml of the unpacked library in `dir` read as the first request reads it: a missing
// file, a text the reader cannot take as a model (its text), a model past the field bound or with
// an inheritance cycle, and a file without any model are refused. The notes are the caller's to log.
ormel::Result<dataschema::ModelFile> CheckModel(const std::string& dir);

// Bytes of the regular files below `dir` (0 when it does not exist).
std::uint64_t BytesBelow(const std::string& dir);

// Removes the work directory `work`, and the application's directory when nothing else is in it.
void RemoveWork(const std::string& work);

}  // namespace fennservice
