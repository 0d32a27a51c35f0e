// Trapping arithmetic and sleeping through signals. The sleeps go through select(2); this test
// program puts its own select in front of the C library's to see the time each call asks for
// and the interruptions it meets.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "modhost/common/CommonUtil.h"

namespace {

using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*);

std::mutex gSelectMu;
std::vector<int64_t> gAskedUs;  // the timeout of each call, in microseconds, while recording
std::atomic<bool> gRecording{false};
std::atomic<bool> gDryRun{false};  // answer at once without sleeping
std::atomic<int> gInterrupted{0};  // calls the kernel ended with EINTR

}  // namespace

extern "C" int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* tv) {
  static const auto real = reinterpret_cast<SelectFn>(dlsym(RTLD_NEXT, "select"));
  if (gRecording.load() && tv != nullptr) {
    std::lock_guard<std::mutex> lk(gSelectMu);
    gAskedUs.push_back(static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec);
  }
  if (gDryRun.load()) {
    return 0;
  }
  const int rc = real(n, r, w, e, tv);
  const int err = errno;
  if (rc < 0 && err == EINTR) {
    gInterrupted.fetch_add(1);
  }
  errno = err;
  return rc;
}

namespace modhost {
namespace {

std::vector<int64_t> Asked(void (*sleep)(int64_t), int64_t amount) {
  {
    std::lock_guard<std::mutex> lk(gSelectMu);
    gAskedUs.clear();
  }
  gDryRun = true;
  gRecording = true;
  sleep(amount);
  gRecording = false;
  gDryRun = false;
  std::lock_guard<std::mutex> lk(gSelectMu);
  return gAskedUs;
}

TEST(ModhostTrapDeathTest, SleepSecOverflowAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SleepSec(INT64_MAX / 100), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(SleepSec(INT64_MIN / 999), ::testing::KilledBySignal(SIGABRT), "");
}

// Each sleep asks the kernel for exactly its time, once; zero and negative times ask for no
// time at all.
TEST(ModhostSleepMs, AsksForExactlyItsTimeAndNothingForZeroOrLess) {
  struct Case {
    const char* name;
    void (*sleep)(int64_t);
    int64_t amount;
    int64_t maxAskedUs;  // the longest wait any call may ask for
    int64_t totalUs;     // the wait asked for in all, when positive
  };
  const Case cases[] = {
      {"250 ms", SleepMs, 250, 250000, 250000},
      {"1999 ms", SleepMs, 1999, 1999000, 1999000},
      {"3 s", SleepSec, 3, 3000000, 3000000},
      {"0 ms", SleepMs, 0, 0, 0},
      {"-5 ms", SleepMs, -5, 0, 0},
      {"-1500 ms", SleepMs, -1500, 0, 0},
      {"0 s", SleepSec, 0, 0, 0},
      {"-2 s", SleepSec, -2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> asked = Asked(c.sleep, c.amount);
    int64_t total = 0;
    for (int64_t us : asked) {
      EXPECT_LE(us, c.maxAskedUs);
      total += us > 0 ? us : 0;
    }
    EXPECT_EQ(total, c.totalUs);
    if (c.totalUs > 0) {
      EXPECT_EQ(asked.size(), 1u);
    }
  }
}

std::atomic<int> gSignals{0};
void OnSignal(int) { gSignals.fetch_add(1); }

// A signal that interrupts the sleep does not cut it short: the sleep goes on for the time
// left. The signal is sent again until it has interrupted the sleep at least once.
TEST(ModhostSleepMs, ASignalDoesNotCutTheSleepShort) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: select fails with EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  gInterrupted = 0;
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([self, &done] {
    while (!done.load() && gInterrupted.load() == 0) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  SleepMs(1500);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(gInterrupted.load(), 1) << "no signal reached the sleep";
  EXPECT_GE(gSignals.load(), 1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1490));
}

}  // namespace
}  // namespace modhost
