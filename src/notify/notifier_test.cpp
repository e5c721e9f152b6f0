/*
 * Checks what the notifier lets through, stores and publishes, and how the notification commands
 * answer. Apart from the plain UTF-8 conversion, the tests drive a Notifier through a Harness with
 * its own database and a clock that is moved by hand. published() hands over what has come in
 * since it was last called, while stored() reads the log with the newest row first, so the order
 * of these calls matters within a test. Case tables that use a Harness build a fresh one per case,
 * so neither rows nor remembered keys carry over.
 */
#include "notify/notifier.h"

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notify/commands.h"
#include "notify/test_harness.h"

namespace vantore {
namespace {

using notify_test::Harness;

// One notify call and the moment it is made. There is no priority here because the loop sends
// "normal" for each of them.
struct Call {
    double at;  // seconds after the start of the case
    std::string category;
    std::string title;
    std::string body;
    double dedupe_s;
};

TEST(NotifierTest, RepeatFilterAndPreferencesDecideWhatGoesThrough)
{
    struct Case {
        std::string name;
        json prefs;  // null: nothing stored
        std::vector<Call> calls;
        std::vector<std::string> expected_titles;  // published and stored, in order
    };
    // A repeat is held back while the elapsed time is below the dedupe time, not when it equals
    // it: with 5 s, a repeat at exactly 5 goes through.
    const std::vector<Case> cases = {
        {"a repeat inside the dedupe time is dropped, one after it goes through",
         nullptr,
         {{0, "stream", "You're live", "", 5},
          {3, "stream", "You're live", "", 5},
          {6, "stream", "You're live", "", 5}},
         {"You're live", "You're live"}},
        {"the window ends exactly after the dedupe time",
         nullptr,
         {{0, "stream", "Stream ended", "", 5}, {5, "stream", "Stream ended", "", 5}},
         {"Stream ended", "Stream ended"}},
        {"the body doesn't make a repeat new",
         nullptr,
         {{0, "stream", "Stream ended", "one", 5}, {1, "stream", "Stream ended", "two", 5}},
         {"Stream ended"}},
        {"dropped repeats don't stretch the window",
         nullptr,
         {{0, "obs", "OBS disconnected", "", 5},
          {4, "obs", "OBS disconnected", "", 5},
          {5.5, "obs", "OBS disconnected", "", 5}},
         {"OBS disconnected", "OBS disconnected"}},
        {"a dedupe time of 0 never drops",
         nullptr,
         {{0, "apps", "Same", "", 0}, {0, "apps", "Same", "", 0}},
         {"Same", "Same"}},
        {"the same title in another category is another key",
         nullptr,
         {{0, "clips", "Saved", "", 30}, {1, "apps", "Saved", "", 30}},
         {"Saved", "Saved"}},
        {"a switched-off category gives nothing",
         {{"categories", {{"chat", {{"enabled", false}, {"toast", false}, {"sound", false}}}}}},
         {{0, "chat", "Ann subscribed", "hi", 0}, {1, "stream", "You're live", "", 5}},
         {"You're live"}},
        {"only an exact false switches a category off",
         {{"categories", {{"chat", {{"enabled", "false"}}}, {"clips", {{"enabled", 0}}}, {"apps", nullptr}}}},
         {{0, "chat", "Ann subscribed", "", 0}, {0, "clips", "Clip saved", "", 3}, {0, "apps", "Link", "", 0}},
         {"Ann subscribed", "Clip saved", "Link"}},
        {"a dedupe time that isn't a usable number counts as 0",
         nullptr,
         {{0, "apps", "Odd", "", std::nan("")}, {0, "apps", "Odd", "", -5}, {0, "apps", "Odd", "", 0}},
         {"Odd", "Odd", "Odd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (!c.prefs.is_null()) {
            h.put_prefs(c.prefs);
        }
        // Offsets are added to this one reading of the clock. Adding them to the current time
        // instead would sum them up: 0, 3 and 6 would become 0, 3 and 9.
        const double start = h.clock->now();
        for (const auto& call : c.calls) {
            h.clock->set(start + call.at);
            h.notifier->notify(call.category, "normal", call.title, call.body, call.dedupe_s);
        }
        std::vector<std::string> published;
        for (const auto& n : h.published()) {
            published.push_back(n["title"].get<std::string>());
        }
        EXPECT_EQ(published, c.expected_titles);
        // Rows come newest first, so they are read backwards to match the order of sending.
        // Comparing both lists catches a notification that is published but not stored, or the
        // other way round.
        auto rows = h.stored();
        std::vector<std::string> stored;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            stored.push_back((*it)["title"].get<std::string>());
        }
        EXPECT_EQ(stored, c.expected_titles);
    }
}

// The preferences have to be checked before the repeat filter, so that a switched-off category
// reaches neither the filter nor the log nor the bus.
TEST(NotifierTest, SwitchedOffCategoryLeavesNoTrace)
{
    Harness h;
    h.put_prefs({{"categories", {{"chat", {{"enabled", false}}}}}});
    // Asks for a 30 s window so that the key would be remembered if the call got as far as the
    // filter.
    h.notifier->notify("chat", "normal", "Ann cheered 100", "", 30);
    EXPECT_TRUE(h.published().empty());
    EXPECT_TRUE(h.stored().empty());
    EXPECT_EQ(h.notifier->remembered_keys(), 0u);

    // Switched back on, the very same notification goes through at once:
    // nothing was remembered while the category was off.
    h.put_prefs(json::object());
    // The clock hasn't moved since the first call, so a remembered key would still be inside its
    // 30 s and hold this one back.
    h.notifier->notify("chat", "normal", "Ann cheered 100", "", 30);
    EXPECT_EQ(h.published().size(), 1u);
}

// Toast falls back to on and sound to off when the entry has no boolean for them: {"toast":
// "false", "sound": 1} gives a silent toast. The exact priority "high" forces the toast but leaves
// the sound to the preferences.
TEST(NotifierTest, PublishedNotificationCarriesRowAndToastAndSoundByPreferences)
{
    struct Case {
        std::string name;
        json prefs;
        std::string category;
        std::string priority;
        bool toast;
        bool sound;
    };
    // This takes the place of the whole default entry, so toast and sound are absent for obs, not
    // true as in the defaults.
    const json obs_only = {{"categories", {{"obs", {{"enabled", true}}}}}};
    const std::vector<Case> cases = {
        {"stream by default: toast and sound", nullptr, "stream", "normal", true, true},
        {"clips by default: toast, silent", nullptr, "clips", "low", true, false},
        {"automation high toasts although its toast is off", nullptr, "automation", "high", true, false},
        {"automation normal doesn't toast", nullptr, "automation", "normal", false, false},
        {"chat low: neither", nullptr, "chat", "low", false, false},
        {"a category outside the table toasts silently", nullptr, "elsewhere", "low", true, false},
        {"an entry without toast and sound toasts silently", obs_only, "obs", "normal", true, false},
        {"other categories keep their defaults", obs_only, "stream", "normal", true, true},
        {"a broken entry counts as enabled, toasting and silent",
         {{"categories", {{"audio", 5}}}},
         "audio",
         "low",
         true,
         false},
        {"toast and sound take only booleans",
         {{"categories", {{"system", {{"toast", "false"}, {"sound", 1}}}}}},
         "system",
         "normal",
         true,
         false},
        {"user's own switches",
         {{"categories", {{"chat", {{"toast", true}, {"sound", true}}}}}},
         "chat",
         "normal",
         true,
         true},
        {"High in other letters is not high", nullptr, "automation", "High", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (!c.prefs.is_null()) {
            h.put_prefs(c.prefs);
        }
        h.notifier->notify(c.category, c.priority, "Title", "Body", 0);
        auto published = h.published();
        ASSERT_EQ(published.size(), 1u);
        auto rows = h.stored();
        ASSERT_EQ(rows.size(), 1u);
        // Compared as a whole object, so an extra, missing or renamed field fails too. Taking the
        // id from the row shows that the bus and the log speak of the same notification.
        const json expected = {
            {"id", rows[0]["id"]}, {"at", h.clock->now()}, {"category", c.category}, {"priority", c.priority},
            {"title", "Title"},    {"body", "Body"},       {"toast", c.toast},       {"sound", c.sound},
        };
        EXPECT_EQ(published[0], expected);
        // An id of 0 would mean that storing had failed.
        EXPECT_GT(rows[0]["id"].get<std::int64_t>(), 0);
        EXPECT_EQ(rows[0]["at"], h.clock->now());
        EXPECT_EQ(rows[0]["read"], false);
    }
}

// The expected objects are built from default_notify_prefs(), which tests the merge apart from the
// default values. Some of those values are checked by hand at the end.
TEST(NotifierTest, PreferencesAreMergedOverTheDefaults)
{
    const json defaults = default_notify_prefs();
    // Works on a copy, so the shared defaults stay untouched for the other cases.
    auto with = [&](const char* key, json value) {
        json prefs = defaults;
        prefs[key] = std::move(value);
        return prefs;
    };
    // The default toast and sound of obs must be gone afterwards, because an entry isn't merged
    // field by field.
    json obs_replaced = defaults;
    obs_replaced["categories"]["obs"] = {{"enabled", true}};

    struct Case {
        std::string name;
        json stored;  // null: nothing stored
        json expected;
    };
    const std::vector<Case> cases = {
        {"nothing stored", nullptr, defaults},
        {"a threshold and a key of the page's own",
         {{"ram_warn", 80}, {"layout", "compact"}},
         [&] {
             json p = with("ram_warn", 80);
             p["layout"] = "compact";
             return p;
         }()},
        {"a category entry replaces the whole default entry, unknown ones are dropped",
         {{"categories", {{"obs", {{"enabled", true}}}, {"twitch", {{"enabled", false}}}}}},
         obs_replaced},
        {"categories that aren't an object leave the defaults",
         {{"categories", "all"}, {"cpu_warn", 99}},
         with("cpu_warn", 99)},
        {"mistyped values are kept for the consumers to judge", {{"cpu_warn", "97"}}, with("cpu_warn", "97")},
        {"a text value", "loud", defaults},
        {"an array", json::array({1, 2, 3}), defaults},
        {"an explicit null", json(nullptr), defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // The name decides because the value can't: "nothing stored" and "an explicit null" both
        // hold a JSON null, but the second really writes it to the settings. Renaming the first
        // case would turn it into a copy of the other.
        if (c.name != "nothing stored") {
            h.put_prefs(c.stored);
        }
        EXPECT_EQ(h.notifier->load_prefs(), c.expected);
    }

    // The defaults themselves: booleans and integers as the page expects them.
    EXPECT_EQ(defaults["categories"].size(), 8u);
    // Comparing the whole entry also shows that the id and label of the category table aren't part
    // of the preferences.
    EXPECT_EQ(defaults["categories"]["chat"], json({{"enabled", true}, {"toast", false}, {"sound", false}}));
    EXPECT_EQ(defaults["categories"]["system"], json({{"enabled", true}, {"toast", true}, {"sound", true}}));
    // The JSON library treats 85 and 85.0 as equal, so a comparison alone wouldn't notice a float.
    // The type needs a check of its own.
    EXPECT_TRUE(defaults["warn_for_s"].is_number_integer());
    EXPECT_EQ(defaults["gpu_temp_warn"], 85);
}

// The stored text breaks off in the middle of an object, so it fails when it is parsed, before
// there is anything to merge.
TEST(NotifierTest, UnreadableStoredPreferencesFallBackToDefaults)
{
    Harness h;
    // Written with SQL because put_prefs takes a JSON value, which can't stand for broken text.
    h.raw_sql("INSERT INTO settings(key, value) VALUES('notify_prefs', '{\"categories\": {\"chat\": ')");
    EXPECT_EQ(h.notifier->load_prefs(), default_notify_prefs());
    // Chat is enabled by default, so this has to come out: unreadable preferences must neither
    // silence the notifier nor make it throw.
    h.notifier->notify("chat", "normal", "Bo subscribed", "", 0);
    ASSERT_EQ(h.published().size(), 1u);
}

// The loop includes 1000 and so sends 1001 notifications, one more than the log holds. Just the
// oldest, n0, has to go.
TEST(NotifierTest, LogKeepsTheNewestThousand)
{
    Harness h;
    for (int i = 0; i <= 1000; ++i) {
        h.clock->advance(0.5);
        h.notifier->notify("apps", "low", "n" + std::to_string(i), "", 0);
    }
    auto rows = h.stored();
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_EQ(rows.front()["title"], "n1000");
    EXPECT_EQ(rows.back()["title"], "n1");

    // The command returns fewer rows than the log holds: the newest 300, which are n1000 down to
    // n701.
    auto listed = notifications_list(*h.notifier);
    ASSERT_TRUE(listed) << listed.error().message;
    const json& items = (*listed)["items"];
    ASSERT_EQ(items.size(), 300u);
    EXPECT_EQ(items.front()["title"], "n1000");
    EXPECT_EQ(items.back()["title"], "n701");
    // Every published notification carried its own row id, in order.
    auto published = h.published();
    // Trimming the log takes nothing back from the bus, so n0 is counted here although its row is
    // gone.
    ASSERT_EQ(published.size(), 1001u);
    EXPECT_EQ(published.back()["id"], items.front()["id"]);
    // From the first to the last of 1001 notifications there are 1000 steps, so with rising ids a
    // distance of 1000 means steps of exactly one.
    EXPECT_EQ(published.back()["id"].get<std::int64_t>() - published.front()["id"].get<std::int64_t>(), 1000);
}

// Renaming the table makes statements on it fail while its rows survive, so the same test can go
// through a healthy, a broken and a repaired database.
TEST(NotifierTest, FailingDatabaseLosesOnlyTheHistoryOfWhatFailed)
{
    Harness h;
    h.notifier->notify("stream", "normal", "You're live", "OBS started streaming.", 5);
    h.raw_sql("ALTER TABLE notifications RENAME TO notifications_away");

    h.clock->advance(1);
    h.notifier->notify("audio", "high", "Mic disconnected", "Your viewers may not hear you.", 10);
    auto published = h.published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_GT(published[0]["id"].get<std::int64_t>(), 0);
    // The id shows that there is no row behind this notification; title and toast are still filled
    // in as usual.
    EXPECT_EQ(published[1]["id"], 0);
    EXPECT_EQ(published[1]["title"], "Mic disconnected");
    EXPECT_EQ(published[1]["toast"], true);

    // The commands answer with the database's sentence instead of failing hard.
    for (auto& [name, reply] : std::vector<std::pair<std::string, Result<json>>>{
             {"list", notifications_list(*h.notifier)},
             {"read one", notifications_read(*h.notifier, 1)},
             {"read all", notifications_read(*h.notifier, std::nullopt)},
             {"clear", notifications_clear(*h.notifier)},
             {"delete one", notification_delete(*h.notifier, 1)},
         }) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(reply);
        // With position 0, rfind can match at the start of the text or not at all, which makes
        // this a starts-with check.
        EXPECT_EQ(reply.error().message.rfind("database error: ", 0), 0u) << reply.error().message;
        EXPECT_NE(reply.error().message.find("no such table"), std::string::npos) << reply.error().message;
    }
    // The test command has no store step of its own: it still reports success
    // and the user still sees the notification.
    ASSERT_TRUE(notifications_test(*h.notifier));
    // The last read of published() was before the commands ran, so this is the test notification
    // and the failed commands published nothing.
    EXPECT_EQ(h.published().size(), 1u);

    // Once the database is back, the next notification is stored as usual.
    h.raw_sql("ALTER TABLE notifications_away RENAME TO notifications");
    h.clock->advance(1);
    h.notifier->notify("clips", "normal", "Clip saved", "", 3);
    published = h.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_GT(published[0]["id"].get<std::int64_t>(), 0);
    auto rows = h.stored();
    // What was sent while the table was away isn't added later: of four notifications, the first
    // and the last are in the log.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["title"], "Clip saved");
    EXPECT_EQ(rows[1]["title"], "You're live");
}

// The stored preferences switch apps off but can no longer be read, so the default entry decides:
// enabled, with a toast and no sound.
TEST(NotifierTest, WithoutSettingsTableDefaultsStillApply)
{
    Harness h;
    h.put_prefs({{"categories", {{"apps", {{"enabled", false}}}}}});
    h.raw_sql("ALTER TABLE settings RENAME TO settings_away");
    h.notifier->notify("apps", "normal", "Link problem", "", 0);
    auto published = h.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["toast"], true);
    EXPECT_EQ(published[0]["sound"], false);
}

// Looking up a key and remembering it have to be one step under the filter's lock. If two threads
// could both look before either had written, both would send the same title.
TEST(NotifierTest, ConcurrentCallsWithOneKeyLetExactlyOneThrough)
{
    Harness h;
    constexpr int THREADS = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The worker number is captured by value because it changes with the loop. The references
        // to the other locals hold because the threads are joined before those go out of scope.
        threads.emplace_back([&, t] {
            ++ready;
            // Waits until all threads have started, so that their calls overlap. Without this an
            // early thread could be finished before the last one exists.
            while (ready.load() < THREADS) {
                std::this_thread::yield();
            }
            // The clock stands still during the test, so the 20 s window can't end between two of
            // these calls.
            h.notifier->notify("stream", "high", "Stream connection dropped", "", 20);
            h.notifier->notify("apps", "low", "Worker " + std::to_string(t), "", 20);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto published = h.published();
    int dropped_notices = 0;
    std::set<std::int64_t> ids;
    for (const auto& n : published) {
        ids.insert(n["id"].get<std::int64_t>());
        if (n["title"] == "Stream connection dropped") {
            ++dropped_notices;
        }
    }
    EXPECT_EQ(dropped_notices, 1);
    // One shared notice and one per worker make 1 + 8 = 9.
    EXPECT_EQ(published.size(), 1u + THREADS);
    // A set drops duplicates, so equal sizes mean that no two notifications share an id. The
    // missing 0 below means that none failed to be stored while the threads competed for the
    // database.
    EXPECT_EQ(ids.size(), published.size());
    EXPECT_FALSE(ids.contains(0));
    EXPECT_EQ(h.stored().size(), 1u + THREADS);
}

// The filter's memory has to follow the number of open windows, not the number of notifications
// ever sent; otherwise it would grow with each new viewer name.
TEST(NotifierTest, RepeatFilterForgetsKeysOnceTheirDedupeTimeIsOver)
{
    Harness h;
    // Chat titles carry viewer names and are never deduplicated: none of
    // them needs remembering.
    for (int i = 0; i < 500; ++i) {
        h.clock->advance(0.01);
        h.notifier->notify("chat", "normal", "viewer" + std::to_string(i) + " subscribed", "", 0);
    }
    // The latest key may stay until the next call clears it, hence at most 1 and not exactly 0.
    EXPECT_LE(h.notifier->remembered_keys(), 1u);

    h.notifier->notify("system", "high", "CPU at 97%", "", 600);
    h.notifier->notify("stream", "normal", "You're live", "", 5);
    // The last viewer's key was cleared away by these calls, which leaves the two with open
    // windows.
    EXPECT_EQ(h.notifier->remembered_keys(), 2u);

    // Still inside both windows: both still hold back repeats.
    h.clock->advance(4);
    h.notifier->notify("stream", "normal", "You're live", "", 5);
    h.notifier->notify("system", "high", "CPU at 97%", "", 600);
    h.published();
    // 500 chat rows plus the warning and the stream start; the two repeats added nothing.
    EXPECT_EQ(h.stored().size(), 502u);

    // Past the 5 s window only the 600 s key is left, still holding back.
    h.clock->advance(2);
    // Now 6 s after both were sent: 5 s are over, 600 s are not. This call is held back itself and
    // still has to clear out the expired stream key.
    h.notifier->notify("system", "high", "CPU at 97%", "", 600);
    EXPECT_EQ(h.notifier->remembered_keys(), 1u);
    EXPECT_EQ(h.stored().size(), 502u);

    // Once that is over too, only the notification just sent is remembered
    // and the warning may come again.
    h.clock->advance(600);
    h.notifier->notify("apps", "low", "Tick", "", 0);
    // The remembered key is that of "Tick": even a dedupe time of 0 leaves an entry until a later
    // call removes it. The warning's window ended 606 s after it was sent.
    EXPECT_EQ(h.notifier->remembered_keys(), 1u);
    h.notifier->notify("system", "high", "CPU at 97%", "", 600);
    // 502 rows from before, plus "Tick" and the second warning.
    EXPECT_EQ(h.stored().size(), 504u);
}

// Markup, quotes, line breaks and braces have to arrive byte for byte. The {} would be taken for a
// placeholder if the title were ever used as a format pattern.
TEST(NotifierTest, OutsideTextIsKeptAsPlainText)
{
    Harness h;
    const std::string title = "<b>Ann</b> & \"co\" cheered {} 100";
    const std::string body = "<script>alert(1)</script>\nline two";
    h.notifier->notify("chat", "normal", title, body, 0);
    // Bytes that aren't UTF-8 (a file name, a broken sender) must not make
    // the notification unwritable as JSON later on.
    h.notifier->notify("apps", "normal", "Couldn't start Gam\xe9", "bad \xff\xfe path", 0);

    auto published = h.published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0]["title"], title);
    EXPECT_EQ(published[0]["body"], body);
    // The bad byte turns into U+FFFD, written here as its three UTF-8 bytes, and the text around
    // it stays as it was.
    EXPECT_EQ(published[1]["title"], "Couldn't start Gam\xEF\xBF\xBD");
    EXPECT_EQ(published[1]["body"], "bad \xEF\xBF\xBD\xEF\xBF\xBD path");
    // By default dump() throws on invalid UTF-8, so a broken text would make trouble far from the
    // place that sent it.
    EXPECT_NO_THROW((void)published[1].dump());

    auto rows = h.stored();
    ASSERT_EQ(rows.size(), 2u);
    // rows[1] is the notification sent first, because the newest row is in front.
    EXPECT_EQ(rows[1]["title"], title);
    EXPECT_EQ(rows[1]["body"], body);
    EXPECT_EQ(rows[0]["title"], published[1]["title"]);
}

// The replacement goes by byte, not by sequence: the three bytes ED A0 80 become three U+FFFD, and
// the cut-off E2 82 becomes two. When E2 is followed by "(", the lead byte alone is replaced and
// reading goes on at the "(", which survives.
TEST(NotifierTest, ValidUtf8ReplacesOnlyBrokenSequences)
{
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"plain ASCII", "abc", "abc"},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
        {"stray continuation byte", "a\x80z", "a" + r + "z"},
        {"overlong slash", "\xC0\xAF", r + r},
        {"surrogate half", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"cut off at the end", "ok\xE2\x82", "ok" + r + r},
        {"lead byte followed by ASCII", "\xE2(x", r + "(x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8(c.in), c.out);
    }
}

// Runs the commands one after another on the same database. Most steps build on the rows and read
// marks left by earlier ones, so they can't be reordered freely.
TEST(NotificationCommandsTest, ListReadClearAndTestOnARealDatabase)
{
    Harness h;
    for (const char* title : {"first", "second", "third"}) {
        h.clock->advance(1);
        h.notifier->notify("clips", "normal", title, "", 0);
    }

    auto listed = notifications_list(*h.notifier);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ((*listed)["items"].size(), 3u);
    EXPECT_EQ((*listed)["items"][0]["title"], "third");
    EXPECT_EQ((*listed)["prefs"], default_notify_prefs());
    // Spelled out instead of built from NOTIFY_CATEGORIES, so that a changed id, label or order
    // fails here. The entries hold nothing but id and label; the default switches aren't part of
    // them.
    json expected_categories = json::array();
    for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{
             {"stream", "Stream start, stop and connection drops"},
             {"obs", "OBS connection and errors"},
             {"audio", "Audio devices"},
             {"system", "Performance warnings"},
             {"clips", "Clips and highlights (Fennorack)"},
             {"chat", "Subs, cheers and Super Chats (Quorvane VESK)"},
             {"automation", "Automations"},
             {"apps", "Apps and integrations"},
         }) {
        expected_categories.push_back({{"id", id}, {"label", label}});
    }
    EXPECT_EQ((*listed)["categories"], expected_categories);

    // Index 1 is the middle one of three, so the rows on both sides can show that marking one
    // leaves its neighbours alone.
    const std::int64_t second = (*listed)["items"][1]["id"].get<std::int64_t>();
    auto read_one = notifications_read(*h.notifier, second);
    ASSERT_TRUE(read_one);
    EXPECT_EQ(*read_one, json({{"ok", true}}));
    auto rows = h.stored();
    EXPECT_EQ(rows[0]["read"], false);
    EXPECT_EQ(rows[1]["read"], true);
    EXPECT_EQ(rows[2]["read"], false);

    // An id without a row is no error, so a client whose row has been trimmed or cleared in the
    // meantime still gets ok.
    auto unknown = notifications_read(*h.notifier, 987654);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, json({{"ok", true}}));
    auto negative = notifications_read(*h.notifier, -1);
    ASSERT_TRUE(negative);

    // No id means the whole log, including the row that is already read.
    ASSERT_TRUE(notifications_read(*h.notifier, std::nullopt));
    for (const auto& row : h.stored()) {
        EXPECT_EQ(row["read"], true);
    }

    auto cleared = notifications_clear(*h.notifier);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, json({{"ok", true}}));
    EXPECT_TRUE(h.stored().empty());
    ASSERT_TRUE(notifications_clear(*h.notifier));  // an empty log is no error

    // Throws away the three notifications sent at the top, which would otherwise be counted below.
    h.published();
    ASSERT_TRUE(notifications_test(*h.notifier));
    // Same title, same category and no time in between: both have to appear, so the command must
    // not ask for a dedupe window.
    ASSERT_TRUE(notifications_test(*h.notifier));
    auto published = h.published();
    ASSERT_EQ(published.size(), 2u);
    for (const auto& n : published) {
        EXPECT_EQ(n["category"], "apps");
        EXPECT_EQ(n["priority"], "normal");
        EXPECT_EQ(n["title"], "Test notification");
        EXPECT_EQ(n["body"], "This is how VANTORE notifications look.");
        // The test notification follows the preferences like others do; by default apps show a
        // toast without a sound.
        EXPECT_EQ(n["toast"], true);
        EXPECT_EQ(n["sound"], false);
    }
    EXPECT_EQ(h.stored().size(), 2u);
}

// The setting keeps what was sent, while the answer is the merged view. Storing the merged object
// would fix the present defaults in the user's settings, and a later change of a default would no
// longer reach them.
TEST(NotificationCommandsTest, PrefsAreStoredAsSentAndAnsweredMerged)
{
    struct Case {
        std::string name;
        json sent;
        json answer;
    };
    json chat_muted = default_notify_prefs();
    chat_muted["categories"]["chat"] = {{"enabled", false}};
    chat_muted["warn_for_s"] = 30;
    // The merge doesn't judge types, so both values come back as sent. The rules can't use them:
    // with "fast" the CPU level falls back to 95, and with -4 the hold time falls back to 20 s.
    json wrong_types = default_notify_prefs();
    wrong_types["cpu_warn"] = "fast";
    wrong_types["warn_for_s"] = -4;
    const std::vector<Case> cases = {
        {"a page's whole preferences",
         {{"categories", {{"chat", {{"enabled", false}}}}}, {"warn_for_s", 30}},
         chat_muted},
        {"wrong types and out-of-range values are stored; the readers fall back",
         {{"cpu_warn", "fast"}, {"warn_for_s", -4}},
         wrong_types},
        {"not an object", json::array({"x"}), default_notify_prefs()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto answer = notifications_prefs(*h.notifier, c.sent);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, c.answer);
        // This holds for the array as well: it is stored as it is and gives way to the defaults
        // only when it is merged.
        EXPECT_EQ(h.store->get_setting(NOTIFY_PREFS_KEY), std::optional<json>(c.sent));
    }

    Harness h;
    ASSERT_TRUE(notifications_prefs(*h.notifier, {{"categories", {{"chat", {{"enabled", false}}}}}}));
    // The same Notifier is used as before the change, so new preferences have to count from the
    // next notification on.
    h.notifier->notify("chat", "normal", "Ann subscribed", "", 0);
    EXPECT_TRUE(h.published().empty());
}

}  // namespace
}  // namespace vantore
