#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantore {

namespace asio = boost::asio;

// The program's asynchronous runtime: one io_context that a few worker threads
// run, where tasks are C++20 coroutines; a separate pool for short work that
// blocks, so that such work never holds up the tasks; and one lane per area
// for the blocking work of that area.
//
// A lane runs its work one item at a time, in the order it was posted, on a
// thread of its own: the lane's thread starts with the area's first work and
// stays until the runtime stops. An area that waits on a stalled peer holds
// only its own lane, never another area's, never the pool and never a task.
// Lane names are a fixed set (the areas of the command table, and a few of
// the program's own such as "update"), never made from outside input, so the
// lanes' threads are bounded by that set.
class Runtime {
public:
    struct Options {
        std::size_t workers = 0;  // 0: between 2 and 4, by the number of processors
        std::size_t blocking = 4;  // threads of the blocking pool
    };

    // Starts the worker threads at once. Failing to create a thread ends the
    // process: nothing of the program can run without them.
    static std::unique_ptr<Runtime> start();
    static std::unique_ptr<Runtime> start(Options options);

    // Stops and joins everything still running.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context::executor_type executor() { return m_io.get_executor(); }
    asio::thread_pool::executor_type blocking_executor() { return m_blocking.get_executor(); }
    std::size_t worker_count() const { return m_workers.size(); }

    // The lane of `area`, made at its first use. Work posted to it runs in
    // the order it came, one item at a time, on the lane's own thread
    // ("lane-<area>"). After stop() it runs nothing.
    asio::thread_pool::executor_type lane(std::string_view area);
    // How many lanes have been made.
    std::size_t lane_count();

    // Starts a task and lets go of it: its outcome must reach whoever waits
    // through the task's own means (a reply, an event). An exception that
    // escapes a task is a fault and ends the process.
    void spawn(asio::awaitable<void> task);
    // The same on the strand of `area`: the area's tasks start in the order
    // they were spawned and take turns between their waits, so the first
    // steps of two calls of one area never swap. Their waits still overlap.
    void spawn_in_order(std::string_view area, asio::awaitable<void> task);

    // Runs `work` on the blocking pool and resumes the awaiting task on the
    // runtime with its result.
    // Not a coroutine itself, and the work is a plain function object posted
    // to the pool: g++ 12 mishandles closures held by coroutine frames.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F>> run_blocking(F work)
    {
        return run_on(m_blocking.get_executor(), std::move(work));
    }

    // The same on the lane of `area`: in order with the area's other
    // blocking work, and never holding another area's. For a wait longer than
    // a keyring call (a download, a sign-in) that can only block.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F>> run_in_lane(std::string_view area, F work)
    {
        return run_on(lane(area), std::move(work));
    }

    // Whether the calling thread is one of the runtime's workers.
    bool on_worker_thread() { return m_io.get_executor().running_in_this_thread(); }

    // Stops taking work, abandons queued tasks and joins every thread. Safe to
    // call more than once; the destructor calls it.
    void stop();

private:
    explicit Runtime(Options options);

    template <typename F>
    static asio::awaitable<std::invoke_result_t<F>> run_on(asio::thread_pool::executor_type pool, F work)
    {
        using R = std::invoke_result_t<F>;
        return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
            [pool](auto handler, F w) {
                asio::post(pool, [h = std::move(handler), w = std::move(w)]() mutable {
                    R result = w();
                    auto home = asio::get_associated_executor(h);
                    asio::dispatch(home,
                                   [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
                });
            },
            asio::use_awaitable, std::move(work));
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    asio::thread_pool m_blocking;
    std::vector<std::thread> m_workers;
    std::mutex m_lanes_mutex;
    // One single-thread pool per area; the map only grows, so an executor
    // handed out stays valid until stop().
    std::map<std::string, std::unique_ptr<asio::thread_pool>, std::less<>> m_lanes;
    bool m_lanes_stopped = false;
    std::map<std::string, asio::strand<asio::io_context::executor_type>, std::less<>> m_task_strands;
    std::atomic<bool> m_stopped{false};
};

}  // namespace vantore
