// The engine on the real bus with a real database, a manual clock and
// instant delays; runs go to a recording host.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "automation/automation.h"
#include "automation/automation_engine.h"
#include "automation/automation_run.h"
#include "obs/action_host.h"
#include "store/store.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

using namespace vantore;
using namespace vantore::testing;
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Wraps a ready result in a coroutine. The result is taken by value, so it lives in the
// coroutine's frame and is still there when the caller awaits later.
template <typename T>
asio::awaitable<Result<T>> answer(Result<T> r)
{
    co_return r;
}

// Answers every operation with success; records nothing but notifications.
class QuietHost final : public ActionHost {
public:
    ObsState obs_state() const override { return {}; }
    Future<json> obs_request(std::string, json) override { return answer<json>(json::object()); }
    void obs_reconnect() override {}
    std::vector<json> audio_devices() const override { return {}; }
    Result<void> set_audio_device(const std::string&, std::optional<float>, std::optional<bool>) override
    {
        return ok();
    }
    Future<std::string> launch_app(std::string) override { return answer<std::string>(std::string("ok")); }
    Future<std::string> launch_group(std::string) override { return answer<std::string>(std::string("ok")); }
    bool app_running(const std::string&) override { return false; }
    Future<std::string> apply_profile(std::string, bool) override { return answer<std::string>(std::string("ok")); }
    std::optional<std::string> active_profile() const override { return std::nullopt; }
    // Drops the notification; the tests learn what ran from the automation.ran events and the
    // stored rows.
    void notify(std::string_view, std::string_view, std::string_view, std::string_view) override {}
    Future<std::string> save_clip(std::string) override { return answer<std::string>(std::string("ok")); }
    Result<void> open_path(const std::string&) override { return ok(); }
    Result<void> open_url(const std::string&) override { return ok(); }
    std::uint32_t local_minutes() const override { return 0; }
    Future<json> storage_report() override { return answer<json>(json::object()); }
    Future<json> top_processes() override { return answer<json>(json::object()); }
    Future<std::string> set_live(bool) override { return answer<std::string>(std::string()); }
    Future<std::string> chat_say(std::string) override { return answer<std::string>(std::string()); }
    Future<std::string> chat_poll(std::string, std::vector<std::string>, std::int32_t) override
    {
        return answer<std::string>(std::string());
    }
};

// Finishes without suspending, so an action's delay costs no real time and the order of runs stays
// predictable.
class InstantDelays final : public DelayTimer {
public:
    asio::awaitable<void> wait(std::uint64_t) override { co_return; }
};

// Builds an automation with a single notify action. `extra` is merged in at the top level, for
// fields such as cooldown_s or enabled.
json rule(const std::string& id, const std::string& trigger, json params = nullptr, json extra = json::object())
{
    // The extra braces around the action make a list with one object in it; with one pair fewer,
    // nlohmann::json would read the action as a plain object.
    json a = {{"id", id},
              {"name", id},
              {"trigger", {{"kind", trigger}, {"params", params}}},
              {"actions", {{{"kind", "notify"}, {"params", {{"title", id}}}}}}};
    // Applied last, so an extra field can also replace one set above.
    for (auto& [k, v] : extra.items()) {
        a[k] = v;
    }
    return a;
}

// An engine on its own database and bus. Each `fire` publishes an event and
// then a marker event that one stored automation answers; since the engine
// takes events in order and the runs finish in order on one thread, the
// automations that ran for the event are those reported before the marker.
class Rig {
public:
    // The table is filled before the engine starts, so the first event already finds every
    // automation, markers included.
    explicit Rig(std::vector<json> automations)
    {
        auto store = Store::open(m_dir / "vantore.db");
        EXPECT_TRUE(store) << store.error().message;
        db = *store;
        std::int64_t sort = 0;
        // The rising sort number fixes the order in which automations of one kind start, and the
        // tests compare that order.
        for (const auto& a : automations) {
            EXPECT_TRUE(db->put_record(AUTOMATIONS_TABLE, a["id"].get<std::string>(), sort++, a));
        }
        // Each fire() needs a marker of its own: the manual clock may stand still between two
        // calls, and a marker used twice would then be held back by its cooldown. Marker starts
        // count towards the loop guard like any other.
        for (int i = 0; i < MARKERS; ++i) {
            auto id = "marker_" + std::to_string(i);
            EXPECT_TRUE(db->put_record(AUTOMATIONS_TABLE, id, 1000 + i, rule(id, "test.marker." + std::to_string(i))));
        }
        engine =
            create_automation_engine(db, bus, host, AutomationEngineOptions{clock, std::make_shared<InstantDelays>()});
        // Runs already have a thread when the engine starts. The work guard keeps run() from
        // returning while there is nothing to do.
        m_io_thread = std::thread([this] { m_io.run(); });
        engine->start(m_io.get_executor());
    }

    // The order matters: stopping the engine first ends new runs, dropping the guard then lets
    // run() return once the pending ones are done, and only after that can the join succeed.
    ~Rig()
    {
        engine->stop();
        m_guard.reset();
        m_io_thread.join();
    }

    // The ids of the automations that ran for this event, in order.
    std::vector<std::string> fire(const std::string& kind, json data = json::object())
    {
        // Names the marker that the second publish below will start; the counter is raised there,
        // so both use the same number.
        auto marker = "marker_" + std::to_string(m_next_marker);
        publish_event(bus, kind, std::move(data));
        publish_event(bus, "test.marker." + std::to_string(m_next_marker++), json::object());
        std::vector<std::string> ran;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The short limit lets the loop look at the deadline even when the bus is silent.
            auto got = m_rx.recv_for(std::chrono::milliseconds(100));
            auto* event = std::get_if<EventPtr>(&got);
            if (event == nullptr || (*event)->kind != "automation.ran") {
                continue;
            }
            std::string id = (*event)->data.value("id", "");
            // The marker has run, so whatever the event started has been reported before it.
            if (id == marker) {
                return ran;
            }
            if (!id.empty()) {  // not the test's own automation.ran
                ran.push_back(id);
            }
        }
        // Reached when the marker was held back, for example by the loop guard or by a table that
        // can't be read. What was seen so far is still returned, to help explain the failure.
        ADD_FAILURE() << "the marker " << marker << " never ran";
        return ran;
    }

    // Counts the stored runs of one automation with the given outcome; refusals by the loop guard
    // are found with ok false.
    std::size_t rows_of(const std::string& id, bool ok)
    {
        std::size_t n = 0;
        for (const auto& r : db->list_automation_runs(2000).value_or(std::vector<AutomationRunRow>())) {
            n += r.automation_id == id && r.ok == ok ? 1 : 0;
        }
        return n;
    }

    // The most calls of fire() one Rig can serve; a call beyond it would wait for a marker that
    // isn't stored.
    static constexpr int MARKERS = 40;
    // Declared before the store and so destroyed after it: the database is let go before its
    // directory object.
    TempDir m_dir;
    std::shared_ptr<Store> db;
    EventBus bus = EventBus::create();
    // Made from `bus`, so it must stay below it. Subscribing during construction means no report
    // of a run is missed.
    EventReceiver m_rx = bus.subscribe();
    // The engine holds the host weakly, so this pointer is what keeps it alive; without it, events
    // would start nothing.
    std::shared_ptr<QuietHost> host = std::make_shared<QuietHost>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
    std::shared_ptr<AutomationEngine> engine;

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard{m_io.get_executor()};
    std::thread m_io_thread;
    int m_next_marker = 0;
};

using Ids = std::vector<std::string>;

}  // namespace

// Stores rules of several kinds side by side and checks, event by event, exactly which of them run
// and in what order. Unexpected runs fail the test just as missing ones do.
TEST(RuleEngine, MatchesEventsToTriggers)
{
    Rig rig(std::vector<json>{
        rule("on_ran", "automation.ran"),
        rule("on_note", "notification"),
        rule("scene_b", "obs.scene.changed", {{"scene", "Scene B"}}),
        rule("scene_any", "obs.scene.changed", {{"scene", ""}}),
        rule("scene_caps", "obs.scene.changed", {{"scene", "SCENE B"}}),
        rule("mic", "audio.device.connected", {{"name_contains", "MIC"}}),
        rule("umlaut", "audio.device.connected",
             {{"name_contains", "\xc3\x9c"
                                "BER"}}),
        rule("any_gone", "audio.device.disconnected"),
        rule("level", "system.threshold", {{"metric", "cpu"}, {"above", 50}, {"for_s", 0}}),
        rule("off", "obs.stream.started", nullptr, {{"enabled", false}}),
        rule("live", "obs.stream.started"),
        rule("live_too", "obs.stream.started"),
    });
    struct Case {
        const char* kind;
        json data;
        Ids ran;
    };
    // Among the less obvious cases: a rule on automation.ran or notification stays silent, a scene
    // name differs by its capitals alone, and a scene given as a number matches only the rule with
    // an empty name. An event called system.threshold starts nothing even with cpu at 99, because
    // such rules are filed under system.sample.
    const std::vector<Case> cases = {
        {"automation.ran", json::object(), {}},
        {"notification", json::object(), {}},
        {"obs.scene.changed", {{"scene", "Scene B"}}, {"scene_b", "scene_any"}},
        {"obs.scene.changed", {{"scene", "scene b"}}, {"scene_any"}},
        {"obs.scene.changed", json::object(), {"scene_any"}},
        {"obs.scene.changed", {{"scene", 5}}, {"scene_any"}},
        {"audio.device.connected", {{"name", "USB Mic (Blue)"}}, {"mic"}},
        {"audio.device.connected",
         {{"name", "\xc3\xbc"
                   "ber speaker"}},
         {"umlaut"}},
        {"audio.device.connected", {{"name", 5}}, {}},
        {"audio.device.disconnected", {{"name", "Anything"}}, {"any_gone"}},
        {"audio.device.disconnected", nullptr, {"any_gone"}},
        {"system.threshold", {{"cpu", 99}}, {}},
        {"obs.stream.started", json::object(), {"live", "live_too"}},
        {"obs.stream.stopped", json::object(), {}},
    };
    for (const auto& c : cases) {
        // Thirty seconds also let older starts leave the loop guard's 60 s window, so the many
        // cases don't use up its thirty.
        rig.clock->advance(30);  // past every cooldown
        EXPECT_EQ(rig.fire(c.kind, c.data), c.ran) << c.kind << " " << c.data.dump();
    }
}

// Feeds samples at set times and checks after each whether the rule fired. The cases cover the
// hold time, the five points of slack, the defaults of missing parameters and values that can't be
// compared.
TEST(RuleEngine, ThresholdsHoldFireOnceAndRearmBelowTheLevelLessFive)
{
    struct Step {
        // Counted from the start of the case, not from the step before it.
        double at;  // seconds after the start
        json sample;
        bool fires;
    };
    struct Case {
        const char* name;
        json params;
        std::vector<Step> steps;
    };
    // Fires above 80 after 10 s and is re-armed below 75; a sample from 75 to 80 leaves the timer
    // running.
    const json ram80 = {{"metric", "ram"}, {"above", 80}, {"for_s", 10}};
    // In the second case, 74 at 5 s is under 75 and erases the timer. It begins again with 86 at
    // 11 s, so 20 s is still too early with 9 s and 21 s fires with 10 s. In the last case 76
    // doesn't re-arm the rule, so 95 at 200 s stays silent; 74 at 300 s does, and 95 at 400 s
    // fires.
    const std::vector<Case> cases = {
        {"a dip within five points keeps the timer",
         ram80,
         {{0, {{"ram_pct", 85}}, false}, {5, {{"ram_pct", 78}}, false}, {11, {{"ram_pct", 86}}, true}}},
        {"a dip below the level less five restarts it",
         ram80,
         {{0, {{"ram_pct", 85}}, false},
          {5, {{"ram_pct", 74}}, false},
          {11, {{"ram_pct", 86}}, false},
          {20, {{"ram_pct", 86}}, false},
          {21, {{"ram_pct", 86}}, true}}},
        {"for_s 0", {{"metric", "cpu"}, {"above", 50}, {"for_s", 0}}, {{0, {{"cpu", 51}}, true}}},
        {"for_s -5", {{"metric", "cpu"}, {"above", 50}, {"for_s", -5}}, {{0, {{"cpu", 51}}, true}}},
        {"for_s missing waits 10 s",
         {{"metric", "gpu"}, {"above", 50}},
         {{0, {{"gpu", 60}}, false}, {9.5, {{"gpu", 60}}, false}, {10, {{"gpu", 60}}, true}}},
        {"metric missing reads cpu", {{"above", 50}, {"for_s", 0}}, {{0, {{"cpu", 60}, {"gpu", 10}}, true}}},
        {"vram", {{"metric", "vram"}, {"above", 50}, {"for_s", 0}}, {{0, {{"vram_pct", 60}}, true}}},
        {"exactly the level is not above", {{"above", 50}, {"for_s", 0}}, {{0, {{"cpu", 50}}, false}}},
        {"a null value changes nothing",
         ram80,
         {{0, {{"ram_pct", 85}}, false}, {5, {{"ram_pct", nullptr}}, false}, {10, {{"ram_pct", 85}}, true}}},
        {"an unknown metric never fires",
         {{"metric", "disk"}, {"above", 1}, {"for_s", 0}},
         {{0, {{"cpu", 99}, {"ram_pct", 99}}, false}, {20, {{"cpu", 99}}, false}}},
        {"above as text never fires", {{"above", "50"}, {"for_s", 0}}, {{0, {{"cpu", 99}}, false}}},
        {"no second fire until re-armed",
         {{"metric", "cpu"}, {"above", 80}, {"for_s", 0}},
         {{0, {{"cpu", 90}}, true},
          {100, {{"cpu", 76}}, false},
          {200, {{"cpu", 95}}, false},
          {300, {{"cpu", 74}}, false},
          {400, {{"cpu", 95}}, true}}},
    };
    for (const auto& c : cases) {
        // A new Rig for each case, so no timer, fired mark or cooldown carries over.
        Rig rig(std::vector<json>{rule("level", "system.threshold", c.params)});
        double start = rig.clock->now();
        for (const auto& step : c.steps) {
            // The clock is set before the sample is published, as the engine reads the time while
            // it handles the event.
            rig.clock->set(start + step.at);
            auto ran = rig.fire("system.sample", step.sample);
            // The step and case are added to the message, since all steps share this one check.
            EXPECT_EQ(ran, step.fires ? Ids{"level"} : Ids{}) << c.name << " at " << step.at << " s";
        }
    }
}

// The clock goes through 0, 1.5, 2, 4.5 and 5 s. At 2 s `zero` and `one` start again, as both are
// raised to 2 s. At 4.5 s they are due once more, 2.5 s after their last start, while `five` still
// lacks half a second. At 5 s it is the only one due.
TEST(RuleEngine, CooldownsNeverShorterThanTwoSeconds)
{
    Rig rig(std::vector<json>{rule("zero", "clip.created", nullptr, {{"cooldown_s", 0}}),
                              rule("one", "clip.created", nullptr, {{"cooldown_s", 1}}),
                              rule("five", "clip.created", nullptr, {{"cooldown_s", 5}})});
    // An automation without an earlier start has no cooldown to wait for, so all three run.
    EXPECT_EQ(rig.fire("clip.created"), (Ids{"zero", "one", "five"}));
    rig.clock->advance(1.5);
    EXPECT_EQ(rig.fire("clip.created"), Ids{});
    // Exactly 2 s after the first start: the limit itself already counts as cooled down.
    rig.clock->advance(0.5);
    EXPECT_EQ(rig.fire("clip.created"), (Ids{"zero", "one"}));
    rig.clock->advance(2.5);
    EXPECT_EQ(rig.fire("clip.created"), (Ids{"zero", "one"}));
    rig.clock->advance(0.5);
    EXPECT_EQ(rig.fire("clip.created"), (Ids{"five"}));
}

// One event wants to start 31 automations at the same clock time. They start in table order, so r0
// to r29 fill the guard and r30 is refused.
TEST(RuleEngine, TheLoopGuardAllowsThirtyStartsAMinute)
{
    std::vector<json> many;
    for (int i = 0; i < 31; ++i) {
        many.push_back(rule("r" + std::to_string(i), "chat.spike"));
    }
    Rig rig(many);
    // Events are published directly and not through fire(): its marker would be a further start
    // within the same minute and be refused as well. This receiver therefore has to exist before
    // the first publish.
    auto rx = rig.bus.subscribe();
    // Counts reported runs until the wanted number or 10 s is reached. It also fails if r30
    // reports a run, since a refused start writes a row but no run takes place.
    auto count_runs = [&](std::size_t want) {
        std::size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < want && std::chrono::steady_clock::now() < deadline) {
            auto e = rx.recv_for(std::chrono::milliseconds(100));
            if (auto* event = std::get_if<EventPtr>(&e); event && (*event)->kind == "automation.ran") {
                EXPECT_NE((*event)->data["id"], "r30");
                ++got;
            }
        }
        return got;
    };
    publish_event(rig.bus, "chat.spike", json::object());
    EXPECT_EQ(count_runs(30), 30u);
    // The engine's thread writes the row of the refusal while the runs finish on another thread,
    // so the row may come later than the thirtieth report.
    ASSERT_TRUE(wait_until([&] { return rig.rows_of("r30", false) == 1; }));
    bool found = false;
    auto rows = rig.db->list_automation_runs(100).value();
    for (const auto& r : rows) {
        if (r.automation_id == "r30") {
            EXPECT_EQ(r.detail, "Skipped: more than 30 automations ran in the last minute (loop protection).");
            // Exact, because the manual clock hasn't moved since the event was published.
            EXPECT_DOUBLE_EQ(r.at, rig.clock->now());
            found = true;
        }
    }
    EXPECT_TRUE(found);

    // One second past the window, so all thirty earlier starts are dropped and the same thirty can
    // start again. After exactly 60 s they would still count.
    rig.clock->advance(61);
    publish_event(rig.bus, "chat.spike", json::object());
    EXPECT_EQ(count_runs(30), 30u);
    ASSERT_TRUE(wait_until([&] { return rig.rows_of("r30", false) == 2; }));
    // Shows that the refusals of r30 didn't keep the others from their second run.
    EXPECT_EQ(rig.rows_of("r0", true), 2u);
}

// The engine works from a copy in memory, so this test separates three things: a write it wasn't
// told of, a write it was told of, and a read that fails.
TEST(RuleEngine, EditsTakeEffectFromTheNextEventAndAFailedReloadIsRetried)
{
    Rig rig(std::vector<json>{rule("first", "obs.connected")});
    // Also makes the engine load the table, so from here on it has a copy that can be out of date.
    EXPECT_EQ(rig.fire("obs.connected"), Ids{"first"});

    json second = rule("second", "obs.connected");
    // Writes to the table directly, without the call that tells the engine.
    ASSERT_TRUE(save_automation(*rig.db, second));
    rig.clock->advance(30);
    // Not told yet: the kept copy still holds one.
    EXPECT_EQ(rig.fire("obs.connected"), Ids{"first"});
    rig.engine->automations_changed();
    rig.clock->advance(30);
    EXPECT_EQ(rig.fire("obs.connected"), (Ids{"first", "second"}));

    // The table can't be read for a while: nothing starts, and the next
    // event after it is back reads it again.
    sqlite3* raw = nullptr;
    // A second connection to the same file. Renaming the table through it makes the engine's next
    // read fail while its own connection stays open.
    ASSERT_EQ(sqlite3_open((rig.m_dir / "vantore.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE automations RENAME TO hidden", nullptr, nullptr, nullptr), SQLITE_OK);
    // Marks the copy as out of date while the table is away, so the next event is bound to hit the
    // failed read.
    rig.engine->automations_changed();
    rig.clock->advance(30);
    // Not sent through fire(), whose marker couldn't run while the table is hidden and would end
    // in a failure after 10 s.
    publish_event(rig.bus, "obs.connected", json::object());
    // The engine takes an event within microseconds; this leaves it ample time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE hidden RENAME TO automations", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    // The marker itself is read from the table again, so it runs only when
    // the retry worked; the event before it started nothing.
    EXPECT_EQ(rig.fire("obs.disconnected"), Ids{});
    rig.clock->advance(30);
    // Both automations are back, so the failed read lost nothing but the event it happened on.
    EXPECT_EQ(rig.fire("obs.connected"), (Ids{"first", "second"}));
}

// A test run ignores the enabled flag, but it needs an automation that can be read; a broken row
// gives the same error as an unknown id.
TEST(RuleEngine, TestRunsADisabledAutomationButNotAnUnreadableOne)
{
    Rig rig(std::vector<json>{rule("off", "obs.connected", nullptr, {{"enabled", false}})});
    // Has neither a trigger nor actions, so it is stored but can't be read as an automation.
    ASSERT_TRUE(rig.db->put_record(AUTOMATIONS_TABLE, "broken", 0, json{{"name", "no actions"}}));
    // The test runs get a context of their own, driven by this thread, which shows that test()
    // doesn't depend on the executor given to start().
    asio::io_context io;
    auto ran = asio::co_spawn(io, rig.engine->test("off"), asio::use_future);
    auto missing = asio::co_spawn(io, rig.engine->test("broken"), asio::use_future);
    // Returns when both coroutines have ended, so the futures below are ready and get() doesn't
    // block.
    io.run();
    auto outcome = ran.get();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->detail, "Notification shown");
    // A test run is stored in the list of runs like one started by an event.
    EXPECT_EQ(rig.rows_of("off", true), 1u);
    auto none = missing.get();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Automation not found");
    // A test run is no start by an event: the automation's cooldown is unset.
    rig.db->put_record(AUTOMATIONS_TABLE, "off", 0, rule("off", "obs.connected"));
    rig.engine->automations_changed();
    // The first is the test run's own report.
    EXPECT_EQ(rig.fire("obs.connected"), (Ids{"off", "off"}));
}

// Every yes/no and choice parameter of a trigger has a default in the
// catalogue, and the engine reads the parameter missing as that default: an
// automation without it fires on the same events as one with the default
// written in, and one with any other value fires on other events.
TEST(RuleEngine, AMissingTriggerParameterMatchesAsTheCatalogueDefault)
{
    // Per trigger with such a parameter: the other parameters it needs, and
    // events that tell its values apart.
    struct Probe {
        // The parameters needed for the rule to fire at all, without the one being tested.
        json base;
        // Kind and data of the events to publish, in order; their position is the index in the
        // patterns compared below.
        std::vector<std::pair<std::string, json>> events;
    };
    // Builds a sample with one metric at 99 and the rest at 1. Against a level of 50 only a rule
    // on that metric fires, and the low values re-arm rules that fired on the sample before.
    auto sample = [](const char* high) {
        json s = {{"cpu", 1}, {"ram_pct", 1}, {"gpu", 1}, {"vram_pct", 1}};
        s[high] = 99;
        return std::pair<std::string, json>("system.sample", s);
    };
    const std::map<std::string, Probe> probes = {
        {"system.threshold",
         {{{"above", 50}, {"for_s", 0}}, {sample("cpu"), sample("ram_pct"), sample("gpu"), sample("vram_pct")}}},
    };
    // Counts the parameters that were really compared, for the check at the end.
    std::size_t probed = 0;
    const json catalog = automation_catalog();
    for (const auto& entry : catalog["triggers"]) {
        const std::string kind = entry["kind"];
        const json params = entry.value("params", json::object());
        const json defaults = entry.value("defaults", json::object());
        for (const auto& [name, type] : params.items()) {
            SCOPED_TRACE(kind + " " + name);
            // In the catalogue a parameter's type is either a word such as "bool" or, for a
            // choice, the list of its values.
            const bool shown = type == "bool" || type.is_array();
            if (!shown) {
                EXPECT_FALSE(defaults.contains(name)) << "only yes/no and choice parameters carry a default";
                continue;
            }
            ASSERT_TRUE(defaults.contains(name)) << "no default in the catalogue";
            // A trigger that gains such a parameter fails here until events for it are added to
            // `probes`.
            auto probe = probes.find(kind);
            ASSERT_NE(probe, probes.end()) << "no events to probe this trigger with";
            // For a choice the type itself is the list of values to try.
            const json values = type == "bool" ? json::array({true, false}) : type;
            // The rule without the parameter and one rule per value share a Rig, so they all see
            // the same events at the same times.
            std::vector<json> rules = {rule("missing", kind, probe->second.base)};
            for (std::size_t i = 0; i < values.size(); ++i) {
                json params = probe->second.base;
                params[name] = values[i];
                rules.push_back(rule("value_" + std::to_string(i), kind, params));
            }
            Rig rig(rules);
            // For each rule, whether it ran on each event. A rule on cpu gives true, false, false,
            // false with the four samples above.
            std::map<std::string, std::vector<bool>> fired;
            for (const auto& [event, data] : probe->second.events) {
                rig.clock->advance(30);  // past every cooldown
                auto ran = rig.fire(event, data);
                for (const auto& r : rules) {
                    const std::string id = r["id"];
                    fired[id].push_back(std::find(ran.begin(), ran.end(), id) != ran.end());
                }
            }
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto& pattern = fired["value_" + std::to_string(i)];
                // The default must give the same pattern as the missing parameter. Any other value
                // must give a different one, which also proves that the events can tell the values
                // apart.
                if (values[i] == defaults[name]) {
                    EXPECT_EQ(fired["missing"], pattern);
                } else {
                    EXPECT_NE(fired["missing"], pattern) << "with " << values[i].dump();
                }
            }
            ++probed;
        }
    }
    // Without this count the test would pass without comparing anything if the catalogue listed no
    // such parameter.
    EXPECT_EQ(probed, 1u);  // the threshold's metric
}
