#include "ormel/utils/heapex.h"

#include <dlfcn.h>

#include <string_view>

namespace ormel::heapex {

std::string HeapLibrary() {
  // The definition of malloc that the program's calls are bound to: the first in the global
  // search order (an allocator linked before the C library wins).
  void* const m = dlsym(RTLD_DEFAULT, "malloc");
  Dl_info info{};
  if (m == nullptr || dladdr(m, &info) == 0 || info.dli_fname == nullptr) return "";
  std::string_view path = info.dli_fname;
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return std::string(path);
}

bool CLibraryHeap() { return HeapLibrary().starts_with("libc.so"); }

}  // namespace ormel::heapex
