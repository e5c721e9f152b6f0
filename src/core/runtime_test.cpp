/*
 * Starts real runtimes and checks which threads the work lands on, in what order it runs and how
 * it ends. Tasks and posted handlers report back to the test thread through promises, and most
 * waits on them have a time limit, so a stuck runtime fails a test instead of hanging it. Handlers
 * refer to locals of the test body, which therefore has to outlive them. One test also counts
 * thread sleeps from /proc, which ties it to Linux.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "testing/wait.h"

using namespace vantore;

TEST(Runtime, TasksRunOnWorkersAndBlockingWorkOnItsOwnPool)
{
    // Two workers and a single blocking thread keep the two groups small but separate.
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
    // The pointers are parameters, not captures. The closure is a temporary that is gone once this
    // statement ends, while parameters are copied into the coroutine's frame and last as long as
    // the task.
    runtime->spawn([](Runtime* rt, std::promise<Seen>* done) -> asio::awaitable<void> {
        Seen seen;
        seen.task = std::this_thread::get_id();
        seen.task_on_worker = rt->on_worker_thread();
        // Capturing `seen` by reference works because it lives in the coroutine's frame, which
        // stays suspended until the work has returned.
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
    // The task may resume on a different worker from the one it started on, so the blocking thread
    // is compared with both.
    EXPECT_NE(seen.blocking, seen.after);
    EXPECT_TRUE(seen.resumed_on_worker) << "the task comes back to the runtime after blocking work";
}

TEST(Runtime, StopEndsEvenWithTasksStillWaiting)
{
    auto runtime = Runtime::start(Runtime::Options{2, 1});
    std::promise<void> started;
    runtime->spawn([](std::promise<void>* started) -> asio::awaitable<void> {
        // A day is far longer than the test, so stop() can only return by abandoning the wait, not
        // by letting it finish.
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
    // The runtime has threads of its own. This style runs the death test in a freshly started
    // process instead of continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto runtime = Runtime::start(Runtime::Options{1, 1});
            runtime->spawn([]() -> asio::awaitable<void> {
                throw std::runtime_error("boom");
                // Unreachable, but it makes the lambda a coroutine. Without it the exception would
                // leave the call itself, before spawn() had a task whose failure it could catch.
                co_return;
            }());
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        "exception escaped a runtime task");
}

namespace {

// Voluntary sleeps of every runtime worker of this process so far, read from
// the kernel's per-thread tally.
long worker_sleeps()
{
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // The name is the one the Runtime constructor gives its workers. At 14 characters it fits
        // the 15 that Linux keeps; a longer name would be cut short and would not match here.
        if (name != "runtime-worker") {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // The match must be at the start of the line, because "nonvoluntary_ctxt_switches:"
            // contains the same words.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

}  // namespace

// A timer that fires wakes the one worker that waits on the clock, which runs
// the task itself: an idle worker is not woken for each firing.
TEST(Runtime, ATimerWakesOneWorkerNotTwo)
{
    // With four workers, three have nothing to do, so a needless wake-up would show in the count.
    auto runtime = Runtime::start(Runtime::Options{4, 1});
    constexpr int TICKS = 40;
    std::promise<void> done;
    std::promise<void> started;
    long before = 0;
    runtime->spawn([](std::promise<void>* started, std::promise<void>* done) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        started->set_value();
        // This longer first wait leaves room for the test to take its starting count, about 50 ms
        // in, before the quick firings begin.
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
        for (int i = 0; i < TICKS; ++i) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        done->set_value();
    }(&started, &done));
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    before = worker_sleeps();
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The runtime must still be alive here: a thread that has ended disappears from
    // /proc/self/task and would take its tally with it.
    long slept = worker_sleeps() - before;
    // About one sleep per firing; a second worker woken each time doubles it.
    EXPECT_LT(slept, TICKS * 3 / 2) << "workers woke " << slept << " times for " << TICKS << " firings";
}

// Work posted from outside the workers still runs beside a busy worker: two
// handlers that each wait for the other finish only when both run at once.
TEST(Runtime, WorkFromOutsideRunsBesideABusyWorker)
{
    auto runtime = Runtime::start(Runtime::Options{2, 1});
    std::promise<void> first_in;
    std::promise<void> second_in;
    auto first_seen = first_in.get_future().share();
    auto second_seen = second_in.get_future().share();
    std::promise<bool> first_done;
    std::promise<bool> second_done;
    // Each handler announces itself before it waits for the other. Run one after the other, the
    // first would sit out its ten seconds and report false.
    asio::post(runtime->executor(), [&] {
        first_in.set_value();
        first_done.set_value(second_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    });
    asio::post(runtime->executor(), [&] {
        second_in.set_value();
        second_done.set_value(first_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    });
    EXPECT_TRUE(first_done.get_future().get());
    EXPECT_TRUE(second_done.get_future().get());
}

// Five areas whose work waits on a stalled peer hold five lanes, more than
// the blocking pool has threads; a sixth area's work, a task's work on a lane
// and the pool's work still run, and each lane runs its work in the order it
// came.
TEST(Runtime, EachLaneKeepsItsOrderAndNoLaneWaitsOnAnother)
{
    // Four blocking threads against five stalled areas: if lanes borrowed threads from the pool,
    // the fifth area could not start.
    auto runtime = Runtime::start(Runtime::Options{2, 4});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> held{0};
    const std::vector<std::string> stalled = {"a", "b", "c", "d", "e"};
    for (const auto& area : stalled) {
        // Each handler holds its own copy of the shared future, so one set_value() frees all five
        // lanes.
        asio::post(runtime->lane(area), [&held, released] {
            ++held;
            released.wait();
        });
    }
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        // These fifty items queue behind lane a's stalled handler, so `order` has to stay empty
        // until the release.
        asio::post(runtime->lane("a"), [&mutex, &order, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(vantore::testing::wait_until([&] { return held.load() == 5; }))
        << "every stalled area holds its own lane at once";
    std::promise<void> other_ran;
    asio::post(runtime->lane("f"), [&other_ran] { other_ran.set_value(); });
    EXPECT_EQ(other_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::promise<std::pair<int, bool>> task_done;
    Runtime* rt = runtime.get();
    runtime->spawn([](Runtime* rt, std::promise<std::pair<int, bool>>* done) -> asio::awaitable<void> {
        std::string area = "g";
        auto seven = [] { return 7; };
        auto eight = [] { return 8; };
        // The lane "g" is made by this very call, from a worker thread, and the task resumes with
        // 7. Adding the pool's 8 gives the 15 checked below.
        int on_lane = co_await rt->run_in_lane(area, std::move(seven));
        int on_pool = co_await rt->run_blocking(std::move(eight));
        done->set_value({on_lane + on_pool, rt->on_worker_thread()});
    }(rt, &task_done));
    auto task = task_done.get_future();
    ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(task.get(), std::make_pair(15, true));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty()) << "lane a's work waits behind its own stalled work";
    }

    release.set_value();
    std::promise<void> a_done;
    // A lane runs its work in posted order, so once this last item has run, the fifty before it
    // are done and `order` can be read without the lock.
    asio::post(runtime->lane("a"), [&a_done] { a_done.set_value(); });
    ASSERT_EQ(a_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(runtime->lane("a"), runtime->lane("a"));
    // Seven lanes are "a" to "e", "f" and "g". Asking for "a" again finds the existing lane and
    // adds none.
    EXPECT_EQ(runtime->lane_count(), 7u);

    // After stop nothing runs, on an old lane or a new one, and nothing hangs.
    runtime->stop();
    std::atomic<bool> ran{false};
    asio::post(runtime->lane("a"), [&ran] { ran = true; });
    // The lane "h" is first asked for after stop(), so it is made already stopped and its work is
    // not run.
    asio::post(runtime->lane("h"), [&ran] { ran = true; });
    EXPECT_FALSE(ran.load());
}
