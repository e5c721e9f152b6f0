/*
 * Runs the commands for page settings, start at log-in, the logs folder and notifications, mostly
 * comparing the exact answer text. Where the answer alone proves too little, the tests look at the
 * store, the autostart entry on disk or the paths handed to the opener. The home and data folders
 * lie under the fixture's m_dir, and the fixture's fields are also used to make a service fail or
 * go missing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_test_support.h"
#include "platform/paths.h"

using namespace vantore;
using namespace vantore::testing;

namespace {

class SettingsCommandsTest : public CommandFixture {
protected:
    // The desktop file that turning on start at log-in must create, inside the fixture's home
    // folder.
    std::filesystem::path entry() const
    {
        return m_dir / "home" / ".config" / "autostart" / "org.quorvane.vantore.desktop";
    }
};

}  // namespace

TEST_F(SettingsCommandsTest, ThePageReadsAndWritesOnlyItsOwnSettings)
{
    struct Step {
        const char* name;
        std::string command;
        json payload;
        bool ok;
        std::string text;
    };
    // The steps share one store and run in order: a read checks what the writes before it left
    // behind, so moving a step changes what later ones should see. The refused steps also show
    // that the key is matched by exact case and that a missing argument is reported before the key
    // is judged.
    const Step steps[] = {
        {"never written reads null", "settings_get", {{"key", "close_to_tray"}}, true, "null"},
        {"write false", "settings_set", {{"key", "close_to_tray"}, {"value", false}}, true, R"({"ok":true})"},
        {"read it back", "settings_get", {{"key", "close_to_tray"}}, true, "false"},
        {"a whole object replaces the old value",
         "settings_set",
         {{"key", "dashboard"}, {"value", {{"tiles", {"obs", "system"}}, {"b", 1}}}},
         true,
         R"({"ok":true})"},
        {"objects come back in byte order",
         "settings_get",
         {{"key", "dashboard"}},
         true,
         R"({"b":1,"tiles":["obs","system"]})"},
        {"null is stored", "settings_set", {{"key", "dashboard"}, {"value", nullptr}}, true, R"({"ok":true})"},
        {"and read back as null", "settings_get", {{"key", "dashboard"}}, true, "null"},
        {"a real key of another area", "settings_get", {{"key", "obs"}}, false, "Unknown setting"},
        {"writing it is refused too",
         "settings_set",
         {{"key", "obs"}, {"value", {{"host", "evil"}}}},
         false,
         "Unknown setting"},
        {"keys match exactly", "settings_get", {{"key", "UI"}}, false, "Unknown setting"},
        {"unknown key, value missing: the argument is refused first",
         "settings_set",
         {{"key", "obs"}},
         false,
         "invalid args `value` for command `settings_set`: command settings_set missing required key value"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto answer = call(s.command, s.payload);
        EXPECT_EQ(answer.ok, s.ok);
        EXPECT_EQ(answer.text, s.text);
    }
    EXPECT_FALSE(m_store->get_setting("obs").has_value()) << "nothing written under another area's key";
    // A key never written and a stored null both answer "null" through the command. Only the store
    // tells them apart: no value at all for the first, a value holding null for the second.
    auto stored = m_store->get_setting("dashboard");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->is_null());
}

TEST_F(SettingsCommandsTest, StartAtLogInRepliesTheStateReached)
{
    EXPECT_EQ(call("autostart_get").text, "false");

    // The reply is the state read back after the change, so "true" here means the entry took
    // effect, and the file check below confirms it.
    auto on = call("autostart_set", json{{"on", true}});
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.text, "true");
    EXPECT_TRUE(std::filesystem::exists(entry()));
    EXPECT_EQ(call("autostart_get").text, "true");

    auto off = call("autostart_set", json{{"on", false}});
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.text, "false");
    EXPECT_EQ(call("autostart_get").text, "false");
}

TEST_F(SettingsCommandsTest, AFailingStartAtLogInAnswersItsSentenceAndLeavesNoEntry)
{
    // The autostart folder's place is taken by a file, so the entry can't be written.
    std::filesystem::create_directories(m_dir / "home" / ".config");
    // The stream is a temporary, so the file is written and closed before the command runs. Only
    // the .config folder was made above, which leaves the name "autostart" free for a plain file.
    std::ofstream(m_dir / "home" / ".config" / "autostart") << "not a folder";

    auto answer = call("autostart_set", json{{"on", true}});
    EXPECT_FALSE(answer.ok);
    // Only the start is compared, because the reason after the colon comes from the failed write.
    EXPECT_EQ(answer.text.rfind("Couldn't turn on start at log-in: ", 0), 0u) << answer.text;
    // The failed attempt must not be reported as on afterwards.
    EXPECT_EQ(call("autostart_get").text, "false");
}

TEST_F(SettingsCommandsTest, WithoutAStartAtLogInServiceTheCommandsAnswerWhy)
{
    // Stands for a program that has no start at log-in service. The command must answer with a
    // sentence instead of using the null pointer.
    m_app->m_autostart = nullptr;
    auto answer = call("autostart_set", json{{"on", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Start at log-in isn't available.");
}

TEST_F(SettingsCommandsTest, OpenLogsHandsTheLogsFolderToTheOpener)
{
    auto answer = call("open_logs");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, R"({"ok":true})");
    // Exactly one path means the opener was called once; the next line checks that it was the logs
    // folder under the data folder.
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_EQ(m_opened[0], (m_dir / "data" / "logs").string());

    // Makes the fixture's opener fail, to show that its sentence reaches the page unchanged, path
    // included.
    m_opener_fails = true;
    auto failed = call("open_logs");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Couldn't open " + (m_dir / "data" / "logs").string() + ": no application handles it");
}

TEST_F(SettingsCommandsTest, NotificationCommandsReachTheNotifier)
{
    // The test notification fills the list for the steps below, so they depend on this call coming
    // first.
    EXPECT_EQ(call("notifications_test").text, R"({"ok":true})");
    auto list = json::parse(call("notifications_list").text);
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["title"], "Test notification");
    EXPECT_EQ(list["items"][0]["read"], false);

    // The id is taken from the listed item, not assumed, and marking it read is then checked by
    // listing again.
    auto id = list["items"][0]["id"].get<std::int64_t>();
    EXPECT_EQ(call("notifications_read", json{{"id", id}}).text, R"({"ok":true})");
    list = json::parse(call("notifications_list").text);
    EXPECT_EQ(list["items"][0]["read"], true);

    // Sends a single preference; the answer must hold the whole set, with ram_warn at 90 although
    // it was never sent.
    auto prefs = call("notifications_prefs", json{{"prefs", {{"cpu_warn", 80}}}});
    ASSERT_TRUE(prefs.ok) << prefs.text;
    EXPECT_EQ(json::parse(prefs.text)["cpu_warn"], 80);
    EXPECT_EQ(json::parse(prefs.text)["ram_warn"], 90) << "merged over the defaults";

    EXPECT_EQ(call("notifications_clear").text, R"({"ok":true})");
    EXPECT_TRUE(json::parse(call("notifications_list").text)["items"].empty());
}
