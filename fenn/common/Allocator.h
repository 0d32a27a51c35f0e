// How the data service's process keeps memory between requests. Every uncached query builds
// and frees a tree of thousands of records and a response text of hundreds of kilobytes; with
// the C library's defaults the freed top of the heap goes back to the system after each request
// and the large text is mapped afresh, so the next request pays page faults for memory it just
// had. KeepFreedMemory makes blocks up to kHeapBlockLimit come from the heap and keeps up to
// kKeptFreeLimit of freed memory for reuse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ormel/utils/heapex.h"

namespace fenn::common {

inline constexpr std::size_t kHeapBlockLimit = std::size_t{8} << 20;
inline constexpr std::size_t kKeptFreeLimit = std::size_t{64} << 20;

// Whether the environment's allocator tunables (GLIBC_TUNABLES text) set the thresholds that
// KeepFreedMemory would set: then the operator's choice stands.
bool AllocatorSetByEnvironment(std::string_view tunables);

// The shared object whose malloc this process calls (the data service's program links its own
// allocator, see FENN_MALLOC), and whether it is the C library's, the one whose thresholds
// KeepFreedMemory sets.
using ormel::heapex::CLibraryHeap;
using ormel::heapex::HeapLibrary;

// Applies the limits above unless the environment sets them (see AllocatorSetByEnvironment) or
// the heap is not the C library's (another allocator keeps memory its own way); returns whether
// it applied them. Call once at start, before threads run.
bool KeepFreedMemory();

}  // namespace fenn::common
