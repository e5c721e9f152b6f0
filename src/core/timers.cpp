#include "core/timers.h"

#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantore {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class SteadyTimerSource final : public TimerSource {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<bool> wait_until(time_point deadline) override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto [ec] = co_await timer.async_wait(use_tuple);
        co_return !ec;
    }
    void sleep_until(time_point deadline, duration at_most) override
    {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left > duration::zero()) {
            std::this_thread::sleep_for(std::min(left, at_most));
        }
    }
};

}  // namespace

std::shared_ptr<TimerSource> TimerSource::steady()
{
    static auto source = std::make_shared<SteadyTimerSource>();
    return source;
}

// One wait in progress. A concurrent channel, because time is moved on the
// test's thread while the wait sits on the waiter's executor; a signal sent
// before the wait starts is kept.
struct ManualTimerSource::Waiter {
    Waiter(asio::any_io_executor ex, time_point at) : deadline(at), channel(std::move(ex), 1) {}
    time_point deadline;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

TimerSource::time_point ManualTimerSource::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

asio::awaitable<bool> ManualTimerSource::wait_until(time_point deadline)
{
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
    {
        std::lock_guard lock(m_mutex);
        if (m_now >= deadline) {
            co_return true;
        }
        m_waiters.push_back(waiter);
        ++m_started;
    }
    // However the wait ends, even by its coroutine being destroyed, it leaves
    // the list.
    struct Leave {
        ManualTimerSource* source;
        const Waiter* waiter;
        ~Leave() { source->remove(waiter); }
    } leave{this, waiter.get()};
    auto [ec] = co_await waiter->channel.async_receive(use_tuple);
    co_return !ec;
}

void ManualTimerSource::remove(const Waiter* waiter)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_waiters, [&](const auto& w) { return w.get() == waiter; });
}

void ManualTimerSource::sleep_until(time_point deadline, duration at_most)
{
    std::unique_lock lock(m_mutex);
    if (m_now >= deadline) {
        return;
    }
    auto mine = m_sleepers.insert(deadline);
    ++m_started;
    m_moved.wait_for(lock, at_most, [&] { return m_now >= deadline; });
    m_sleepers.erase(mine);
}

void ManualTimerSource::advance(duration by)
{
    std::unique_lock lock(m_mutex);
    m_now += by;
    end_due_waits(lock);
}

bool ManualTimerSource::wake_next_sleeper()
{
    std::unique_lock lock(m_mutex);
    auto next = earliest_deadline();
    if (!next) {
        return false;
    }
    m_now = std::max(m_now, *next);
    end_due_waits(lock);
    return true;
}

void ManualTimerSource::end_due_waits(std::unique_lock<std::mutex>& lock)
{
    // The signal is sent under the lock, and the list's reference dropped
    // there too: the waiting coroutine holds the other one until it ends, so
    // a channel is only ever destroyed by its own wait, never here on the
    // thread that moves time, which may still be running after the waiter's
    // io_context is gone. A send never runs the wait inline; it is posted to
    // the wait's executor.
    std::erase_if(m_waiters, [&](const auto& w) {
        if (w->deadline > m_now) {
            return false;
        }
        w->channel.try_send(boost::system::error_code());
        return true;
    });
    lock.unlock();
    m_moved.notify_all();
}

std::size_t ManualTimerSource::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters.size() + m_sleepers.size();
}

std::size_t ManualTimerSource::sleepers() const
{
    std::lock_guard lock(m_mutex);
    return m_sleepers.size();
}

std::size_t ManualTimerSource::started() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

std::optional<TimerSource::time_point> ManualTimerSource::next_deadline() const
{
    std::lock_guard lock(m_mutex);
    return earliest_deadline();
}

std::optional<TimerSource::time_point> ManualTimerSource::earliest_deadline() const
{
    std::optional<time_point> next;
    if (!m_sleepers.empty()) {
        next = *m_sleepers.begin();
    }
    for (const auto& w : m_waiters) {
        if (!next || w->deadline < *next) {
            next = w->deadline;
        }
    }
    return next;
}

}  // namespace vantore
