/*
 * Runs a Store against real SQLite files in temporary folders and pins down what it writes, what
 * it returns and how it treats rows it can't read. The usual path is to write through the store,
 * look at the file or plant odd rows through a second raw connection, then read back through the
 * store. Both connections share nothing but the file, so a planted row must be committed before
 * the store can see it. Expected values are often exact texts, so the schema, error messages and
 * JSON layout count as behaviour here, and a change to one of them needs a change in these tests
 * too.
 */
#include "store/store.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/json_read.h"
#include "testing/nested_json.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

using testing::TempDir;

// A second, independent connection to the same file: it sees what the store
// really wrote and can plant rows the store itself would never write.
class RawDb {
public:
    // Opens without SQLITE_OPEN_CREATE, so the file has to exist already: a wrong path is reported
    // as a test failure instead of quietly giving an empty new database. The path is passed as
    // char text, which fits platforms whose native paths are narrow strings.
    explicit RawDb(const std::filesystem::path& file)
    {
        int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc != SQLITE_OK) {
            ADD_FAILURE() << "raw open failed: " << sqlite3_errmsg(m_db);
        }
        // The store's own connection may hold a lock on the same file, so a statement here waits
        // up to five seconds for it rather than failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~RawDb() { sqlite3_close_v2(m_db); }

    void exec(const std::string& sql)
    {
        // SQLite allocates this text when the statement fails and leaves it null otherwise. It has
        // to go back through sqlite3_free, which takes null as a no-op, so one call after the
        // check serves both outcomes.
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << "raw exec failed: " << (message ? message : "") << " in " << sql;
        }
        sqlite3_free(message);
    }

    // First column of every row, as text ("<null>" for NULL).
    std::vector<std::string> column(const std::string& sql)
    {
        // A statement that doesn't compile marks the test as failed and gives an empty list, so
        // the caller's comparison still runs. SQLite leaves the statement null in that case, which
        // is why the early return has nothing to finalize.
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "raw prepare failed: " << sqlite3_errmsg(m_db) << " in " << sql;
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // SQLite converts numbers to text here, which is why counts and flags are compared
            // with strings such as "1". The pointer is valid just until the next step or finalize,
            // so the text is copied into the list straight away.
            const auto* text = sqlite3_column_text(stmt, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // Runs one statement with `text` bound as ?1 (text of any length).
    void exec_with(const std::string& sql, const std::string& text)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "raw prepare failed: " << sqlite3_errmsg(m_db) << " in " << sql;
            return;
        }
        // Binding spares the caller any quoting, and the explicit length means that no terminator
        // is looked for. SQLITE_TRANSIENT makes SQLite take its own copy, so the statement doesn't
        // depend on how long `text` lives.
        sqlite3_bind_text64(stmt, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        // SQLITE_DONE is the one result taken as success, so this suits statements that return no
        // rows; a SELECT that finds something would stop at SQLITE_ROW and be reported as a
        // failure.
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            ADD_FAILURE() << "raw step failed: " << sqlite3_errmsg(m_db) << " in " << sql;
        }
        sqlite3_finalize(stmt);
    }

    // Gives the first column of the first row. An empty result reads as "<no row>" and a NULL as
    // "<null>", so a failed comparison shows which of the two happened.
    std::string one(const std::string& sql)
    {
        auto rows = column(sql);
        return rows.empty() ? "<no row>" : rows.front();
    }

private:
    sqlite3* m_db = nullptr;
};

// Binary mode keeps the bytes as they are on disk, so a comparison shows any change to the file. A
// file that can't be opened reads as an empty string.
std::string read_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives a test its own folder and an open store in it, so rows and ids from one test never reach
// another and the first log id is predictable.
class StoreTest : public ::testing::Test {
protected:
    // The store is opened here rather than in a constructor because ASSERT_TRUE returns from the
    // function it stands in. A fatal failure in SetUp also makes GoogleTest skip the test body, so
    // the bodies can use m_store without checking it.
    void SetUp() override
    {
        auto store = Store::open_in(m_dir.path());
        ASSERT_TRUE(store) << store.error().message;
        m_store = *store;
    }

    std::filesystem::path db_file() const { return m_dir / "vantore.db"; }

    // Takes the ids from the records' data, not from the key column, so a listed record must hold
    // an "id" of its own or at() throws. A failed listing marks the test as failed and gives an
    // empty list.
    std::vector<std::string> list_ids(std::string_view table)
    {
        std::vector<std::string> ids;
        auto records = m_store->list_records(table);
        EXPECT_TRUE(records) << records.error().message;
        if (records) {
            for (const auto& r : *records) {
                ids.push_back(r.at("id").get<std::string>());
            }
        }
        return ids;
    }

    // The order of these two members matters: they are destroyed in reverse, so the store pointer
    // is released before the folder that holds its database goes away.
    TempDir m_dir;
    std::shared_ptr<Store> m_store;
};

// --- opening -----------------------------------------------------------------

TEST_F(StoreTest, SchemaIsCreatedInWalMode)
{
    // WAL mode is recorded in the database file itself, which is why a connection that never asked
    // for it still reports it.
    RawDb raw(db_file());
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

    // The filter drops SQLite's own entries, such as the sequence table behind AUTOINCREMENT and
    // the automatic indexes of the text keys. Tables and indexes come in one list sorted by bytes,
    // so "notif_at" stands before "notifications" because '_' is lower than 'i'. A new table or
    // index in the schema has to be added here.
    auto names = raw.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> expected{"apps",          "automation_runs", "automations", "kavro_log",
                                      "launch_groups", "metrics_minute",  "notif_at",    "notifications",
                                      "profiles",      "runs_at",         "settings"};
    EXPECT_EQ(names, expected);

    // The recorded definitions keep the batch's exact text, line breaks included.
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name='apps'"),
              "CREATE TABLE apps (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, data TEXT NOT NULL)");
    // SQLite keeps a definition's text as it was written from the object's name on, so a mere
    // change of indentation in the schema batch makes these comparisons fail.
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name='notifications'"),
              "CREATE TABLE notifications (id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL NOT NULL, category TEXT NOT "
              "NULL,\n                 priority TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, read INTEGER "
              "NOT NULL DEFAULT 0)");
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name='automation_runs'"),
              "CREATE TABLE automation_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, automation_id TEXT NOT NULL,\n"
              "                 at REAL NOT NULL, ok INTEGER NOT NULL, detail TEXT NOT NULL)");
    EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name='runs_at'"),
              "CREATE INDEX runs_at ON automation_runs(at)");
}

TEST_F(StoreTest, ReopeningKeepsDataAndRerunsTheSchema)
{
    ASSERT_TRUE(m_store->put_setting("obs", json{{"port", 4455}}));
    ASSERT_TRUE(m_store->put_record("apps", "app_1", 0, json{{"id", "app_1"}}));
    // Lets go of the fixture's store first, so that the second open has to find the data in the
    // file.
    m_store.reset();

    auto again = Store::open_in(m_dir.path());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)->get_setting("obs"), json({{"port", 4455}}));
    // An error turns into -1, which no count can be, so one comparison checks both that the call
    // worked and what it returned. A count of 1 also shows that running the schema batch again
    // left the existing table alone.
    EXPECT_EQ((*again)->count_records("apps").value_or(-1), 1);
}

TEST(StoreOpenTest, FileThatIsNotADatabaseFailsAndIsLeftUntouched)
{
    // A small linear congruential generator fills the buffer with the same bytes on each run, so a
    // failure can be repeated. The unsigned arithmetic wraps by definition, and the top eight bits
    // are used because the low bits of such a generator repeat quickly. The first step gives
    // 3554416254, whose top byte is 0xD3.
    std::string random(4096, '\0');
    std::uint32_t x = 12345;
    for (auto& c : random) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The last case passes the length 16 so that the string keeps its closing zero byte, which
    // belongs to SQLite's file signature. That file gets past a check of the signature alone and
    // has to be refused for what follows it.
    const std::vector<Case> cases{
        {"short text", "this is my shopping list, not a database\n"},
        {"random bytes", random},
        {"sqlite magic with garbage after it", std::string("SQLite format 3\0", 16) + random},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            // The inner block ends the stream's life, which flushes and closes the file before the
            // store opens it.
            std::ofstream out(dir / "vantore.db", std::ios::binary);
            out << c.bytes;
        }
        auto store = Store::open_in(dir.path());
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().code, STORE_DATABASE_ERROR);
        EXPECT_EQ(store.error().message, "database error: file is not a database");
        EXPECT_EQ(read_bytes(dir / "vantore.db"), c.bytes);
        // No journal or shared-memory file was started beside it either.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

TEST(StoreOpenTest, UnusableFolderGivesADatabaseError)
{
    TempDir dir;
    {
        std::ofstream out(dir / "plain_file");
        out << "x";
    }
    struct Case {
        const char* name;
        std::filesystem::path folder;
    };
    // The three cases share one message because SQLite creates a missing database file but not a
    // missing folder, and reports each such path as a file it can't open.
    const std::vector<Case> cases{
        {"missing folder", dir / "does" / "not" / "exist"},
        {"a file where the folder should be", dir / "plain_file"},
        {"below a file", dir / "plain_file" / "sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = Store::open_in(c.folder);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message, "database error: unable to open database file");
    }
    // The failed opens must not have replaced or truncated the plain file that stood in the way.
    EXPECT_EQ(read_bytes(dir / "plain_file"), "x");
}

// --- settings ----------------------------------------------------------------

TEST_F(StoreTest, SettingsRoundTripAsCompactJsonWithSortedKeys)
{
    EXPECT_EQ(m_store->get_setting("close_to_tray"), std::nullopt);

    ASSERT_TRUE(m_store->put_setting("close_to_tray", true));
    EXPECT_EQ(m_store->get_setting("close_to_tray"), json(true));

    // The keys come unsorted and in mixed case on purpose. They are stored in byte order, so
    // "Alpha" goes before "beta" and "zeta", the nested object is sorted in the same way, and the
    // é stays as UTF-8 rather than becoming an escape.
    json ui = json::parse(R"({"zeta": [1, 2.5, "x"], "Alpha": {"b": null, "a": false}, "beta": "é"})");
    ASSERT_TRUE(m_store->put_setting("ui", ui));
    EXPECT_EQ(m_store->get_setting("ui"), ui);

    // A null value is stored and reads back as null, not as "missing".
    ASSERT_TRUE(m_store->put_setting("dashboard", nullptr));
    EXPECT_EQ(m_store->get_setting("dashboard"), json(nullptr));

    RawDb raw(db_file());
    EXPECT_EQ(raw.one("SELECT value FROM settings WHERE key='close_to_tray'"), "true");
    EXPECT_EQ(raw.one("SELECT value FROM settings WHERE key='dashboard'"), "null");
    EXPECT_EQ(raw.one("SELECT value FROM settings WHERE key='ui'"),
              R"({"Alpha":{"a":false,"b":null},"beta":"é","zeta":[1,2.5,"x"]})");
}

TEST_F(StoreTest, PutSettingReplacesTheWholeValue)
{
    // The second value leaves out "port", so a put that merged objects instead of replacing them
    // would show up as a leftover port of 1. The row count below then shows that the key still has
    // a single row.
    ASSERT_TRUE(m_store->put_setting("obs", json{{"host", "a"}, {"port", 1}}));
    ASSERT_TRUE(m_store->put_setting("obs", json{{"host", "b"}}));
    EXPECT_EQ(m_store->get_setting("obs"), json({{"host", "b"}}));

    RawDb raw(db_file());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM settings"), "1");
}

TEST_F(StoreTest, UnreadableSettingsReadAsNone)
{
    RawDb raw(db_file());
    // A blob holding valid JSON bytes still is not text.
    raw.exec("INSERT INTO settings(key,value) VALUES('not_json','{oops'), ('blob',X'74727565'), "
             "('bad_utf8',CAST(X'22FF22' AS TEXT)), ('empty','')");
    // These four fail for different reasons: broken JSON, a blob where text is expected, text that
    // isn't UTF-8, and empty text, which is no JSON value. The CAST changes the type and keeps the
    // bytes, so that row gets past a type check and must be caught by its encoding.
    for (const char* key : {"not_json", "blob", "bad_utf8", "empty"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(m_store->get_setting(key), std::nullopt);
    }
}

// Stored values nested past MAX_JSON_DEPTH, in each shape and at depths far
// beyond any stack.
struct DeepCase {
    std::size_t depth;
    bool objects;
};
// One level over the limit catches an off-by-one in the check. Both shapes are tried because
// arrays and objects open their levels with different characters, and a depth check has to count
// the two alike.
constexpr DeepCase PAST_THE_LIMIT[] = {
    {MAX_JSON_DEPTH + 1, false}, {MAX_JSON_DEPTH + 1, true}, {100'000, false}, {100'000, true}};

// Every key the program reads.
constexpr const char* SETTING_KEYS[] = {
    "dashboard", "ui",          "close_to_tray",          "obs",         "active_profile", "studio_collection",
    "studio",    "multistream", "multistream_ingest_key", "notify_prefs"};

TEST_F(StoreTest, SettingsNestedPastTheLimitReadAsNoneAndAreToldOnce)
{
    std::vector<std::pair<std::string, std::string>> told;
    // The callback holds a reference to a local of this test while the store belongs to the
    // fixture and lives longer, so no setting may be read through this store after the body ends.
    // The views are copied because they needn't outlive the call.
    m_store->on_unreadable_setting(
        [&told](std::string_view key, std::string_view why) { told.emplace_back(std::string(key), std::string(why)); });
    // The number is written out, so this text has to change together with MAX_JSON_DEPTH.
    const std::string deep_why = "it nests deeper than 256 levels";
    for (const char* key : SETTING_KEYS) {
        for (bool objects : {false, true}) {
            SCOPED_TRACE(std::string(key) + (objects ? " objects" : " arrays"));
            RawDb raw(db_file());
            // At the limit: read as ever, never told.
            raw.exec_with("INSERT OR REPLACE INTO settings(key,value) VALUES('" + std::string(key) + "',?1)",
                          testing::nested_json(MAX_JSON_DEPTH, objects));
            auto fits = m_store->get_setting(key);
            ASSERT_TRUE(fits.has_value());
            // The depth is measured on the value that came back, which shows that a value right at
            // the limit is returned whole and not cut short.
            EXPECT_EQ(json_value_depth(*fits), MAX_JSON_DEPTH);
            EXPECT_TRUE(told.empty());

            for (const auto& deep : PAST_THE_LIMIT) {
                SCOPED_TRACE(deep.depth);
                raw.exec_with("INSERT OR REPLACE INTO settings(key,value) VALUES('" + std::string(key) + "',?1)",
                              testing::nested_json(deep.depth, deep.objects));
                for (int read = 0; read < 3; ++read) {
                    EXPECT_EQ(m_store->get_setting(key), std::nullopt);
                }
                // Told the first time only, until the key is written again.
                ASSERT_EQ(told.size(), 1u);
                EXPECT_EQ(told[0], std::make_pair(std::string(key), deep_why));
                // A write through the store makes it ready to report this key again. Together with
                // told.clear() it lets the next depth start fresh; without this put the next
                // unreadable value would go unreported and the size check above would fail.
                ASSERT_TRUE(m_store->put_setting(key, json{{"fine", true}}));
                EXPECT_EQ(m_store->get_setting(key), json({{"fine", true}}));
                told.clear();
            }
        }
    }
    // Other unreadable values are told with their own reason, once.
    RawDb raw(db_file());
    raw.exec("INSERT OR REPLACE INTO settings(key,value) VALUES('ui','{oops'), ('dashboard',X'7B7D')");
    // The loops above ended with a put for both keys, so both can be reported again. The first
    // round reports them in the order they are read and the second adds nothing, which leaves
    // exactly two entries.
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(m_store->get_setting("ui"), std::nullopt);
        EXPECT_EQ(m_store->get_setting("dashboard"), std::nullopt);
    }
    using Told = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(told, (Told{{"ui", "it isn't JSON"}, {"dashboard", "it isn't text"}}));
}

TEST_F(StoreTest, RowsNestedPastTheLimitAreLeftOutOfListsAndNoneOnGet)
{
    for (const char* table : {"apps", "launch_groups", "profiles", "automations", "kavro_log"}) {
        for (bool objects : {false, true}) {
            SCOPED_TRACE(std::string(table) + (objects ? " objects" : " arrays"));
            RawDb raw(db_file());
            // The second shape uses the same ids as the first. Without emptying the table, the
            // plain INSERT of 'at_limit' would break the primary key.
            raw.exec(std::string("DELETE FROM ") + table);
            const std::string insert = std::string("INSERT INTO ") + table + "(id,sort,data) VALUES";
            ASSERT_TRUE(m_store->put_record(table, "good_1", 0, json{{"id", "good_1"}}));
            // The row's own object is one level: its field fills the limit.
            raw.exec_with(insert + "('at_limit',1,?1)",
                          R"({"id":"at_limit","extra":)" + testing::nested_json(MAX_JSON_DEPTH - 1, objects) + "}");
            std::vector<std::string> deep_ids;
            for (const auto& deep : PAST_THE_LIMIT) {
                std::string id = "deep_" + std::to_string(deep.depth) + (deep.objects ? "_objects" : "_arrays");
                // The same sum as above: the row's object is one level and its field holds the
                // rest, so a depth of 257 comes from 256 levels inside "extra".
                raw.exec_with(insert + "('" + id + "',2,?1)", R"({"id":")" + id + R"(","extra":)" +
                                                                  testing::nested_json(deep.depth - 1, deep.objects) +
                                                                  "}");
                deep_ids.push_back(id);
            }
            ASSERT_TRUE(m_store->put_record(table, "good_2", 3, json{{"id", "good_2"}}));

            EXPECT_EQ(list_ids(table), (std::vector<std::string>{"good_1", "at_limit", "good_2"}));
            // Counting doesn't look at the data: the 3 readable rows and the 4 deep ones make 7,
            // although the list shows 3.
            EXPECT_EQ(m_store->count_records(table).value_or(-1), 7);
            auto fits = m_store->get_record(table, "at_limit");
            ASSERT_TRUE(fits && *fits);
            EXPECT_EQ(json_value_depth(**fits), MAX_JSON_DEPTH);
            for (const auto& id : deep_ids) {
                SCOPED_TRACE(id);
                auto record = m_store->get_record(table, id);
                // An unreadable row is not an error of the call. The result succeeds and holds
                // none, just as it does for an id that has no row.
                ASSERT_TRUE(record) << record.error().message;
                EXPECT_EQ(*record, std::nullopt);
            }
        }
    }
    // The PC's stored minutes too.
    ASSERT_TRUE(m_store->put_metrics_minute(10, json{{"cpu", 1}}));
    RawDb raw(db_file());
    raw.exec_with("INSERT INTO metrics_minute(minute,data) VALUES(11,?1)", testing::nested_json(100'000, true));
    auto minutes = m_store->metrics_since(0);
    ASSERT_TRUE(minutes);
    ASSERT_EQ(minutes->size(), 1u);
    EXPECT_EQ(minutes->front().first, 10);
}

TEST_F(StoreTest, NonUtf8StringsAreStoredAsReadableJson)
{
    // The byte 0xE9 starts a three-byte UTF-8 sequence that never comes. nlohmann's dump throws on
    // such text by default, so the write has to choose replacement: U+FFFD, the bytes EF BF BD,
    // takes its place. The original byte is lost, and the value read back differs from the one put
    // in.
    std::string broken = "C:/caf\xe9";
    ASSERT_TRUE(m_store->put_setting("studio", json{{"path", broken}}));
    auto value = m_store->get_setting("studio");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->at("path"), "C:/caf\xef\xbf\xbd");
}

// --- list tables -------------------------------------------------------------

TEST(CollectionTableTest, MapsOnlyTheFiveListTables)
{
    for (const char* name : {"apps", "launch_groups", "profiles", "automations", "kavro_log"}) {
        SCOPED_TRACE(name);
        auto table = collection_table(name);
        ASSERT_TRUE(table);
        EXPECT_EQ(*table, name);
    }
    // The match is exact, so a different case or a trailing space is refused. "settings" and
    // "notifications" are real tables but not list tables, and they are refused like a made-up
    // name. The message repeats the name as given, even when it is empty.
    for (const char* name : {"", "app", "APPS", "apps ", "settings", "notifications", "apps; DROP TABLE apps"}) {
        SCOPED_TRACE(name);
        auto table = collection_table(name);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().code, STORE_UNKNOWN_COLLECTION);
        EXPECT_EQ(table.error().message, std::string("unknown collection ") + name);
    }
}

TEST_F(StoreTest, EveryListOperationRefusesAnUnknownCollection)
{
    // SQL can't bind a table name as a parameter, so a name has to become part of the statement's
    // text. Each operation must therefore refuse an unknown name before it builds any SQL, and the
    // count at the end shows that the table is still there.
    const std::string name = "apps; DROP TABLE apps";
    const std::string text = "unknown collection " + name;
    auto list = m_store->list_records(name);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, text);
    auto get = m_store->get_record(name, "x");
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message, text);
    auto put = m_store->put_record(name, "x", 0, json::object());
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, text);
    auto del = m_store->delete_record(name, "x");
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, text);
    auto count = m_store->count_records(name);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message, text);

    RawDb raw(db_file());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name='apps'"), "1");
}

TEST_F(StoreTest, RecordsPutGetDeleteCount)
{
    for (const char* table : {"apps", "launch_groups", "profiles", "automations", "kavro_log"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(m_store->count_records(table).value_or(-1), 0);
        // The fallback is chosen to differ from the expected value, so a failed call can't pass
        // for "no such row". The delete below does the same with true, where false is expected.
        EXPECT_EQ(m_store->get_record(table, "x_1").value_or(json("error")), std::nullopt);
        EXPECT_EQ(m_store->delete_record(table, "x_1").value_or(true), false);

        json one{{"id", "x_1"}, {"name", "One"}};
        json two{{"id", "x_2"}, {"name", "Two"}};
        ASSERT_TRUE(m_store->put_record(table, "x_1", 0, one));
        ASSERT_TRUE(m_store->put_record(table, "x_2", 1, two));
        EXPECT_EQ(m_store->count_records(table).value_or(-1), 2);
        EXPECT_EQ(m_store->get_record(table, "x_1").value_or(std::nullopt), one);

        EXPECT_EQ(m_store->delete_record(table, "x_1").value_or(false), true);
        EXPECT_EQ(m_store->get_record(table, "x_1").value_or(json("error")), std::nullopt);
        EXPECT_EQ(m_store->count_records(table).value_or(-1), 1);
        EXPECT_EQ(m_store->list_records(table).value_or(std::vector<json>{}), std::vector<json>{two});
    }
    // The tables are separate.
    EXPECT_EQ(m_store->count_records("apps").value_or(-1), 1);
}

TEST_F(StoreTest, RecordDataIsStoredCompactWithSortedKeys)
{
    // The sort value lives in its own column and isn't added to the data, which holds just what
    // was passed in, without spaces and with its keys sorted.
    ASSERT_TRUE(m_store->put_record("apps", "app_1", 7, json::parse(R"({"path": "/x", "id": "app_1", "args": []})")));
    RawDb raw(db_file());
    EXPECT_EQ(raw.one("SELECT data FROM apps WHERE id='app_1'"), R"({"args":[],"id":"app_1","path":"/x"})");
    EXPECT_EQ(raw.one("SELECT sort FROM apps WHERE id='app_1'"), "7");
}

TEST_F(StoreTest, ListOrderIsSortThenFirstInsertion)
{
    // An ASSERT inside a lambda returns from the lambda alone, so the test goes on after a failed
    // put. The version number makes it visible whether an update replaced the data.
    auto put = [&](const std::string& id, std::int64_t sort, int version) {
        ASSERT_TRUE(m_store->put_record("profiles", id, sort, json{{"id", id}, {"v", version}}));
    };
    put("a", 1, 1);
    put("b", 0, 1);
    put("c", 1, 1);
    put("d", 0, 1);
    EXPECT_EQ(list_ids("profiles"), (std::vector<std::string>{"b", "d", "a", "c"}));

    // An update keeps its place among equal sort values and replaces the data.
    put("a", 1, 2);
    // This rules out INSERT OR REPLACE for the put: it deletes the old row and inserts a new one
    // with a new rowid, which would move "a" behind "c" among the rows of sort 1.
    EXPECT_EQ(list_ids("profiles"), (std::vector<std::string>{"b", "d", "a", "c"}));
    EXPECT_EQ(m_store->get_record("profiles", "a").value_or(std::nullopt), json({{"id", "a"}, {"v", 2}}));

    // A moved record lands by its first insertion among its new neighbours.
    put("d", 1, 2);
    // The first insertions were a, b, c, d in that order, and an update doesn't change them. Sort
    // 1 now holds a, c and d, so "d" comes last although it was moved just now.
    EXPECT_EQ(list_ids("profiles"), (std::vector<std::string>{"b", "a", "c", "d"}));
    put("c", 0, 2);
    EXPECT_EQ(list_ids("profiles"), (std::vector<std::string>{"b", "c", "a", "d"}));

    // A new record goes after every existing one of equal sort; negative sorts first.
    put("e", 0, 1);
    put("f", -5, 1);
    // "f" leads with -5, then sort 0 gives b, c, e and sort 1 gives a, d, in both groups by first
    // insertion.
    EXPECT_EQ(list_ids("profiles"), (std::vector<std::string>{"f", "b", "c", "e", "a", "d"}));
}

TEST_F(StoreTest, UnreadableRowsAreSkippedInListsAndNoneOnGet)
{
    ASSERT_TRUE(m_store->put_record("automations", "good_1", 0, json{{"id", "good_1"}}));
    {
        RawDb raw(db_file());
        raw.exec("INSERT INTO automations(id,sort,data) VALUES"
                 "('bad_json',0,'{\"id\":'),"
                 "('bad_blob',0,X'7B7D'),"
                 "('bad_utf8',0,CAST(X'22FF22' AS TEXT)),"
                 "('bad_empty',0,'')");
    }
    ASSERT_TRUE(m_store->put_record("automations", "good_2", 0, json{{"id", "good_2"}}));

    EXPECT_EQ(list_ids("automations"), (std::vector<std::string>{"good_1", "good_2"}));
    // The count takes in rows that the list leaves out: 2 readable and 4 planted ones. A caller
    // can't use it as the length of the list.
    EXPECT_EQ(m_store->count_records("automations").value_or(-1), 6);
    for (const char* id : {"bad_json", "bad_blob", "bad_utf8", "bad_empty"}) {
        SCOPED_TRACE(id);
        auto record = m_store->get_record("automations", id);
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(*record, std::nullopt);
    }
}

TEST_F(StoreTest, RowListingKeepsUnreadableRowsInOrderWithTheirKeys)
{
    ASSERT_TRUE(m_store->put_record("profiles", "good_1", 0, json{{"id", "good_1"}}));
    {
        RawDb raw(db_file());
        raw.exec("INSERT INTO profiles(id,sort,data) VALUES"
                 "('bad_json',0,'{\"id\":'),"
                 "('bad_blob',0,X'7B7D'),"
                 "('null_data',0,'null'),"
                 "(X'6B',0,'{}')");
    }
    ASSERT_TRUE(m_store->put_record("profiles", "good_2", 0, json{{"id", "good_2"}}));

    auto rows = m_store->list_record_rows("profiles");
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::string> keys;
    for (const auto& row : *rows) {
        keys.push_back(row.key);
    }
    // A key that isn't text can't be deleted by name, so it isn't listed.
    EXPECT_EQ(keys, (std::vector<std::string>{"good_1", "bad_json", "bad_blob", "null_data", "good_2"}));
    EXPECT_EQ((*rows)[0].data, json({{"id", "good_1"}}));
    EXPECT_EQ((*rows)[1].data, std::nullopt);
    EXPECT_EQ((*rows)[2].data, std::nullopt);
    // The text null is valid JSON, so this row has data whose value is null. That is different
    // from the two rows before it, which have no data at all.
    EXPECT_EQ((*rows)[3].data, json(nullptr));
    EXPECT_FALSE(m_store->list_record_rows("apps; DROP TABLE apps"));
}

// What a caller weighs before it reads records: the bytes each row's data
// holds as stored, whatever its type, and whatever another connection wrote.
TEST_F(StoreTest, StoredBytesWeighRowsAsStored)
{
    ASSERT_TRUE(m_store->put_record("profiles", "good", 0, json{{"id", "good"}}));  // {"id":"good"}
    const std::string big(100'000, 'x');
    {
        RawDb raw(db_file());
        raw.exec("INSERT INTO profiles(id,sort,data) VALUES('blob',1,X'7B7D7B7D'),('empty',3,'')");
        raw.exec_with("INSERT INTO profiles(id,sort,data) VALUES('big',4,?1)", big);
    }
    struct Case {
        std::optional<std::string_view> id;
        std::uint64_t bytes;
    };
    // The sizes are bytes as stored, so the blob counts 4 and the whole table 13 + 4 + 0 + 100,000
    // = 100,017. An id without a row weighs 0 and is no error, and the id with quotes in it
    // matches nothing because it is taken as a plain value.
    const Case cases[] = {
        {std::nullopt, 13 + 4 + 0 + 100'000},
        {"good", 13},
        {"blob", 4},
        {"empty", 0},
        {"big", 100'000},
        {"missing", 0},
        {"big' OR '1'='1", 0},
    };
    for (const auto& c : cases) {
        auto bytes = m_store->stored_bytes("profiles", c.id);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(*bytes, c.bytes) << c.id.value_or("(all)");
    }
    // An empty table must give 0 as well, although SQL's SUM over no rows is NULL. The fallback of
    // 1 keeps an error from passing as that 0.
    EXPECT_EQ(m_store->stored_bytes("apps").value_or(1), 0u);
    EXPECT_FALSE(m_store->stored_bytes("apps; DROP TABLE apps"));
    // The record reads back whole after another connection wrote it.
    auto text = m_store->get_record_text("profiles", "big");
    // This text is no JSON, so a parsed read would give none; the text read returns it untouched.
    // The first test is for the call's success and the second for a value being there.
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, big);
}

TEST_F(StoreTest, IdsAreBoundNotSpliced)
{
    // Pasted into a statement, this id would turn the condition into id='x' OR '1'='1', which is
    // true for all rows: the get would find "keep" and the delete would remove it.
    const std::string id = "x' OR '1'='1";
    ASSERT_TRUE(m_store->put_record("apps", "keep", 0, json{{"id", "keep"}}));
    EXPECT_EQ(m_store->get_record("apps", id).value_or(json("error")), std::nullopt);
    EXPECT_EQ(m_store->delete_record("apps", id).value_or(true), false);
    EXPECT_EQ(m_store->count_records("apps").value_or(-1), 1);
}

// --- automation runs ---------------------------------------------------------

TEST_F(StoreTest, AutomationRunsListNewestFirst)
{
    ASSERT_TRUE(m_store->add_automation_run("auto_1", 100.25, true, "Scene → Live"));
    // An empty view may carry no pointer at all; it still is empty text, not NULL.
    ASSERT_TRUE(m_store->add_automation_run("auto_2", 200.5, false, std::string_view{}));
    ASSERT_TRUE(m_store->add_automation_run("auto_1", 300.0, true, "Skipped"));

    auto runs = m_store->list_automation_runs(100);
    ASSERT_TRUE(runs) << runs.error().message;
    ASSERT_EQ(runs->size(), 3u);
    EXPECT_EQ((*runs)[0].detail, "Skipped");
    EXPECT_EQ((*runs)[1].automation_id, "auto_2");
    EXPECT_EQ((*runs)[1].at, 200.5);
    EXPECT_FALSE((*runs)[1].ok);
    // SQLite binds a null text pointer as NULL, which the NOT NULL column would refuse, so the add
    // itself would have failed if the empty view's pointer had been passed on as it was.
    EXPECT_EQ((*runs)[1].detail, "");
    EXPECT_EQ((*runs)[2].automation_id, "auto_1");
    EXPECT_TRUE((*runs)[2].ok);
    EXPECT_EQ((*runs)[2].detail, "Scene → Live");

    auto two = m_store->list_automation_runs(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);

    RawDb raw(db_file());
    EXPECT_EQ(raw.column("SELECT ok FROM automation_runs ORDER BY id"), (std::vector<std::string>{"1", "0", "1"}));
}

TEST_F(StoreTest, UnreadableAutomationRunsAreSkipped)
{
    ASSERT_TRUE(m_store->add_automation_run("auto_1", 1.0, true, "one"));
    {
        RawDb raw(db_file());
        raw.exec("INSERT INTO automation_runs(automation_id,at,ok,detail) VALUES(X'00',2,1,'blob id')");
        raw.exec("INSERT INTO automation_runs(automation_id,at,ok,detail) VALUES('a',3,1,CAST(X'FF' AS TEXT))");
        raw.exec("INSERT INTO automation_runs(automation_id,at,ok,detail) VALUES('auto_2','soon',0,'text at')");
    }
    // Of the three planted rows two are dropped, for a blob id and for a detail that isn't UTF-8.
    // A time that isn't a number doesn't drop its row: it reads as NaN, which has to be tested
    // with isnan because NaN equals nothing, itself included.
    auto runs = m_store->list_automation_runs(10);
    ASSERT_TRUE(runs) << runs.error().message;
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].automation_id, "auto_2");
    EXPECT_TRUE(std::isnan((*runs)[0].at));
    EXPECT_EQ((*runs)[1].detail, "one");
}

// --- notifications -----------------------------------------------------------

TEST_F(StoreTest, NotificationsListAsObjectsNewestFirst)
{
    auto first = m_store->add_notification(1700000000.5, "stream", "high", "You're live", "");
    // SQLite stores infinity in a REAL column, but JSON has no way to write it, so the listed time
    // comes out as null. The comparison of whole dumps below also fixes the types, such as `read`
    // being a boolean rather than 0 or 1.
    auto second = m_store->add_notification(std::numeric_limits<double>::infinity(), "obs", "normal", "OBS", "gone");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 2);

    auto items = m_store->list_notifications(300);
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].dump(), R"({"at":null,"body":"gone","category":"obs","id":2,"priority":"normal",)"
                                  R"("read":false,"title":"OBS"})");
    EXPECT_EQ((*items)[1].dump(), R"({"at":1700000000.5,"body":"","category":"stream","id":1,"priority":"high",)"
                                  R"("read":false,"title":"You're live"})");
}

TEST_F(StoreTest, NotificationsReadAndClear)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_store->add_notification(i, "system", "normal", "t" + std::to_string(i), "b"));
    }
    // The flags come newest first, so the list stands for ids 3, 2, 1. Marking id 2 therefore sets
    // the middle one.
    auto read_flags = [&] {
        std::vector<bool> flags;
        for (const auto& item : m_store->list_notifications(10).value_or(std::vector<json>{})) {
            flags.push_back(item.at("read").get<bool>());
        }
        return flags;
    };

    EXPECT_EQ(m_store->mark_notification_read(2).value_or(false), true);
    EXPECT_EQ(read_flags(), (std::vector<bool>{false, true, false}));
    // Marking an id that has no row succeeds and says false, so the caller can tell "nothing
    // there" from a database error.
    EXPECT_EQ(m_store->mark_notification_read(99).value_or(true), false);

    ASSERT_TRUE(m_store->mark_all_notifications_read());
    EXPECT_EQ(read_flags(), (std::vector<bool>{true, true, true}));

    ASSERT_TRUE(m_store->clear_notifications());
    EXPECT_EQ(read_flags(), std::vector<bool>{});
    // Clearing an empty log is no error.
    EXPECT_TRUE(m_store->clear_notifications());
}

TEST_F(StoreTest, UnreadableNotificationRowsAreSkipped)
{
    ASSERT_TRUE(m_store->add_notification(1.0, "system", "normal", "fine", "b"));
    {
        RawDb raw(db_file());
        raw.exec("INSERT INTO notifications(at,category,priority,title,body) VALUES(2,'system','normal',X'00','b')");
        raw.exec("INSERT INTO notifications(at,category,priority,title,body) "
                 "VALUES(3,'system','normal',CAST(X'C3' AS TEXT),'b')");
        raw.exec("INSERT INTO notifications(at,category,priority,title,body,read) "
                 "VALUES(4,'system','normal','odd read','b','yes')");
        raw.exec("INSERT INTO notifications(at,category,priority,title,body) "
                 "VALUES('later','system','low','text at','b')");
    }
    // The rows have ids 1 to 5. Ids 2 and 3 fall out for their titles and id 4 for its `read`,
    // since 'yes' stays text even in an INTEGER column. Id 5 stays with a null time, because a
    // time that doesn't read isn't a reason to drop a notification.
    auto items = m_store->list_notifications(10);
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].at("title"), "text at");
    EXPECT_EQ((*items)[0].at("at"), nullptr);
    EXPECT_EQ((*items)[1].at("title"), "fine");

    // Listed with their rows, the others say which column doesn't read and
    // can be deleted by id.
    auto rows = m_store->list_notification_rows(10);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->items, *items);
    using Unreadable = std::vector<std::pair<std::int64_t, std::string>>;
    // The unreadable rows keep the newest-first order, and the sentence names both the type found
    // and the column. These texts are compared in full, so rewording them in the store breaks this
    // test.
    EXPECT_EQ(rows->unreadable, (Unreadable{{4, "invalid type: text, expected an integer for `read`"},
                                            {3, "invalid type: text that isn't UTF-8, expected UTF-8 text for `title`"},
                                            {2, "invalid type: blob, expected UTF-8 text for `title`"}}));
    EXPECT_EQ(m_store->delete_notification(3).value_or(false), true);
    EXPECT_EQ(m_store->delete_notification(3).value_or(true), false);
    EXPECT_EQ(m_store->list_notification_rows(10)->unreadable.size(), 2u);
}

// --- log trimming and ids ----------------------------------------------------

TEST_F(StoreTest, NotificationLogKeepsTheNewest1000)
{
    // Time and id grow together here, so the test doesn't settle which of the two decides what is
    // newest. The 1001st insert is the first to exceed the limit, and it pushes out id 1.
    for (int i = 1; i <= 1001; ++i) {
        auto id = m_store->add_notification(i, "system", "normal", "n" + std::to_string(i), "");
        ASSERT_TRUE(id) << id.error().message;
        ASSERT_EQ(*id, i);
    }
    RawDb raw(db_file());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM notifications"), "1000");
    EXPECT_EQ(raw.one("SELECT MIN(id) FROM notifications"), "2");

    auto items = m_store->list_notifications(300);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 300u);
    EXPECT_EQ(items->front().at("id"), 1001);
    // The newest 300 of the ids up to 1001 end at 1001 - 300 + 1 = 702.
    EXPECT_EQ(items->back().at("id"), 702);
}

TEST_F(StoreTest, AutomationRunLogKeepsTheNewest2000)
{
    for (int i = 1; i <= 2001; ++i) {
        ASSERT_TRUE(m_store->add_automation_run("auto_" + std::to_string(i), i, true, ""));
    }
    RawDb raw(db_file());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM automation_runs"), "2000");
    EXPECT_EQ(raw.one("SELECT MIN(id) FROM automation_runs"), "2");

    // The limit asked for is above what the log keeps, so the answer is the whole log: 2000 rows,
    // from the 2001st run down to the second.
    auto runs = m_store->list_automation_runs(5000);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 2000u);
    EXPECT_EQ(runs->front().automation_id, "auto_2001");
    EXPECT_EQ(runs->back().automation_id, "auto_2");
}

TEST_F(StoreTest, LogIdsContinueAfterEveryRowIsDeleted)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_store->add_notification(i, "system", "normal", "t", "b"));
        ASSERT_TRUE(m_store->add_automation_run("a", i, true, ""));
    }
    ASSERT_TRUE(m_store->clear_notifications());
    // AUTOINCREMENT remembers the highest id ever given, so after three rows and a clear the next
    // one is 4. A plain integer key would start again at 1 in the empty table, and an id still
    // held by a caller could then point at a different notification.
    EXPECT_EQ(m_store->add_notification(9, "system", "normal", "t", "b").value_or(-1), 4);

    RawDb raw(db_file());
    raw.exec("DELETE FROM automation_runs");
    ASSERT_TRUE(m_store->add_automation_run("a", 9, true, ""));
    EXPECT_EQ(raw.one("SELECT id FROM automation_runs"), "4");
}

// --- metrics -----------------------------------------------------------------

TEST_F(StoreTest, MetricsMinutesReplacePruneAndList)
{
    // The minutes go in out of order and 101 goes in twice, so the listing has to sort them itself
    // and the second put has to replace the first.
    ASSERT_TRUE(m_store->put_metrics_minute(100, json{{"cpu", 1.5}}));
    ASSERT_TRUE(m_store->put_metrics_minute(102, json{{"cpu", 3.0}}));
    ASSERT_TRUE(m_store->put_metrics_minute(101, json{{"cpu", 2.0}}));
    ASSERT_TRUE(m_store->put_metrics_minute(101, json{{"cpu", 2.5}, {"gpu", nullptr}}));
    {
        RawDb raw(db_file());
        raw.exec("INSERT INTO metrics_minute(minute,data) VALUES(103,'{broken')");
        EXPECT_EQ(raw.one("SELECT data FROM metrics_minute WHERE minute=101"), R"({"cpu":2.5,"gpu":null})");
    }

    using Rows = std::vector<std::pair<std::int64_t, json>>;
    // The given minute is included and the rows come in ascending order. Minute 103 is in range
    // but its data is broken, so it is left out without failing the call.
    EXPECT_EQ(m_store->metrics_since(101).value_or(Rows{}),
              (Rows{{101, json{{"cpu", 2.5}, {"gpu", nullptr}}}, {102, json{{"cpu", 3.0}}}}));

    // The bound is exclusive: minutes 100 and 101 go, while 102 stays.
    ASSERT_TRUE(m_store->prune_metrics_before(102));
    EXPECT_EQ(m_store->metrics_since(0).value_or(Rows{}), (Rows{{102, json{{"cpu", 3.0}}}}));
}

// --- locking -----------------------------------------------------------------

TEST_F(StoreTest, WaitsForAnotherConnectionsWriteLock)
{
    // Without a busy time-out the write would fail at once with "database is locked".
    RawDb raw(db_file());
    // IMMEDIATE takes the write lock right away, whereas a plain BEGIN would wait for the first
    // write to do so.
    raw.exec("BEGIN IMMEDIATE");
    raw.exec("INSERT INTO settings(key,value) VALUES('ui','1')");
    // The raw connection passes to this thread, and the main thread leaves it alone until the
    // join. The 200 ms give the put below time to run into the lock, and they must stay shorter
    // than the store's own time-out for the put to succeed.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raw.exec("COMMIT");
    });
    auto put = m_store->put_setting("dashboard", 2);
    // The join has to come before the ASSERT: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    releaser.join();
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(m_store->get_setting("dashboard"), json(2));
    EXPECT_EQ(m_store->get_setting("ui"), json(1));
}

TEST_F(StoreTest, ConcurrentCallersAreSerialised)
{
    // 6 × 150 makes 900 notifications, which stays below the 1000 the log keeps. With larger
    // numbers trimming would set in, and the size check at the end would no longer show whether a
    // row was lost.
    constexpr int THREADS = 6;
    constexpr int EACH = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread's number is captured by value because the loop goes on changing `t` while the
        // threads run. It is also part of the record ids, so no two threads write the same key.
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(m_store->put_record("kavro_log", id, i, json{{"id", id}}));
                EXPECT_TRUE(m_store->add_notification(i, "system", "normal", id, ""));
                EXPECT_TRUE(m_store->list_records("kavro_log"));
                EXPECT_TRUE(m_store->get_setting("ui") == std::nullopt);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(m_store->count_records("kavro_log").value_or(-1), THREADS * EACH);
    auto items = m_store->list_notifications(2000);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 900u);
    // The newest id equals the number of inserts, so 900 concurrent adds used the ids 1 to 900
    // without a gap.
    EXPECT_EQ(items->front().at("id"), THREADS * EACH);
}

TEST_F(StoreTest, UnreadCountLooksOnlyAtTheNewestRows)
{
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        auto id = m_store->add_notification(1000.0 + i, "obs", "normal", "t", "b");
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    ASSERT_TRUE(m_store->mark_notification_read(ids[4]));  // the newest
    ASSERT_TRUE(m_store->mark_notification_read(ids[0]));  // the oldest
    // The newest three are ids[2], ids[3] and ids[4], of which the last is read, so 2 remain. The
    // read row at the old end lies outside this window. With a limit of 200 all five rows count,
    // and 5 - 2 gives 3.
    EXPECT_EQ(m_store->count_unread_notifications(3).value(), 2);
    EXPECT_EQ(m_store->count_unread_notifications(200).value(), 3);
    ASSERT_TRUE(m_store->clear_notifications());
    EXPECT_EQ(m_store->count_unread_notifications(200).value(), 0);
}

}  // namespace
}  // namespace vantore
