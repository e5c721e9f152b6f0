#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantore {

// Steady time and the waits on it, for coroutines and for threads alike.
// Components that time things out or wait between attempts take one, so that
// tests move time by hand instead of sleeping.
class TimerSource {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~TimerSource() = default;
    virtual time_point now() const = 0;

    // Waits on the calling coroutine's executor until `deadline`: true when it
    // came, false when the wait was cancelled first (an `||` it lost, a
    // cancellation slot).
    virtual boost::asio::awaitable<bool> wait_until(time_point deadline) = 0;

    // Blocks the calling thread until `deadline` or until `at_most` of real
    // time has passed, whichever comes first. Callers loop, looking at what
    // else may end their wait (a stop, a queue) between two calls.
    virtual void sleep_until(time_point deadline, duration at_most) = 0;

    // The steady clock of the machine and real timers.
    static std::shared_ptr<TimerSource> steady();
};

// Time that stands still until a test moves it; waits of either kind end when
// it passes their deadline.
class ManualTimerSource final : public TimerSource {
public:
    time_point now() const override;
    boost::asio::awaitable<bool> wait_until(time_point deadline) override;
    void sleep_until(time_point deadline, duration at_most) override;

    // Moves time on and ends every wait whose deadline it reached.
    void advance(duration by);
    // When anything waits, moves time to the earliest deadline among the
    // waits (ending that wait) and returns true; else leaves time alone.
    bool wake_next_sleeper();

    // The waits in progress (coroutines and threads), and the earliest
    // deadline among them.
    std::size_t waiting() const;
    std::optional<time_point> next_deadline() const;
    // The threads asleep in `sleep_until` now.
    std::size_t sleepers() const;
    // How many waits have begun so far: a count that moves while the
    // waiting side is busy.
    std::size_t started() const;

    struct Waiter;

private:
    void remove(const Waiter* waiter);
    // With the lock held: ends the waits that time has reached; unlocks.
    void end_due_waits(std::unique_lock<std::mutex>& lock);
    std::optional<time_point> earliest_deadline() const;  // with the lock held

    mutable std::mutex m_mutex;
    std::condition_variable m_moved;
    time_point m_now{std::chrono::hours(1)};
    std::vector<std::shared_ptr<Waiter>> m_waiters;
    std::multiset<time_point> m_sleepers;
    std::size_t m_started = 0;
};

}  // namespace vantore
