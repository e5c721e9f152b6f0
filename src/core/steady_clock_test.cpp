/*
 * Checks both clocks for the two ways a sleep ends: the deadline is reached, or the real-time
 * bound runs out. The manual clock is tested with a second thread that sleeps while the test moves
 * time, and the system clock with short real sleeps.
 */
#include "core/steady_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vantore {
namespace {

using namespace std::chrono_literals;

TEST(ManualSteadyClock, ASleeperWakesWhenTimeReachesItsDeadline)
{
    ManualSteadyClock clock;
    auto start = clock.now();
    auto woke = std::async(std::launch::async, [&] {
        clock.sleep_until(start + 30s, 1min);
        return clock.now();
    });
    // Waits until the other thread is registered as a sleeper; before that, wake_next_sleeper
    // could find nobody and return false.
    while (clock.sleepers() == 0) {
        std::this_thread::yield();
    }
    clock.advance(10s);
    EXPECT_EQ(woke.wait_for(100ms), std::future_status::timeout) << "woke 20 s before its deadline";
    EXPECT_EQ(clock.sleepers(), 1u);

    ASSERT_TRUE(clock.wake_next_sleeper());
    ASSERT_EQ(woke.wait_for(5s), std::future_status::ready);
    // The clock stood at start + 10 s and jumps to the deadline itself, not 30 s further.
    EXPECT_EQ(woke.get(), start + 30s);
    // The sleeper removes its entry before sleep_until returns, so once get() has returned the
    // count is settled.
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_FALSE(clock.wake_next_sleeper());
    EXPECT_EQ(clock.now(), start + 30s);
}

TEST(ManualSteadyClock, ASleeperAlsoWakesAfterItsRealTimeBound)
{
    ManualSteadyClock clock;
    auto start = clock.now();
    auto real = std::chrono::steady_clock::now();
    clock.sleep_until(start + 1h, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - real, 50ms);
    EXPECT_EQ(clock.now(), start);
    clock.sleep_until(start, 1h);  // a deadline already reached returns at once
}

TEST(SystemSteadyClock, SleepsToTheDeadlineOrTheBound)
{
    auto& clock = *SystemSteadyClock::shared();
    auto t0 = clock.now();
    clock.sleep_until(t0 + 1h, 30ms);
    auto t1 = clock.now();
    EXPECT_GE(t1 - t0, 30ms);
    // A wide upper limit tolerates a slow machine yet still shows that the one-hour deadline
    // wasn't waited for.
    EXPECT_LT(t1 - t0, 10s);
    clock.sleep_until(t1 + 20ms, 1h);
    EXPECT_GE(clock.now() - t1, 20ms);
}

}  // namespace
}  // namespace vantore
