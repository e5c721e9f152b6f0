#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/clock.h"
#include "core/event_bus.h"
#include "sysmon/sampler.h"
#include "sysmon/system_sample.h"

namespace vantore {

class Store;

// The samples of the minute being measured; their averages become that
// minute's row once a sample of a later minute arrives.
struct MinuteState {
    std::int64_t minute = 0;
    std::vector<SystemSample> samples;
};

// Unix seconds as a whole minute: too large gives the largest value, not a
// number gives 0.
std::int64_t minute_of(double unix_seconds);

// The PC monitor's shared state: the latest sample, the last ten minutes of
// samples, which sensors this PC offers, the watched executables and how many
// System pages are on screen.
class SystemMonitor {
public:
    static constexpr std::size_t HISTORY_MAX = 600;  // samples
    static constexpr double HISTORY_SECONDS = 600.0;
    static constexpr std::int64_t MINUTES_KEPT = 1440;
    static constexpr std::uint32_t MAX_HOURS = 24;

    // "obs64.exe", "obs32.exe" and Linux's "obs".
    static std::vector<std::string> default_watched();

    explicit SystemMonitor(std::vector<std::string> watched = default_watched(),
                           std::shared_ptr<Clock> clock = SystemClock::shared());

    SystemSample latest() const;
    json latest_sample() const;  // the latest sample's JSON form
    json sensor_support() const;  // {} until the first sample
    std::vector<SystemSample> history() const;  // oldest first

    std::vector<std::string> watched() const;
    // Lower-case executable names; the launcher's refresh replaces them.
    void set_watched(std::vector<std::string> names);

    // System pages on screen; above 0 the sampler takes a sample every second.
    std::atomic<std::uint32_t> visible_views{0};
    // A page came (true) or went (false); never below 0. Replies {"ok": true}.
    json sys_visible(bool on);

    // {live, minutes, hours, max_hours}: the history and the per-minute rows
    // of the last `hours` hours (absent or 0: 1, at most 24), or the store's
    // error text.
    tl::expected<json, std::string> sys_history(std::optional<std::uint32_t> hours, Store& store) const;

    // Takes a new sample: support flags, history, latest, the `system.sample`
    // event and, when the sample opens a new minute, the previous minute's row.
    // A failing database write is dropped.
    void record(const SystemSample& sample, const EventBus& events, Store* store, MinuteState& minute);

private:
    std::shared_ptr<Clock> m_clock;
    mutable std::mutex m_watched_mutex;
    std::vector<std::string> m_watched;
    mutable std::mutex m_latest_mutex;
    SystemSample m_latest;
    mutable std::mutex m_history_mutex;
    std::deque<SystemSample> m_history;
    mutable std::mutex m_support_mutex;
    json m_support = json::object();
};

// The sampler task: samples every second while a System page is visible,
// else every 5 seconds, and hands each sample to the monitor. Runs until the
// runtime drops it. The first sample comes one pause after the start.
boost::asio::awaitable<void> run_system_sampler(std::shared_ptr<SystemMonitor> monitor, EventBus events,
                                                std::shared_ptr<Store> store, SamplerOptions options = {});

}  // namespace vantore
