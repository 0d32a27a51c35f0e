// Built only when the data service links an allocator of its own (FENN_MALLOC), and linked as
// fennservice is: the process's malloc must be that allocator's, and the C library's thresholds
// must not be claimed as applied.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fenn/common/Allocator.h"

namespace {

using namespace fenn::common;

TEST(HeapTest, MallocIsTheLinkedAllocators) {
  const std::string heap = HeapLibrary();
  EXPECT_TRUE(heap.starts_with(FENN_MALLOC_LIBRARY)) << "malloc comes from \"" << heap << "\"";
  EXPECT_FALSE(CLibraryHeap());
  // Blocks of every size class the service uses, from a few bytes to a reply text, round-trip.
  for (std::size_t n :
       {std::size_t{1}, std::size_t{24}, std::size_t{4096}, std::size_t{300} << 10, std::size_t{16} << 20}) {
    void* p = std::malloc(n);
    ASSERT_NE(p, nullptr) << n;
    std::memset(p, 0x5a, n);
    void* q = std::realloc(p, 2 * n);
    ASSERT_NE(q, nullptr) << n;
    EXPECT_EQ(static_cast<unsigned char*>(q)[n - 1], 0x5a) << n;
    std::free(q);
  }
}

TEST(HeapTest, CLibraryThresholdsAreNotClaimed) {
  // The program logs what KeepFreedMemory reports; another allocator keeps memory its own way.
  EXPECT_FALSE(KeepFreedMemory());
}

}  // namespace
