#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

struct sqlite3;

namespace vantore {

using json = nlohmann::json;

// The codes of the Store's errors. Their messages read "database error:
// <SQLite's message>" and "unknown collection <name>"; `detail` holds
// SQLite's message or the name asked for.
inline constexpr std::string_view STORE_DATABASE_ERROR = "store.database";
inline constexpr std::string_view STORE_UNKNOWN_COLLECTION = "store.unknown_collection";

// One row of a list table as stored: its key and its data as JSON, or none
// when the text is not JSON the store can read.
struct StoredRow {
    std::string key;
    std::optional<json> data;
};

// The notification log as listed: the rows that read, and the others by id
// with the sentence that says which column doesn't read.
struct NotificationRows {
    std::vector<json> items;
    std::vector<std::pair<std::int64_t, std::string>> unreadable;
};

// One row of `automation_runs`.
struct AutomationRunRow {
    std::string automation_id;
    double at = 0.0;
    bool ok = false;
    std::string detail;
};

// The program's one SQLite database: one connection behind one mutex, taken
// for the whole of each operation, and a second, read-only one behind its
// own mutex for reading whole list records (lists, gets), which can be big.
class Store {
public:
    // Opens (creating when missing) the database file and runs the schema batch.
    static Result<std::shared_ptr<Store>> open(const std::filesystem::path& file);
    // `vantore.db` in the given data folder.
    static Result<std::shared_ptr<Store>> open_in(const std::filesystem::path& data_dir);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Settings: one JSON value per key. A missing or unreadable value (not
    // text, not JSON, or nested deeper than MAX_JSON_DEPTH) is none, which
    // its reader takes as its default.
    std::optional<json> get_setting(std::string_view key);
    Result<void> put_setting(std::string_view key, const json& value);
    // Told, outside the store's lock, the first time a key's stored value is
    // found unreadable (again after the key is written): the key and why,
    // e.g. "it nests deeper than 256 levels".
    using UnreadableSetting = std::function<void(std::string_view key, std::string_view why)>;
    void on_unreadable_setting(UnreadableSetting tell);

    // The five list tables (apps, launch_groups, profiles, automations,
    // kavro_log). A row that can't be read (as a setting above) is left out of
    // lists and is none on a get.
    Result<std::vector<json>> list_records(std::string_view table);
    // Every row in list order, those whose data doesn't read as JSON too.
    Result<std::vector<StoredRow>> list_record_rows(std::string_view table);
    // How many bytes the stored data of a list table's rows holds (of the
    // row `id` only, when given), learnt without reading it: what a caller
    // weighs before it reads records on a thread that must stay short.
    Result<std::uint64_t> stored_bytes(std::string_view table, std::optional<std::string_view> id = std::nullopt);
    Result<std::optional<json>> get_record(std::string_view table, std::string_view id);
    Result<void> put_record(std::string_view table, std::string_view id, std::int64_t sort, const json& data);
    Result<bool> delete_record(std::string_view table, std::string_view id);
    Result<std::int64_t> count_records(std::string_view table);
    // One record's stored text as written (none for no row or a value that is
    // not text), for readers that look at more than the parsed value holds.
    Result<std::optional<std::string>> get_record_text(std::string_view table, std::string_view id);

    // Automation-run log, newest 2000 rows kept.
    Result<void> add_automation_run(std::string_view automation_id, double at, bool ok, std::string_view detail);
    Result<std::vector<AutomationRunRow>> list_automation_runs(std::int64_t limit);

    // Notification log, newest 1000 rows kept. Insert and trim happen under
    // one holding of the mutex. Returns the new row's id.
    Result<std::int64_t> add_notification(double at, std::string_view category, std::string_view priority,
                                          std::string_view title, std::string_view body);
    // Objects {at, body, category, id, priority, read, title}, newest first;
    // rows whose columns don't read are left out.
    Result<std::vector<json>> list_notifications(std::int64_t limit);
    // The same, with the rows whose columns don't read as {id, problem}.
    Result<NotificationRows> list_notification_rows(std::int64_t limit);
    // Whether a row was deleted.
    Result<bool> delete_notification(std::int64_t id);
    // How many of the newest `limit` notifications are unread, counted in the
    // database so that the dashboard's frequent refresh stays cheap.
    Result<std::int64_t> count_unread_notifications(std::int64_t limit);
    // Whether a row was marked.
    Result<bool> mark_notification_read(std::int64_t id);
    Result<void> mark_all_notifications_read();
    Result<void> clear_notifications();

    // Per-minute system metrics.
    Result<void> put_metrics_minute(std::int64_t minute, const json& data);
    Result<void> prune_metrics_before(std::int64_t minute);
    Result<std::vector<std::pair<std::int64_t, json>>> metrics_since(std::int64_t minute);

private:
    Store(sqlite3* db, sqlite3* reader);
    sqlite3* m_db;
    std::mutex m_mutex;
    sqlite3* m_reader;
    std::mutex m_read_mutex;
    UnreadableSetting m_on_unreadable_setting;
    std::set<std::string, std::less<>> m_told_settings;
};

// What a list row whose stored text isn't JSON reads as.
inline constexpr std::string_view STORE_NOT_JSON = "Its stored data isn't JSON.";

// A list table read through a record reader: the records that read, and the
// rows that don't with their key and the reader's sentence.
template <typename T>
struct ReadRows {
    std::vector<T> records;
    std::vector<std::pair<std::string, std::string>> unreadable;
};

// `read(key, data)` gives a record or the sentence that refuses it.
template <typename T, typename Read>
Result<ReadRows<T>> read_rows(Store& store, std::string_view table, Read read)
{
    TRY_ASSIGN(auto rows, store.list_record_rows(table));
    ReadRows<T> out;
    for (auto& row : rows) {
        if (!row.data) {
            out.unreadable.emplace_back(std::move(row.key), std::string(STORE_NOT_JSON));
            continue;
        }
        Result<T> one = read(row.key, *row.data);
        if (one) {
            out.records.push_back(std::move(*one));
        } else {
            out.unreadable.emplace_back(std::move(row.key), one.error().message);
        }
    }
    return out;
}

// The unreadable rows as the pages take them: [{id: key, problem}].
inline json unreadable_json(const std::vector<std::pair<std::string, std::string>>& rows)
{
    json out = json::array();
    for (const auto& [key, problem] : rows) {
        out.push_back(json{{"id", key}, {"problem", problem}});
    }
    return out;
}

// Maps a caller's table name onto one of the five fixed list tables.
Result<std::string_view> collection_table(std::string_view name);

}  // namespace vantore
