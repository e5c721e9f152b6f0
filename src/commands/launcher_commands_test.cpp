/*
 * Runs the launcher commands by name through the fixture's `call` and compares the exact reply
 * texts, since the page shows those sentences and reads those fields. One case sends malformed
 * records, one follows an app and a group from saving to deletion, and one launches a web shortcut
 * alone and through a group. Within a case the steps build on each other, so their order matters:
 * ids and records from early saves are used by the later calls.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_test_support.h"
#include "sysmon/system_monitor.h"

using namespace vantore;
using namespace vantore::testing;

namespace {

class LauncherCommandsTest : public CommandFixture {};

// Parses with ordered_json because plain `json` sorts object keys by name, which would hide a
// change in the order the command wrote them.
std::vector<std::string> keys_in_order(const std::string& text)
{
    std::vector<std::string> keys;
    auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : parsed.items()) {
        keys.push_back(key);
    }
    return keys;
}

TEST_F(LauncherCommandsTest, MalformedRecordsGetTheArgumentSentence)
{
    struct Case {
        const char* command;
        json args;
        const char* text;
    } cases[] = {
        {"app_save",
         {{"app", {{"id", "a"}, {"name", "Tool"}}}},
         "invalid args `app` for command `app_save`: missing field `path` in an App"},
        {"app_save",
         {{"app", {{"id", "a"}, {"name", "Tool"}, {"path", "/t"}, {"args", "--x"}}}},
         "invalid args `app` for command `app_save`: invalid type: string \"--x\", expected a list of strings for "
         "`args` in an App"},
        {"app_save",
         {{"app", "tool"}},
         "invalid args `app` for command `app_save`: invalid type: string \"tool\", expected an App"},
        {"group_save",
         {{"group", {{"id", "g"}, {"name", "N"}, {"app_ids", json::array()}, {"delay_ms", -5}}}},
         "invalid args `group` for command `group_save`: invalid type: integer `-5`, expected a non-negative "
         "integer for `delay_ms` in a LaunchGroup"},
        {"group_save",
         {{"group", {{"id", "g"}, {"name", "N"}}}},
         "invalid args `group` for command `group_save`: missing field `app_ids` in a LaunchGroup"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.text, c.text);
    }
    // The refusals above must also leave nothing behind, even where a single field was wrong, as
    // with the `delay_ms` of -5.
    EXPECT_EQ(*m_store->count_records("apps"), 0);
    EXPECT_EQ(*m_store->count_records("launch_groups"), 0);
}

TEST_F(LauncherCommandsTest, SavesListsAndRefusesInThePagesWords)
{
    auto saved = call("app_save", json{{"app", {{"id", ""}, {"name", "Chat"}, {"path", "/usr/bin/true"}}}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(keys_in_order(saved.text), (std::vector<std::string>{"id", "name", "path", "args", "cwd", "icon",
                                                                   "category", "auto_start", "sort", "desktop_id"}));
    // The app was sent with an empty id, so the one in the reply is what the group, close and
    // delete calls below must use.
    std::string id = json::parse(saved.text)["id"];
    // Saving the app puts its file name on the monitor's watch list: `/usr/bin/true` is watched as
    // `true`, next to the OBS names.
    EXPECT_EQ(m_core->sysmon->watched(), (std::vector<std::string>{"obs", "obs32.exe", "obs64.exe", "true"}));

    auto group = call("group_save", json{{"group", {{"id", "grp_1"}, {"name", "Night"}, {"app_ids", {id}}}}});
    ASSERT_TRUE(group.ok) << group.text;
    EXPECT_EQ(keys_in_order(group.text), (std::vector<std::string>{"id", "name", "app_ids", "delay_ms", "sort"}));

    auto list = call("apps_list");
    ASSERT_TRUE(list.ok) << list.text;
    EXPECT_EQ(keys_in_order(list.text),
              (std::vector<std::string>{"apps", "running", "groups", "unreadable_apps", "unreadable_groups"}));
    auto state = json::parse(list.text);
    // A saved app that was never launched still has an entry under `running`, with no pids.
    EXPECT_EQ(state["running"][id], (json{{"pids", json::array()}, {"running", false}}));
    // The group was saved without `delay_ms`, so this is the default it was given.
    EXPECT_EQ(state["groups"][0]["delay_ms"], 1500);

    auto refused = call("app_save", json{{"app", {{"id", "x"}, {"name", "Old"}, {"path", "C:/Tool.lnk"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Pick a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).");
    // No path reaches the page as a refusal of the path field.
    auto no_path = call("app_save", json{{"app", {{"id", "y"}, {"name", "Empty"}, {"path", ""}}}});
    EXPECT_FALSE(no_path.ok);
    EXPECT_EQ(
        no_path.text,
        "Pick what the app starts: a program, a launcher (.desktop), a web shortcut (.url) or a shell script (.sh).");
    // The reply also names the field at fault, apart from the sentence.
    EXPECT_EQ(no_path.field, "path");
    EXPECT_EQ(call("app_close", json{{"id", id}, {"confirmed", false}}).text,
              "Closing an app needs your confirmation.");
    // Confirmed this time, but the app isn't running, so nothing is asked to close and the call
    // still succeeds.
    EXPECT_EQ(call("app_close", json{{"id", id}, {"confirmed", true}}).text, R"({"asked":0})");
    EXPECT_EQ(call("app_launch", json{{"id", "nope"}}).text, "App not found");
    EXPECT_EQ(call("group_launch", json{{"id", "nope"}}).text, "That launch group doesn't exist.");
    // The app is deleted while `grp_1` still lists it; membership in a group doesn't block the
    // deletion.
    EXPECT_EQ(call("app_delete", json{{"id", id}}).text, R"({"ok":true})");
    EXPECT_EQ(call("group_delete", json{{"id", "grp_1"}}).text, R"({"ok":true})");
    EXPECT_EQ(*m_store->count_records("apps"), 0);
}

TEST_F(LauncherCommandsTest, WebShortcutsGoToTheOpener)
{
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the launcher reads it.
    std::ofstream(m_dir / "site.url") << "[InternetShortcut]\nURL=https://example.org/stream\n";
    ASSERT_TRUE(
        call("app_save", json{{"app", {{"id", "web"}, {"name", "Site"}, {"path", (m_dir / "site.url").string()}}}}).ok);
    EXPECT_EQ(call("app_launch", json{{"id", "web"}}).text, R"({"pid":0})");
    ASSERT_TRUE(call("group_save", json{{"group", {{"id", "g"}, {"name", "G"}, {"app_ids", {"web"}}}}}).ok);
    EXPECT_EQ(call("group_launch", json{{"id", "g"}}).text, R"(["Started Site"])");
    // The address appears twice, once from `app_launch` and once from `group_launch`: both ways of
    // starting hand the opener the URL inside the file, not the file's path.
    EXPECT_EQ(m_opened, (std::vector<std::string>{"https://example.org/stream", "https://example.org/stream"}));
}

}  // namespace
