// Which heap allocator serves this process's malloc, and giving its freed memory back. Programs
// may link an allocator of their own (the CMake helper cmake/HeapAllocator.cmake); these tell
// which one a running process calls, and ask it to return what it keeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ormel::heapex {

// The file name of the shared object whose malloc this process calls ("libc.so.6" for the C
// library's heap, "libtcmalloc_minimal.so.4" for a linked tcmalloc), or "" if unknown.
std::string HeapLibrary();

// Whether malloc is the C library's.
bool CLibraryHeap();

// Asks the heap allocator to return its free memory to the system: the allocator's own call when
// one of those a program can be linked with is there (looked up at run time: the programs link
// one, their tests another or none), then the C library's trim for blocks its heap still holds.
// Returns the name of the allocator's call used ("malloc_trim" when none other).
const char* ReleaseFreeMemory();

// Gives freed memory back on a thread of its own (never on a request's path), after large blocks
// were freed. Once noted, it waits for `steps[0]` without a further note, releases, then after
// each later step releases again (for blocks their owners freed after the first); a note on the
// way starts the steps over. A release runs only while `mayRelease` holds (none: always).
class HeapReleaser {
 public:
  explicit HeapReleaser(std::vector<std::chrono::milliseconds> steps, std::function<bool()> mayRelease = {});
  ~HeapReleaser();
  HeapReleaser(const HeapReleaser&) = delete;
  HeapReleaser& operator=(const HeapReleaser&) = delete;

  // Large blocks were freed, or are about to be.
  void Note();
  // How many releases have run.
  std::size_t Releases() const;

 private:
  void Run();

  const std::vector<std::chrono::milliseconds> steps_;
  const std::function<bool()> mayRelease_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool noted_ = false;
  std::chrono::steady_clock::time_point lastNote_{};
  std::size_t releases_ = 0;
  std::thread thread_;
};

}  // namespace ormel::heapex
