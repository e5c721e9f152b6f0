// The engine: keeps the readable automations in memory, grouped by the event
// kind that can start them, and matches each event of the bus against its
// group only. The kept copy is read again after the table is written.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "automation/automation.h"
#include "automation/automation_engine.h"
#include "automation/automation_run.h"
#include "core/event_bus.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/threads.h"
#include "obs/action_host.h"
#include "platform/unicode_case.h"
#include "store/store.h"

namespace vantore {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Counts the starts of all automations together, so a ring of rules that set each other off is
// stopped even when each rule keeps to its own cooldown.
constexpr std::size_t LOOP_GUARD_STARTS = 30;
constexpr double LOOP_GUARD_WINDOW_S = 60.0;
// A floor applied when the cooldown is checked, not when it is stored: a stored 0 or 1 acts as 2.
constexpr std::uint64_t LEAST_COOLDOWN_S = 2;
const char* const LOOP_GUARD_DETAIL = "Skipped: more than 30 automations ran in the last minute (loop protection).";

// A run reports itself as automation.ran, so a rule on that kind would start itself again and
// again. Such rules can be stored, but their events are dropped before any matching. The rfind
// with position 0 is a prefix test.
bool ignored(const std::string& kind)
{
    return kind.rfind("automation.", 0) == 0 || kind == "notification";
}

// Exists from the first sample above the level until one falls more than five points below it.
// `since` is the clock time of that first sample, and `fired` blocks a second start until the
// entry is erased.
struct ThresholdState {
    double since = 0.0;
    bool fired = false;
};

// One thread takes events from the bus and decides what starts; the runs themselves go to the
// executor given to start(). An event passes through handle(), which refreshes the kept
// automations if needed, then matches(), cooled_down() and admit() in start_run().
// automations_changed() and stop() may come from other threads and reach the watching thread
// through atomics and the receiver.
class RuleEngine final : public AutomationEngine {
public:
    RuleEngine(std::shared_ptr<Store> db, const EventBus& events, std::weak_ptr<ActionHost> host,
               AutomationEngineOptions options)
        : m_db(std::move(db)), m_events(events), m_host(std::move(host)), m_clock(std::move(options.clock)),
          m_timer(std::move(options.timer))
    {
        if (!m_clock) {
            m_clock = SystemClock::shared();
        }
        if (!m_timer) {
            m_timer = steady_delay_timer();
        }
    }

    ~RuleEngine() override { stop(); }

    void start(asio::any_io_executor runs) override
    {
        VANTORE_ASSERT(!m_thread.joinable(), "the automation engine starts once");
        m_runs = std::move(runs);
        {
            // Every kind until the automations are read: then only theirs.
            std::lock_guard lock(m_rx_mutex);
            // Subscribed on the caller's thread, before the watching thread exists, so an event
            // published right after start() returns isn't missed.
            m_rx.emplace(m_events.subscribe());
        }
        m_thread = std::thread([this] {
            name_this_thread("automations");
            watch(*m_rx);
        });
    }

    void stop() override
    {
        // The flag is set before the waker is called: the woken thread has to find it set, or it
        // would go back to waiting.
        m_stop = true;
        m_events.waker()();
        // A thread can't join itself, so a stop that comes from the watching thread skips the
        // join.
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
            m_thread.join();
        }
    }

    void automations_changed() override
    {
        // Set before the receiver is widened. listen_to_triggers() narrows first and then looks at
        // this flag, so whichever thread comes last leaves the receiver listening to every kind.
        m_stale = true;
        // The next event of any kind reads them again.
        std::lock_guard lock(m_rx_mutex);
        // Before start() there is no receiver yet; the flag alone is enough, as start() subscribes
        // to every kind.
        if (m_rx) {
            m_rx->listen_to_all();
        }
    }

    // Runs one automation on request, on the caller's executor. It reads the table afresh and
    // passes by the enabled flag, the cooldown and the loop guard; it also records no start, so a
    // test doesn't delay the next start by an event.
    asio::awaitable<Result<RunOutcome>> test(std::string id) override
    {
        std::vector<Automation> all = load_automations(*m_db);
        std::shared_ptr<ActionHost> host = m_host.lock();
        std::optional<Automation> found;
        RunOutcome outcome;
        RunContext run_context = context(host);
        json trigger_data = json::object();
        for (auto& a : all) {
            if (a.id == id) {
                found = std::move(a);
                break;
            }
        }
        // An unknown id, an automation that can't be read and a host that is gone all give the
        // same error.
        if (!found || !host) {
            co_return fail("Automation not found");
        }
        outcome = co_await run_automation_actions(std::move(run_context), std::move(*found), std::move(trigger_data));
        co_return outcome;
    }

private:
    void watch(EventReceiver& rx)
    {
        while (!m_stop.load()) {
            auto got = rx.recv_until(m_stop);
            if (std::holds_alternative<Closed>(got)) {
                return;
            }
            // A wait can also end without an event; the loop then just checks the stop flag again.
            if (auto* event = std::get_if<EventPtr>(&got)) {
                handle(**event);
            }
        }
    }

    RunContext context(std::shared_ptr<ActionHost> host) const
    {
        return RunContext{m_db, m_events, std::move(host), m_clock, m_timer};
    }

    // Reads the table again when it was written; false when that failed.
    bool refresh()
    {
        // The flag is cleared before the read, not after it: an edit made during the read sets it
        // again and leads to another read.
        if (!m_stale.exchange(false)) {
            return true;
        }
        auto all = read_stored_automations(*m_db);
        if (!all) {
            // Put back so that the next event tries again. The receiver still listens to every
            // kind, since it is narrowed only after a successful read.
            m_stale = true;
            return false;
        }
        m_by_kind.clear();
        for (auto& a : *all) {
            // Disabled automations are left out here, so no later step has to check for them, and
            // their triggers don't wake the thread.
            if (!a.enabled) {
                continue;
            }
            // A level trigger is decided on system samples only, never by name.
            std::string key = a.trigger.kind == "system.threshold" ? "system.sample" : a.trigger.kind;
            m_by_kind[key].push_back(std::make_shared<const Automation>(std::move(a)));
        }
        listen_to_triggers();
        return true;
    }

    void handle(const CoreEvent& event)
    {
        // Ignored kinds are dropped before the refresh, so they don't cause a read of the table
        // either. A failed refresh drops the event: nothing starts from the old copy.
        if (ignored(event.kind) || !refresh()) {
            return;
        }
        auto group = m_by_kind.find(event.kind);
        if (group == m_by_kind.end()) {
            return;
        }
        for (const auto& a : group->second) {
            if (matches(*a, event) && cooled_down(*a)) {
                start_run(a, event.data);
            }
        }
    }

    // Only the kinds some automation starts on wake this thread. A change
    // made while the table was read has asked for every kind again and
    // keeps that until the next read.
    void listen_to_triggers()
    {
        std::vector<std::string> kinds;
        for (const auto& [kind, group] : m_by_kind) {
            if (!ignored(kind)) {
                kinds.push_back(kind);
            }
        }
        if (m_rx) {
            m_rx->listen_to(std::move(kinds));
            // Catches an automations_changed() that widened the receiver just before the line
            // above narrowed it; without this, its edit could wait until an event of an old kind
            // came along.
            if (m_stale.load()) {
                m_rx->listen_to_all();
            }
        }
    }

    // The group lookup has already compared the kind, so this looks only at parameters. Kinds
    // without a case here match every event of their kind.
    bool matches(const Automation& a, const CoreEvent& event)
    {
        const std::string& kind = a.trigger.kind;
        const json& p = a.trigger.params;
        if (kind == "system.threshold") {
            return threshold_fires(a, event.data);
        }
        if (kind == "obs.scene.changed") {
            std::string scene = json_text(p, "scene");
            if (scene.empty()) {
                return true;
            }
            const json* got = json_find(event.data, "scene");
            // The scene name must be equal, capitals included. An event without a text name
            // matches only a rule that names no scene.
            return got != nullptr && got->is_string() && got->get<std::string>() == scene;
        }
        if (kind == "audio.device.connected" || kind == "audio.device.disconnected") {
            std::string part = json_text(p, "name_contains");
            if (part.empty()) {
                return true;
            }
            // A part of the name is enough, and both sides are lowercased by Unicode rules. "MIC"
            // thus finds "USB Mic (Blue)".
            return unicode_lower(json_text(event.data, "name")).find(unicode_lower(part)) != std::string::npos;
        }
        return true;
    }

    // Fires once when a metric has stayed up for for_s seconds. With above 80 and for_s 10,
    // samples of 85 at 0 s, 78 at 5 s and 86 at 11 s fire at 11 s: 78 isn't under 75, so the timer
    // still counts from 0 s.
    bool threshold_fires(const Automation& a, const json& data)
    {
        const json& p = a.trigger.params;
        const json* metric_param = json_find(p, "metric");
        std::string metric = metric_param != nullptr && metric_param->is_string() ? metric_param->get<std::string>()
                                                                                  : std::string("cpu");
        // Samples carry ram and vram under names ending in _pct; any other metric is looked up
        // under its own name, so an unknown one finds no value and doesn't fire.
        std::string key = metric == "ram" ? "ram_pct" : metric == "vram" ? "vram_pct" : metric;
        const json* value = json_find(data, key);
        const json* level = json_find(p, "above");
        // A missing or null reading returns before the state is touched, so a gap in the samples
        // neither restarts the timer nor re-arms the trigger.
        if (value == nullptr || !value->is_number() || level == nullptr || !level->is_number()) {
            return false;
        }
        const json* for_s = json_find(p, "for_s");
        // A negative hold becomes 0, which fires on the first sample above the level; a missing
        // one means 10 s.
        double hold = for_s != nullptr && for_s->is_number() ? std::max(0.0, for_s->get<double>()) : 10.0;
        double v = value->get<double>();
        double above = level->get<double>();

        std::lock_guard lock(m_thresholds_mutex);
        double now = m_clock->now();
        if (v > above) {
            // try_emplace leaves an existing entry as it is, so `since` stays at the first sample
            // above the level.
            auto [it, added] = m_thresholds.try_emplace(a.id, ThresholdState{now, false});
            if (!it->second.fired && now - it->second.since >= hold) {
                it->second.fired = true;
                return true;
            }
            return false;
        }
        // The five points of slack keep a value that hovers around the level from firing
        // repeatedly. Between level less five and the level nothing changes.
        if (v < above - 5.0) {
            m_thresholds.erase(a.id);
        }
        return false;
    }

    // Only reads the last start; admit() writes it, so a start refused by the loop guard doesn't
    // begin a cooldown.
    bool cooled_down(const Automation& a)
    {
        double now = m_clock->now();
        std::lock_guard lock(m_cooldowns_mutex);
        auto it = m_cooldowns.find(a.id);
        double least = static_cast<double>(std::max(a.cooldown_s, LEAST_COOLDOWN_S));
        return it == m_cooldowns.end() || now - it->second >= least;
    }

    // The loop guard, then the start: at most 30 starts by events in any 60 s.
    bool admit(const Automation& a, double now)
    {
        std::lock_guard recent(m_recent_mutex);
        // Only starts more than 60 s old are dropped; one exactly 60 s old still counts. The times
        // are appended in order, so the oldest is at the front.
        while (!m_recent.empty() && now - m_recent.front() > LOOP_GUARD_WINDOW_S) {
            m_recent.pop_front();
        }
        if (m_recent.size() >= LOOP_GUARD_STARTS) {
            return false;
        }
        m_recent.push_back(now);
        // Taken while m_recent_mutex is held. Code that needs both locks must take them in this
        // order, or two threads could block each other.
        std::lock_guard cooldowns(m_cooldowns_mutex);
        m_cooldowns[a.id] = now;
        return true;
    }

    void start_run(const std::shared_ptr<const Automation>& a, const json& data)
    {
        double now = m_clock->now();
        if (!admit(*a, now)) {
            (void)m_db->add_automation_run(a->id, now, false, LOOP_GUARD_DETAIL);
            return;
        }
        auto host = m_host.lock();
        if (!host) {
            return;
        }
        // Spawned and not awaited, so an action that takes long or has a delay doesn't hold up the
        // events behind it.
        asio::co_spawn(m_runs, run_automation_actions(context(std::move(host)), *a, data), asio::detached);
    }

    std::shared_ptr<Store> m_db;
    EventBus m_events;
    // Weak, so the engine doesn't keep the host alive; once the host is gone, events start
    // nothing.
    std::weak_ptr<ActionHost> m_host;
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<DelayTimer> m_timer;
    asio::any_io_executor m_runs;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Starts as true, so the first event that isn't ignored loads the table.
    std::atomic<bool> m_stale{true};
    // Set once by start(), before the watching thread; changed through
    // listen_to, which any thread may call.
    std::mutex m_rx_mutex;
    std::optional<EventReceiver> m_rx;

    // Touched by the watching thread only.
    std::unordered_map<std::string, std::vector<std::shared_ptr<const Automation>>> m_by_kind;

    std::mutex m_thresholds_mutex;
    std::map<std::string, ThresholdState> m_thresholds;
    std::mutex m_cooldowns_mutex;
    std::map<std::string, double> m_cooldowns;
    std::mutex m_recent_mutex;
    std::deque<double> m_recent;
};

}  // namespace

// The engine comes back idle: it sees no events until start() is called.
std::shared_ptr<AutomationEngine> create_automation_engine(std::shared_ptr<Store> db, const EventBus& events,
                                                           std::weak_ptr<ActionHost> host,
                                                           AutomationEngineOptions options)
{
    return std::make_shared<RuleEngine>(std::move(db), events, std::move(host), std::move(options));
}

}  // namespace vantore
