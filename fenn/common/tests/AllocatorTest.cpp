// The process's allocator limits: large blocks from the heap, freed memory kept, and the
// environment's own tunables left to stand.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "fenn/common/Allocator.h"

namespace {

using namespace fenn::common;

TEST(AllocatorTest, EnvironmentTunablesAreRecognisedAsWholeItems) {
  struct Case {
    const char* tunables;
    bool set;
  } cases[] = {
      {"", false},
      {"glibc.malloc.mmap_threshold=1048576", true},
      {"glibc.malloc.trim_threshold=0", true},
      {"glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=1", true},
      {"glibc.malloc.arena_max=2", false},
      {"glibc.malloc.mmap_threshold", false},     // no value
      {"xglibc.malloc.mmap_threshold=5", false},  // another name
      {"glibc.malloc.mmap_thresholds=5", false},  // another name
      {"glibc.malloc.mmap_threshold_x=5:glibc.malloc.trim_threshold=9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AllocatorSetByEnvironment(c.tunables), c.set) << c.tunables;
}

// A block a few times larger than the library's default mapping threshold comes from the heap,
// and freeing it at the top of the heap gives nothing back to the system.
TEST(AllocatorTest, LargeBlocksComeFromTheHeapAndStayAfterFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer brings its own allocator";
#endif
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && AllocatorSetByEnvironment(t))
    GTEST_SKIP() << "the environment sets the allocator's thresholds";
  ASSERT_TRUE(KeepFreedMemory());
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  const struct mallinfo2 before = mallinfo2();
  void* p = std::malloc(kBlock);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, kBlock);
  const struct mallinfo2 held = mallinfo2();
  EXPECT_EQ(held.hblks, before.hblks) << "the block was mapped on its own";
  EXPECT_GE(held.arena, before.arena + kBlock);
  std::free(p);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_EQ(after.arena, held.arena) << "freed memory went back to the system";
  EXPECT_GE(after.fordblks, kBlock);
}

}  // namespace
