/*
 * Keeps settings, five tables of JSON records, automation runs, notifications and per-minute
 * metrics in one SQLite file. Two connections are held for the store's life: m_db, used under
 * m_mutex, does the writes and most reads, while m_reader, used under m_read_mutex, serves
 * list_record_rows and get_record_text. A typical call checks the table name if it takes one,
 * turns JSON into text, locks, prepares a Statement, binds, steps and copies out what it needs
 * before the statement and then the lock go. Failures travel up as Result errors, while stored
 * values that can't be read are skipped, given as none or reported beside the good ones.
 * Store::open must succeed first, since it creates the tables and switches the file to WAL.
 */
#include "store/store.h"

#include <cmath>
#include <utility>

#include <sqlite3.h>

#include "core/json_read.h"
#include "core/text.h"

namespace vantore {

namespace {

// Created at every start; only what is missing gets made. The statements of
// the two logs continue on a second line, and SQLite keeps that text as the
// tables' recorded definitions.
constexpr const char* SCHEMA_BATCH =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n"
    "             CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS apps (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, "
    "data TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS launch_groups (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, "
    "data TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS profiles (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, "
    "data TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS automations (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, "
    "data TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS kavro_log (id TEXT PRIMARY KEY, sort INTEGER NOT NULL DEFAULT 0, "
    "data TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS automation_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "automation_id TEXT NOT NULL,\n"
    "                 at REAL NOT NULL, ok INTEGER NOT NULL, detail TEXT NOT NULL);\n"
    "             CREATE INDEX IF NOT EXISTS runs_at ON automation_runs(at);\n"
    "             CREATE TABLE IF NOT EXISTS notifications (id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL NOT NULL, "
    "category TEXT NOT NULL,\n"
    "                 priority TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, "
    "read INTEGER NOT NULL DEFAULT 0);\n"
    "             CREATE INDEX IF NOT EXISTS notif_at ON notifications(at);\n"
    "             CREATE TABLE IF NOT EXISTS metrics_minute (minute INTEGER PRIMARY KEY, data TEXT NOT NULL);";

// How long SQLite keeps retrying a locked database before a call fails as busy. Both connections
// get it.
constexpr int BUSY_TIMEOUT_MS = 5000;
// The tables that callers may name. They share the columns id, sort and data, so one set of record
// methods serves them all; a table added here needs the same columns in SCHEMA_BATCH.
constexpr const char* LIST_TABLES[] = {"apps", "launch_groups", "profiles", "automations", "kavro_log"};

// The message goes in twice, once behind a prefix and once bare.
tl::unexpected<Error> database_error(std::string message)
{
    return fail(Error::coded(std::string(STORE_DATABASE_ERROR), "database error: " + message, message));
}

// SQLite keeps only the latest error of a connection, so this has to run before another call on db
// replaces the text.
tl::unexpected<Error> database_error(sqlite3* db)
{
    return database_error(sqlite3_errmsg(db));
}

// Compact, keys in byte order. A string that is not UTF-8 (a Linux path, say)
// would make the strict writer throw; it is written with U+FFFD in place of the
// broken bytes so the stored text always parses back.
std::string to_json_text(const json& value)
{
    // The -1 asks for no line breaks or indentation, and false leaves non-ASCII characters as they
    // are instead of escaping them.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Text nested deeper than MAX_JSON_DEPTH reads as unreadable, as text that
// isn't JSON does: it is never parsed, since every later copy or write of
// such a value would recurse once per level.
bool too_deep(std::string_view text)
{
    return json_nesting_depth(text) > MAX_JSON_DEPTH;
}

// Gives none for text that is too deep or malformed. The JSON text null is a valid value and comes
// back as a JSON null, not as none.
std::optional<json> parse_json(std::string_view text)
{
    // Checked before parsing, because the guard is of use only while no nested value has been
    // built.
    if (too_deep(text)) {
        return std::nullopt;
    }
    // The false turns parse exceptions off; a failure comes back as a discarded value.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// Walks the text one character at a time: the lead byte gives the length and the first bits, and
// the bytes after it add six bits each. Empty text passes.
bool is_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            // The lead bytes c0 and c1 fall through to the refusal below, since they could only
            // begin overlong forms of ASCII. Those from f5 up would pass the last code point,
            // 0x10ffff.
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A character cut off at the end of the text is refused here, before the loop below would
        // read past the view.
        if (i + len > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            // For the bytes e2 82 ac, cp starts at 0x02, becomes 0x82 and ends as 0x20ac, the euro
            // sign.
            cp = (cp << 6) | (cc & 0x3f);
        }
        // The lead byte alone can't rule these out: e0 80 80 decodes to 0 in three bytes, ed a0 80
        // to the surrogate 0xd800, and f4 90 80 80 to 0x110000, just over the limit.
        bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

// One prepared statement, finalized when it goes. Statements are prepared per
// call: the tables are small and this keeps no state between operations.
class Statement {
public:
    // The only way to get a Statement, so one that hasn't been moved from holds a live handle. The
    // length is passed along, so sql needn't end in a zero byte. Only the first statement in the
    // text is compiled.
    static Result<Statement> prepare(sqlite3* db, std::string_view sql)
    {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        if (rc != SQLITE_OK) {
            // The handle is null after a failed prepare, which makes this a no-op that leaves the
            // connection's error message in place for the next line.
            sqlite3_finalize(stmt);
            return database_error(db);
        }
        // SQLite reports success with a null handle when the text is empty or only a comment.
        VANTORE_ASSERT(stmt != nullptr, "a prepared statement text held no statement");
        return Statement(db, stmt);
    }

    ~Statement() { sqlite3_finalize(m_stmt); }
    // The source is left with a null handle, so its destructor finalizes nothing and the statement
    // is released once. prepare relies on this to hand a Statement out inside a Result.
    Statement(Statement&& other) noexcept
        : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)), m_bind_error(std::move(other.m_bind_error))
    {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Binding failures are kept and reported by the next step, so call sites
    // stay one line per parameter.
    Statement& bind(int index, std::string_view text)
    {
        // An empty view may carry a null pointer, which SQLite would bind as
        // NULL rather than as empty text.
        const char* data = text.empty() ? "" : text.data();
        // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's view need
        // not live until the step.
        note(sqlite3_bind_text64(m_stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        note(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    Statement& bind(int index, double value)
    {
        // SQLite binds NaN as NULL, so a NaN time meets the NOT NULL rule of the at columns and
        // the insert fails.
        note(sqlite3_bind_double(m_stmt, index, value));
        return *this;
    }

    // True while a row is available.
    Result<bool> step()
    {
        // A statement with a failed binding is never run, as the parameter would count as NULL.
        if (m_bind_error) {
            return database_error(*m_bind_error);
        }
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        return database_error(m_db);
    }

    // Runs a statement that returns no rows.
    Result<void> run()
    {
        // One step carries out a whole INSERT, UPDATE or DELETE, so the row flag is dropped and
        // only an error matters.
        TRY(step());
        return {};
    }

    // Column readers give none when the stored value is not of a readable type.
    std::optional<std::string_view> text(int column) const
    {
        // The type is asked first because sqlite3_column_text converts other types to text, and a
        // number would then pass as a string.
        if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT) {
            return std::nullopt;
        }
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        int size = sqlite3_column_bytes(m_stmt, column);
        if (data == nullptr) {
            return std::string_view();
        }
        // The view points into SQLite's own memory and is good only until the next step or the end
        // of the statement. Callers copy or parse it before then.
        return std::string_view(data, static_cast<std::size_t>(size));
    }
    // Text that can go into a JSON value: UTF-8 only.
    std::optional<std::string> utf8_text(int column) const
    {
        auto view = text(column);
        if (!view || !is_utf8(*view)) {
            return std::nullopt;
        }
        // An owned copy, so unlike the view from text it outlives the next step.
        return std::string(*view);
    }
    std::optional<json> json_value(int column) const
    {
        auto view = text(column);
        if (!view) {
            return std::nullopt;
        }
        return parse_json(*view);
    }
    // What the column holds, in words: "text", "integer", "real", "blob" or
    // "null".
    std::string_view type_name(int column) const
    {
        // SQLite has five storage types, so the default covers text alone.
        switch (sqlite3_column_type(m_stmt, column)) {
        case SQLITE_INTEGER:
            return "integer";
        case SQLITE_FLOAT:
            return "real";
        case SQLITE_BLOB:
            return "blob";
        case SQLITE_NULL:
            return "null";
        default:
            return "text";
        }
    }
    std::optional<std::int64_t> int64(int column) const
    {
        // Without this check SQLite would convert: a stored 3.5 would read as 3, and text without
        // a number in it as 0.
        if (sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER) {
            return std::nullopt;
        }
        return sqlite3_column_int64(m_stmt, column);
    }
    // Any stored value that is not a number reads as NaN, which callers show as null.
    double real(int column) const
    {
        int type = sqlite3_column_type(m_stmt, column);
        if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
            return std::nan("");
        }
        return sqlite3_column_double(m_stmt, column);
    }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}

    // Keeps the first failure only, copied at once because later calls on the connection overwrite
    // the message. In a chain of binds the first one to fail is thus the one reported.
    void note(int rc)
    {
        if (rc != SQLITE_OK && !m_bind_error) {
            m_bind_error = sqlite3_errmsg(m_db);
        }
    }

    // Borrowed for error messages; the connection has to outlive the statement.
    sqlite3* m_db;
    // Owned, and null only after a move.
    sqlite3_stmt* m_stmt;
    std::optional<std::string> m_bind_error;
};

// Rows touched by the connection's last statement; read under the store's mutex.
std::int64_t changes(sqlite3* db)
{
    // The count belongs to the whole connection, so it has to be read before another write runs on
    // it. delete_record, delete_notification and mark_notification_read take it right after their
    // own statement.
    return static_cast<std::int64_t>(sqlite3_changes64(db));
}

}  // namespace

// A table name can't be bound as a parameter, so the record methods build it into their SQL, and
// they take it from here first. The match is exact, case included. The view returned is of the
// constant in LIST_TABLES, not of the caller's text, so it stays good after name is gone.
Result<std::string_view> collection_table(std::string_view name)
{
    for (const char* table : LIST_TABLES) {
        if (name == table) {
            return std::string_view(table);
        }
    }
    return fail(Error::coded(std::string(STORE_UNKNOWN_COLLECTION), "unknown collection " + std::string(name),
                             std::string(name)));
}

// Takes over both handles, which the destructor closes.
Store::Store(sqlite3* db, sqlite3* reader) : m_db(db), m_reader(reader) {}

Store::~Store()
{
    sqlite3_close_v2(m_reader);
    sqlite3_close_v2(m_db);
}

// The writing connection comes first: it creates the file if need be, sets WAL and makes the
// tables, so the read-only one finds a finished database. Each failure closes whatever was opened
// before it and returns the message.
Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& file)
{
    // The store's own mutex serialises every use of the connection, so
    // SQLite's per-connection locking is left out.
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. It is null when SQLite couldn't allocate one, and then only the code can be put
        // into words.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return database_error(std::move(message));
    }
    // Set before the batch, since switching to WAL or creating tables can meet a lock held by
    // another process.
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);

    // A file that is not a database fails on the first pragma, before SQLite
    // writes anything to it.
    char* raw_message = nullptr;
    // Statements run in turn and stop at the first failure. They aren't wrapped in one
    // transaction, so tables made before a failure stay, and IF NOT EXISTS lets the next start
    // carry on from there.
    rc = sqlite3_exec(db, SCHEMA_BATCH, nullptr, nullptr, &raw_message);
    if (rc != SQLITE_OK) {
        // Copied into a string before the next line frees SQLite's buffer.
        std::string message = raw_message != nullptr ? raw_message : sqlite3_errmsg(db);
        sqlite3_free(raw_message);
        sqlite3_close_v2(db);
        return database_error(std::move(message));
    }
    // Whole records are read on a second connection: with the database in WAL
    // mode it reads beside the first, so a long read of big records never
    // holds a setting or a write.
    sqlite3* reader = nullptr;
    // Opened without the right to write or create, so changes to the database can only go through
    // m_db.
    rc = sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = reader != nullptr ? sqlite3_errmsg(reader) : sqlite3_errstr(rc);
        sqlite3_close_v2(reader);
        sqlite3_close_v2(db);
        return database_error(std::move(message));
    }
    sqlite3_busy_timeout(reader, BUSY_TIMEOUT_MS);
    return std::shared_ptr<Store>(new Store(db, reader));
}

Result<std::shared_ptr<Store>> Store::open_in(const std::filesystem::path& data_dir)
{
    return open(data_dir / "vantore.db");
}

// None stands for a key that isn't stored, a database error and an unreadable value alike. Only
// the last is told to the callback, and once per key until put_setting stores that key again.
std::optional<json> Store::get_setting(std::string_view key)
{
    std::optional<json> value;
    std::string unreadable;  // why the stored value can't be read, when it is told
    UnreadableSetting tell;
    {
        // Declared before the statement, so the statement is finalized while the mutex is still
        // held. The block ends before the callback runs, which leaves the callback free to use the
        // store.
        std::lock_guard lock(m_mutex);
        auto stmt = Statement::prepare(m_db, "SELECT value FROM settings WHERE key=?1");
        if (!stmt) {
            return std::nullopt;
        }
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row || !*row) {
            return std::nullopt;
        }
        auto text = stmt->text(0);
        if (!text) {
            // These three reasons are told apart here because parse_json gives the same none for
            // text that is too deep and text that is malformed.
            unreadable = "it isn't text";
        } else if (too_deep(*text)) {
            unreadable = format("it nests deeper than {} levels", MAX_JSON_DEPTH);
        } else if (value = parse_json(*text); !value) {
            unreadable = "it isn't JSON";
        }
        // The order of the tests matters: a key is marked as told only when a callback is there to
        // hear it. The first bad read of a key inserts it and tells; the second finds it in the
        // set and stays quiet.
        if (!unreadable.empty() && m_on_unreadable_setting && m_told_settings.emplace(key).second) {
            tell = m_on_unreadable_setting;
        }
    }
    if (tell) {
        tell(key, unreadable);
    }
    return value;
}

// Replaces the earlier callback, and an empty one turns the telling off. Keys already told stay
// marked, so a new callback doesn't hear of them again until they are rewritten.
void Store::on_unreadable_setting(UnreadableSetting tell)
{
    std::lock_guard lock(m_mutex);
    m_on_unreadable_setting = std::move(tell);
}

Result<void> Store::put_setting(std::string_view key, const json& value)
{
    // Turned into text before the lock, so a large value doesn't keep others waiting.
    std::string text = to_json_text(value);
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "INSERT INTO settings(key,value) VALUES(?1,?2) "
                                                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    TRY(stmt.bind(1, key).bind(2, std::string_view(text)).run());
    // A value written again and then found unreadable is told again.
    m_told_settings.erase(std::string(key));
    return ok();
}

// The short form of list_record_rows: rows whose data can't be read are left out without notice.
// Callers that must know of them use the other method.
Result<std::vector<json>> Store::list_records(std::string_view table)
{
    TRY_ASSIGN(auto rows, list_record_rows(table));
    std::vector<json> records;
    records.reserve(rows.size());
    for (auto& row : rows) {
        if (row.data) {
            records.push_back(std::move(*row.data));
        }
    }
    return records;
}

// Rows come in order of sort, with ties in order of insertion. A row whose data isn't text or
// doesn't parse is still returned, with its key and no data, so that it can be named and deleted.
Result<std::vector<StoredRow>> Store::list_record_rows(std::string_view table)
{
    TRY_ASSIGN(auto name, collection_table(table));
    std::string sql = "SELECT id, data FROM " + std::string(name) + " ORDER BY sort, rowid";
    // The texts are parsed after the lock is let go: a big record's parse
    // holds no other reader or writer of the database.
    std::vector<std::pair<std::string, std::optional<std::string>>> texts;
    {
        // Guards m_reader alone, so this read doesn't wait for m_mutex or hold it.
        std::lock_guard lock(m_read_mutex);
        TRY_ASSIGN(auto stmt, Statement::prepare(m_reader, sql));
        while (true) {
            // A failing step is returned rather than cutting the list short: a
            // partial list would pass for the whole table.
            TRY_ASSIGN(bool has_row, stmt.step());
            if (!has_row) {
                break;
            }
            // The key is what a delete finds the row by; a key that isn't text
            // can't be named, so that row is left out.
            auto key = stmt.utf8_text(0);
            if (!key) {
                continue;
            }
            auto data = stmt.text(1);
            // The copy is needed because the next step invalidates the view.
            texts.emplace_back(std::move(*key), data ? std::optional<std::string>(*data) : std::nullopt);
        }
    }
    std::vector<StoredRow> rows;
    rows.reserve(texts.size());
    for (auto& [key, text] : texts) {
        rows.push_back(StoredRow{std::move(key), text ? parse_json(*text) : std::nullopt});
        // Frees each raw text once it is parsed, so the full set of texts and the full set of
        // parsed values are never in memory together.
        text.reset();
    }
    return rows;
}

// Adds up the size of the data column in bytes, for one record or, without an id, for the whole
// table. Two rows of 120 and 30 bytes give 150; an id that isn't stored gives 0.
Result<std::uint64_t> Store::stored_bytes(std::string_view table, std::optional<std::string_view> id)
{
    TRY_ASSIGN(auto name, collection_table(table));
    std::string sql = "SELECT rowid FROM " + std::string(name) + (id ? " WHERE id=?1" : "");
    const std::string table_name(name);
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, sql));
    if (id) {
        stmt.bind(1, *id);
    }
    // The blob calls address rows by rowid, so those are gathered first.
    std::vector<std::int64_t> rowids;
    while (true) {
        TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) {
            break;
        }
        if (auto rowid = stmt.int64(0)) {
            rowids.push_back(*rowid);
        }
    }
    // A blob handle learns a value's length from the row's header, without
    // reading the value itself. A row that can't be opened weighs nothing:
    // its data is neither text nor a blob, which its reader refuses at once.
    std::uint64_t total = 0;
    sqlite3_blob* blob = nullptr;
    for (auto rowid : rowids) {
        // One handle is moved from row to row, which is cheaper than opening a new one each time.
        int rc = blob != nullptr ? sqlite3_blob_reopen(blob, rowid)
                                 : sqlite3_blob_open(m_db, "main", table_name.c_str(), "data", rowid, 0, &blob);
        if (rc == SQLITE_OK && blob != nullptr) {
            total += static_cast<std::uint64_t>(sqlite3_blob_bytes(blob));
        } else if (blob != nullptr) {
            // A handle whose reopen failed is aborted and refuses further use. Closing it and
            // setting it to null makes the next row start with a fresh open.
            sqlite3_blob_close(blob);
            blob = nullptr;
        }
    }
    if (blob != nullptr) {
        sqlite3_blob_close(blob);
    }
    return total;
}

// The outer Result carries database errors and an unknown table. None inside it means either no
// such record or data that can't be read.
Result<std::optional<json>> Store::get_record(std::string_view table, std::string_view id)
{
    TRY_ASSIGN(auto text, get_record_text(table, id));
    if (!text) {
        return std::optional<json>();
    }
    return parse_json(*text);
}

// Gives the stored text without parsing it, so what comes back is valid UTF-8 but not checked as
// JSON. A missing row and data that isn't UTF-8 text both give none.
Result<std::optional<std::string>> Store::get_record_text(std::string_view table, std::string_view id)
{
    TRY_ASSIGN(auto name, collection_table(table));
    std::string sql = "SELECT data FROM " + std::string(name) + " WHERE id=?1";
    std::lock_guard lock(m_read_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_reader, sql));
    stmt.bind(1, id);
    TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) {
        return std::optional<std::string>();
    }
    return stmt.utf8_text(0);
}

// Inserts the record or overwrites the one with the same id. The conflict clause updates the row
// in place and keeps its rowid, so of two records with sort 0 the older stays first in
// list_record_rows after being saved again; a REPLACE would give it a new rowid and move it last.
Result<void> Store::put_record(std::string_view table, std::string_view id, std::int64_t sort, const json& data)
{
    TRY_ASSIGN(auto name, collection_table(table));
    std::string sql = "INSERT INTO " + std::string(name) +
                      "(id,sort,data) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET sort=excluded.sort, "
                      "data=excluded.data";
    std::string text = to_json_text(data);
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, sql));
    return stmt.bind(1, id).bind(2, sort).bind(3, std::string_view(text)).run();
}

// True when a row was removed; an id that isn't stored is no error and gives false.
Result<bool> Store::delete_record(std::string_view table, std::string_view id)
{
    TRY_ASSIGN(auto name, collection_table(table));
    std::string sql = "DELETE FROM " + std::string(name) + " WHERE id=?1";
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, sql));
    TRY(stmt.bind(1, id).run());
    return changes(m_db) > 0;
}

// Counts every row, unreadable ones too, so the number can be higher than the length of
// list_records.
Result<std::int64_t> Store::count_records(std::string_view table)
{
    TRY_ASSIGN(auto name, collection_table(table));
    std::string sql = "SELECT COUNT(*) FROM " + std::string(name);
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, sql));
    TRY_ASSIGN(bool has_row, stmt.step());
    // COUNT without grouping yields exactly one integer row, with 0 for an empty table, so
    // anything else breaks an assumption and is not an ordinary error.
    VANTORE_ASSERT(has_row, "COUNT(*) gave no row");
    auto count = stmt.int64(0);
    VANTORE_ASSERT(count.has_value(), "COUNT(*) gave no integer");
    return *count;
}

// Adds a run and then trims the log to the newest 2000. AUTOINCREMENT never reuses an id, so a
// higher id is always a later row: with ids 1 to 2001 present, the trim removes 1.
Result<void> Store::add_automation_run(std::string_view automation_id, double at, bool ok, std::string_view detail)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto insert,
               Statement::prepare(m_db, "INSERT INTO automation_runs(automation_id,at,ok,detail) VALUES(?1,?2,?3,?4)"));
    // The flag is made an int64 explicitly, because a plain int would fit the integer and the
    // double overload of bind equally well and not compile.
    TRY(insert.bind(1, automation_id).bind(2, at).bind(3, std::int64_t{ok ? 1 : 0}).bind(4, detail).run());
    // Not one transaction with the insert: a failed trim leaves the new row.
    TRY_ASSIGN(auto trim, Statement::prepare(m_db, "DELETE FROM automation_runs WHERE id NOT IN "
                                                   "(SELECT id FROM automation_runs ORDER BY id DESC LIMIT 2000)"));
    return trim.run();
}

// Newest first. SQLite takes a negative limit as no limit. Rows skipped as unreadable still count
// towards it, so fewer may come back than asked for.
Result<std::vector<AutomationRunRow>> Store::list_automation_runs(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt,
               Statement::prepare(m_db, "SELECT automation_id, at, ok, detail FROM automation_runs ORDER BY id DESC "
                                        "LIMIT ?1"));
    stmt.bind(1, limit);
    std::vector<AutomationRunRow> rows;
    while (true) {
        TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) {
            break;
        }
        auto automation_id = stmt.utf8_text(0);
        auto ok = stmt.int64(2);
        auto detail = stmt.utf8_text(3);
        if (!automation_id || !ok || !detail) {
            continue;
        }
        // A time that isn't stored as a number arrives as NaN instead of dropping the row.
        rows.push_back(AutomationRunRow{std::move(*automation_id), stmt.real(1), *ok != 0, std::move(*detail)});
    }
    return rows;
}

// Stores a notification, unread by the column's default, trims the table to the newest 1000 and
// returns the new id.
Result<std::int64_t> Store::add_notification(double at, std::string_view category, std::string_view priority,
                                             std::string_view title, std::string_view body)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto insert, Statement::prepare(m_db, "INSERT INTO notifications(at,category,priority,title,body) "
                                                     "VALUES(?1,?2,?3,?4,?5)"));
    TRY(insert.bind(1, at).bind(2, category).bind(3, priority).bind(4, title).bind(5, body).run());
    // Read under the same lock as the insert, so no other insert on this connection can have
    // changed it.
    std::int64_t id = sqlite3_last_insert_rowid(m_db);
    TRY_ASSIGN(auto trim, Statement::prepare(m_db, "DELETE FROM notifications WHERE id NOT IN "
                                                   "(SELECT id FROM notifications ORDER BY id DESC LIMIT 1000)"));
    // If the trim fails, its error is returned in place of the id, though the new row is already
    // stored.
    TRY(trim.run());
    return id;
}

Result<std::vector<json>> Store::list_notifications(std::int64_t limit)
{
    TRY_ASSIGN(auto rows, list_notification_rows(limit));
    // The move is spelled out because a member of a local isn't moved by a plain return; the whole
    // list would be copied.
    return std::move(rows.items);
}

// Splits the newest rows into complete items and a list of ids with the reason each can't be
// shown. Together they count towards limit.
Result<NotificationRows> Store::list_notification_rows(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "SELECT id, at, category, priority, title, body, read "
                                                   "FROM notifications ORDER BY id DESC LIMIT ?1"));
    stmt.bind(1, limit);
    NotificationRows out;
    while (true) {
        TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) {
            break;
        }
        auto id = stmt.int64(0);
        if (!id) {
            continue;  // no key to name it by
        }
        json item = json::object();
        item["id"] = *id;
        double at = stmt.real(1);
        // JSON has no NaN or infinity, so a time without a finite value becomes null and the item
        // is kept.
        item["at"] = std::isfinite(at) ? json(at) : json(nullptr);
        std::optional<std::string> problem;
        constexpr std::pair<int, const char*> TEXT_COLUMNS[] = {
            {2, "category"}, {3, "priority"}, {4, "title"}, {5, "body"}};
        // Stops at the first bad column, so one reason is given per row. A blob in body yields
        // "invalid type: blob, expected UTF-8 text for `body`".
        for (auto [column, key] : TEXT_COLUMNS) {
            auto text = stmt.utf8_text(column);
            if (!text) {
                std::string_view held = stmt.type_name(column);
                problem = format("invalid type: {}, expected UTF-8 text for `{}`",
                                 held == "text" ? "text that isn't UTF-8" : held, key);
                break;
            }
            item[key] = std::move(*text);
        }
        auto read = stmt.int64(6);
        // Testing problem first keeps the reason found in a text column from being overwritten.
        if (!problem && !read) {
            problem = format("invalid type: {}, expected an integer for `read`", stmt.type_name(6));
        }
        if (problem) {
            // The half-filled item is dropped here. Past this branch read is known to hold a
            // value, which the dereference below relies on.
            out.unreadable.emplace_back(*id, std::move(*problem));
            continue;
        }
        item["read"] = *read != 0;
        out.items.push_back(std::move(item));
    }
    return out;
}

Result<bool> Store::delete_notification(std::int64_t id)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "DELETE FROM notifications WHERE id=?1"));
    TRY(stmt.bind(1, id).run());
    return changes(m_db) > 0;
}

// The limit applies before the filter, so this counts the unread among the newest rows, not up to
// limit unread ones. With ids 1 unread, 2 read and 3 unread, a limit of 2 looks at 3 and 2 and
// gives 1.
Result<std::int64_t> Store::count_unread_notifications(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "SELECT COUNT(*) FROM (SELECT read FROM notifications "
                                                   "ORDER BY id DESC LIMIT ?1) WHERE read=0"));
    stmt.bind(1, limit);
    TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) {
        return std::int64_t{0};
    }
    return stmt.int64(0).value_or(0);
}

// True when the id exists, even if it was read already, because SQLite counts the rows an UPDATE
// matches and not those whose value differs.
Result<bool> Store::mark_notification_read(std::int64_t id)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "UPDATE notifications SET read=1 WHERE id=?1"));
    TRY(stmt.bind(1, id).run());
    return changes(m_db) > 0;
}

Result<void> Store::mark_all_notifications_read()
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "UPDATE notifications SET read=1"));
    return stmt.run();
}

// Empties the table but not SQLite's record of the highest id, so later notifications go on
// counting up and an old id never names a new one.
Result<void> Store::clear_notifications()
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "DELETE FROM notifications"));
    return stmt.run();
}

// minute is the primary key, so a second write for the same minute replaces the first.
Result<void> Store::put_metrics_minute(std::int64_t minute, const json& data)
{
    std::string text = to_json_text(data);
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "INSERT OR REPLACE INTO metrics_minute(minute,data) VALUES(?1,?2)"));
    return stmt.bind(1, minute).bind(2, std::string_view(text)).run();
}

// The given minute itself is kept, which matches metrics_since: after pruning before 100, row 99
// is gone and metrics_since(100) still returns row 100.
Result<void> Store::prune_metrics_before(std::int64_t minute)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt, Statement::prepare(m_db, "DELETE FROM metrics_minute WHERE minute < ?1"));
    return stmt.bind(1, minute).run();
}

// Oldest first, starting with the given minute. Rows whose data isn't readable JSON are skipped,
// so the minutes returned may have gaps.
Result<std::vector<std::pair<std::int64_t, json>>> Store::metrics_since(std::int64_t minute)
{
    std::lock_guard lock(m_mutex);
    TRY_ASSIGN(auto stmt,
               Statement::prepare(m_db, "SELECT minute, data FROM metrics_minute WHERE minute >= ?1 ORDER BY minute"));
    stmt.bind(1, minute);
    std::vector<std::pair<std::int64_t, json>> rows;
    while (true) {
        TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) {
            break;
        }
        auto row_minute = stmt.int64(0);
        // Parsed before the next step, while the column's text is still valid.
        auto data = stmt.json_value(1);
        if (!row_minute || !data) {
            continue;
        }
        rows.emplace_back(*row_minute, std::move(*data));
    }
    return rows;
}

}  // namespace vantore
