// Part of fenn_HeapTest (linked as fennservice is, with its own allocator): the C library's
// thresholds must not be claimed as applied.
#include <gtest/gtest.h>

#include "fenn/common/Allocator.h"

namespace {

using namespace fenn::common;

TEST(HeapTest, CLibraryThresholdsAreNotClaimed) {
  // The program logs what KeepFreedMemory reports; another allocator keeps memory its own way.
  EXPECT_FALSE(CLibraryHeap());
  EXPECT_FALSE(KeepFreedMemory());
}

}  // namespace
