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
#include "sysmon/system_monitor.h"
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

// The PC monitor of this machine: the latest sample, the last ten minutes of
// samples, which sensors this PC offers and the watched executables.
class SampledSystemMonitor final : public SystemMonitor, public std::enable_shared_from_this<SampledSystemMonitor> {
public:
    static constexpr std::size_t HISTORY_MAX = 600;  // samples
    static constexpr double HISTORY_SECONDS = 600.0;
    static constexpr std::int64_t MINUTES_KEPT = 1440;
    static constexpr std::uint32_t MAX_HOURS = 24;

    explicit SampledSystemMonitor(std::vector<std::string> watched = default_watched(),
                                  std::shared_ptr<Clock> clock = SystemClock::shared());

    // A monitor whose run_sampler() samples with `options`, publishes on
    // `events` and writes its per-minute rows to `store`.
    static std::shared_ptr<SampledSystemMonitor> create(EventBus events, std::shared_ptr<Store> store,
                                                        std::vector<std::string> watched, SamplerOptions options);

    SystemSample latest() const;
    json latest_sample() const override;  // the latest sample's JSON form
    json sensor_support() const override;  // {} until the first sample
    std::vector<SystemSample> history() const;  // oldest first

    std::vector<std::string> watched() const override;
    // Lower-case executable names; the launcher's refresh replaces them.
    void set_watched(std::vector<std::string> names) override;

    tl::expected<json, std::string> sys_history(std::optional<std::uint32_t> hours, Store& store) const override;

    // The process report under the sampler's root folder; blocks half a second.
    Result<json> top_processes() override;

    boost::asio::awaitable<void> run_sampler() override;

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

    // What run_sampler() uses, set by create().
    std::optional<EventBus> m_events;
    std::shared_ptr<Store> m_store;
    SamplerOptions m_options;
};

// The sampler task: samples every second while a System page is visible,
// else every 5 seconds, and hands each sample to the monitor. Runs until the
// runtime drops it. The first sample comes one pause after the start.
boost::asio::awaitable<void> run_system_sampler(std::shared_ptr<SampledSystemMonitor> monitor, EventBus events,
                                                std::shared_ptr<Store> store, SamplerOptions options = {});

}  // namespace vantore
