#include "fenn/kavrindriver/SafeCopy.h"

extern "C" {
#include <safe_mem_lib.h>
}

namespace kavrindriver {

int BoundedCopy(void* dest, std::size_t destMax, const void* src, std::size_t n) {
  if (n == 0) return 0;  // the library refuses a zero count; nothing to copy
  return static_cast<int>(memcpy_s(dest, static_cast<rsize_t>(destMax), src, static_cast<rsize_t>(n)));
}

}  // namespace kavrindriver
