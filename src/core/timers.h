#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantore {

// Steady time and the waits on it. Components that time things out or wait
// between attempts take one, so that tests move time by hand instead of
// sleeping.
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

    // The steady clock of the machine and real timers.
    static std::shared_ptr<TimerSource> steady();
};

// Time that stands still until a test moves it; waits end when it passes
// their deadline.
class ManualTimerSource final : public TimerSource {
public:
    time_point now() const override;
    boost::asio::awaitable<bool> wait_until(time_point deadline) override;

    // Moves time on and ends every wait whose deadline it reached.
    void advance(duration by);
    // The waits in progress, and the earliest deadline among them.
    std::size_t waiting() const;
    std::optional<time_point> next_deadline() const;
    // How many waits have begun so far: a count that moves while the
    // waiting side is busy.
    std::size_t started() const;

    struct Waiter;

private:
    void remove(const Waiter* waiter);

    mutable std::mutex m_mutex;
    time_point m_now{std::chrono::hours(1)};
    std::vector<std::shared_ptr<Waiter>> m_waiters;
    std::size_t m_started = 0;
};

}  // namespace vantore
