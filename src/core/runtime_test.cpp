#include "core/runtime.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

using namespace vantore;

TEST(Runtime, TasksRunOnWorkersAndBlockingWorkOnItsOwnPool)
{
    auto runtime = Runtime::start(Runtime::Options{2, 1});
    EXPECT_EQ(runtime->worker_count(), 2u);
    EXPECT_FALSE(runtime->on_worker_thread());

    struct Seen {
        std::thread::id task;
        std::thread::id blocking;
        std::thread::id after;
        int value = 0;
        bool task_on_worker = false;
        bool resumed_on_worker = false;
    };
    std::promise<Seen> done;
    Runtime* rt = runtime.get();
    runtime->spawn([](Runtime* rt, std::promise<Seen>* done) -> asio::awaitable<void> {
        Seen seen;
        seen.task = std::this_thread::get_id();
        seen.task_on_worker = rt->on_worker_thread();
        seen.value = co_await rt->run_blocking([&seen] {
            seen.blocking = std::this_thread::get_id();
            return 42;
        });
        seen.after = std::this_thread::get_id();
        seen.resumed_on_worker = rt->on_worker_thread();
        done->set_value(seen);
    }(rt, &done));

    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto seen = future.get();
    EXPECT_TRUE(seen.task_on_worker);
    EXPECT_EQ(seen.value, 42);
    EXPECT_NE(seen.blocking, seen.task);
    EXPECT_NE(seen.blocking, seen.after);
    EXPECT_TRUE(seen.resumed_on_worker) << "the task comes back to the runtime after blocking work";
}

TEST(Runtime, StopEndsEvenWithTasksStillWaiting)
{
    auto runtime = Runtime::start(Runtime::Options{2, 1});
    std::promise<void> started;
    runtime->spawn([](std::promise<void>* started) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
        started->set_value();
        co_await timer.async_wait(asio::use_awaitable);
    }(&started));
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    runtime->stop();
    runtime->stop();  // a second stop is harmless
    SUCCEED();
}

TEST(Runtime, AnExceptionEscapingATaskEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto runtime = Runtime::start(Runtime::Options{1, 1});
            runtime->spawn([]() -> asio::awaitable<void> {
                throw std::runtime_error("boom");
                co_return;
            }());
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        "exception escaped a runtime task");
}
