#include "fenn/common/Allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace fenn::common {

bool AllocatorSetByEnvironment(std::string_view tunables) {
  for (std::string_view key : {"glibc.malloc.mmap_threshold", "glibc.malloc.trim_threshold"}) {
    for (std::size_t at = tunables.find(key); at != std::string_view::npos; at = tunables.find(key, at + 1)) {
      // A whole item: at the start or after ':', and followed by '='.
      const bool starts = at == 0 || tunables[at - 1] == ':';
      const std::size_t end = at + key.size();
      if (starts && end < tunables.size() && tunables[end] == '=') return true;
    }
  }
  return false;
}

bool KeepFreedMemory() {
  if (!CLibraryHeap()) return false;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && AllocatorSetByEnvironment(tunables)) return false;
  // Setting either threshold also stops the library from moving them on its own.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit)) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeLimit)) == 1;
  return mapped && trimmed;
}

}  // namespace fenn::common
