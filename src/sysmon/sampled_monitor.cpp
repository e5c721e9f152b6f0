/*
 * Runs the sampling loop of the system monitor and keeps its results for readers. run_sampler()
 * hands the pieces stored by create() to run_system_sampler(), which waits, measures and passes
 * each sample to record(). record() refreshes the support flags, the history and the latest
 * sample, each under its own mutex, then publishes an event and collects the sample for its
 * minute's database row. Readers copy under the same mutexes, and sys_history() joins the live
 * samples with the stored rows.
 */
#include "sysmon/sampled_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"
#include "store/store.h"
#include "sysmon/process_report.h"

namespace vantore {

std::int64_t minute_of(double unix_seconds)
{
    if (std::isnan(unix_seconds)) {
        return 0;
    }
    // Rounds down before 1970 too: 90 s is minute 1 and -30 s is minute -1, where a plain cast
    // would give 0.
    double m = std::floor(unix_seconds / 60.0);
    // The largest int64 becomes 2^63 as a double, one too many, so >= is needed: casting 2^63 back
    // is undefined.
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

SampledSystemMonitor::SampledSystemMonitor(std::vector<std::string> watched, std::shared_ptr<Clock> clock)
    : m_clock(clock ? std::move(clock) : SystemClock::shared()), m_watched(std::move(watched))
{}

std::shared_ptr<SampledSystemMonitor> SampledSystemMonitor::create(EventBus events, std::shared_ptr<Store> store,
                                                                   std::vector<std::string> watched,
                                                                   SamplerOptions options)
{
    // Takes options.clock before options is moved away below; a null clock becomes the system
    // clock in the constructor.
    auto monitor = std::make_shared<SampledSystemMonitor>(std::move(watched), options.clock);
    monitor->m_events = std::move(events);
    monitor->m_store = std::move(store);
    monitor->m_options = std::move(options);
    return monitor;
}

boost::asio::awaitable<void> SampledSystemMonitor::run_sampler()
{
    VANTORE_ASSERT(m_events.has_value(), "the sampler runs on a monitor made by create()");
    // The shared pointer in the coroutine frame keeps the monitor alive while it runs, so a
    // shared_ptr must already own it.
    return run_system_sampler(shared_from_this(), *m_events, m_store, m_options);
}

SystemSample SampledSystemMonitor::latest() const
{
    std::lock_guard lock(m_latest_mutex);
    return m_latest;
}

json SampledSystemMonitor::latest_sample() const
{
    SystemSample sample = latest();
    if (sample.ts == 0.0) {
        // Nothing measured yet: every value is unknown, not 0.
        json empty = to_json(sample);
        for (auto& [key, value] : empty.items()) {
            if (key != "procs") {
                value = nullptr;
            }
        }
        return empty;
    }
    return to_json(sample);
}

json SampledSystemMonitor::sensor_support() const
{
    std::lock_guard lock(m_support_mutex);
    return m_support;
}

std::vector<SystemSample> SampledSystemMonitor::history() const
{
    std::lock_guard lock(m_history_mutex);
    return {m_history.begin(), m_history.end()};
}

std::vector<std::string> SampledSystemMonitor::watched() const
{
    std::lock_guard lock(m_watched_mutex);
    return m_watched;
}

void SampledSystemMonitor::set_watched(std::vector<std::string> names)
{
    std::lock_guard lock(m_watched_mutex);
    m_watched = std::move(names);
}

Result<json> SampledSystemMonitor::top_processes()
{
    ReportOptions options;
    options.root = m_options.root;
    return list_top_processes(options);
}

tl::expected<json, std::string> SampledSystemMonitor::sys_history(std::optional<std::uint32_t> hours,
                                                                  Store& store) const
{
    // No value means 1 hour, 0 also becomes 1 and 100 becomes 24.
    std::uint32_t h = std::min(hours.value_or(1), MAX_HOURS);
    if (h == 0) {
        h = 1;
    }
    json live = json::array();
    for (const auto& s : history()) {
        live.push_back(to_json(s));
    }
    std::int64_t from = minute_of(m_clock->now()) - static_cast<std::int64_t>(h) * 60;
    auto rows = store.metrics_since(from);
    if (!rows) {
        return tl::unexpected(rows.error().message);
    }
    json minutes = json::array();
    for (auto& [minute, data] : *rows) {
        // Setting a string key on an array or a number throws, so such a row is skipped.
        if (!data.is_object()) {
            continue;
        }
        data["minute"] = minute;
        minutes.push_back(std::move(data));
    }
    return json{{"live", std::move(live)}, {"minutes", std::move(minutes)}, {"hours", h}, {"max_hours", MAX_HOURS}};
}

void SampledSystemMonitor::record(const SystemSample& sample, const EventBus& events, Store* store, MinuteState& minute)
{
    {
        std::lock_guard lock(m_support_mutex);
        m_support = sensor_support_of(sample);
    }
    {
        std::lock_guard lock(m_history_mutex);
        m_history.push_back(sample);
        // Both limits matter: at one sample a second the count stops at 600, at one every 5
        // seconds the age leaves 121.
        while (m_history.size() > HISTORY_MAX ||
               (!m_history.empty() && sample.ts - m_history.front().ts > HISTORY_SECONDS)) {
            m_history.pop_front();
        }
    }
    {
        std::lock_guard lock(m_latest_mutex);
        m_latest = sample;
    }
    // No lock is held here, and latest() already returns this sample.
    publish_event(events, "system.sample", sample_event_data(sample));

    std::int64_t m = minute_of(sample.ts);
    // Compares with != so that a clock set back closes the minute too; the first sample has
    // nothing to write.
    if (m != minute.minute && !minute.samples.empty()) {
        if (store != nullptr) {
            json row = minute_metrics(minute.samples);
            // A failed write only loses this minute's row.
            if (store->put_metrics_minute(minute.minute, row)) {
                (void)store->prune_metrics_before(minute.minute - MINUTES_KEPT);
            }
        }
        // Cleared without a store or after a failed write too, so minutes don't mix.
        minute.samples.clear();
    }
    minute.minute = m;
    minute.samples.push_back(sample);
}

boost::asio::awaitable<void> run_system_sampler(std::shared_ptr<SampledSystemMonitor> monitor, EventBus events,
                                                std::shared_ptr<Store> store, SamplerOptions options)
{
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Clock> clock = options.clock ? options.clock : SystemClock::shared();
    // The sampler's time stamps and the first minute come from one clock.
    options.clock = clock;
    Sampler sampler(std::move(options));
    MinuteState minute;
    minute.minute = minute_of(clock->now());
    boost::asio::steady_timer timer(executor);
    while (true) {
        // Read before the pause: a page opened during a 5 second wait changes the pace and the
        // process rows only from the next round.
        bool visible = monitor->visible_views.load() != 0;
        timer.expires_after(visible ? std::chrono::seconds(1) : std::chrono::seconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // watched() copies the names each round, so set_watched() counts from the next sample.
        SystemSample sample = sampler.sample(visible, monitor->watched());
        monitor->record(sample, events, store.get(), minute);
    }
}

std::shared_ptr<SystemMonitor> create_system_monitor(EventBus events, std::shared_ptr<Store> db,
                                                     std::vector<std::string> watched, std::filesystem::path root)
{
    SamplerOptions options;
    options.root = std::move(root);
    return SampledSystemMonitor::create(std::move(events), std::move(db), std::move(watched), std::move(options));
}

}  // namespace vantore
