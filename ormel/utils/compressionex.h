// Extraction of zip archives into a directory.
#pragma once

#include <cstdint>
#include <string>

#include "ormel/result/Result.h"

namespace ormel::compressionex {

// Bounds on what one archive may unpack to; an archive beyond any of them is refused before anything is
// written.
struct ZipLimits {
  std::uint64_t maxEntries = 10000;
  std::uint64_t maxEntrySize = 512ull << 20;  // bytes of one unpacked file
  std::uint64_t maxTotalSize = 2ull << 30;    // bytes of all unpacked files together
  // The folders of a file entry that the archive does not list are created (mode 0750) instead of
  // failing the entry.
  bool createFolders = false;
};

// Unpacks the zip file `zipPath` into `target`, which is created with its parents (mode 0750) first.
//
// Every entry is checked before anything is written; the archive is refused with an error naming the entry
// when an entry's name is empty, absolute or has a ".." component, when it is a symbolic link or another
// special file, or when the archive holds more entries or bigger files than `limits` allow. An archive
// without entries fails with "no file be included in zip".
//
// Then the entries are written in order: a directory entry ("name/") is created with its parents (mode
// 0750); a file entry is created or truncated (mode 0666, before the umask) and filled, and its directory
// must already exist, either on disk or made by an earlier entry (unless `limits.createFolders`). Nothing is
// written through a symbolic link met on the way. Each file is closed before the next entry. An entry of zero
// bytes prints "copy file, but size = 0" on standard output. The first failure stops the extraction and is
// returned; entries written before it stay.
Status DecompressZip(const std::string& zipPath, const std::string& target, const ZipLimits& limits = {});

}  // namespace ormel::compressionex
