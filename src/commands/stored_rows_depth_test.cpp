// Rows and settings nested past MAX_JSON_DEPTH, written into the database by
// something else than this program: every command that reads them answers,
// lists the readable rows and takes such a setting as its default.

#include <gtest/gtest.h>

#include <set>

#include <sqlite3.h>

#include "commands/command_test_support.h"
#include "core/json_read.h"
#include "multistream/destinations.h"
#include "multistream/relay.h"
#include "notify/notifier.h"
#include "obs/obs_client.h"
#include "obs/obs_config.h"
#include "studio/capture_studio.h"
#include "studio/studio_settings.h"
#include "testing/nested_json.h"

namespace vantore {
namespace {

using namespace vantore::testing;

// One shape of nesting. The id names both the row and the trace of a failing round, so {100'000,
// false} gives "deep_100000_arrays". It is pasted into SQL and JSON text between quotes, so it
// must stay free of quote characters.
struct Depth {
    std::size_t levels;
    bool objects;
    std::string id() const { return "deep_" + std::to_string(levels) + (objects ? "_objects" : "_arrays"); }
};

// At the limit, just past it and far past it, of arrays and of objects.
const Depth PAST[] = {{MAX_JSON_DEPTH + 1, false}, {MAX_JSON_DEPTH + 1, true}, {100'000, false}, {100'000, true}};
// The deepest values that must still be read. The order counts: the first test picks these rows by
// index, arrays at 0 and objects at 1.
const Depth AT_LIMIT[] = {{MAX_JSON_DEPTH, false}, {MAX_JSON_DEPTH, true}};

// Puts values in the tables through an SQLite connection of its own, so that they get there
// without passing the store's own writing, then reads them back through the commands.
class StoredRowsDepth : public CommandFixture {
protected:
    // Runs one statement on the program's database with `text` bound as ?1.
    void write(const std::string& sql, const std::string& text)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "data" / "vantore.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // The length is passed along, so the text needs no quoting or terminator, and
        // SQLITE_TRANSIENT makes SQLite take its own copy.
        sqlite3_bind_text64(stmt, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        // SQLITE_DONE means the statement ran to its end; a missing table would already have
        // failed at the prepare, a broken constraint shows here.
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
        // The statement has to go before the connection: sqlite3_close refuses with SQLITE_BUSY
        // while one is still open.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    // A row whose `extra` field makes it `depth.levels` deep in all: `fields`
    // (an object's text without its braces) and the nesting.
    void write_row(const std::string& table, const std::string& id, const std::string& fields, const Depth& depth)
    {
        // The row's own braces are the first level, so the nesting gets one less: for
        // MAX_JSON_DEPTH + 1 in all, `extra` holds MAX_JSON_DEPTH levels. An existing row with the
        // same id is replaced.
        write("INSERT OR REPLACE INTO " + table + "(id,sort,data) VALUES('" + id + "',5,?1)",
              "{" + fields + R"(,"id":")" + id + R"(","extra":)" + nested_json(depth.levels - 1, depth.objects) + "}");
    }

    // A failed command is reported and gives null, which the callers' lookups turn into empty
    // lists, so the comparisons after it fail instead of the parse throwing.
    json listed(const std::string& command)
    {
        auto answer = call(command);
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }

    // Keeps the order of the reply. A row without an id shows up as "?" and so breaks the
    // comparison rather than going unnoticed.
    static std::vector<std::string> ids(const json& rows)
    {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            out.push_back(row.value("id", std::string("?")));
        }
        return out;
    }
};

TEST_F(StoredRowsDepth, ListsAnswerWithTheReadableRowsOnly)
{
    // One ordinary row per table, saved through the commands, shows that deep neighbours don't
    // hide it from the lists.
    auto automation =
        call("automation_save",
             json{{"automation",
                   {{"name", "Readable"},
                    {"trigger", {{"kind", "obs.connected"}, {"params", json::object()}}},
                    {"actions", json::array({json{{"kind", "obs.mute_input"}, {"params", {{"input", "Tone"}}}}})}}}});
    ASSERT_TRUE(automation.ok) << automation.text;
    auto profile = call("profile_save", json{{"profile", {{"name", "Readable"}}}});
    ASSERT_TRUE(profile.ok) << profile.text;
    auto app = call("app_save", json{{"app", {{"id", ""}, {"name", "Chat"}, {"path", "/usr/bin/true"}}}});
    ASSERT_TRUE(app.ok) << app.text;
    auto group = call("group_save", json{{"group", {{"id", "grp_1"}, {"name", "Night"}, {"app_ids", json::array()}}}});
    ASSERT_TRUE(group.ok) << group.text;
    auto id_of = [](const Answer& a) { return json::parse(a.text)["id"].get<std::string>(); };

    struct Table {
        const char* table;
        const char* fields;  // a record the program reads
    };
    // Each text has what its kind of record needs, so that depth alone decides whether a row is
    // readable.
    const Table tables[] = {
        {"automations",
         R"("name":"Deep","trigger":{"kind":"obs.connected","params":{}},"actions":[{"kind":"obs.mute_input","params":{"input":"Tone"}}])"},
        {"profiles", R"("name":"Deep")"},
        {"apps", R"("name":"Deep","path":"/usr/bin/true")"},
        {"launch_groups", R"("name":"Deep","app_ids":[])"},
    };
    // Six more rows for each table: two at the limit, which must be listed, and four past it,
    // which must not.
    for (const auto& t : tables) {
        for (const auto& depth : AT_LIMIT) {
            write_row(t.table, "fits_" + depth.id(), t.fields, depth);
        }
        for (const auto& depth : PAST) {
            write_row(t.table, depth.id(), t.fields, depth);
        }
    }
    const std::vector<std::string> fits = {"fits_" + AT_LIMIT[0].id(), "fits_" + AT_LIMIT[1].id()};
    // The lists are compared in order: the row saved by command first, then the array row and the
    // object row at the limit.
    auto with_fits = [&fits](std::string first) {
        std::vector<std::string> out{std::move(first)};
        out.insert(out.end(), fits.begin(), fits.end());
        return out;
    };

    // Rows past the limit are listed apart, as rows that can't be read.
    std::set<std::string> past;
    for (const auto& depth : PAST) {
        past.insert(depth.id());
    }
    // For the unreadable rows just the ids matter, not the order they are listed in.
    auto id_set = [](const json& rows) {
        auto listed = ids(rows);
        return std::set<std::string>(listed.begin(), listed.end());
    };
    auto automations = listed("automations_list");
    EXPECT_EQ(ids(automations["automations"]), with_fits(id_of(automation)));
    EXPECT_EQ(id_set(automations["unreadable"]), past);
    auto profiles = listed("profiles_list");
    EXPECT_EQ(ids(profiles["profiles"]), with_fits(id_of(profile)));
    EXPECT_EQ(id_set(profiles["unreadable"]), past);
    // One reply carries both apps and groups, each with an unreadable list of its own.
    auto launcher = listed("apps_list");
    EXPECT_EQ(ids(launcher["apps"]), with_fits(id_of(app)));
    EXPECT_EQ(ids(launcher["groups"]), with_fits("grp_1"));
    EXPECT_EQ(id_set(launcher["unreadable_apps"]), past);
    EXPECT_EQ(id_set(launcher["unreadable_groups"]), past);

    // A profile past the limit reads as missing; one at the limit plans.
    for (const auto& depth : PAST) {
        SCOPED_TRACE(depth.id());
        auto plan = call("profile_plan", json{{"id", depth.id()}});
        EXPECT_FALSE(plan.ok);
        EXPECT_EQ(plan.text, "That profile doesn't exist.");
        EXPECT_EQ(call("profile_apply", json{{"id", depth.id()}, {"allowLive", false}}).text,
                  "That profile doesn't exist.");
    }
    // fits[1] is the row of nested objects at the limit.
    auto plan = call("profile_plan", json{{"id", fits[1]}});
    EXPECT_TRUE(plan.ok) << plan.text;
    // The automation that reads runs; the ones past the limit are not there.
    EXPECT_TRUE(call("automation_test", json{{"id", fits[0]}}).ok);
    // PAST[3] is the row of 100'000 nested objects.
    EXPECT_FALSE(call("automation_test", json{{"id", PAST[3].id()}}).ok);
    EXPECT_TRUE(call("snapshot").ok);
}

TEST_F(StoredRowsDepth, SettingsPastTheLimitReadAsTheirDefaults)
{
    // Every key the program reads, at start and later.
    const std::string keys[] = {"dashboard",
                                "ui",
                                "close_to_tray",
                                "obs",
                                "active_profile",
                                "studio_collection",
                                "studio",
                                std::string(MULTISTREAM_SETTING),
                                std::string(INGEST_KEY_SETTING),
                                std::string(NOTIFY_PREFS_KEY)};
    std::vector<std::string> told;
    // Set on the store, which every round's Core shares, so this one listener hears the reads of
    // all four rounds.
    m_store->on_unreadable_setting([&told](std::string_view key, std::string_view) { told.emplace_back(key); });
    for (const auto& depth : PAST) {
        SCOPED_TRACE(depth.id());
        for (const auto& key : keys) {
            // Here the nesting is the whole value, with no row object around it, so it gets the
            // full number of levels.
            write("INSERT OR REPLACE INTO settings(key,value) VALUES('" + key + "',?1)",
                  nested_json(depth.levels, depth.objects));
        }
        // The program starting on this database.
        auto core = Core::create(m_store, std::make_unique<MemorySecrets>(), [](const std::string&) { return ok(); });
        core->attach_runtime(m_runtime.get());
        // Commands reach the Core through the app, so from here on they run on the one just
        // created.
        m_app->m_core = core;
        // Compared with a default-constructed config instead of a fixed host, so the test follows
        // a changed default.
        EXPECT_EQ(core->obs->config().host, ObsConfig{}.host);
        EXPECT_EQ(core->active_profile(), std::nullopt);

        // For these keys the command has no default to fill in: the page gets null.
        for (const char* page_key : {"dashboard", "ui", "close_to_tray"}) {
            auto got = call("settings_get", json{{"key", page_key}});
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.text, "null") << page_key;
        }
        EXPECT_EQ(core->studio->load_settings(), studio_settings_json(StudioSettings{}));
        for (const char* command : {"snapshot", "diagnostics", "multistream_get", "notifications_test", "studio_get"}) {
            auto answer = call(command);
            EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        }
        // Each key is told once, however often it is read.
        EXPECT_EQ(told.size(), std::size(keys));
        EXPECT_EQ(std::set<std::string>(told.begin(), told.end()),
                  std::set<std::string>(std::begin(keys), std::end(keys)));
        // Written again by the page, a setting reads back.
        ASSERT_TRUE(call("settings_set", json{{"key", "dashboard"}, {"value", {{"order", json::array()}}}}).ok);
        EXPECT_EQ(call("settings_get", json{{"key", "dashboard"}}).text, R"({"order":[]})");
        for (const auto& key : keys) {
            ASSERT_TRUE(m_store->put_setting(key, nullptr));
        }
        // Emptied after the nulls are stored, so that nothing told during those writes counts in
        // the next round, which again expects exactly one notice per key.
        told.clear();
        // The fixture's own Core goes back into the app before this round's one leaves scope.
        m_app->m_core = m_core;
    }
}

}  // namespace
}  // namespace vantore
