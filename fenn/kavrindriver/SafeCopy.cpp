/*
 * Compiles the C library's bounded copy into one out-of-line function, so that library's header is
 * included only in this source.
 */
#include "fenn/kavrindriver/SafeCopy.h"

extern "C" {
#include <safe_mem_lib.h>
}

namespace kavrindriver {

static_assert(kBoundedCopyMax == RSIZE_MAX_MEM, "the library's limit on one copy");

int LibraryBoundedCopy(void* dest, std::size_t destMax, const void* src, std::size_t n) {
  return static_cast<int>(memcpy_s(dest, static_cast<rsize_t>(destMax), src, static_cast<rsize_t>(n)));
}

}  // namespace kavrindriver
