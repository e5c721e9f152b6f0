/*
 * Implements a clock on real time and one moved by hand. The manual clock keeps its time and a
 * sorted set of sleepers' deadlines under one mutex; moving the time notifies a shared condition
 * variable, and each sleeper then checks its own deadline.
 */
#include "core/steady_clock.h"

#include <thread>

namespace vantore {

SteadyClock::time_point SystemSteadyClock::now() const
{
    return std::chrono::steady_clock::now();
}

void SystemSteadyClock::sleep_until(time_point deadline, duration at_most)
{
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > duration::zero()) {
        std::this_thread::sleep_for(std::min(left, at_most));
    }
}

std::shared_ptr<SteadyClock> SystemSteadyClock::shared()
{
    static auto clock = std::make_shared<SystemSteadyClock>();
    return clock;
}

SteadyClock::time_point ManualSteadyClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualSteadyClock::sleep_until(time_point deadline, duration at_most)
{
    std::unique_lock lock(m_mutex);
    if (m_now >= deadline) {
        return;
    }
    // Equal deadlines get separate entries in the multiset. Keeping the iterator lets this sleeper
    // erase just its own entry, while erasing by value would remove the others too.
    auto mine = m_deadlines.insert(deadline);
    m_moved.wait_for(lock, at_most, [&] { return m_now >= deadline; });
    m_deadlines.erase(mine);
}

void ManualSteadyClock::advance(duration by)
{
    {
        std::lock_guard lock(m_mutex);
        m_now += by;
    }
    m_moved.notify_all();
}

bool ManualSteadyClock::wake_next_sleeper()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_deadlines.empty()) {
            return false;
        }
        // A sleeper that is due but hasn't run yet still has its old deadline listed; the max
        // keeps the clock from going backwards to it.
        m_now = std::max(m_now, *m_deadlines.begin());
    }
    // Sleepers share the condition variable but wait for different deadlines, so all of them have
    // to check.
    m_moved.notify_all();
    return true;
}

std::size_t ManualSteadyClock::sleepers() const
{
    std::lock_guard lock(m_mutex);
    return m_deadlines.size();
}

}  // namespace vantore
