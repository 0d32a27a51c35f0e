// Which heap allocator serves this process's malloc. Programs may link an allocator of their own
// (the CMake helper cmake/HeapAllocator.cmake); these tell which one a running process calls.
#pragma once

#include <string>

namespace ormel::heapex {

// The file name of the shared object whose malloc this process calls ("libc.so.6" for the C
// library's heap, "libtcmalloc_minimal.so.4" for a linked tcmalloc), or "" if unknown.
std::string HeapLibrary();

// Whether malloc is the C library's.
bool CLibraryHeap();

}  // namespace ormel::heapex
