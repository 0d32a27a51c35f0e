// Built for each program that links a heap allocator of its own (cmake/HeapAllocator.cmake), and
// linked as that program is: the process's malloc must be that allocator's (HEAP_LIBRARY).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ormel/utils/heapex.h"

namespace {

using namespace ormel::heapex;

TEST(HeapTest, MallocIsTheLinkedAllocators) {
  const std::string heap = HeapLibrary();
  EXPECT_TRUE(heap.starts_with(HEAP_LIBRARY)) << "malloc comes from \"" << heap << "\"";
  EXPECT_FALSE(CLibraryHeap());
}

TEST(HeapTest, BlocksOfEverySizeClassRoundTrip) {
  // From a few bytes to a reply text and a large body: malloc, realloc keeps the contents,
  // free; and new/delete, which the allocator replaces too.
  for (std::size_t n :
       {std::size_t{1}, std::size_t{24}, std::size_t{4096}, std::size_t{300} << 10, std::size_t{16} << 20}) {
    void* p = std::malloc(n);
    ASSERT_NE(p, nullptr) << n;
    std::memset(p, 0x5a, n);
    void* q = std::realloc(p, 2 * n);
    ASSERT_NE(q, nullptr) << n;
    EXPECT_EQ(static_cast<unsigned char*>(q)[n - 1], 0x5a) << n;
    std::free(q);
    auto a = std::make_unique<char[]>(n);
    a[n - 1] = 'x';
    EXPECT_EQ(a[n - 1], 'x') << n;
  }
}

}  // namespace
