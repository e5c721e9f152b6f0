#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace vantore {

// Monotonic time and waits measured on it. Code that waits for a while
// (back-offs between retries) takes one, so that tests move time themselves
// instead of sleeping through it.
class SteadyClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~SteadyClock() = default;
    virtual time_point now() const = 0;
    // Blocks until this clock reaches `deadline` or `at_most` of real time has
    // passed, whichever comes first. Callers loop, looking at what else may end
    // their wait (a stop, a queue) between two calls.
    virtual void sleep_until(time_point deadline, duration at_most) = 0;
};

// The system's steady clock.
class SystemSteadyClock final : public SteadyClock {
public:
    time_point now() const override;
    void sleep_until(time_point deadline, duration at_most) override;
    static std::shared_ptr<SteadyClock> shared();
};

// A steady clock that only moves when told to. Threads sleeping on it wake
// when it is moved past their deadline (or their real-time bound passes).
class ManualSteadyClock final : public SteadyClock {
public:
    time_point now() const override;
    void sleep_until(time_point deadline, duration at_most) override;

    void advance(duration by);
    // When a thread sleeps on this clock now, moves the clock to the earliest
    // deadline among the sleepers and returns true; else leaves it.
    bool wake_next_sleeper();
    // Threads sleeping on this clock now.
    std::size_t sleepers() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_moved;
    time_point m_now{std::chrono::hours(1)};
    std::multiset<time_point> m_deadlines;
};

}  // namespace vantore
