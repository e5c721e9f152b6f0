// The automation commands through the dispatcher, on a real Core and database.

#include <regex>

#include "automation/automation.h"
#include "automation/automation_engine.h"
#include "commands/command_test_support.h"
#include "testing/wait.h"

using namespace vantore;
using namespace vantore::testing;

namespace {

// Checks what the page would see: the replies, refusal sentences and rows left behind by saving,
// listing, deleting and testing automations. Calls go in as JSON and come back as text, while the
// store is also used directly to plant rows and to count them. The last test starts the engine and
// publishes events, to show that a save or delete reaches it while it runs.
const std::string WARN = "\xe2\x9a\xa0 ";

// An automation that passes every save check. It has no id, so each save of it adds a new row;
// tests change single fields of a copy.
json valid()
{
    return {{"name", "Mute on B"},
            {"trigger", {{"kind", "obs.scene.changed"}, {"params", {{"scene", "Scene B"}}}}},
            {"actions", {{{"kind", "obs.mute_input"}, {"params", {{"input", "Tone"}}}, {"delay_ms", 0}}}}};
}

json action(const std::string& kind, json params = json::object(), std::uint64_t delay = 0)
{
    return {{"kind", kind}, {"params", std::move(params)}, {"delay_ms", delay}};
}

class AutomationCommands : public CommandFixture {
protected:
    // Answers the saved record on success and the refusal as a JSON string otherwise, so the
    // caller gets a value either way. The expectation inside reports a wrong result with the
    // reply's text.
    json save(json automation, bool want_ok = true)
    {
        auto a = call("automation_save", json{{"automation", std::move(automation)}});
        EXPECT_EQ(a.ok, want_ok) << a.text;
        return a.ok ? json::parse(a.text) : json(a.text);
    }
    json list()
    {
        auto a = call("automations_list");
        EXPECT_TRUE(a.ok) << a.text;
        return json::parse(a.text);
    }
    // A count that fails comes out as -1.
    std::int64_t stored() { return m_store->count_records(AUTOMATIONS_TABLE).value_or(-1); }
};

}  // namespace

// The cases share one database and accepted ones stay in it, so each is judged by how the row
// count changes, not by a fixed number. Cases with two faults show which check comes first.
TEST_F(AutomationCommands, SaveChecksInOrderAndStoresNothingOnRefusal)
{
    // Starts from a fresh valid automation each time, so no change carries over into another case.
    auto with = [](std::function<void(json&)> change) {
        json v = valid();
        change(v);
        return v;
    };
    // Twenty-one actions with an unknown one at index 3. The refusal names the limit, so the
    // number of actions is checked before their kinds.
    json twenty_one = json::array();
    for (int i = 0; i < 21; ++i) {
        twenty_one.push_back(action(i == 3 ? "obs.explode" : "obs.start_record"));
    }
    struct Case {
        const char* name;
        json automation;
        const char* refusal;  // nullptr: saved
    };
    const std::vector<Case> cases = {
        {"no name", with([](json& v) { v.erase("name"); }), "Invalid automation: missing field `name`"},
        {"actions not a list", with([](json& v) { v["actions"] = "x"; }), "Invalid automation: invalid type"},
        {"blank name", with([](json& v) { v["name"] = " \t\xc2\xa0"; }), "Give the automation a name."},
        {"invisible name", with([](json& v) { v["name"] = "\xe2\x80\x8b\xe3\x85\xa4\xe2\x81\xa0\xef\xbb\xbf"; }),
         "Give the automation a name."},
        {"unknown trigger before unknown action", with([](json& v) {
             // Both the trigger and the action are unknown; the trigger is the one reported.
             v["trigger"]["kind"] = "obs.exploded";
             v["actions"] = json::array({action("obs.explode")});
         }),
         "Unknown trigger obs.exploded"},
        {"threshold by its event's name", with([](json& v) { v["trigger"]["kind"] = "system.sample"; }),
         "Unknown trigger system.sample"},
        {"unknown condition before no actions", with([](json& v) {
             // The first condition is known and the second isn't, so checking must go past the
             // first. The empty action list is a later check and stays unreported.
             v["conditions"] = json::array({{{"kind", "is_live"}}, {{"kind", "is_raining"}}});
             v["actions"] = json::array();
         }),
         "Unknown condition is_raining"},
        {"no actions", with([](json& v) { v["actions"] = json::array(); }), "Add at least one action."},
        {"21 actions, one unknown", with([&](json& v) { v["actions"] = twenty_one; }),
         "Up to 20 actions per automation."},
        {"unknown action", with([](json& v) { v["actions"].push_back(action("obs.explode")); }),
         "Unknown action obs.explode"},
        {"url missing", with([](json& v) { v["actions"].push_back(action("open_url")); }),
         "Web pages must start with http:// or https://"},
        {"url only the prefix's first 7", with([](json& v) {
             v["actions"].push_back(action("open_url", {{"url", "https:/"}}));
         }),
         "Web pages must start with http:// or https://"},
        {"url javascript", with([](json& v) {
             v["actions"].push_back(action("open_url", {{"url", "javascript:alert(1)"}}));
         }),
         "Web pages must start with http:// or https://"},
        {"url http in capitals", with([](json& v) {
             v["actions"].push_back(action("open_url", {{"url", "HTTP://example.org"}}));
         }),
         "Web pages must start with http:// or https://"},
        {"a long delay before a bad url", with([](json& v) {
             // The first action's delay is reported although the second action has no url at all.
             v["actions"] = json::array({action("notify", {{"title", "x"}}, 600001), action("open_url")});
         }),
         "Delays are capped at 10 minutes."},
        {"delay 600001", with([](json& v) { v["actions"][0]["delay_ms"] = 600001; }),
         "Delays are capped at 10 minutes."},
        {"level 0.5", with([](json& v) {
             v["trigger"] = {{"kind", "system.threshold"}, {"params", {{"above", 0.5}, {"metric", "cpu"}}}};
         }),
         "Pick a level between 1 and 100%."},
        {"level 101", with([](json& v) {
             v["trigger"] = {{"kind", "system.threshold"}, {"params", {{"above", 101}, {"metric", "cpu"}}}};
         }),
         "Pick a level between 1 and 100%."},
        {"level as text", with([](json& v) {
             // 90 would be in range as a number, but text isn't converted.
             v["trigger"] = {{"kind", "system.threshold"}, {"params", {{"above", "90"}, {"metric", "cpu"}}}};
         }),
         "Pick a level between 1 and 100%."},
        {"metric in capitals", with([](json& v) {
             v["trigger"] = {{"kind", "system.threshold"}, {"params", {{"above", 90}, {"metric", "CPU"}}}};
         }),
         "Pick CPU, RAM, GPU or VRAM."},
        {"cooldown 1", with([](json& v) { v["cooldown_s"] = 1; }), "Cooldown must be at least 2 seconds."},
        // Accepted.
        {"delay 600000", with([](json& v) { v["actions"][0]["delay_ms"] = 600000; }), nullptr},
        {"url of 8 bytes", with([](json& v) {
             // The prefix alone is enough: saving doesn't ask for a host after it.
             v["actions"].push_back(action("open_url", {{"url", "https://"}}));
         }),
         nullptr},
        {"url http", with([](json& v) {
             v["actions"].push_back(action("open_url", {{"url", "http://example.org"}}));
         }),
         nullptr},
        {"level 1", with([](json& v) {
             v["trigger"] = {{"kind", "system.threshold"}, {"params", {{"above", 1}, {"metric", "vram"}}}};
         }),
         nullptr},
        {"level 100", with([](json& v) {
             v["trigger"] = {{"kind", "system.threshold"}, {"params", {{"above", 100}, {"metric", "ram"}}}};
         }),
         nullptr},
        {"cooldown 2", with([](json& v) { v["cooldown_s"] = 2; }), nullptr},
        {"twenty actions", with([](json& v) {
             v["actions"] = json::array();
             // Exactly at the limit of 20, which is still allowed.
             for (int i = 0; i < 20; ++i) {
                 v["actions"].push_back(action("obs.start_record"));
             }
         }),
         nullptr},
    };
    for (const auto& c : cases) {
        auto before = stored();
        // Called directly because save() would report a refusal without the name of its case.
        auto a = call("automation_save", json{{"automation", c.automation}});
        if (c.refusal == nullptr) {
            EXPECT_TRUE(a.ok) << c.name << ": " << a.text;
            EXPECT_EQ(stored(), before + 1) << c.name;
        } else {
            EXPECT_FALSE(a.ok) << c.name;
            // Searching backwards from position 0 can match only at the start, so a refusal may go
            // on after the expected words, as the JSON reader's own messages can.
            EXPECT_EQ(a.text.rfind(c.refusal, 0), 0u) << c.name << ": " << a.text;
            EXPECT_EQ(stored(), before) << c.name;
        }
    }
}

// Four saves leave three rows: the first three each get an id of their own, and the last reuses
// the first id and replaces that row.
TEST_F(AutomationCommands, SaveGivesIdsKeepsTheNameAndReplacesByIdWithItsSort)
{
    json v = valid();
    v["name"] = "  Mute on B  ";
    // A field that automations don't have is dropped without refusing the save.
    v["colour"] = "red";
    json saved = save(v);
    EXPECT_TRUE(std::regex_match(saved["id"].get<std::string>(), std::regex("auto_[0-9a-f]{12}")));
    EXPECT_EQ(saved["name"], "  Mute on B  ");
    EXPECT_FALSE(saved.contains("colour"));
    // The cooldown when the automation states none.
    EXPECT_EQ(saved["cooldown_s"], 10);

    v["id"] = "";
    json second = save(v);
    EXPECT_NE(second["id"], saved["id"]);
    // An id of the wrong form is replaced by a generated one, not refused.
    v["id"] = "not an id!";
    EXPECT_TRUE(std::regex_match(save(v)["id"].get<std::string>(), std::regex("auto_[0-9a-f]{12}")));

    json again = saved;
    again["name"] = "Renamed";
    // The sort is stored with the record and may be negative, which moves this row ahead of the
    // two that set none.
    again["sort"] = -3;
    save(again);
    auto listed = list()["automations"];
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], saved["id"]);  // sort -3 comes first
    EXPECT_EQ(listed[0]["name"], "Renamed");
}

// The steps build on each other: the planted runs, the unreadable row and the tested automation
// stay in the database for the checks after them.
TEST_F(AutomationCommands, ListDeleteAndTest)
{
    auto empty = list();
    EXPECT_EQ(empty["automations"], json::array());
    EXPECT_EQ(empty["unreadable"], json::array());
    EXPECT_EQ(empty["runs"], json::array());
    EXPECT_EQ(empty["catalog"], automation_catalog());

    // Five more runs than the list returns, at times 1000 to 1104. Newest first, index 0 is run
    // 104 and index 99 is run 104 - 99 = 5, so runs 0 to 4 are left out.
    for (int i = 0; i < 105; ++i) {
        ASSERT_TRUE(m_store->add_automation_run("auto_x", 1000.0 + i, i % 2 == 0, "run " + std::to_string(i)));
    }
    // A stored row that doesn't read is listed apart, with the reader's sentence.
    ASSERT_TRUE(m_store->put_record(AUTOMATIONS_TABLE, "broken", 0, json{{"name", "no actions"}}));
    auto full = list();
    ASSERT_EQ(full["runs"].size(), 100u);
    EXPECT_EQ(full["runs"][0],
              (json{{"automation_id", "auto_x"}, {"at", 1104.0}, {"ok", true}, {"detail", "run 104"}}));
    EXPECT_EQ(full["runs"][99]["detail"], "run 5");
    EXPECT_EQ(full["automations"], json::array());
    EXPECT_EQ(full["unreadable"], json::parse(R"([{"id":"broken","problem":"missing field `trigger`"}])"));

    auto deleted = call("automation_delete", json{{"id", "nobody"}});
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(json::parse(deleted.text), (json{{"ok", true}}));

    // The row exists but can't be read, and the answer is the same as for an id that isn't stored.
    auto unreadable = call("automation_test", json{{"id", "broken"}});
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.text, "Automation not found");

    // Disabled, yet a test still runs it. The notification succeeds and the recording fails, so
    // one run shows both kinds of result.
    json off = valid();
    off["id"] = "auto_off";
    off["enabled"] = false;
    off["actions"] = json::array({action("notify", {{"title", "Tested"}}), action("obs.start_record")});
    save(off);
    auto tested = call("automation_test", json{{"id", "auto_off"}});
    // The command succeeds although the run had a problem; the failure is in the reply's own `ok`.
    ASSERT_TRUE(tested.ok) << tested.text;
    auto reply = json::parse(tested.text);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["detail"].get<std::string>().rfind(
                  "Notification shown \xc2\xb7 " + WARN + "obs.start_record: OBS isn't connected", 0),
              0u)
        << reply["detail"];
    // The run is already in the list when the test answers, with the same detail as the reply.
    auto runs = list()["runs"];
    EXPECT_EQ(runs[0]["automation_id"], "auto_off");
    EXPECT_EQ(runs[0]["detail"], reply["detail"]);
    // The run's own notification and the failure's.
    auto notes = m_store->list_notifications(10).value();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0]["title"], "Automation \"Mute on B\" had a problem");
    EXPECT_EQ(notes[1]["title"], "Tested");

    EXPECT_TRUE(call("automation_delete", json{{"id", "auto_off"}}).ok);
    EXPECT_EQ(call("automation_test", json{{"id", "auto_off"}}).text, "Automation not found");
    EXPECT_EQ(list()["runs"][0]["automation_id"], "auto_off");  // its runs stay
}

TEST_F(AutomationCommands, TheEngineFollowsSavesAndDeletes)
{
    // The other tests leave the engine unstarted; here it has to react to published events.
    m_core->automations()->start(m_runtime->executor());
    // Subscribed before anything is published, so the engine's report of a run can't be missed.
    auto rx = m_core->events.subscribe();
    // Answers the id of the next automation reported as run and passes over other events, such as
    // the clip.created published here. After ten seconds it gives up with an empty id, so the
    // comparison fails and the test doesn't hang.
    auto next_ran = [&]() -> std::string {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of 100 ms so the deadline is looked at even when no event comes.
            auto got = rx.recv_for(std::chrono::milliseconds(100));
            if (auto* e = std::get_if<EventPtr>(&got); e && (*e)->kind == "automation.ran") {
                return (*e)->data["id"];
            }
        }
        return "";
    };
    json a = {{"id", "auto_a"},
              {"name", "A"},
              {"trigger", {{"kind", "clip.created"}}},
              {"actions", json::array({action("notify", {{"title", "clip"}})})}};
    save(a);
    publish_event(m_core->events, "clip.created", json::object());
    EXPECT_EQ(next_ran(), "auto_a");

    // The same trigger moves to a new id, so the next clip event has to run auto_b from what the
    // engine has read since the delete and the save.
    EXPECT_TRUE(call("automation_delete", json{{"id", "auto_a"}}).ok);
    a["id"] = "auto_b";
    save(a);
    publish_event(m_core->events, "clip.created", json::object());
    EXPECT_EQ(next_ran(), "auto_b");
    m_core->automations()->stop();
}
