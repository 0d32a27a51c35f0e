#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "ormel/webbeans/BlockShelf.h"

namespace ormel::webbeans {
namespace {

// Each test uses a size of its own: shelves are per size and per thread.

TEST(BlockShelf, BlocksOfTheSizeComeBackOthersGoToTheHeap) {
  using Alloc = ShelfAllocator<char, 96, 4>;
  using Shelf = BlockShelf<96, 4>;
  Alloc a;
  char* first = a.allocate(96);
  std::memset(first, 0x5a, 96);  // the whole block is usable
  a.deallocate(first, 96);
  EXPECT_EQ(Shelf::Held(), 1u);
  char* again = a.allocate(96);
  EXPECT_EQ(again, first) << "a block given back is taken again";
  EXPECT_EQ(Shelf::Held(), 0u);

  struct Case {
    std::size_t n;
  };
  for (const Case c : {Case{1}, Case{95}, Case{97}, Case{192}, Case{4096}}) {
    char* p = a.allocate(c.n);
    std::memset(p, 0, c.n);
    a.deallocate(p, c.n);
    EXPECT_EQ(Shelf::Held(), 0u) << c.n << " bytes are not the shelf's size";
  }
  a.deallocate(again, 96);

  // A rebound allocator counts bytes, not elements.
  ShelfAllocator<std::uint32_t, 96, 4> words(a);
  std::uint32_t* w = words.allocate(24);
  EXPECT_EQ(static_cast<void*>(w), static_cast<void*>(again));
  words.deallocate(w, 24);
  EXPECT_EQ(Shelf::Held(), 1u);
  Shelf::Drain();
  EXPECT_EQ(Shelf::Held(), 0u);
}

TEST(BlockShelf, HoldsAtMostItsBoundAndTheRestIsFreed) {
  using Alloc = ShelfAllocator<char, 112, 3>;
  using Shelf = BlockShelf<112, 3>;
  Alloc a;
  std::vector<char*> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(a.allocate(112));
  for (char* p : taken) a.deallocate(p, 112);
  EXPECT_EQ(Shelf::Held(), 3u);
  // The shelf gives back the last blocks it kept, then goes to the heap.
  std::vector<char*> again;
  for (int i = 0; i < 5; ++i) again.push_back(a.allocate(112));
  EXPECT_EQ(again[0], taken[2]);
  EXPECT_EQ(again[1], taken[1]);
  EXPECT_EQ(again[2], taken[0]);
  EXPECT_EQ(Shelf::Held(), 0u);
  for (char* p : again) a.deallocate(p, 112);
  Shelf::Drain();
  // A null block is ignored.
  BlockShelf<112, 3>::Give(nullptr);
  EXPECT_EQ(Shelf::Held(), 0u);
}

// A block taken on one thread and given back on another stays with the giver; a thread that ends
// hands its blocks back to the heap (the sanitizer build reports them otherwise), also blocks
// given back while the thread's other objects are destroyed.
TEST(BlockShelf, BlocksCrossThreadsAndThreadsReturnThemAtTheirEnd) {
  using Alloc = ShelfAllocator<char, 128, 4>;
  using Shelf = BlockShelf<128, 4>;
  Alloc a;
  char* p = a.allocate(128);
  std::size_t heldThere = 0;
  std::thread([&] {
    // Given back by a thread-local object made before the shelf's first use, so destroyed after
    // the shelf was emptied at the thread's end.
    struct Late {
      char* block = nullptr;
      ~Late() { Alloc().deallocate(block, 128); }
    };
    thread_local Late late;
    late.block = Alloc().allocate(128);
    a.deallocate(p, 128);
    heldThere = Shelf::Held();
    for (int i = 0; i < 3; ++i) a.deallocate(a.allocate(128), 128);
  }).join();
  EXPECT_EQ(heldThere, 1u);
  EXPECT_EQ(Shelf::Held(), 0u) << "the block stayed with the thread that gave it back";
}

// The connection's read buffer: a request's first read asks for one block of the shelf's size,
// and giving the buffer back when idle puts that block on the shelf for the next request.
TEST(BlockShelf, AnIdleReadBufferReusesItsBlock) {
  constexpr std::size_t kFirst = 2048 + 64;
  using Buffer = boost::beast::basic_flat_buffer<ShelfAllocator<char, kFirst, 8>>;
  using Shelf = BlockShelf<kFirst, 8>;
  Buffer b;
  b.max_size(128 * 1024);
  auto first = b.prepare(kFirst);
  void* block = first.data();
  std::memcpy(first.data(), "GET / HTTP/1.1\r\n\r\n", 18);
  b.commit(18);
  b.consume(18);
  b.shrink_to_fit();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(Shelf::Held(), 1u);

  Buffer other;
  EXPECT_EQ(other.prepare(kFirst).data(), block) << "the next connection's first read takes the kept block";
  EXPECT_EQ(Shelf::Held(), 0u);
  // A request larger than the first read grows the buffer: the first block goes back.
  other.commit(kFirst);
  other.prepare(64 * 1024);
  EXPECT_EQ(Shelf::Held(), 1u);
  EXPECT_EQ(other.size(), kFirst);
  other.consume(other.size());
  other.shrink_to_fit();
  EXPECT_EQ(Shelf::Held(), 1u) << "a grown block is not the shelf's size";
  Shelf::Drain();
}

}  // namespace
}  // namespace ormel::webbeans
