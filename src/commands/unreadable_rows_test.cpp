// Stored rows that don't read as their record, through the list and delete
// commands: each is listed apart by its key with the reader's sentence, the
// readable rows still list, and deleting by the key removes it. The cases are
// the ones the page tests feed the development mock (tests/data).

#include <gtest/gtest.h>

#include <fstream>

#include <sqlite3.h>

#include "commands/command_test_support.h"
#include "core/json_read.h"

using namespace vantore;
using namespace vantore::testing;

namespace {

struct Collection {
    const char* list;  // command
    const char* records;  // the reply's key of the readable records
    const char* unreadable;  // and of the unreadable ones
    const char* remove;  // the delete command
    json good;
};

const std::map<std::string, Collection>& collections()
{
    static const std::map<std::string, Collection> all = {
        {"profiles", {"profiles_list", "profiles", "unreadable", "profile_delete", {{"id", "good"}, {"name", "Good"}}}},
        {"automations",
         {"automations_list",
          "automations",
          "unreadable",
          "automation_delete",
          {{"id", "good"},
           {"name", "Good"},
           {"trigger", {{"kind", "obs.stream.started"}, {"params", json::object()}}},
           {"actions", json::array()}}}},
        {"apps",
         {"apps_list",
          "apps",
          "unreadable_apps",
          "app_delete",
          {{"id", "good"}, {"name", "Good"}, {"path", "/usr/bin/true"}}}},
        {"launch_groups",
         {"apps_list",
          "groups",
          "unreadable_groups",
          "group_delete",
          {{"id", "good"}, {"name", "Good"}, {"app_ids", json::array()}}}},
    };
    return all;
}

json cases()
{
    std::ifstream in(UNREADABLE_ROWS_PATH);
    return json::parse(in);
}

class UnreadableRows : public CommandFixture {
protected:
    json list(const Collection& c)
    {
        auto answer = call(c.list);
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json::object();
    }
};

}  // namespace

TEST_F(UnreadableRows, ListedApartWithTheReadersSentenceAndDeletedByKey)
{
    auto table = cases();
    ASSERT_GT(table.size(), 40u);
    for (const auto& one : table) {
        std::string name = one.at("collection");
        if (collections().count(name) == 0) {
            continue;
        }
        SCOPED_TRACE(name + ": " + one.at("label").get<std::string>());
        const auto& c = collections().at(name);
        ASSERT_TRUE(m_store->put_record(name, "good", 0, c.good));
        ASSERT_TRUE(m_store->put_record(name, "bad", 1, one.at("row")));

        auto reply = list(c);
        ASSERT_EQ(reply[c.records].size(), 1u) << reply.dump();
        EXPECT_EQ(reply[c.records][0]["id"], "good");
        EXPECT_EQ(reply[c.records][0]["name"], "Good");
        EXPECT_EQ(reply[c.unreadable], json::array({{{"id", "bad"}, {"problem", one.at("problem")}}}));

        auto removed = call(c.remove, json{{"id", "bad"}});
        EXPECT_TRUE(removed.ok) << removed.text;
        reply = list(c);
        EXPECT_EQ(reply[c.unreadable], json::array());
        EXPECT_EQ(reply[c.records].size(), 1u);
        ASSERT_TRUE(m_store->delete_record(name, "good"));
    }
}

// A record goes by the key it is stored under, whatever id its data names,
// so that Edit and Delete find the row.
TEST_F(UnreadableRows, ARecordIsListedUnderItsStoredKey)
{
    for (const auto& [name, c] : collections()) {
        SCOPED_TRACE(name);
        json other = c.good;
        other["id"] = "elsewhere";
        ASSERT_TRUE(m_store->put_record(name, "stored_key", 0, other));
        auto reply = list(c);
        ASSERT_EQ(reply[c.records].size(), 1u);
        EXPECT_EQ(reply[c.records][0]["id"], "stored_key");
        EXPECT_TRUE(call(c.remove, json{{"id", "stored_key"}}).ok);
        EXPECT_EQ(m_store->count_records(name).value_or(-1), 0);
    }
}

// A destination is one item of the relay's stored list: the others stay, and
// it goes by its id, or by its place when it has no id to go by.
TEST_F(UnreadableRows, DestinationsOfTheTable)
{
    json good = {{"id", "good"},    {"platform", "custom"}, {"name", "Good"},   {"server", "rtmp://h/app"},
                 {"enabled", true}, {"vertical", false},    {"crop", "center"}, {"bitrate", 4500}};
    std::size_t seen = 0;
    for (const auto& one : cases()) {
        if (one.at("collection") != "destinations") {
            continue;
        }
        ++seen;
        SCOPED_TRACE(one.at("label").get<std::string>());
        const json& row = one.at("row");
        ASSERT_TRUE(m_store->put_setting("multistream", json{{"enabled", false}, {"destinations", {good, row}}}));
        const json* id = json_find(row, "id");
        std::string key = id != nullptr && id->is_string() ? id->get<std::string>() : "#1";
        auto state = json::parse(call("multistream_get").text);
        EXPECT_EQ(state["config"]["destinations"], json::array({good}));
        EXPECT_EQ(state["unreadable"], json::array({{{"id", key}, {"problem", one.at("problem")}}}));
        auto forgot = json::parse(call("multistream_forget", json{{"id", key}}).text);
        EXPECT_EQ(forgot["unreadable"], json::array());
        EXPECT_EQ(forgot["config"]["destinations"], json::array({good}));
    }
    EXPECT_GT(seen, 10u);
}

// The notification rows of the table, stored with each value in the column
// type it has in JSON (a boolean as an integer, {"blob": hex} as bytes).
TEST_F(UnreadableRows, NotificationsOfTheTable)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir / "data" / "vantore.db").c_str(), &db), SQLITE_OK);
    std::int64_t next = 100;
    std::size_t seen = 0;
    for (const auto& one : cases()) {
        if (one.at("collection") != "notifications") {
            continue;
        }
        ++seen;
        SCOPED_TRACE(one.at("label").get<std::string>());
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO notifications(id,at,category,priority,title,body,read) "
                                     "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        std::int64_t id = next++;
        sqlite3_bind_int64(stmt, 1, id);
        int column = 2;
        for (const char* key : {"at", "category", "priority", "title", "body", "read"}) {
            const json& v = one.at("row").at(key);
            if (v.is_object()) {
                std::string bytes;
                const std::string& hex = v.at("blob").get_ref<const std::string&>();
                for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                }
                sqlite3_bind_blob(stmt, column, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            } else if (v.is_string()) {
                sqlite3_bind_text(stmt, column, v.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
            } else if (v.is_boolean()) {
                sqlite3_bind_int64(stmt, column, v.get<bool>() ? 1 : 0);
            } else if (v.is_number_integer()) {
                sqlite3_bind_int64(stmt, column, v.get<std::int64_t>());
            } else if (v.is_number()) {
                sqlite3_bind_double(stmt, column, v.get<double>());
            } else {
                sqlite3_bind_null(stmt, column);
            }
            ++column;
        }
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        auto listed = json::parse(call("notifications_list").text);
        EXPECT_EQ(listed["items"], json::array());
        EXPECT_EQ(listed["unreadable"], json::array({{{"id", id}, {"problem", one.at("problem")}}}));
        EXPECT_TRUE(call("notification_delete", json{{"id", id}}).ok);
        EXPECT_EQ(json::parse(call("notifications_list").text)["unreadable"], json::array());
    }
    sqlite3_close(db);
    EXPECT_GT(seen, 3u);
}

// The notification log keeps columns, not JSON: a row whose column holds the
// wrong type is listed apart by its id and deleted by it.
TEST_F(UnreadableRows, NotificationRowsWithAColumnOfTheWrongType)
{
    ASSERT_TRUE(m_store->add_notification(1.0, "system", "normal", "Fine", "b"));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir / "data" / "vantore.db").c_str(), &db), SQLITE_OK);
        const char* sql = "INSERT INTO notifications(id,at,category,priority,title,body,read) VALUES"
                          "(10,2,'system','normal',X'05','b',0),"
                          "(11,3,'system',X'00','t','b',0),"
                          "(12,4,'system','normal','t','b','no')";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    auto listed = json::parse(call("notifications_list").text);
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["title"], "Fine");
    EXPECT_EQ(listed["unreadable"], json::parse(R"([
        {"id":12,"problem":"invalid type: text, expected an integer for `read`"},
        {"id":11,"problem":"invalid type: blob, expected UTF-8 text for `priority`"},
        {"id":10,"problem":"invalid type: blob, expected UTF-8 text for `title`"}])"));
    EXPECT_TRUE(call("notification_delete", json{{"id", 11}}).ok);
    listed = json::parse(call("notifications_list").text);
    EXPECT_EQ(listed["unreadable"].size(), 2u);
    EXPECT_EQ(listed["items"].size(), 1u);
    auto refused = call("notification_delete", json{{"id", -1}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, "args.invalid");
}
