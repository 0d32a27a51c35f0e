// Trapping arithmetic and sleeping through signals.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "modhost/common/CommonUtil.h"

namespace modhost {
namespace {

TEST(ModhostTrapDeathTest, SleepSecOverflowAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SleepSec(INT64_MAX / 100), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(SleepSec(INT64_MIN / 999), ::testing::KilledBySignal(SIGABRT), "");
}

std::atomic<int> gSignals{0};
void OnSignal(int)
{
    gSignals.fetch_add(1);
}

TEST(ModhostSleepMs, ASignalDoesNotCutTheSleepShort)
{
    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: select fails with EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const pthread_t self = pthread_self();
    const auto start = std::chrono::steady_clock::now();
    std::thread interrupter([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(self, SIGUSR1);
    });
    SleepMs(600);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(gSignals.load(), 1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(590));
}

TEST(ModhostSleepMs, ZeroAndNegativeReturnAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    SleepMs(0);
    SleepMs(-5);
    SleepSec(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace modhost
