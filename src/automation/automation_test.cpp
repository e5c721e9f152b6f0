// Automation records on a real database, runs through a recording ActionHost
// with a manual clock and instant delays, and the engine on the real bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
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
#include "core/json_read.h"
#include "obs/action_host.h"
#include "platform/opener.h"
#include "store/store.h"
#include "testing/run_awaitable.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

using namespace vantore;
using namespace vantore::testing;
namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Stands before the kind and error text of a failed action in a run's detail, as in WARN +
// "apply_profile: " + error. An action that succeeded adds its line without it.
const std::string WARN = "\xe2\x9a\xa0 ";
// Joins the parts of successive actions in one detail, so a failed action followed by a good one
// reads WARN + "kind: error" + DOT + "Recording started".
const std::string DOT = " \xc2\xb7 ";

using vantore::testing::run_awaitable;

// Turns a ready result into something awaitable. `r` is taken by value so it lives in the
// coroutine frame until awaited; a reference would dangle once the calling override returned. The
// overrides that return this are ordinary functions, so they record at the call, whereas
// apps_running_now is a coroutine and records only when it is awaited.
template <typename T>
asio::awaitable<Result<T>> answer(Result<T> r)
{
    co_return r;
}

// Owns its strings because notify() is handed views that need not outlive the call.
struct Note {
    std::string category, priority, title, body;
};

// Answers from fixed state and records every call, in order.
class RecordingHost final : public ActionHost {
public:
    ObsState obs;
    // A type listed here fails with its text, but the request is still recorded, since obs_request
    // notes it before looking here.
    std::map<std::string, std::string> refuse;  // OBS request type -> its error text
    // Kept as JSON rather than a string so that a test can have OBS answer with something that
    // isn't text, such as the number 5.
    json record_directory = "";
    // Empty means that no profile is active, which a profile_is condition without a profile_id
    // accepts.
    std::optional<std::string> profile;
    // The ids that count as running; app_running and apps_running_now both answer from it.
    std::set<std::string> running;
    std::uint32_t minutes = 0;
    // When not empty, apply_profile fails with this text; the call is recorded either way.
    std::string profile_error;

    // Type and data of the OBS requests in the order they were made, so a test can check that one
    // request came before another.
    std::vector<std::pair<std::string, json>> requests;
    // One line per call, the method's name and then its arguments. OBS requests, notifications and
    // opened targets have lists of their own, and a test that compares this list exactly also
    // catches calls it didn't expect.
    std::vector<std::string> calls;
    std::vector<Note> notes;
    std::vector<std::string> opened;

    ObsState obs_state() const override { return obs; }
    // Records first, then refuses, then gives the canned answers. Because this is not a coroutine,
    // the lock is released on return and is not held while the caller awaits the answer.
    Future<json> obs_request(std::string type, json data) override
    {
        std::lock_guard lock(m_mutex);
        requests.emplace_back(type, data);
        auto it = refuse.find(type);
        if (it != refuse.end()) {
            return answer<json>(fail(it->second));
        }
        if (type == "GetSceneItemId") {
            // The 7 has to come back in the SetSceneItemEnabled request that follows, which shows
            // that the run uses the id it was given.
            return answer<json>(json{{"sceneItemId", 7}});
        }
        if (type == "GetRecordDirectory") {
            return answer<json>(json{{"recordDirectory", record_directory}});
        }
        return answer<json>(json::object());
    }
    void obs_reconnect() override { calls.push_back("obs_reconnect"); }
    std::vector<json> audio_devices() const override { return {}; }
    Result<void> set_audio_device(const std::string&, std::optional<float>, std::optional<bool>) override
    {
        return ok();
    }
    Future<std::string> launch_app(std::string id) override
    {
        calls.push_back("launch_app " + id);
        return answer<std::string>(std::string("Started Chat"));
    }
    Future<std::string> launch_group(std::string id) override
    {
        calls.push_back("launch_group " + id);
        return answer<std::string>(fail("That launch group doesn't exist."));
    }
    // Records too, so a run that asked about apps one at a time would show up in `calls` beside,
    // or instead of, the single apps_running_now line.
    bool app_running(const std::string& id) override
    {
        calls.push_back("app_running " + id);
        return running.count(id) > 0;
    }
    // Writes one line for the whole question with the ids in the order given: asking for app_chat
    // and app_obs gives "apps_running_now app_chat app_obs". The answer holds just those asked ids
    // that are in `running`.
    asio::awaitable<std::set<std::string>> apps_running_now(std::vector<std::string> ids) override
    {
        std::string call = "apps_running_now";
        std::set<std::string> found;
        for (const auto& id : ids) {
            call += " " + id;
            if (running.count(id) > 0) {
                found.insert(id);
            }
        }
        calls.push_back(call);
        co_return found;
    }
    Future<std::string> apply_profile(std::string id, bool allow_live) override
    {
        // " live" is added only when allow_live is true, so the recorded line tells the two ways
        // of applying a profile apart.
        calls.push_back("apply_profile " + id + (allow_live ? " live" : ""));
        if (!profile_error.empty()) {
            return answer<std::string>(fail(profile_error));
        }
        return answer<std::string>(std::string("Scene \xe2\x86\x92 Scene A"));
    }
    std::optional<std::string> active_profile() const override { return profile; }
    void notify(std::string_view category, std::string_view priority, std::string_view title,
                std::string_view body) override
    {
        std::lock_guard lock(m_mutex);
        notes.push_back({std::string(category), std::string(priority), std::string(title), std::string(body)});
    }
    Future<std::string> save_clip(std::string reason) override
    {
        calls.push_back("save_clip " + reason);
        return answer<std::string>(fail("Saving clips isn't built yet."));
    }
    Result<void> open_path(const std::string& target) override
    {
        // Paths and URLs share one list, so a test sees what was opened across both methods in the
        // order it happened.
        opened.push_back(target);
        return ok();
    }
    Result<void> open_url(const std::string& target) override
    {
        opened.push_back(target);
        return ok();
    }
    std::uint32_t local_minutes() const override { return minutes; }
    Future<json> storage_report() override { return answer<json>(json::object()); }
    Future<json> top_processes() override { return answer<json>(json::object()); }
    Future<std::string> set_live(bool) override { return answer<std::string>(std::string()); }
    Future<std::string> chat_say(std::string) override { return answer<std::string>(std::string()); }
    Future<std::string> chat_poll(std::string, std::vector<std::string>, std::int32_t) override
    {
        return answer<std::string>(std::string());
    }

    std::size_t note_count()
    {
        std::lock_guard lock(m_mutex);
        return notes.size();
    }

private:
    // Held while `requests` and `notes` are added to. RunTest reads those lists without it, which
    // works because go() returns only once the run has finished.
    std::mutex m_mutex;
};

// Delays that pass at once and move the manual clock by as much.
class InstantDelays final : public DelayTimer {
public:
    // Must be the same clock that the run gets in its RunContext; otherwise the delays would not
    // show in the time stamped on the run's row.
    explicit InstantDelays(std::shared_ptr<ManualClock> clock) : m_clock(std::move(clock)) {}
    asio::awaitable<void> wait(std::uint64_t ms) override
    {
        // The raw integer is kept, before the conversion to double below, so that even the largest
        // 64-bit delay can be compared exactly.
        waits.push_back(ms);
        // The clock counts seconds and delays count milliseconds: a wait of 1500 moves it by 1.5.
        // The coroutine then ends without suspending, so no real time passes.
        m_clock->advance(static_cast<double>(ms) / 1000.0);
        co_return;
    }
    std::vector<std::uint64_t> waits;

private:
    std::shared_ptr<ManualClock> m_clock;
};

// The id and name are fixed because tests expect them in the run's row, event and notification.
// The trigger is only filler here: these tests start the run directly, without waiting for an
// event.
Automation make(std::vector<Condition> conditions, std::vector<Action> actions)
{
    Automation a;
    a.id = "auto_1";
    a.name = "Go live routine";
    a.trigger = {"obs.stream.started", nullptr};
    a.conditions = std::move(conditions);
    a.actions = std::move(actions);
    return a;
}

// googletest builds a new fixture for each test, so the database, bus, host and clock start fresh.
// Within one test they are shared by successive go() calls, which is why the table-driven tests
// clear the host's lists between cases.
class RunTest : public ::testing::Test {
protected:
    RunTest()
    {
        auto store = Store::open(m_dir / "vantore.db");
        // A fatal ASSERT can't be used in a constructor because it returns from the function. The
        // message after << is evaluated only on failure, so error() is not asked of a store that
        // opened.
        EXPECT_TRUE(store) << store.error().message;
        m_db = *store;
    }

    RunOutcome go(Automation a)
    {
        return run_awaitable(run_automation_actions(context(), std::move(a), json::object()));
    }
    // The context shares the fixture's host, clock and delays by pointer, so what a test inspects
    // afterwards is what the run used. The bus is held by value, and tests that subscribe to m_bus
    // rely on the copy publishing to the same subscribers.
    RunContext context() { return RunContext{m_db, m_bus, m_host, m_clock, m_delays}; }

    // Falls back to an empty list after a failed read, so the caller's own size check fails
    // cleanly instead of a missing value being dereferenced.
    std::vector<AutomationRunRow> rows()
    {
        auto r = m_db->list_automation_runs(100);
        EXPECT_TRUE(r);
        return r.value_or(std::vector<AutomationRunRow>());
    }

    // Declared before m_db so that it is destroyed after it: the fixture lets go of the store
    // before the directory holding its file is removed.
    TempDir m_dir;
    std::shared_ptr<Store> m_db;
    EventBus m_bus = EventBus::create();
    std::shared_ptr<RecordingHost> m_host = std::make_shared<RecordingHost>();
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>(1'700'000'000.0);
    // Has to stay below m_clock, because members are initialised in declaration order and this one
    // copies that pointer.
    std::shared_ptr<InstantDelays> m_delays = std::make_shared<InstantDelays>(m_clock);
};

}  // namespace

// ---- records and catalogue ----

TEST(AutomationRecord, ReadingRules)
{
    // The smallest record that reads: a name, a trigger with a kind, and an actions list, which
    // may be empty. The cases below take one of these away or put one odd value in, so a failure
    // points at a single field.
    const json minimal = {{"name", "x"}, {"trigger", {{"kind", "obs.stream.started"}}}, {"actions", json::array()}};
    auto with = [&](const char* key, json value) {
        json v = minimal;
        v[key] = std::move(value);
        return v;
    };
    auto without = [&](const char* key) {
        json v = minimal;
        v.erase(key);
        return v;
    };
    struct Case {
        const char* name;
        json value;
        // Matched as part of the message, so the wording around the field's name may change
        // without breaking the case.
        const char* error;  // nullptr: reads
    };
    // Two distinctions matter here. An absent `conditions` takes its default, but an explicit null
    // is an error. And cooldown_s and delay_ms refuse negative numbers, while sort accepts -3.
    const std::vector<Case> cases = {
        {"defaults", minimal, nullptr},
        {"no actions", without("actions"), "missing field `actions`"},
        {"no name", without("name"), "missing field `name`"},
        {"no trigger", without("trigger"), "missing field `trigger`"},
        {"cooldown 2.5", with("cooldown_s", 2.5), "cooldown_s"},
        {"cooldown -1", with("cooldown_s", -1), "cooldown_s"},
        {"sort -3", with("sort", -3), nullptr},
        {"enabled as text", with("enabled", "yes"), "enabled"},
        {"conditions null", with("conditions", nullptr), "conditions"},
        {"trigger without kind", with("trigger", json::object()), "missing field `kind`"},
        {"action delay -5", with("actions", json::array({{{"kind", "notify"}, {"delay_ms", -5}}})), "delay_ms"},
        {"not an object", json("auto"), "expected an Automation"},
    };
    for (const auto& c : cases) {
        auto read = read_automation(c.value);
        if (c.error == nullptr) {
            EXPECT_TRUE(read) << c.name << ": " << read.error().message;
        } else {
            // Fatal, since the next line reads error(), which is there only when the read failed.
            ASSERT_FALSE(read) << c.name;
            EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.name << ": " << read.error().message;
        }
    }

    // Reads the same minimal record again to pin the values of the fields it leaves out: no id,
    // enabled, no conditions, a cooldown of 10, sort 0 and null trigger params.
    auto a = read_automation(minimal);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "");
    EXPECT_TRUE(a->enabled);
    EXPECT_TRUE(a->conditions.empty());
    EXPECT_EQ(a->cooldown_s, 10u);
    EXPECT_EQ(a->sort, 0);
    EXPECT_TRUE(a->trigger.params.is_null());
    EXPECT_EQ(read_automation(with("sort", -3))->sort, -3);
}

TEST(AutomationRecord, WritesEveryFieldInOrderAndDropsUnknownOnes)
{
    // Chosen to differ from what it is written back as: it has an unknown `colour`, a condition
    // without params and an action without delay_ms. Writing drops the first and fills in the
    // other two as null and 0.
    json stored = {{"id", "auto_a"},
                   {"name", " Scene B "},
                   {"enabled", false},
                   {"trigger", {{"kind", "obs.scene.changed"}, {"params", {{"scene", "Scene B"}}}}},
                   {"conditions", {{{"kind", "is_live"}}}},
                   {"actions", {{{"kind", "obs.mute_input"}, {"params", {{"input", "Tone"}}}}}},
                   {"cooldown_s", 30},
                   {"sort", 4},
                   {"colour", "red"}};
    auto a = read_automation(stored);
    ASSERT_TRUE(a) << a.error().message;
    auto written = write_automation(*a);
    // Collected by iterating because the order is what is tested. Plain nlohmann::json sorts its
    // keys, so this holds only while write_automation returns a type that keeps insertion order.
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "trigger", "conditions", "actions", "cooldown_s",
                                              "sort"}));
    // The spaces around the name survive; neither reading nor writing trims it.
    EXPECT_EQ(written["name"], " Scene B ");
    EXPECT_EQ(written["conditions"][0]["params"], nullptr);
    EXPECT_EQ(written["actions"][0]["delay_ms"], 0);
    EXPECT_EQ(written["trigger"]["params"]["scene"], "Scene B");

    // The array form of the same record reads the same.
    json array =
        json::array({"auto_a", " Scene B ", false, stored["trigger"], stored["conditions"], stored["actions"], 30, 4});
    // The positions follow the key order checked above, from id to sort. Reordering the fields
    // would therefore change how records in array form are read.
    auto from_array = read_automation(array);
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(write_automation(*from_array), written);
}

TEST(AutomationRecord, CatalogueListsItsKindsInOrder)
{
    json c = automation_catalog();
    // Gives the kinds in list order, so the comparisons below fail when an entry is moved as well
    // as when one is added or removed.
    auto kinds = [&](const char* list) {
        std::vector<std::string> out;
        for (const auto& e : c[list]) {
            out.push_back(e["kind"]);
        }
        return out;
    };
    EXPECT_EQ(kinds("triggers"),
              (std::vector<std::string>{"obs.stream.started", "obs.stream.stopped", "obs.record.started",
                                        "obs.record.stopped", "obs.scene.changed", "obs.disconnected", "obs.connected",
                                        "audio.device.disconnected", "audio.device.connected", "system.threshold",
                                        "clip.created", "chat.spike", "vantore.started"}));
    EXPECT_EQ(kinds("conditions"), (std::vector<std::string>{"is_live", "is_recording", "scene_is", "profile_is",
                                                             "time_between", "app_running"}));
    EXPECT_EQ(kinds("actions"), (std::vector<std::string>{
                                    "obs.switch_scene", "obs.set_source_visible", "obs.mute_input", "obs.start_record",
                                    "obs.stop_record", "obs.reconnect", "launch_app", "launch_group", "apply_profile",
                                    "open_record_folder", "notify", "fennorack.clip", "open_url"}));
    // Position 10, counted from zero, is "notify" in the list just checked. This and the indexes
    // below must be moved along when a kind is inserted ahead of them.
    const json& notify = c["actions"][10];
    EXPECT_EQ(notify["label"], "Show a notification");
    EXPECT_EQ(notify.dump(), R"({"defaults":{"priority":"normal"},"kind":"notify","label":"Show a notification",)"
                             R"("params":{"body":"text?","priority":["low","normal","high"],"title":"text"}})");
    EXPECT_FALSE(c["actions"][3].contains("params"));  // obs.start_record takes none
    EXPECT_EQ(c["triggers"][9]["params"]["metric"], json::array({"cpu", "ram", "gpu", "vram"}));
}

TEST(AutomationRecord, RunRowsAndStoredRowsThatDoNotRead)
{
    // The keys are expected in this order, not alphabetically, so the row also has to be built
    // with an order-keeping JSON type.
    EXPECT_EQ(automation_run_row({"auto_a", 12.5, true, "Notification shown"}).dump(),
              R"({"automation_id":"auto_a","at":12.5,"ok":true,"detail":"Notification shown"})");
    // JSON has no infinity or NaN. A plain json value would hold such a number and turn it into
    // null only when dumped, so is_null() proves that the row replaced it beforehand.
    EXPECT_TRUE(automation_run_row({"a", std::numeric_limits<double>::infinity(), false, ""})["at"].is_null());
    EXPECT_TRUE(automation_run_row({"a", std::nan(""), false, ""})["at"].is_null());

    TempDir dir;
    auto db = *Store::open(dir / "vantore.db");
    json good = {{"name", "B"}, {"trigger", {{"kind", "obs.connected"}}}, {"actions", json::array()}};
    // Stored with position 2 and before "A", which gets position 1, yet expected after it: loading
    // goes by the position, not by the order of writing. The record at position 0 has no trigger
    // or actions and is left out without failing the load.
    ASSERT_TRUE(db->put_record(AUTOMATIONS_TABLE, "b", 2, good));
    ASSERT_TRUE(db->put_record(AUTOMATIONS_TABLE, "x", 0, json{{"name", "no actions"}}));
    good["name"] = "A";
    ASSERT_TRUE(db->put_record(AUTOMATIONS_TABLE, "a", 1, good));
    auto loaded = load_automations(*db);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].name, "A");
    EXPECT_EQ(loaded[1].name, "B");
}

// ---- the run ----

TEST(AutomationRun, ParsesTimesOfDay)
{
    // The result is hours * 60 + minutes, so "7:5" is 7 * 60 + 5 = 425 and the last valid minute
    // is 1439. 4294967296 is 2^32 and would wrap to hour 0 in 32 bits, so it has to be refused.
    // The no-break space is trimmed like an ordinary one; its literal is split because a hex
    // escape would otherwise take in the 7 that follows.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"7:5", 425},
        {"07:05", 425},
        {" 7 : 05 ", 425},
        {"+7:05", 425},
        {"0:00", 0},
        {"23:59", 1439},
        {"24:00", {}},
        {"12:60", {}},
        {"12:30:00", {}},
        {"", {}},
        {"1200", {}},
        {":30", {}},
        {"7:", {}},
        {"-1:00", {}},
        {"++7:00", {}},
        {"4294967296:00", {}},
        {"7:5a", {}},
        {"\xc2\xa0"
         "7:05",
         425},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(parse_hhmm(text), want) << '"' << text << '"';
    }
}

TEST_F(RunTest, ConditionsAgainstOneSnapshot)
{
    m_host->obs.streaming = true;
    m_host->obs.recording = false;
    m_host->obs.current_scene = "Scene A";
    m_host->running = {"app_chat"};
    auto cond = [](const char* kind, json params) { return Condition{kind, std::move(params)}; };
    // `minutes` and `profile` are the state given to the host for that case; the streaming state,
    // scene and running apps are the same for the whole table.
    struct Case {
        const char* name;
        Condition condition;
        std::uint32_t minutes;
        std::optional<std::string> profile;
        bool met;
    };
    // A window includes its start and excludes its end. With 22:00 to 02:00 (1320 to 120) it wraps
    // past midnight: 1410 and 60 are inside, 720 and 120 are not. Equal ends make an empty window.
    // A yes/no value that is missing or isn't a bool counts as true, and a profile_id that is
    // missing or isn't text asks for no profile.
    const std::vector<Case> cases = {
        {"live, value missing", cond("is_live", nullptr), 0, {}, true},
        {"live, value false", cond("is_live", {{"value", false}}), 0, {}, false},
        {"live, value not bool", cond("is_live", {{"value", "no"}}), 0, {}, true},
        {"recording", cond("is_recording", {{"value", true}}), 0, {}, false},
        {"not recording", cond("is_recording", {{"value", false}}), 0, {}, true},
        {"scene equal", cond("scene_is", {{"scene", "Scene A"}}), 0, {}, true},
        {"scene other case", cond("scene_is", {{"scene", "scene a"}}), 0, {}, false},
        {"scene missing", cond("scene_is", nullptr), 0, {}, false},
        {"no profile, none asked", cond("profile_is", json::object()), 0, {}, true},
        {"no profile, one asked", cond("profile_is", {{"profile_id", "prof_1"}}), 0, {}, false},
        {"profile equal", cond("profile_is", {{"profile_id", "prof_1"}}), 0, "prof_1", true},
        {"profile set, none asked", cond("profile_is", {{"profile_id", 5}}), 0, "prof_1", false},
        {"app runs", cond("app_running", {{"app_id", "app_chat"}}), 0, {}, true},
        {"app doesn't run", cond("app_running", {{"app_id", "app_obs"}}), 0, {}, false},
        {"app doesn't run, asked false", cond("app_running", {{"app_id", "app_obs"}, {"value", false}}), 0, {}, true},
        {"22-02 at 23:30", cond("time_between", {{"from", "22:00"}, {"to", "02:00"}}), 1410, {}, true},
        {"22-02 at 01:00", cond("time_between", {{"from", "22:00"}, {"to", "02:00"}}), 60, {}, true},
        {"22-02 at 12:00", cond("time_between", {{"from", "22:00"}, {"to", "02:00"}}), 720, {}, false},
        {"22-02 at 02:00", cond("time_between", {{"from", "22:00"}, {"to", "02:00"}}), 120, {}, false},
        {"08-08 never", cond("time_between", {{"from", "08:00"}, {"to", "08:00"}}), 480, {}, false},
        {"08-17 at 08:00", cond("time_between", {{"from", "08:00"}, {"to", "17:00"}}), 480, {}, true},
        {"08-17 at 17:00", cond("time_between", {{"from", "08:00"}, {"to", "17:00"}}), 1020, {}, false},
        {"from without colon", cond("time_between", {{"from", "0800"}, {"to", "17:00"}}), 600, {}, false},
        {"to as number", cond("time_between", {{"from", "08:00"}, {"to", 17}}), 600, {}, false},
        {"unknown kind", cond("is_raining", nullptr), 0, {}, false},
    };
    for (const auto& c : cases) {
        m_host->minutes = c.minutes;
        m_host->profile = c.profile;
        // The notification is there as a marker: its line appears in the detail only if the
        // condition let the run go on. `ok` can't tell the two apart, as a skipped run is ok as
        // well.
        auto out = go(make({c.condition}, {Action{"notify", {{"title", "hi"}}, 0}}));
        EXPECT_TRUE(out.ok) << c.name;
        if (c.met) {
            EXPECT_EQ(out.detail, "Notification shown") << c.name;
        } else {
            EXPECT_EQ(out.detail, "Skipped: condition \"" + c.condition.kind + "\" not met") << c.name;
        }
    }
}

// However many apps a run's conditions ask about, the processes are looked
// at once, when the first of those conditions is reached.
TEST_F(RunTest, AppConditionsOfARunTakeOneLookAtTheProcesses)
{
    m_host->obs.streaming = true;
    m_host->running = {"app_chat", "app_music"};
    // Writes `value` even when it is true, so these cases don't depend on the default for a
    // missing one.
    auto app = [](const char* id, bool running) {
        return Condition{"app_running", {{"app_id", id}, {"value", running}}};
    };
    struct Case {
        const char* name;
        std::vector<Condition> conditions;
        std::vector<std::string> calls;
        std::string detail;
    };
    // The one look asks for the ids of all app conditions up front, in their order. In the second
    // case app_obs is therefore looked up although app_music already decides the run, and in the
    // first the is_live between them doesn't split the look in two.
    const std::vector<Case> cases = {
        {"three apps, all as asked",
         {app("app_chat", true), app("app_obs", false), Condition{"is_live", nullptr}, app("app_music", true)},
         {"apps_running_now app_chat app_obs app_music"},
         "Notification shown"},
        {"the second app is not as asked",
         {app("app_chat", true), app("app_music", false), app("app_obs", false)},
         {"apps_running_now app_chat app_music app_obs"},
         "Skipped: condition \"app_running\" not met"},
        {"an earlier condition fails: no look",
         {Condition{"is_recording", nullptr}, app("app_chat", true), app("app_music", true)},
         {},
         "Skipped: condition \"is_recording\" not met"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host lives through the whole table, so calls left from the previous case would count
        // against this one.
        m_host->calls.clear();
        auto out = go(make(c.conditions, {Action{"notify", {{"title", "hi"}}, 0}}));
        EXPECT_EQ(out.detail, c.detail);
        EXPECT_EQ(m_host->calls, c.calls);
    }
}

TEST_F(RunTest, EachActionsRequestAndLine)
{
    // Has to be a real directory, because open_record_folder opens only what exists as a folder on
    // this machine.
    TempDir records;
    m_host->record_directory = records.path().string();
    struct Case {
        Action action;
        std::string line;
        std::vector<std::pair<std::string, json>> requests;
        std::vector<std::string> calls;
    };
    // Showing or hiding a source takes two requests: first the item's id by name, then the change
    // with that id, 7 here. A missing scene is sent as an empty name and not refused by the run.
    // For launch_app and apply_profile the line is the text that the host answered with.
    const std::vector<Case> cases = {
        {{"obs.switch_scene", {{"scene", "Scene B"}}, 0},
         "Scene \xe2\x86\x92 Scene B",
         {{"SetCurrentProgramScene", {{"sceneName", "Scene B"}}}},
         {}},
        {{"obs.switch_scene", nullptr, 0},
         "Scene \xe2\x86\x92 ",
         {{"SetCurrentProgramScene", {{"sceneName", ""}}}},
         {}},
        {{"obs.set_source_visible", {{"scene", "Scene A"}, {"source", "Red"}, {"visible", false}}, 0},
         "Red hidden",
         {{"GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Red"}}},
          {"SetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", 7}, {"sceneItemEnabled", false}}}},
         {}},
        {{"obs.set_source_visible", {{"scene", "Scene A"}, {"source", "Red"}}, 0},
         "Red shown",
         {{"GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Red"}}},
          {"SetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", 7}, {"sceneItemEnabled", true}}}},
         {}},
        {{"obs.mute_input", {{"input", "Tone"}}, 0},
         "Tone muted",
         {{"SetInputMute", {{"inputName", "Tone"}, {"inputMuted", true}}}},
         {}},
        {{"obs.mute_input", {{"input", "Tone"}, {"muted", false}}, 0},
         "Tone unmuted",
         {{"SetInputMute", {{"inputName", "Tone"}, {"inputMuted", false}}}},
         {}},
        {{"obs.start_record", nullptr, 0}, "Recording started", {{"StartRecord", json::object()}}, {}},
        {{"obs.stop_record", nullptr, 0}, "Recording stopped", {{"StopRecord", json::object()}}, {}},
        {{"obs.reconnect", nullptr, 0}, "Reconnecting to OBS", {}, {"obs_reconnect"}},
        {{"launch_app", {{"app_id", "app_chat"}}, 0}, "Started Chat", {}, {"launch_app app_chat"}},
        {{"apply_profile", {{"profile_id", "prof_1"}}, 0}, "Scene \xe2\x86\x92 Scene A", {}, {"apply_profile prof_1"}},
        {{"apply_profile", {{"profile_id", "prof_1"}, {"allow_live", true}}, 0},
         "Scene \xe2\x86\x92 Scene A",
         {},
         {"apply_profile prof_1 live"}},
        {{"open_record_folder", nullptr, 0},
         "Opened " + records.path().string(),
         {{"GetRecordDirectory", json::object()}},
         {}},
        {{"notify", {{"title", "T"}}, 0}, "Notification shown", {}, {}},
        {{"open_url", {{"url", "https://example.org/"}}, 0}, "Opened https://example.org/", {}, {}},
    };
    for (const auto& c : cases) {
        // Only these two lists are cleared. `notes` and `opened` add up over the table and are
        // checked once after the loop, which also shows that no other case notified or opened
        // something.
        m_host->requests.clear();
        m_host->calls.clear();
        auto out = go(make({}, {c.action}));
        EXPECT_TRUE(out.ok) << c.action.kind << ": " << out.detail;
        EXPECT_EQ(out.detail, c.line) << c.action.kind;
        EXPECT_EQ(m_host->requests, c.requests) << c.action.kind;
        EXPECT_EQ(m_host->calls, c.calls) << c.action.kind;
    }
    ASSERT_EQ(m_host->notes.size(), 1u);
    EXPECT_EQ(m_host->notes[0].category, "automation");
    EXPECT_EQ(m_host->notes[0].priority, "normal");
    EXPECT_EQ(m_host->notes[0].title, "T");
    EXPECT_EQ(m_host->notes[0].body, "");
    EXPECT_EQ(m_host->opened, (std::vector<std::string>{records.path().string(), "https://example.org/"}));
}

TEST_F(RunTest, AFailingActionDoesNotStopTheNextAndTheRunNotifies)
{
    // The first action is refused and the second is not, so the detail must hold both parts and
    // one failure is enough to make the whole run not ok.
    m_host->refuse["SetCurrentProgramScene"] = "OBS refused: No source was found by the name of `Nope`.";
    // Subscribed before the run, so that the event it publishes is waiting here when go() returns.
    auto rx = m_bus.subscribe();
    auto out =
        go(make({}, {Action{"obs.switch_scene", {{"scene", "Nope"}}, 0}, Action{"obs.start_record", nullptr, 0}}));
    const std::string detail =
        WARN + "obs.switch_scene: OBS refused: No source was found by the name of `Nope`." + DOT + "Recording started";
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.detail, detail);

    auto got = rx.try_recv();
    // Fatal because std::get throws when the variant holds something else.
    ASSERT_TRUE(std::holds_alternative<EventPtr>(got));
    const auto& event = *std::get<EventPtr>(got);
    EXPECT_EQ(event.kind, "automation.ran");
    // Compares the whole object, so a field added to the event's data fails here as well.
    EXPECT_EQ(event.data, (json{{"id", "auto_1"}, {"name", "Go live routine"}, {"ok", false}, {"detail", detail}}));

    ASSERT_EQ(m_host->notes.size(), 1u);
    EXPECT_EQ(m_host->notes[0].category, "automation");
    EXPECT_EQ(m_host->notes[0].priority, "normal");
    EXPECT_EQ(m_host->notes[0].title, "Automation \"Go live routine\" had a problem");
    // The notification's body, the event, the row and the returned outcome carry the same detail
    // text.
    EXPECT_EQ(m_host->notes[0].body, detail);

    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].automation_id, "auto_1");
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(r[0].detail, detail);
}

TEST_F(RunTest, FailuresThatNeverReachTheHost)
{
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is on disk when the
    // "folder is a file" case looks at it.
    std::ofstream(dir / "file.txt") << "x";
    struct Case {
        const char* name;
        Action action;
        json record_directory;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown kind", {"obs.explode", nullptr, 0}, "", "Unknown action obs.explode"},
        {"javascript", {"open_url", {{"url", "javascript:alert(1)"}}, 0}, "", WEB_LINKS_ONLY},
        {"scheme in capitals", {"open_url", {{"url", "HTTPS://example.org/"}}, 0}, "", WEB_LINKS_ONLY},
        {"prefix only", {"open_url", {{"url", "https:/"}}, 0}, "", WEB_LINKS_ONLY},
        {"no url", {"open_url", json::array(), 0}, "", WEB_LINKS_ONLY},
        {"folder empty", {"open_record_folder", nullptr, 0}, "", "OBS didn't say where it records."},
        {"folder not text", {"open_record_folder", nullptr, 0}, 5, "OBS didn't say where it records."},
        {"folder relative",
         {"open_record_folder", nullptr, 0},
         "Videos",
         "OBS records to Videos, which isn't a folder on this PC."},
        {"folder missing",
         {"open_record_folder", nullptr, 0},
         (dir / "gone").string(),
         "OBS records to " + (dir / "gone").string() + ", which isn't a folder on this PC."},
        {"folder is a file",
         {"open_record_folder", nullptr, 0},
         (dir / "file.txt").string(),
         "OBS records to " + (dir / "file.txt").string() + ", which isn't a folder on this PC."},
        {"folder is a URL",
         {"open_record_folder", nullptr, 0},
         "https://evil.example/x.exe",
         "OBS records to https://evil.example/x.exe, which isn't a folder on this PC."},
        {"folder as Windows path",
         {"open_record_folder", nullptr, 0},
         "C:\\Users\\me\\Videos",
         "OBS records to C:\\Users\\me\\Videos, which isn't a folder on this PC."},
    };
    for (const auto& c : cases) {
        m_host->record_directory = c.record_directory;
        // The second action runs in each case to show that the refusal before it doesn't end the
        // run.
        auto out = go(make({}, {c.action, Action{"obs.start_record", nullptr, 0}}));
        EXPECT_FALSE(out.ok) << c.name;
        EXPECT_EQ(out.detail, WARN + c.action.kind + ": " + c.error + DOT + "Recording started") << c.name;
    }
    // Checked once for the whole table: no refused link or folder was handed to open_path or
    // open_url.
    EXPECT_TRUE(m_host->opened.empty());
}

TEST_F(RunTest, DelaysComeBeforeTheirActionAndTheRowIsStampedAfter)
{
    // Read before the run, because the delays move this same clock.
    double start = m_clock->now();
    // The first action waits as well, so a delay comes before its action and not merely between
    // two of them.
    auto out = go(make({}, {Action{"notify", {{"title", "late"}}, 600000}, Action{"obs.start_record", nullptr, 1500}}));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(m_delays->waits, (std::vector<std::uint64_t>{600000, 1500}));
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    // The row is stamped after both waits: 600000 ms + 1500 ms = 601.5 s past the start.
    EXPECT_DOUBLE_EQ(r[0].at, start + 601.5);

    // A stored delay far beyond ten minutes is waited out, not wrapped.
    m_delays->waits.clear();
    go(make({}, {Action{"notify", {{"title", "x"}}, std::numeric_limits<std::uint64_t>::max()}}));
    // The timer gets the full 64-bit value in one call, so the run itself neither caps nor splits
    // it; splitting is left to the timer.
    EXPECT_EQ(m_delays->waits, (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}));
}

TEST_F(RunTest, ASkipWritesOneRowAndPublishesNothing)
{
    // Streaming is on and the condition asks for it to be off, so the run stops before its action.
    m_host->obs.streaming = true;
    auto rx = m_bus.subscribe();
    auto out = go(make({Condition{"is_live", {{"value", false}}}}, {Action{"obs.start_record", nullptr, 0}}));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.detail, "Skipped: condition \"is_live\" not met");
    // try_recv doesn't wait; TimedOut here means that nothing was published.
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.try_recv()));
    EXPECT_TRUE(m_host->notes.empty());
    EXPECT_TRUE(m_host->requests.empty());
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    // A skip is logged as a success, with the reason in the detail, so `ok` alone doesn't tell
    // whether the actions ran.
    EXPECT_TRUE(r[0].ok);
    EXPECT_EQ(r[0].detail, "Skipped: condition \"is_live\" not met");

    // No actions at all: ok with an empty detail, published.
    out = go(make({}, {}));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.detail, "");
    // The same subscription was empty after the skip, so this event can only come from the second
    // run. Having no actions is a completed run, not a skipped one.
    EXPECT_TRUE(std::holds_alternative<EventPtr>(rx.try_recv()));
}

TEST_F(RunTest, TheRealTimerWaitsItsDelay)
{
    RunContext ctx = context();
    // Replaces just the timer in a copy of the context; the manual clock stays and plays no part
    // in the measurement.
    ctx.timer = steady_delay_timer();
    auto begin = std::chrono::steady_clock::now();
    auto out =
        run_awaitable(run_automation_actions(ctx, make({}, {Action{"notify", {{"title", "x"}}, 120}}), json::object()));
    EXPECT_TRUE(out.ok);
    // Only a lower bound, since a busy machine may resume late but the timer must not resume
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(120));
}

TEST_F(RunTest, AProfileOfWhichNothingAppliedFailsTheRun)
{
    // The host's failure counts like a refused OBS request: it makes the run not ok and its text
    // reaches both the detail and the notification.
    m_host->profile_error = "Nothing of \"Evening\" could be applied.";
    auto out = go(make({}, {Action{"apply_profile", {{"profile_id", "prof_1"}}, 0}}));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.detail, WARN + "apply_profile: Nothing of \"Evening\" could be applied.");
    ASSERT_EQ(m_host->notes.size(), 1u);
    EXPECT_EQ(m_host->notes[0].body, out.detail);
}

// Every yes/no and choice parameter of a condition or an action has a default
// in the catalogue, and a run reads the parameter missing as that default: the
// same condition verdict, OBS requests, host calls and notifications as with
// the default written in, and different ones with any other value.
TEST_F(RunTest, AMissingParameterRunsAsTheCatalogueDefault)
{
    m_host->obs.streaming = true;
    m_host->obs.recording = true;
    const json catalog = automation_catalog();
    // For a condition the detail is effect enough: it says either that the notification was shown
    // or that the condition wasn't met.
    auto condition_effect = [&](const std::string& kind, const json& params) {
        return json(go(make({Condition{kind, params}}, {Action{"notify", {{"title", "hi"}}, 0}})).detail);
    };
    // Clears the host's lists first so that two effects can be compared for equality, then gathers
    // what the run left behind into one JSON value. The priority of a notification, for instance,
    // shows only in `notes`, not in the detail.
    auto action_effect = [&](const std::string& kind, const json& params) {
        m_host->requests.clear();
        m_host->calls.clear();
        m_host->notes.clear();
        auto out = go(make({}, {Action{kind, params, 0}}));
        json notes = json::array();
        for (const auto& n : m_host->notes) {
            notes.push_back({n.category, n.priority, n.title, n.body});
        }
        return json{{"detail", out.detail}, {"requests", m_host->requests}, {"calls", m_host->calls}, {"notes", notes}};
    };
    std::size_t probed = 0;
    for (const char* list : {"conditions", "actions"}) {
        for (const auto& entry : catalog[list]) {
            const std::string kind = entry["kind"];
            // Entries without parameters leave the key out, hence the fallback to an empty object.
            // The copy needs a name: items() below refers to the object it is called on, and a
            // temporary would be gone while the loop still used it.
            const json params = entry.value("params", json::object());
            const json defaults = entry.value("defaults", json::object());
            for (const auto& [name, type] : params.items()) {
                SCOPED_TRACE(kind + " " + name);
                // A parameter's type is either a word such as "bool" or an array listing its
                // choices.
                const bool shown = type == "bool" || type.is_array();
                const json* fallback = json_find(defaults, name);
                if (!shown) {
                    EXPECT_EQ(fallback, nullptr) << "only yes/no and choice parameters carry a default";
                    continue;
                }
                // Fatal, because the pointer is dereferenced from here on.
                ASSERT_NE(fallback, nullptr) << "no default in the catalogue";
                // For a choice, the type is itself the list of allowed values; a bool is spelled
                // out as its two.
                const json values = type == "bool" ? json::array({true, false}) : type;
                EXPECT_NE(std::find(values.begin(), values.end(), *fallback), values.end()) << fallback->dump();
                auto effect = [&](const json& params) {
                    return std::string_view(list) == "conditions" ? condition_effect(kind, params)
                                                                  : action_effect(kind, params);
                };
                // Leaves out the other parameters as well, and the runs below set just the one
                // being probed, so a difference can only come from that one.
                const json missing = effect(json::object());
                EXPECT_EQ(missing, effect(json{{name, *fallback}}));
                for (const auto& other : values) {
                    if (other != *fallback) {
                        // Shows that the parameter has an effect at all; without this, one that
                        // the run ignored would pass the equality above. For priority, "normal" is
                        // compared with both "low" and "high".
                        EXPECT_NE(missing, effect(json{{name, other}})) << "with " << other.dump();
                    }
                }
                ++probed;
            }
        }
    }
    // Keeps the test from passing with nothing probed, as it would if the lists were empty. The
    // seven are `value` of is_live, is_recording and app_running, then `visible`, `muted` and
    // `allow_live`, and the `priority` of notify. A new yes/no or choice parameter must raise the
    // number.
    EXPECT_EQ(probed, 7u);  // three yes/no parameters of conditions, three of actions, one choice
}
