/*
 * Checks both kinds of wait, the coroutine's and the thread's, on manual time and on the machine's
 * steady clock. The manual tests begin a wait elsewhere, spin until the source counts it, and only
 * then move time, so that the move meets a wait in progress. Results come back through futures,
 * which are polled with a real-time limit before `get()` is called. Short limits show that a wait
 * is still pending; long ones only bound a failing run.
 */
#include "core/timers.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.h"

using namespace vantore;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool settles_within(std::future<bool>& f, std::chrono::milliseconds limit)
{
    return f.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST(ManualTimerSource, AWaitEndsOnlyWhenTimeReachesItsDeadline)
{
    auto runtime = Runtime::start(Runtime::Options{2, 1});
    auto time = std::make_shared<ManualTimerSource>();
    auto start = time->now();
    auto wait = asio::co_spawn(runtime->executor(), time->wait_until(start + 10s), asio::use_future);

    // The coroutine starts on the runtime's executor, so the wait may not be registered yet when
    // `co_spawn` returns.
    while (time->waiting() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(time->next_deadline(), start + 10s);
    // Stops 1 ms short of the 10 s deadline, then lands exactly on it: reaching the deadline is
    // enough, passing it isn't needed.
    time->advance(9999ms);
    EXPECT_FALSE(settles_within(wait, 50ms));
    time->advance(1ms);
    ASSERT_TRUE(settles_within(wait, 5s));
    EXPECT_TRUE(wait.get());
    EXPECT_EQ(time->waiting(), 0u);
    EXPECT_EQ(time->now(), start + 10s);

    // A deadline already passed ends at once.
    auto past = asio::co_spawn(runtime->executor(), time->wait_until(start), asio::use_future);
    ASSERT_TRUE(settles_within(past, 5s));
    EXPECT_TRUE(past.get());
    runtime->stop();
}

TEST(ManualTimerSource, AWaitThatLosesARaceLeavesNothingBehind)
{
    auto runtime = Runtime::start(Runtime::Options{2, 1});
    auto time = std::make_shared<ManualTimerSource>();
    auto start = time->now();
    // The shorter wait wins; the longer one is cancelled and leaves the list.
    auto race = asio::co_spawn(
        runtime->executor(),
        [](std::shared_ptr<ManualTimerSource> t, TimerSource::time_point at) -> asio::awaitable<bool> {
            // The 1 s wait is the second operand, so its win gives index 1. `||` cancels the loser
            // and resumes only when both have ended, so the count can be checked as soon as the
            // future is ready. The source and start time are parameters because the coroutine
            // frame keeps those, while captures would die with the temporary lambda.
            auto got = co_await (t->wait_until(at + 1h) || t->wait_until(at + 1s));
            co_return got.index() == 1;
        }(time, start),
        asio::use_future);
    // Both waits must be in the list, or the loser's removal would go untested.
    while (time->waiting() < 2) {
        std::this_thread::yield();
    }
    time->advance(1s);
    ASSERT_TRUE(settles_within(race, 5s));
    EXPECT_TRUE(race.get());
    EXPECT_EQ(time->waiting(), 0u);
    runtime->stop();
}

TEST(SteadyTimerSource, WaitsRealTime)
{
    auto runtime = Runtime::start(Runtime::Options{1, 1});
    auto timers = TimerSource::steady();
    auto start = timers->now();
    auto wait = asio::co_spawn(runtime->executor(), timers->wait_until(start + 20ms), asio::use_future);
    ASSERT_TRUE(settles_within(wait, 5s));
    EXPECT_TRUE(wait.get());
    // Only the lower bound is checked, since a busy machine may resume the coroutine late.
    EXPECT_GE(timers->now() - start, 20ms);
    runtime->stop();
}

// The thread side of the same time: sleepers wake when a test moves it.
TEST(ManualTimerSource, ASleeperWakesWhenTimeReachesItsDeadline)
{
    ManualTimerSource clock;
    auto start = clock.now();
    // A deferred call would run only inside `get()`, and the loop below would spin for ever. The
    // future is declared after the clock, so it joins the thread before the clock is destroyed.
    auto woke = std::async(std::launch::async, [&] {
        clock.sleep_until(start + 30s, 1min);
        return clock.now();
    });
    while (clock.sleepers() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(clock.waiting(), 1u);
    EXPECT_EQ(clock.next_deadline(), start + 30s);
    clock.advance(10s);
    EXPECT_EQ(woke.wait_for(100ms), std::future_status::timeout) << "woke 20 s before its deadline";
    EXPECT_EQ(clock.sleepers(), 1u);

    // Moves time by the 20 s still missing, from start + 10 s to start + 30 s.
    ASSERT_TRUE(clock.wake_next_sleeper());
    ASSERT_EQ(woke.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(woke.get(), start + 30s);
    EXPECT_EQ(clock.sleepers(), 0u);
    // With nothing waiting, the call must leave time where it is.
    EXPECT_FALSE(clock.wake_next_sleeper());
    EXPECT_EQ(clock.now(), start + 30s);
}

TEST(ManualTimerSource, ASleeperAlsoWakesAfterItsRealTimeBound)
{
    ManualTimerSource clock;
    auto start = clock.now();
    auto real = std::chrono::steady_clock::now();
    // Nobody moves manual time here, so only the 50 ms of real time can end the sleep.
    clock.sleep_until(start + 1h, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - real, 50ms);
    EXPECT_EQ(clock.now(), start);
    clock.sleep_until(start, 1h);  // a deadline already reached returns at once
}

// One source, both kinds of wait: moving time to the next deadline takes the
// earliest of a coroutine's wait and a thread's sleep, and ends only that one.
TEST(ManualTimerSource, CoroutinesAndThreadsWaitOnTheSameTime)
{
    auto runtime = Runtime::start(Runtime::Options{2, 1});
    auto time = std::make_shared<ManualTimerSource>();
    auto start = time->now();
    auto wait = asio::co_spawn(runtime->executor(), time->wait_until(start + 5s), asio::use_future);
    auto slept = std::async(std::launch::async, [&] {
        time->sleep_until(start + 8s, 1min);
        return time->now();
    });
    while (time->waiting() < 2) {
        std::this_thread::yield();
    }
    EXPECT_EQ(time->sleepers(), 1u);
    // The coroutine's deadline at 5 s comes before the thread's at 8 s, so the sleeper still has 3
    // s to go.
    ASSERT_TRUE(time->wake_next_sleeper());
    EXPECT_EQ(time->now(), start + 5s);
    ASSERT_TRUE(settles_within(wait, 5s));
    EXPECT_TRUE(wait.get());
    EXPECT_EQ(slept.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(time->wake_next_sleeper());
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(slept.get(), start + 8s);
    EXPECT_EQ(time->waiting(), 0u);
    runtime->stop();
}

TEST(SteadyTimerSource, SleepsToTheDeadlineOrTheBound)
{
    auto& clock = *TimerSource::steady();
    auto t0 = clock.now();
    clock.sleep_until(t0 + 1h, 30ms);
    auto t1 = clock.now();
    EXPECT_GE(t1 - t0, 30ms);
    // A generous upper bound, enough to show that the bound of 30 ms ended the sleep and not the
    // deadline an hour away.
    EXPECT_LT(t1 - t0, 10s);
    // Now the deadline is the nearer of the two limits.
    clock.sleep_until(t1 + 20ms, 1h);
    EXPECT_GE(clock.now() - t1, 20ms);
}
