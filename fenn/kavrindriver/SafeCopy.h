// The bounded copy of the C string library, kept behind one function so that its header
// stays out of the driver's C++ sources.
#pragma once

#include <cstddef>

namespace kavrindriver {

// Copies n bytes into a destination of destMax bytes; 0 on success, else the library's
// error number (nothing is copied then).
int BoundedCopy(void* dest, std::size_t destMax, const void* src, std::size_t n);

}  // namespace kavrindriver
