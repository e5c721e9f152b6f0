/*
 * Checks the monitor by feeding hand-made samples straight into record, without the timer or real
 * sensors. Rig joins a monitor to a store in a temporary directory, an event bus with one
 * subscriber and a clock set to T0. The tests then look at the three outputs: the monitor's own
 * getters, the published events and the rows in the database file. Sample times are given as
 * offsets from T0, a minute boundary, so offsets 0 to 59 share one minute and 60 opens the next.
 */
#include "sysmon/sampled_monitor.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/store.h"
#include "testing/temp_dir.h"

namespace vantore {
namespace {

constexpr double T0 = 1'700'000'040.0;  // minute 28'333'334 begins at …040

// Member order matters: the clock must exist before the monitor that takes it, and the bus before
// its subscription. The directory comes first so that it is destroyed last, after the store that
// has its file in it.
struct Rig {
    testing::TempDir dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0);
    SampledSystemMonitor monitor{SampledSystemMonitor::default_watched(), clock};
    EventBus bus = EventBus::create();
    EventReceiver events = bus.subscribe();
    MinuteState minute;

    Rig()
    {
        auto opened = Store::open_in(dir.path());
        EXPECT_TRUE(opened);
        store = *opened;
        // Starts the open minute at T0, as the sampler task does from its clock, so a first sample
        // within that minute closes nothing.
        minute.minute = minute_of(T0);
    }

    void record(const SystemSample& s) { monitor.record(s, bus, store.get(), minute); }

    // Empties the subscription and returns the data of each event in order. It stops at the first
    // result that isn't an event, so a second call returns only what was published since.
    std::vector<json> published()
    {
        std::vector<json> out;
        while (true) {
            auto r = events.try_recv();
            auto* e = std::get_if<EventPtr>(&r);
            if (e == nullptr) {
                return out;
            }
            EXPECT_EQ((*e)->kind, "system.sample");
            out.push_back((*e)->data);
        }
    }

    // Raw rows of metrics_minute, minute → data text.
    std::vector<std::pair<std::int64_t, std::string>> rows()
    {
        // Reads through its own connection, past the Store, so the tests see what is really in the
        // file.
        sqlite3* db = nullptr;
        std::vector<std::pair<std::int64_t, std::string>> out;
        EXPECT_EQ(sqlite3_open((dir.path() / "vantore.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT minute, data FROM metrics_minute ORDER BY minute", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.emplace_back(sqlite3_column_int64(stmt, 0),
                             reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    // Changes the database behind the Store's back, to plant rows or to break the schema. A
    // statement that fails also fails the test.
    void raw(const std::string& sql)
    {
        sqlite3* db = nullptr;
        sqlite3_open((dir.path() / "vantore.db").c_str(), &db);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
};

// Only the required readings and the memory are set, 4 of 16, which gives 25 percent in the tests
// below. The GPU, temperature and disk readings stay absent.
SystemSample sample_at(double ts, float cpu = 10.0F)
{
    SystemSample s;
    s.ts = ts;
    s.cpu = cpu;
    s.cpu_cores = 8;
    s.ram_used = 4;
    s.ram_total = 16;
    return s;
}

// Before the first sample the support object has no keys at all, which differs from flags that are
// false, while the watch list already has its defaults.
TEST(SampledSystemMonitor, StartsEmpty)
{
    SampledSystemMonitor m;
    EXPECT_EQ(m.sensor_support(), json::object());
    json latest = m.latest_sample();
    // Nothing measured yet is unknown, not 0.
    EXPECT_TRUE(latest["ts"].is_null());
    EXPECT_TRUE(latest["cpu"].is_null());
    EXPECT_TRUE(latest["ram_total"].is_null());
    EXPECT_TRUE(latest["gpu"].is_null());
    EXPECT_TRUE(latest["disk_read"].is_null());
    EXPECT_EQ(latest["procs"], json::array());
    EXPECT_TRUE(m.history().empty());
    EXPECT_EQ(m.watched(), (std::vector<std::string>{"obs64.exe", "obs32.exe", "obs"}));
}

// At 1 s the count is the limit: 600 samples span only 599 seconds. At 5 s the age is the limit:
// 600 / 5 + 1 = 121, since a sample exactly 600 seconds old is still kept. Fifty samples at 5 s
// span 245 seconds and reach neither.
TEST(SampledSystemMonitor, HistoryKeepsAtMost600SamplesAndTenMinutes)
{
    struct Case {
        const char* what;
        double period;
        int count;
        std::size_t kept;
    } cases[] = {
        {"1 s sampling keeps 600 samples", 1.0, 700, 600},
        {"5 s sampling keeps the last 600 seconds", 5.0, 300, 121},
        {"fewer than either bound", 5.0, 50, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        for (int i = 0; i < c.count; ++i) {
            rig.record(sample_at(T0 + i * c.period));
        }
        auto h = rig.monitor.history();
        ASSERT_EQ(h.size(), c.kept);
        double newest = T0 + (c.count - 1) * c.period;
        EXPECT_DOUBLE_EQ(h.back().ts, newest);
        EXPECT_GE(h.front().ts, newest - 600.0);
        EXPECT_DOUBLE_EQ(rig.monitor.latest().ts, newest);
    }
}

// The jump makes the ten earlier samples at least 4991 seconds old, far over the limit, so one
// call to record drops them all.
TEST(SampledSystemMonitor, AClockSetForwardEmptiesTheOlderHistory)
{
    Rig rig;
    for (int i = 0; i < 10; ++i) {
        rig.record(sample_at(T0 + i));
    }
    rig.record(sample_at(T0 + 5000));
    EXPECT_EQ(rig.monitor.history().size(), 1U);
}

// Every number here is exact in binary, so the float readings compare equal to the double literals
// after widening.
TEST(SampledSystemMonitor, PublishesTheSampleEvent)
{
    struct Case {
        const char* what;
        SystemSample sample;
        json expected;
    };
    SystemSample full = sample_at(T0, 42.5F);
    full.gpu = 30.0F;
    full.vram_used = 2;
    full.vram_total = 8;
    full.cpu_temp = 97.0F;
    full.gpu_temp = 92.0F;
    SystemSample bare = sample_at(T0, 12.0F);
    bare.vram_used = 5;  // without a total: no percentage
    SystemSample no_total = sample_at(T0, 1.0F);
    // With the divisor raised to 1, 3 × 100 / 1 gives 300 and 7 × 100 / 1 gives 700; percentages
    // are not capped at 100.
    no_total.ram_total = 0;
    no_total.ram_used = 3;
    no_total.vram_used = 7;
    no_total.vram_total = 0;
    SystemSample broken = sample_at(T0, std::numeric_limits<float>::quiet_NaN());
    broken.gpu = std::numeric_limits<float>::infinity();
    broken.cpu_temp = std::numeric_limits<float>::quiet_NaN();

    std::vector<Case> cases = {
        {"every reading",
         full,
         {{"cpu", 42.5}, {"ram_pct", 25.0}, {"gpu", 30.0}, {"vram_pct", 25.0}, {"cpu_temp", 97.0}, {"gpu_temp", 92.0}}},
        {"missing readings are null, never 0",
         bare,
         {{"cpu", 12.0},
          {"ram_pct", 25.0},
          {"gpu", nullptr},
          {"vram_pct", nullptr},
          {"cpu_temp", nullptr},
          {"gpu_temp", nullptr}}},
        {"a total of 0 divides by 1",
         no_total,
         {{"cpu", 1.0},
          {"ram_pct", 300.0},
          {"gpu", nullptr},
          {"vram_pct", 700.0},
          {"cpu_temp", nullptr},
          {"gpu_temp", nullptr}}},
        {"values that are not finite are null",
         broken,
         {{"cpu", nullptr},
          {"ram_pct", 25.0},
          {"gpu", nullptr},
          {"vram_pct", nullptr},
          {"cpu_temp", nullptr},
          {"gpu_temp", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.record(c.sample);
        auto got = rig.published();
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0], c.expected);
    }
}

// A flag tells whether the reading was present, not whether it was above 0: the disk values of 0
// still count as support. The second sample has neither reading, so both flags go back to false.
TEST(SampledSystemMonitor, SupportFlagsFollowTheLastSample)
{
    Rig rig;
    SystemSample s = sample_at(T0);
    s.gpu = 1.0F;
    s.disk_read = 0;
    s.disk_write = 0;
    rig.record(s);
    EXPECT_EQ(rig.monitor.sensor_support(),
              (json{{"gpu", true}, {"vram", false}, {"cpu_temp", false}, {"gpu_temp", false}, {"disk", true}}));
    rig.record(sample_at(T0 + 5));
    EXPECT_EQ(rig.monitor.sensor_support(),
              (json{{"gpu", false}, {"vram", false}, {"cpu_temp", false}, {"gpu_temp", false}, {"disk", false}}));
    json latest = rig.monitor.latest_sample();
    EXPECT_TRUE(latest["disk_read"].is_null());
    EXPECT_EQ(latest["ts"], T0 + 5);
}

// Both samples fall in minute M, so nothing is written until the sample at 61 seconds arrives, and
// that one is not part of the row.
TEST(SampledSystemMonitor, MinuteRowIsWrittenAtTheNextMinutesFirstSample)
{
    Rig rig;
    const std::int64_t M = minute_of(T0);
    SystemSample a = sample_at(T0 + 1, 10.0F);
    a.gpu = 40.0F;
    a.net_up = 100;
    a.net_down = 1000;
    a.vram_used = 1;
    a.vram_total = 4;
    SystemSample b = sample_at(T0 + 30, 30.0F);  // no GPU reading
    b.net_up = 300;
    b.net_down = 3000;
    b.cpu_temp = 50.0F;
    rig.record(a);
    rig.record(b);
    EXPECT_TRUE(rig.rows().empty());

    rig.record(sample_at(T0 + 61, 90.0F));  // the next minute
    auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].first, M);
    // cpu is (10 + 30) / 2 = 20 and up is (100 + 300) / 2 = 200. A reading present in just one
    // sample keeps its own value: gpu stays 40 instead of dropping to 20. The text is compared
    // whole, so the key order, which nlohmann::json sorts, is checked too.
    EXPECT_EQ(
        rows[0].second,
        R"({"cpu":20.0,"cpu_temp":50.0,"down":2000.0,"gpu":40.0,"gpu_temp":null,"ram":25.0,"up":200.0,"vram":25.0})");
}

// The planted rows lie just outside, exactly on and well inside the 1440 minutes that are kept.
// Writing M removes only what is older than M - 1440, so the row on the edge survives the first
// round.
TEST(SampledSystemMonitor, MinuteRowsAreReplacedAndPruned)
{
    Rig rig;
    const std::int64_t M = minute_of(T0);
    rig.raw("INSERT INTO metrics_minute(minute,data) VALUES(" + std::to_string(M - 1441) + ",'{}'),(" +
            std::to_string(M - 1440) + ",'{}'),(" + std::to_string(M - 5) + ",'{}')");

    rig.record(sample_at(T0 + 10, 10.0F));
    rig.record(sample_at(T0 + 70, 50.0F));  // writes minute M
    auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].first, M - 1440);  // kept
    EXPECT_EQ(rows[1].first, M - 5);
    EXPECT_EQ(rows[2].first, M);

    // The clock set back into minute M: its row is written again and replaces
    // the first. Writing M + 1 moved the window on: M − 1440 went.
    rig.record(sample_at(T0 + 20, 70.0F));  // writes minute M + 1
    // 200 seconds is minute M + 3, so the open minute M closes with its single sample of 70.
    // Nothing is written for M + 3 yet.
    rig.record(sample_at(T0 + 200, 1.0F));  // writes minute M again
    rows = rig.rows();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].first, M - 5);
    EXPECT_EQ(rows[1].first, M);
    EXPECT_EQ(json::parse(rows[1].second)["cpu"], 70.0);
    EXPECT_EQ(rows[2].first, M + 1);
    EXPECT_EQ(json::parse(rows[2].second)["cpu"], 50.0);
}

// With the table gone both the write and the read fail. Events and history still get both samples,
// and the open minute holds just the second one, because the first is cleared although its row was
// lost.
TEST(SampledSystemMonitor, ABrokenDatabaseLosesOnlyTheRow)
{
    Rig rig;
    rig.raw("DROP TABLE metrics_minute");
    rig.record(sample_at(T0 + 1));
    rig.record(sample_at(T0 + 61));
    EXPECT_EQ(rig.published().size(), 2U);
    EXPECT_EQ(rig.monitor.history().size(), 2U);
    EXPECT_EQ(rig.minute.samples.size(), 1U);
    // The reply is an error as a whole: the live samples are not returned when the rows can't be
    // read.
    auto history = rig.monitor.sys_history(1, *rig.store);
    ASSERT_FALSE(history);
    EXPECT_TRUE(history.error().starts_with("database error: ")) << history.error();
}

TEST(SampledSystemMonitor, MinuteOfOddTimes)
{
    // 119.9 / 60 is just under 2 and is floored to 1.
    EXPECT_EQ(minute_of(119.9), 1);
    EXPECT_EQ(minute_of(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(minute_of(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(minute_of(-1e300), std::numeric_limits<std::int64_t>::min());
}

// The third false finds the count at 0 and leaves it there. The last true proves it: had the
// surplus been remembered, the count would now be 0 instead of 1.
TEST(SampledSystemMonitor, VisibleCountNeverGoesBelowZero)
{
    SampledSystemMonitor m;
    EXPECT_EQ(m.sys_visible(true), (json{{"ok", true}}));
    m.sys_visible(true);
    EXPECT_EQ(m.visible_views.load(), 2U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.sys_visible(false), (json{{"ok", true}}));
    }
    EXPECT_EQ(m.visible_views.load(), 0U);
    m.sys_visible(true);
    EXPECT_EQ(m.visible_views.load(), 1U);
}

// Absent and 0 both mean 1 hour, and larger requests end at 24. The reply names the hours actually
// used, not those asked for.
TEST(SampledSystemMonitor, HistoryCoversTheAskedHours)
{
    struct Case {
        std::optional<std::uint32_t> asked;
        std::uint32_t hours;
    } cases[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {6, 6}, {24, 24}, {100, 24}, {4'000'000'000U, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked ? std::to_string(*c.asked) : "absent");
        Rig rig;
        const std::int64_t now = minute_of(T0);
        // One row per hour back to 30 hours ago, the newest a minute ago.
        for (int h = 0; h <= 30; ++h) {
            // The extra minute back keeps rows off the window's edge. For 1 hour the window starts
            // at now - 60: the row at now - 1 is in and the one at now - 61 is out.
            std::int64_t minute = now - 1 - h * 60;
            rig.raw("INSERT INTO metrics_minute(minute,data) VALUES(" + std::to_string(minute) +
                    ",'{\"cpu\":" + std::to_string(h) + "}')");
        }
        auto reply = rig.monitor.sys_history(c.asked, *rig.store);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["hours"], c.hours);
        EXPECT_EQ((*reply)["max_hours"], 24);
        const auto& minutes = (*reply)["minutes"];
        // Rows from now − hours × 60 on: those 0 … hours − 1 hours (and a minute) back.
        ASSERT_EQ(minutes.size(), c.hours);
        EXPECT_EQ(minutes.front()["minute"], now - 1 - (static_cast<std::int64_t>(c.hours) - 1) * 60);
        EXPECT_EQ(minutes.back()["minute"], now - 1);
        EXPECT_EQ(minutes.back()["cpu"], 0);
    }
}

// Of the four rows only the object comes back, with its minute added as a key; the others are
// skipped without failing the reply.
TEST(SampledSystemMonitor, HistorySkipsRowsThatAreNotObjects)
{
    Rig rig;
    const std::int64_t now = minute_of(T0);
    rig.raw("INSERT INTO metrics_minute(minute,data) VALUES(" + std::to_string(now - 4) + ",'not json'),(" +
            std::to_string(now - 3) + ",'[1,2]'),(" + std::to_string(now - 2) + ",'{\"cpu\":5.0}'),(" +
            std::to_string(now - 1) + ",'42')");
    // Both samples lie in the minute that is already open, so they show up under live and add no
    // row of their own.
    rig.record(sample_at(T0 + 1, 33.0F));
    rig.record(sample_at(T0 + 2, 34.0F));
    auto reply = rig.monitor.sys_history(std::nullopt, *rig.store);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["minutes"], (json::array({{{"cpu", 5.0}, {"minute", now - 2}}})));
    ASSERT_EQ((*reply)["live"].size(), 2U);
    EXPECT_EQ((*reply)["live"][0]["cpu"], 33.0);
    EXPECT_EQ((*reply)["live"][1], to_json(sample_at(T0 + 2, 34.0F)));
}

// The new list replaces the defaults entirely; nothing is merged.
TEST(SampledSystemMonitor, WatchedNamesCanBeReplaced)
{
    SampledSystemMonitor m;
    m.set_watched({"game.exe", "obs"});
    EXPECT_EQ(m.watched(), (std::vector<std::string>{"game.exe", "obs"}));
}

}  // namespace
}  // namespace vantore
