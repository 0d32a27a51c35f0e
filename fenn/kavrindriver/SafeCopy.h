// The bounded copy of the C string library, kept behind one function so that its header
// stays out of the driver's C++ sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavrindriver {

// The library's copy, for the cases it refuses (BoundedCopy calls it only for those).
int LibraryBoundedCopy(void* dest, std::size_t destMax, const void* src, std::size_t n);

// The library's limit on one copy (256 MB).
inline constexpr std::size_t kBoundedCopyMax = std::size_t{256} << 20;

// Copies n bytes into a destination of destMax bytes; 0 on success, else the library's
// error number (nothing is copied then). A copy the library accepts (both pointers set, the
// count within the destination and the limit, no overlap) is done here directly; every other
// case goes to the library, so the results are the library's.
inline int BoundedCopy(void* dest, std::size_t destMax, const void* src, std::size_t n) {
  if (n == 0) return 0;  // the library refuses a zero count; nothing to copy
  const auto d = reinterpret_cast<std::uintptr_t>(dest);
  const auto s = reinterpret_cast<std::uintptr_t>(src);
  if (dest != nullptr && src != nullptr && n <= destMax && destMax <= kBoundedCopyMax &&
      (d + n <= s || s + n <= d)) {
    std::memcpy(dest, src, n);
    return 0;
  }
  return LibraryBoundedCopy(dest, destMax, src, n);
}

}  // namespace kavrindriver
