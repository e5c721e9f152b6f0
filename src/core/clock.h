#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace vantore {

// Unix seconds with fraction from the system's wall clock; a clock set before
// 1970 gives 0. Every stored and published time of the program uses it.
double unix_now();

// Converts a system_clock time point the same way unix_now() does.
double unix_seconds(std::chrono::system_clock::time_point tp);

// Wall clock that components take so that tests can move time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;  // Unix seconds with fraction
};

class SystemClock final : public Clock {
public:
    double now() const override { return unix_now(); }
    static std::shared_ptr<Clock> shared();
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'700'000'000.0) : m_now(start) {}
    double now() const override { return m_now.load(); }
    void set(double t) { m_now.store(t); }
    void advance(double seconds) { m_now.store(m_now.load() + seconds); }

private:
    std::atomic<double> m_now;
};

}  // namespace vantore
