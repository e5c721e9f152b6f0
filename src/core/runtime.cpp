#include "core/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include <boost/asio/post.hpp>

#include "core/result.h"
#include "core/threads.h"

namespace vantore {

namespace {

std::size_t default_workers()
{
    std::size_t cpus = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cpus, 2, 4);
}

}  // namespace

std::unique_ptr<Runtime> Runtime::start()
{
    return start(Options{});
}

std::unique_ptr<Runtime> Runtime::start(Options options)
{
    return std::unique_ptr<Runtime>(new Runtime(options));
}

// The io_context is told to expect one thread at a time: work that a task
// starts, and the handlers one wait of the reactor yields, then run on the
// thread that has them instead of waking an idle worker for each (a timer
// otherwise woke two threads). Work posted from outside the workers (the
// window thread, the blocking pool, named threads) still wakes an idle
// worker, so a busy worker never holds it up; the hint keeps every lock.
Runtime::Runtime(Options options)
    : m_io(1), m_guard(asio::make_work_guard(m_io)), m_blocking(std::max<std::size_t>(options.blocking, 1))
{
    std::size_t workers = options.workers == 0 ? default_workers() : options.workers;
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            m_workers.emplace_back([this] {
                name_this_thread("runtime-worker");
                m_io.run();
            });
        } catch (const std::system_error&) {
            VANTORE_ASSERT(false, "the runtime could not start its worker threads");
        }
    }
}

Runtime::~Runtime()
{
    stop();
}

void Runtime::spawn(asio::awaitable<void> task)
{
    asio::co_spawn(m_io, std::move(task),
                   [](std::exception_ptr error) { VANTORE_ASSERT(!error, "an exception escaped a runtime task"); });
}

void Runtime::spawn_in_order(std::string_view area, asio::awaitable<void> task)
{
    std::unique_lock lock(m_lanes_mutex);
    auto found = m_task_strands.find(area);
    if (found == m_task_strands.end()) {
        found = m_task_strands.emplace(std::string(area), asio::make_strand(m_io.get_executor())).first;
    }
    auto strand = found->second;
    lock.unlock();
    asio::co_spawn(strand, std::move(task),
                   [](std::exception_ptr error) { VANTORE_ASSERT(!error, "an exception escaped a runtime task"); });
}

asio::thread_pool::executor_type Runtime::lane(std::string_view area)
{
    std::lock_guard lock(m_lanes_mutex);
    auto found = m_lanes.find(area);
    if (found != m_lanes.end()) {
        return found->second->get_executor();
    }
    auto pool = std::make_unique<asio::thread_pool>(1);
    if (m_lanes_stopped) {
        // Nothing runs after stop(): the lane is made stopped.
        pool->stop();
        pool->join();
    } else {
        asio::post(*pool, [name = "lane-" + std::string(area)] { name_this_thread(name); });
    }
    auto executor = pool->get_executor();
    m_lanes.emplace(std::string(area), std::move(pool));
    return executor;
}

std::size_t Runtime::lane_count()
{
    std::lock_guard lock(m_lanes_mutex);
    return m_lanes.size();
}

void Runtime::stop()
{
    if (m_stopped.exchange(true)) {
        return;
    }
    m_guard.reset();
    m_io.stop();
    for (auto& worker : m_workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    std::vector<asio::thread_pool*> lanes;
    {
        std::lock_guard lock(m_lanes_mutex);
        m_lanes_stopped = true;
        for (auto& [area, pool] : m_lanes) {
            pool->stop();
            lanes.push_back(pool.get());
        }
    }
    // A lane's thread may be inside a body that waits on its peer; the join
    // waits for that body, never for the work queued behind it.
    for (auto* pool : lanes) {
        pool->join();
    }
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace vantore
