#pragma once

#include <cstddef>
#include <new>

namespace ormel::webbeans {

// Blocks of one size `Size` kept for reuse on the thread that gives them back, at most `Keep` of
// them. A connection gives its read buffer back between requests and takes one for the next: for
// a block this large the heap's own per-thread cache is passed over, so every request took the
// heap's shared lock and had it sort its small free chunks first. A shelf of a few blocks per
// thread keeps that off the request path while the memory held stays bounded.
//
// Blocks are plain `operator new` storage: one taken on a thread may be given back on another.
// The shelf is trivially destructible, so it stays usable while the thread's other objects are
// destroyed at its end; what it holds is handed back to the heap by a guard at thread end, after
// which the thread's blocks go straight to the heap.
template <std::size_t Size, std::size_t Keep>
class BlockShelf {
  static_assert(Size > 0 && Keep > 0);

 public:
  static void* Take() {
    Shelf& s = shelf;
    if (s.count > 0) return s.blocks[--s.count];
    return ::operator new(Size);
  }

  static void Give(void* p) noexcept {
    if (!p) return;
    Shelf& s = shelf;
    if (!s.closed) {
      if (!s.guarded) {
        guard.Arm();  // constructs the thread's guard, which drains the shelf at thread end
        s.guarded = true;
      }
      if (s.count < Keep) {
        s.blocks[s.count++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

  // Blocks held by the calling thread's shelf.
  static std::size_t Held() noexcept { return shelf.count; }

  // Hands the calling thread's blocks back to the heap.
  static void Drain() noexcept {
    Shelf& s = shelf;
    while (s.count > 0) ::operator delete(s.blocks[--s.count]);
  }

 private:
  struct Shelf {
    void* blocks[Keep];
    std::size_t count;
    bool guarded;
    bool closed;
  };
  struct Guard {
    void Arm() noexcept {}
    ~Guard() {
      Drain();
      shelf.closed = true;
    }
  };
  static thread_local Shelf shelf;
  static thread_local Guard guard;
};

template <std::size_t Size, std::size_t Keep>
thread_local typename BlockShelf<Size, Keep>::Shelf BlockShelf<Size, Keep>::shelf{};
template <std::size_t Size, std::size_t Keep>
thread_local typename BlockShelf<Size, Keep>::Guard BlockShelf<Size, Keep>::guard;

// An allocator that takes blocks of exactly `Size` bytes from the thread's shelf and any other
// size from the heap.
template <class T, std::size_t Size, std::size_t Keep>
struct ShelfAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ShelfAllocator<U, Size, Keep>;
  };
  ShelfAllocator() = default;
  template <class U>
  ShelfAllocator(const ShelfAllocator<U, Size, Keep>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) == Size) return static_cast<T*>(BlockShelf<Size, Keep>::Take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) == Size)
      BlockShelf<Size, Keep>::Give(p);
    else
      ::operator delete(p);
  }
  friend bool operator==(const ShelfAllocator&, const ShelfAllocator&) { return true; }
};

}  // namespace ormel::webbeans
