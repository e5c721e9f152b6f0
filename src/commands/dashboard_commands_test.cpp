/*
 * Sends "snapshot" and "diagnostics", and once "audio_list", through the real dispatcher and
 * compares the answers with state planted beforehand in the store, Core, the credential store or
 * the application handle. The two dashboard commands only read, so a test sets its state up first
 * and calls afterwards, and a second call shows what changed in between. The fixture's helpers
 * return parsed JSON; tests on key order or on text that must not appear use the raw answer. A
 * store failure is produced by dropping a table through a second SQLite connection while the store
 * stays open.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/utsname.h>

#include "commands/command_test_support.h"
#include "obs/obs_client.h"

using namespace vantore;
using namespace vantore::testing;

namespace {

class DashboardTest : public CommandFixture {
protected:
    // EXPECT is used because ASSERT can't stand in a function that returns a value. After a
    // refusal the parse still runs and throws, since a plain sentence isn't JSON, and GoogleTest
    // reports that too.
    json snapshot()
    {
        auto answer = call("snapshot");
        EXPECT_TRUE(answer.ok) << answer.text;
        return json::parse(answer.text);
    }

    json diagnostics()
    {
        auto answer = call("diagnostics");
        EXPECT_TRUE(answer.ok) << answer.text;
        return json::parse(answer.text);
    }

    // Row i carries 1000 + i, so three rows get 1000, 1001 and 1002. A failing ASSERT leaves only
    // this helper; the calling test goes on.
    void add_notifications(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto id = m_store->add_notification(1000.0 + i, "obs", "normal", "n" + std::to_string(i), "");
            ASSERT_TRUE(id.has_value());
        }
    }

    // Takes a table away behind the store's back, so that its queries fail.
    void drop_table(const char* table)
    {
        sqlite3* db = nullptr;
        // sqlite3_open creates a file that isn't there, so a wrong path would pass here and show
        // up at the DROP TABLE below.
        ASSERT_EQ(sqlite3_open((m_dir / "data" / "vantore.db").c_str(), &db), SQLITE_OK);
        std::string sql = std::string("DROP TABLE ") + table;
        // Not an ASSERT, so that the connection is closed after a failure as well; the message has
        // to be read before the close.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
};

// Parses into ordered_json because it keeps the keys as the text has them, while nlohmann::json
// sorts them by name. Only the top level is listed.
std::vector<std::string> keys_in_order(const std::string& text)
{
    std::vector<std::string> keys;
    auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : parsed.items()) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace

TEST_F(DashboardTest, AFreshSnapshotShowsTheInitialState)
{
    auto answer = call("snapshot");
    ASSERT_TRUE(answer.ok);
    // The command fills in "obs" first, yet the list expected here is alphabetical: a new key
    // belongs at its sorted place.
    EXPECT_EQ(keys_in_order(answer.text),
              (std::vector<std::string>{"active_profile", "chat", "clips", "links", "obs", "obs_config",
                                        "obs_password_set", "support", "system", "unread", "uptime"}));
    auto s = json::parse(answer.text);
    EXPECT_EQ(s["obs"]["status"], "disconnected");
    EXPECT_EQ(s["obs"]["detail"], "Not connected yet");
    EXPECT_EQ(s["obs_config"], (json{{"host", "127.0.0.1"}, {"port", 4455}, {"auto_connect", true}}));
    EXPECT_EQ(s["obs_password_set"], false);
    EXPECT_EQ(s["active_profile"], nullptr);
    EXPECT_EQ(s["unread"], 0);
    EXPECT_EQ(s["chat"], json::array());
    EXPECT_EQ(s["clips"], json::array());
    EXPECT_EQ(s["links"], json::array());
    // Asked before the null check below, because operator[] adds a missing key as null and would
    // let an absent "cpu" pass.
    EXPECT_TRUE(s["system"].contains("cpu"));
    EXPECT_TRUE(s["system"]["cpu"].is_null()) << "a value the PC doesn't report is null";
    // finite_or_null can turn the uptime into null, on which get<double> would throw; hence the
    // ASSERT.
    ASSERT_TRUE(s["uptime"].is_number());
    EXPECT_GE(s["uptime"].get<double>(), 0.0);
}

TEST_F(DashboardTest, UnreadCountsOnlyTheNewestTwoHundred)
{
    struct Case {
        const char* name;
        int added;
        int read;  // how many to mark read afterwards
        int want;
    };
    const Case cases[] = {
        {"none", 0, 0, 0},
        {"some", 3, 0, 3},
        {"one read", 3, 1, 2},
        {"more than the window", 250, 0, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_store->clear_notifications().has_value());
        add_notifications(c.added);
        // "one read" lists one row and marks it, leaving 3 - 1 = 2 unread. The cases with 0 need a
        // limit of 0 to list no rows.
        auto rows = m_store->list_notifications(c.read);
        ASSERT_TRUE(rows.has_value());
        for (const auto& row : *rows) {
            ASSERT_TRUE(m_store->mark_notification_read(row["id"].get<std::int64_t>()).has_value());
        }
        EXPECT_EQ(snapshot()["unread"], c.want);
    }
}

TEST_F(DashboardTest, AFailingStoreCountsNoUnreadAndTheSnapshotStillComes)
{
    // Unread rows exist before the table goes, so the 0 below comes from the failed query and not
    // from an empty table.
    add_notifications(5);
    drop_table("notifications");
    EXPECT_EQ(snapshot()["unread"], 0);
}

TEST_F(DashboardTest, ChatShowsTheTwentyNewestFirst)
{
    for (int i = 0; i < 50; ++i) {
        m_core->link->push_chat(json{{"id", i}, {"text", "m" + std::to_string(i)}});
    }
    auto chat = snapshot()["chat"];
    // Ids 0 to 49 were pushed; the newest 20 run from 49 down to 30. The size is asserted first
    // because front and back of an empty array are undefined.
    ASSERT_EQ(chat.size(), 20u);
    EXPECT_EQ(chat.front()["id"], 49);
    EXPECT_EQ(chat.back()["id"], 30);
}

TEST_F(DashboardTest, ThePasswordFlagComesFromCoreNotFromTheCredentialStore)
{
    // The password and Core's flag are set separately: storing the secret here doesn't touch the
    // flag, so a true in the answer can be traced to Core.
    ASSERT_TRUE(m_secrets->set_secret("obs_password", "hunter2-secret").has_value());
    m_core->set_obs_password_set(true);
    m_core->set_active_profile("prof_0123456789ab");
    int reads_before = m_secrets->reads;

    auto answer = call("snapshot");
    auto s = json::parse(answer.text);
    EXPECT_EQ(s["obs_password_set"], true);
    EXPECT_EQ(s["active_profile"], "prof_0123456789ab");
    // Searches the whole raw text, so the password would be noticed under whatever key it
    // appeared.
    EXPECT_EQ(answer.text.find("hunter2"), std::string::npos);

    auto report = call("diagnostics");
    EXPECT_EQ(json::parse(report.text)["obs"]["password_saved"], true);
    EXPECT_EQ(report.text.find("hunter2"), std::string::npos);
    EXPECT_EQ(m_secrets->reads, reads_before);
}

TEST_F(DashboardTest, DiagnosticsDescribesThisInstallation)
{
    // Two apps, one profile and no automations: the three counts differ, so a mixed-up table name
    // would show.
    ASSERT_TRUE(m_store->put_record("apps", "app_1", 0, json{{"name", "a"}}).has_value());
    ASSERT_TRUE(m_store->put_record("apps", "app_2", 1, json{{"name", "b"}}).has_value());
    ASSERT_TRUE(m_store->put_record("profiles", "prof_1", 0, json{{"name", "p"}}).has_value());

    auto answer = call("diagnostics");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(keys_in_order(answer.text),
              (std::vector<std::string>{"arch", "audio_devices", "audio_supported", "counts", "data_dir", "link_dir",
                                        "links", "log_dir", "monitoring", "obs", "os", "tray_icons", "version"}));
    auto d = json::parse(answer.text);
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(d["version"], "0.2.1");
    EXPECT_EQ(d["os"], "linux");
    // Compared with what the kernel reports, so the expectation holds on whichever architecture
    // the test runs.
    EXPECT_EQ(d["arch"], names.machine);
    EXPECT_EQ(d["data_dir"], (m_dir / "data").string());
    EXPECT_EQ(d["log_dir"], (m_dir / "data" / "logs").string());
    EXPECT_EQ(d["link_dir"], (m_dir / "link").string());
    EXPECT_EQ(d["counts"], (json{{"apps", 2}, {"profiles", 1}, {"automations", 0}}));
    EXPECT_EQ(d["audio_devices"], 0);
    EXPECT_EQ(d["audio_supported"], m_core->audio->supported());
    EXPECT_TRUE(d["tray_icons"].is_null());  // the shell hasn't heard from the bus yet
    EXPECT_EQ(d["obs"], (json{{"status", "disconnected"},
                              {"detail", "Not connected yet"},
                              {"websocket_version", ""},
                              {"config", {{"host", "127.0.0.1"}, {"port", 4455}, {"auto_connect", true}}},
                              {"password_saved", false}}));
    EXPECT_EQ(d["monitoring"], m_core->sysmon->sensor_support());

    // The report counts the list Core holds at the moment of the call, so two planted entries give
    // 2 without a sound server.
    m_core->audio->replace({json{{"id", "a"}}, json{{"id", "b"}}});
    EXPECT_EQ(diagnostics()["audio_devices"], 2);

    // An optional holding false must be written as false; null stands for an empty one.
    for (bool shown : {false, true}) {
        m_app->m_tray_shown = shown;
        EXPECT_EQ(diagnostics()["tray_icons"], shown);
    }
}

TEST_F(DashboardTest, ACountThatFailsIsZeroAndTheOthersStand)
{
    ASSERT_TRUE(m_store->put_record("profiles", "prof_1", 0, json::object()).has_value());
    drop_table("apps");
    // Each count is a query of its own with its own fallback to 0, so losing "apps" leaves the
    // profile count at 1.
    EXPECT_EQ(diagnostics()["counts"], (json{{"apps", 0}, {"profiles", 1}, {"automations", 0}}));
}

TEST_F(DashboardTest, AudioListWithoutASoundServerIsUnsupportedAndEmptiesTheCache)
{
    m_core->audio->replace({json{{"id", "out-1"}, {"name", "Speakers"}}});
    auto answer = call("audio_list");
    ASSERT_TRUE(answer.ok);
    // Compared as raw text: "supported" before "devices" isn't alphabetical, so the order of
    // writing is checked too.
    EXPECT_EQ(answer.text, R"({"supported":false,"devices":[]})");
    EXPECT_TRUE(m_core->audio->devices().empty());
    EXPECT_EQ(diagnostics()["audio_supported"], false);
}
