#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

struct sqlite3;

namespace vantore {

using json = nlohmann::json;

// The error of every fallible Store operation.
struct StoreError {
    enum class Kind { Database, UnknownCollection };
    Kind kind = Kind::Database;
    std::string detail;  // SQLite's message, or the table name asked for

    // "database error: <message>" or "unknown collection <name>".
    std::string text() const;
    operator Error() const { return Error(text()); }  // NOLINT: used by TRY
};

template <typename T>
using StoreResult = tl::expected<T, StoreError>;

// One row of `automation_runs`.
struct AutomationRunRow {
    std::string automation_id;
    double at = 0.0;
    bool ok = false;
    std::string detail;
};

// The program's one SQLite database: one connection behind one mutex, taken
// for the whole of each operation.
class Store {
public:
    // Opens (creating when missing) the database file and runs the schema batch.
    static StoreResult<std::shared_ptr<Store>> open(const std::filesystem::path& file);
    // `vantore.db` in the given data folder.
    static StoreResult<std::shared_ptr<Store>> open_in(const std::filesystem::path& data_dir);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Settings: one JSON value per key. A missing or unreadable value is none.
    std::optional<json> get_setting(std::string_view key);
    StoreResult<void> put_setting(std::string_view key, const json& value);

    // The five list tables (apps, launch_groups, profiles, automations, kavro_log).
    StoreResult<std::vector<json>> list_records(std::string_view table);
    StoreResult<std::optional<json>> get_record(std::string_view table, std::string_view id);
    StoreResult<void> put_record(std::string_view table, std::string_view id, std::int64_t sort, const json& data);
    StoreResult<bool> delete_record(std::string_view table, std::string_view id);
    StoreResult<std::int64_t> count_records(std::string_view table);

    // Automation-run log, newest 2000 rows kept.
    StoreResult<void> add_automation_run(std::string_view automation_id, double at, bool ok, std::string_view detail);
    StoreResult<std::vector<AutomationRunRow>> list_automation_runs(std::int64_t limit);

    // Notification log, newest 1000 rows kept. Insert and trim happen under
    // one holding of the mutex. Returns the new row's id.
    StoreResult<std::int64_t> add_notification(double at, std::string_view category, std::string_view priority,
                                               std::string_view title, std::string_view body);
    // Objects {at, body, category, id, priority, read, title}, newest first.
    StoreResult<std::vector<json>> list_notifications(std::int64_t limit);
    // How many of the newest `limit` notifications are unread, counted in the
    // database so that the dashboard's frequent refresh stays cheap.
    StoreResult<std::int64_t> count_unread_notifications(std::int64_t limit);
    // Whether a row was marked.
    StoreResult<bool> mark_notification_read(std::int64_t id);
    StoreResult<void> mark_all_notifications_read();
    StoreResult<void> clear_notifications();

    // Per-minute system metrics.
    StoreResult<void> put_metrics_minute(std::int64_t minute, const json& data);
    StoreResult<void> prune_metrics_before(std::int64_t minute);
    StoreResult<std::vector<std::pair<std::int64_t, json>>> metrics_since(std::int64_t minute);

private:
    explicit Store(sqlite3* db);
    sqlite3* m_db;
    std::mutex m_mutex;
};

// Maps a caller's table name onto one of the five fixed list tables.
StoreResult<std::string_view> collection_table(std::string_view name);

}  // namespace vantore
