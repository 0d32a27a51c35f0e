// Gives the memory of large request bodies back to the system once their requests have ended.
// The heap allocators keep freed blocks for reuse: after a run of large bodies the process would
// keep the peak's pages. The releaser asks the allocator the gateway is linked with to return
// its free pages, shortly after large bodies were freed, on a thread of its own (never on a
// request's path).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace gateway::core {

// Bodies from this size on are large: their requests note the releaser when they end.
inline constexpr std::size_t kLargeBodyBytes = 1u << 20;

// Asks the process's heap allocator to return its free memory to the system: the allocator's
// own call when one of those the gateway can be linked with is there (looked up at run time),
// and the C library's trim. Returns the name of the allocator's call used ("malloc_trim" for
// the C library's heap).
const char* ReleaseFreeHeap();

class HeapReleaser {
 public:
  // `quiet`: the pause after the last note before memory is released; a second release
  // follows `again` later, for blocks their owners freed after the first.
  explicit HeapReleaser(std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                        std::chrono::milliseconds again = std::chrono::milliseconds(1000));
  ~HeapReleaser();
  HeapReleaser(const HeapReleaser&) = delete;
  HeapReleaser& operator=(const HeapReleaser&) = delete;

  // A large body was freed, or is about to be (its request ended).
  void Note();
  // How many releases have run.
  std::size_t Releases() const;

 private:
  void Run();

  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds again_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool noted_ = false;
  std::chrono::steady_clock::time_point lastNote_{};
  std::size_t releases_ = 0;
  std::thread thread_;
};

}  // namespace gateway::core
