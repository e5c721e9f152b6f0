/*
 * Runs a loop that waits on a timer, takes a sample and passes it to record, which refreshes the
 * sensor flags, the bounded history and the newest sample, publishes an event and gathers samples
 * into per-minute rows. Readers get copies, each kind of state behind its own mutex, and record
 * holds no two of them at once. MinuteState has no lock, so a single task must own it. The count
 * of visible pages is atomic and sets the pace of the loop.
 */
#include "sysmon/system_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/store.h"

namespace vantore {

// Floors rather than truncates, so times before 1970 also fall into the minute that contains them:
// -1 gives -1, not 0.
std::int64_t minute_of(double unix_seconds)
{
    if (std::isnan(unix_seconds)) {
        return 0;
    }
    double m = std::floor(unix_seconds / 60.0);
    // Converting an out-of-range double to an integer is undefined, so both ends are clamped
    // first. The int64 maximum rounds up to 2^63 as a double, so the test has to be >=.
    if (m >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (m <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(m);
}

std::vector<std::string> SystemMonitor::default_watched()
{
    return {"obs64.exe", "obs32.exe", "obs"};
}

SystemMonitor::SystemMonitor(std::vector<std::string> watched, std::shared_ptr<Clock> clock)
    : m_clock(clock ? std::move(clock) : SystemClock::shared()), m_watched(std::move(watched))
{
}

SystemSample SystemMonitor::latest() const
{
    std::lock_guard lock(m_latest_mutex);
    return m_latest;
}

json SystemMonitor::latest_sample() const
{
    return to_json(latest());
}

json SystemMonitor::sensor_support() const
{
    std::lock_guard lock(m_support_mutex);
    return m_support;
}

std::vector<SystemSample> SystemMonitor::history() const
{
    std::lock_guard lock(m_history_mutex);
    return {m_history.begin(), m_history.end()};
}

std::vector<std::string> SystemMonitor::watched() const
{
    std::lock_guard lock(m_watched_mutex);
    return m_watched;
}

void SystemMonitor::set_watched(std::vector<std::string> names)
{
    std::lock_guard lock(m_watched_mutex);
    m_watched = std::move(names);
}

json SystemMonitor::sys_visible(bool on)
{
    if (on) {
        visible_views.fetch_add(1);
    } else {
        std::uint32_t current = visible_views.load();
        // A failed exchange reloads current, so the test against 0 is repeated on the fresh value
        // and the unsigned count can't wrap below 0.
        while (current > 0 && !visible_views.compare_exchange_weak(current, current - 1)) {
        }
    }
    return json{{"ok", true}};
}

tl::expected<json, std::string> SystemMonitor::sys_history(std::optional<std::uint32_t> hours, Store& store) const
{
    std::uint32_t h = std::min(hours.value_or(1), MAX_HOURS);
    if (h == 0) {
        h = 1;
    }
    // Starts as an array, because a default json would go out as null when there is no sample yet.
    json live = json::array();
    for (const auto& s : history()) {
        live.push_back(to_json(s));
    }
    // With h limited above, the window is h × 60 minutes back from the current one: at minute
    // 1000, 2 hours start at 880.
    std::int64_t from = minute_of(m_clock->now()) - static_cast<std::int64_t>(h) * 60;
    auto rows = store.metrics_since(from);
    if (!rows) {
        return tl::unexpected(rows.error().text());
    }
    json minutes = json::array();
    for (auto& [minute, data] : *rows) {
        if (!data.is_object()) {
            continue;
        }
        data["minute"] = minute;
        minutes.push_back(std::move(data));
    }
    return json{{"live", std::move(live)}, {"minutes", std::move(minutes)}, {"hours", h}, {"max_hours", MAX_HOURS}};
}

// Samples must come from one caller in sequence, with the same MinuteState each time.
void SystemMonitor::record(const SystemSample& sample, const EventBus& events, Store* store, MinuteState& minute)
{
    {
        std::lock_guard lock(m_support_mutex);
        m_support = sensor_support_of(sample);
    }
    {
        std::lock_guard lock(m_history_mutex);
        m_history.push_back(sample);
        // The age test also applies below the size limit, so a jump forward in time drops the old
        // samples at once. The new sample has age 0 and stays.
        while (m_history.size() > HISTORY_MAX ||
               (!m_history.empty() && sample.ts - m_history.front().ts > HISTORY_SECONDS)) {
            m_history.pop_front();
        }
    }
    {
        std::lock_guard lock(m_latest_mutex);
        m_latest = sample;
    }
    publish_event(events, "system.sample", sample_event_data(sample));

    std::int64_t m = minute_of(sample.ts);
    // Any change of minute closes the open one, including a step back. The row is stored under the
    // old number, so minute.minute may change only afterwards.
    if (m != minute.minute && !minute.samples.empty()) {
        if (store != nullptr) {
            json row = minute_metrics(minute.samples);
            // A failed write only loses this minute's row.
            if (store->put_metrics_minute(minute.minute, row)) {
                (void)store->prune_metrics_before(minute.minute - MINUTES_KEPT);
            }
        }
        // Cleared even without a store or after a failed write; otherwise these samples would be
        // averaged into the next minute.
        minute.samples.clear();
    }
    minute.minute = m;
    minute.samples.push_back(sample);
}

boost::asio::awaitable<void> run_system_sampler(std::shared_ptr<SystemMonitor> monitor, EventBus events,
                                                std::shared_ptr<Store> store, SamplerOptions options)
{
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Clock> clock = options.clock ? options.clock : SystemClock::shared();
    // The sampler gets the same clock that sets the first minute, so both agree on the time.
    options.clock = clock;
    Sampler sampler(std::move(options));
    MinuteState minute;
    minute.minute = minute_of(clock->now());
    boost::asio::steady_timer timer(executor);
    while (true) {
        // Read once per round, so the wait and the sample use the same answer. A page that opens
        // during a 5-second wait takes effect in the next round.
        bool visible = monitor->visible_views.load() != 0;
        timer.expires_after(visible ? std::chrono::seconds(1) : std::chrono::seconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
        SystemSample sample = sampler.sample(visible, monitor->watched());
        monitor->record(sample, events, store.get(), minute);
    }
}

}  // namespace vantore
