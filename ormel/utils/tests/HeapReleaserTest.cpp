// The heap releaser's steps: one release per step after a note, none while the owner says no,
// and a note on the way starts the steps over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ormel/utils/heapex.h"

namespace {

using namespace std::chrono_literals;
using ormel::heapex::HeapReleaser;

bool WaitReleases(const HeapReleaser& r, std::size_t n, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (r.Releases() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(HeapReleaserTest, OneReleasePerStepAfterEachNote) {
  HeapReleaser r({10ms, 20ms, 20ms});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.Releases(), 0u);  // nothing noted
  r.Note();
  ASSERT_TRUE(WaitReleases(r, 3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.Releases(), 3u);  // the steps are done
  r.Note();
  ASSERT_TRUE(WaitReleases(r, 6));
}

TEST(HeapReleaserTest, NoReleaseWhileTheOwnerSaysNo) {
  std::atomic<bool> may{false};
  std::atomic<int> asked{0};
  HeapReleaser r({5ms, 5ms}, [&] {
    ++asked;
    return may.load();
  });
  r.Note();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (asked < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(r.Releases(), 0u);
  may = true;
  r.Note();
  EXPECT_TRUE(WaitReleases(r, 2));
}

TEST(HeapReleaserTest, NotesKeepPushingTheFirstReleaseBack) {
  constexpr auto kQuiet = 300ms;
  HeapReleaser r({kQuiet});
  // The longest time between one note's start and the next note's end: while it stays under the
  // quiet time, no moment of the run was that long after a note.
  std::chrono::steady_clock::duration longest{};
  auto before = std::chrono::steady_clock::now();
  r.Note();
  const auto end = before + 600ms;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    const auto next = std::chrono::steady_clock::now();
    r.Note();
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    before = next;
  }
  if (longest < kQuiet) EXPECT_EQ(r.Releases(), 0u);  // (a machine that stalled longer proves nothing)
  EXPECT_TRUE(WaitReleases(r, 1));
}

}  // namespace
