#include "studio/loopback_link.h"

namespace vantore {

void LoopbackLink::report(std::optional<LoopbackFormat> format)
{
    std::lock_guard lock(m_mutex);
    if (!m_waiting || m_reported) {
        return;
    }
    m_reported = true;
    m_format = format;
    m_changed.notify_all();
}

std::optional<UniqueFd> LoopbackLink::wait_stdin()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_stdin.has_value() || m_given_up; });
    if (!m_stdin) {
        return std::nullopt;
    }
    auto fd = std::move(m_stdin);
    m_stdin.reset();
    return fd;
}

void LoopbackLink::loopback_ended()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_stdin.reset();
}

std::optional<LoopbackFormat> LoopbackLink::wait_format(TimerSource& timers, TimerSource::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    // The report wakes the wait at once; the timers decide when it is late
    // (a test's time moves by hand), looked at between short waits.
    while (!m_reported && !m_ended && timers.now() < deadline) {
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    m_waiting = false;
    return m_reported ? m_format : std::nullopt;
}

void LoopbackLink::hand_stdin(UniqueFd fd)
{
    std::lock_guard lock(m_mutex);
    if (m_ended) {
        return;  // closed as it goes
    }
    m_stdin = std::move(fd);
    m_changed.notify_all();
}

void LoopbackLink::give_up()
{
    std::lock_guard lock(m_mutex);
    m_given_up = true;
    m_stdin.reset();
    m_changed.notify_all();
}

}  // namespace vantore
