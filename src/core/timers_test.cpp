#include "core/timers.h"

#include <gtest/gtest.h>

#include <future>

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

    while (time->waiting() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(time->next_deadline(), start + 10s);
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
            auto got = co_await (t->wait_until(at + 1h) || t->wait_until(at + 1s));
            co_return got.index() == 1;
        }(time, start),
        asio::use_future);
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
    EXPECT_GE(timers->now() - start, 20ms);
    runtime->stop();
}
