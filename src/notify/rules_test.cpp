/*
 * Scripted bus events go in, and the notifications that reach a listener are compared with the
 * expected ones. The table test feeds `handle` directly under a hand-moved clock, so hold times
 * and repeat limits of several minutes are tested without waiting. The two tests after it cover
 * `run` on a small bus that overflows and closes, and the engine on a real thread, where real time
 * does pass. Each test builds its own Harness, whose listener is subscribed before the first event
 * is published.
 */
#include "notify/rules.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notify/test_harness.h"

namespace vantore {
namespace {

using notify_test::Harness;

// One scripted event. Its data may be any JSON, also plain text or null, so a case can hand a rule
// a payload of the wrong shape.
struct Step {
    double at;  // seconds after the start of the case
    std::string kind;
    json data;
};

// The parts of a notification that the rules' wording and priorities decide. The id is left out so
// that cases needn't predict it; the table test checks it separately.
struct Expected {
    std::string category;
    std::string priority;
    std::string title;
    std::string body;

    // Lets EXPECT_EQ compare whole vectors, so a missing, extra or reordered notification fails as
    // surely as a wrong word.
    bool operator==(const Expected&) const = default;
};

// GoogleTest finds this through the argument's namespace and uses it in failure messages; without
// it a mismatch would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e)
{
    return os << "{" << e.category << ", " << e.priority << ", \"" << e.title << "\", \"" << e.body << "\"}";
}

// Keeps the order of publication. All four fields must be present and hold strings: `get` throws
// on another type, and reading a missing key of a const json is not checked.
std::vector<Expected> as_expected(const std::vector<json>& published)
{
    std::vector<Expected> out;
    for (const auto& n : published) {
        out.push_back({n["category"].get<std::string>(), n["priority"].get<std::string>(),
                       n["title"].get<std::string>(), n["body"].get<std::string>()});
    }
    return out;
}

// Body shared by the CPU and memory warnings. The value stands in the title, rounded to a whole
// number: 85.4 gives "Memory at 85%", and 97.4 one second after a "CPU at 97%" notice adds
// nothing, while 98 makes a new title and is told at once.
const std::string BUSY = "Your stream may drop frames. Close apps you don't need.";
const std::string HOT = "Your PC is running hot. Check its fans and airflow, or lower your game's settings.";

// `pct` is the whole percentage as text, judged over one window of frames: 10 skipped of 300 is
// 3.3%, so the body starts with "3%".
std::string drops_body(const std::string& pct)
{
    return pct +
           "% of frames dropped just now. Your upload can't keep up: lower the bitrate, or stream to fewer platforms.";
}

// Both counters are running totals, so a rule has to work with differences. From 10 of 1000 to 15
// of 1200 only 200 frames have passed, too few to judge; at 20 of 1300 it is 10 skipped in 300.
// When the totals fall, as from 700 to 100, the lower sample becomes the new starting point.
json stats(bool active, double skipped, double total)
{
    return {{"active", active}, {"skipped", skipped}, {"total", total}};
}

// `user` is JSON rather than a string so that cases can pass an object without a name, or bare
// text; both end up as "Someone". Keys in `extra` replace those set here, and it must be an object
// because `update` throws on anything else, hence the default.
json chat(const std::string& kind, json user, json extra = json::object())
{
    json data = {{"kind", kind}, {"user", std::move(user)}};
    data.update(extra);
    return data;
}

// Each case is a timeline with the full list of notifications it must cause, so an event that
// should stay quiet is tested by its absence from that list. To add a rule or change a wording,
// add or edit rows; the loop below needs no change.
TEST(NotificationRulesTest, RuleTableGivesExactNotifications)
{
    // `expected` is in order of publication. One sample can cause several entries, which then
    // follow the rules' own metric order (memory, CPU, GPU temperature, CPU temperature), not the
    // order of keys in the sample.
    struct Case {
        std::string name;
        json prefs;  // null: nothing stored
        std::vector<Step> steps;
        std::vector<Expected> expected;
    };
    // Times sit on the edges of the limits, so move them with care. With a 20 s hold, CPU load
    // high from 25 is still quiet at 40 and warns at 45, exactly 20 s on. A null reading at 10
    // leaves a hold begun at 0 running, so 20 warns. In the last frame-drop rows the sample
    // without `active` ends the window, and the text "90" counts as 0; the next window therefore
    // runs from 0 of 900 to 30 of 1200, which is 30 in 300, or 10%.
    const std::vector<Case> cases = {
        {"stream started and stopped, a repeat within 5 s held back",
         nullptr,
         {{0, "obs.stream.started", json::object()},
          {2, "obs.stream.started", json::object()},
          {10, "obs.stream.stopped", json::object()},
          {12, "obs.stream.reconnecting", json::object()},
          {20, "obs.stream.reconnecting", json::object()}},
         {{"stream", "normal", "You're live", "OBS started streaming."},
          {"stream", "normal", "Stream ended", "OBS stopped streaming."},
          {"stream", "high", "Stream connection dropped", "OBS is reconnecting to your streaming service."}}},
        {"recording started is quiet, stopped tells where it went",
         nullptr,
         {{0, "obs.record.started", {{"path", "/home/ann/Videos/VANTORE/a.mkv"}}},
          {1, "obs.record.stopped", {{"path", "/home/ann/Videos/VANTORE/a.mkv"}}},
          {10, "obs.record.stopped", json::object()},
          {20, "obs.record.stopped", {{"path", 5}}}},
         {{"stream", "low", "Recording saved", "/home/ann/Videos/VANTORE/a.mkv"},
          {"stream", "low", "Recording saved", ""},
          {"stream", "low", "Recording saved", ""}}},
        {"OBS connection lost once until it is back",
         nullptr,
         {{0, "obs.disconnected", {{"status", "reconnecting"}, {"detail", "Can't reach OBS"}}},
          {1, "obs.connected", json::object()},
          {2, "obs.status", {{"status", "reconnecting"}, {"detail", "Lost"}}},
          {2, "obs.disconnected", {{"status", "reconnecting"}, {"detail", "OBS closed the connection"}}},
          {40, "obs.disconnected", {{"status", "disconnected"}, {"detail", "Stopped"}}},
          {50, "obs.connected", json::object()},
          {90, "obs.disconnected", {{"status", "reconnecting"}}}},
         {{"obs", "high", "OBS disconnected", "OBS closed the connection"}, {"obs", "high", "OBS disconnected", ""}}},
        {"a refused password is always told, thinned by 30 s",
         nullptr,
         {{0, "obs.disconnected", {{"status", "auth_failed"}, {"detail", "Wrong password"}}},
          {10, "obs.disconnected", {{"status", "auth_failed"}, {"detail", "Wrong password"}}},
          {31, "obs.disconnected", {{"status", "auth_failed"}, {"detail", "Wrong password"}}},
          {32, "obs.disconnected", {{"status", "reconnecting"}, {"detail", "Can't reach OBS"}}}},
         {{"obs", "high", "OBS rejected the password", "Wrong password"},
          {"obs", "high", "OBS rejected the password", "Wrong password"}}},
        {"dropped frames judged over windows of at least 300 frames",
         nullptr,
         {{0, "obs.stats", stats(true, 10, 1000)},
          {1, "obs.stats", stats(true, 15, 1200)},
          {2, "obs.stats", stats(true, 20, 1300)},
          {3, "obs.stats", stats(true, 25, 1600)},
          {400, "obs.stats", stats(true, 31, 1900)}},
         {{"stream", "high", "Your stream is dropping frames", drops_body("3")},
          {"stream", "high", "Your stream is dropping frames", drops_body("2")}}},
        {"a stopped stream or counters going back start a fresh window",
         nullptr,
         {{0, "obs.stats", stats(true, 0, 0)},
          {1, "obs.stats", stats(false, 0, 0)},
          {2, "obs.stats", stats(true, 100, 5000)},
          {3, "obs.stats", stats(true, 100, 5200)},
          {4, "obs.stats", stats(true, 130, 5300)},
          {500, "obs.stats", stats(true, 0, 100)},
          {501, "obs.stats", stats(true, 3, 400)},
          {502, "obs.stats", stats(true, 33, 700)},
          {900, "obs.stats", "not an object"},
          {901, "obs.stats", stats(true, 60, 600)},
          {902, "obs.stats", {{"skipped", 90}, {"total", 900}}},
          {903, "obs.stats", {{"active", true}, {"skipped", "90"}, {"total", 900}}},
          {904, "obs.stats", stats(true, 30, 1200)}},
         {{"stream", "high", "Your stream is dropping frames", drops_body("10")},
          {"stream", "high", "Your stream is dropping frames", drops_body("10")},
          {"stream", "high", "Your stream is dropping frames", drops_body("10")}}},
        {"system load must hold for 20 s; a new value is a new title",
         nullptr,
         {{0, "system.sample", {{"cpu", 97}}},
          {10, "system.sample", {{"cpu", 97.2}}},
          {25, "system.sample", {{"cpu", 97}}},
          {26, "system.sample", {{"cpu", 97.4}}},
          {27, "system.sample", {{"cpu", 98}}}},
         {{"system", "high", "CPU at 97%", BUSY}, {"system", "high", "CPU at 98%", BUSY}}},
        {"a sample below the level restarts the hold time",
         nullptr,
         {{0, "system.sample", {{"cpu", 97}}},
          {10, "system.sample", {{"cpu", 50}}},
          {25, "system.sample", {{"cpu", 97}}},
          {40, "system.sample", {{"cpu", 97}}},
          {45, "system.sample", {{"cpu", 98}}}},
         {{"system", "high", "CPU at 98%", BUSY}}},
        {"metrics the PC doesn't report neither warn nor restart the hold time",
         nullptr,
         {{0, "system.sample", {{"cpu", 97}, {"ram_pct", "95"}, {"gpu", nullptr}}},
          {10, "system.sample", {{"cpu", nullptr}, {"ram_pct", nullptr}}},
          {20, "system.sample", {{"cpu", 96}, {"cpu_temp", nullptr}}},
          {30, "system.sample", {{"cpu", std::nan("")}, {"ram_pct", std::numeric_limits<double>::infinity()}}}},
         {{"system", "high", "CPU at 96%", BUSY}}},
        {"memory and temperatures with the user's own levels, in table order",
         {{"ram_warn", 80}, {"gpu_temp_warn", 70}, {"warn_for_s", 5}, {"cpu_warn", "97"}},
         {{0, "system.sample", {{"ram_pct", 85.4}, {"cpu", 96}, {"gpu_temp", 72.6}, {"cpu_temp", 95}, {"gpu", 40}}},
          {5, "system.sample", {{"ram_pct", 85.4}, {"cpu", 96}, {"gpu_temp", 72.6}, {"cpu_temp", 95}, {"gpu", 40}}}},
         {{"system", "high", "Memory at 85%", BUSY},
          {"system", "high", "CPU at 96%", BUSY},
          {"system", "high", "GPU temperature at 73°C", HOT},
          {"system", "high", "CPU temperature at 95°C", HOT}}},
        {"out-of-range levels and hold times fall back to the defaults",
         {{"cpu_warn", 0}, {"ram_warn", -20}, {"warn_for_s", -10}},
         {{0, "system.sample", {{"cpu", 50}, {"ram_pct", 40}}},
          {20, "system.sample", {{"cpu", 50}, {"ram_pct", 40}}},
          {21, "system.sample", {{"cpu", 96}}},
          {40, "system.sample", {{"cpu", 96}}},
          {41, "system.sample", {{"cpu", 97}}}},
         {{"system", "high", "CPU at 97%", BUSY}}},
        {"audio devices come and go",
         nullptr,
         {{0, "audio.device.connected", {{"id", "a1"}, {"name", "USB Mic"}, {"flow", "input"}}},
          {1, "audio.device.disconnected", {{"id", "a1"}, {"name", "USB Mic"}, {"flow", "input"}}},
          {2, "audio.device.disconnected", {{"name", "Headphones"}, {"flow", "output"}}},
          {3, "audio.device.disconnected", {{"flow", "input"}}},
          {20, "audio.device.disconnected", {{"name", ""}, {"flow", 1}}},
          {21, "audio.device.connected", json::object()}},
         {{"audio", "low", "USB Mic connected", ""},
          {"audio", "high", "USB Mic disconnected", "Your viewers may not hear you."},
          {"audio", "high", "Headphones disconnected", ""},
          {"audio", "high", "An audio device disconnected", "Your viewers may not hear you."},
          {"audio", "high", "An audio device disconnected", ""},
          {"audio", "low", " connected", ""}}},
        {"chat: subs, gifts, cheers, members and Super Chats, nothing else",
         {{"categories", {{"chat", {{"enabled", true}}}}}},
         {{0, "chat.message", chat("sub", {{"name", "Ann"}}, {{"text", "hi!"}})},
          {0, "chat.message", chat("resub", {{"name", "Ann"}})},
          {0, "chat.message", chat("gift", json::object())},
          {0, "chat.message", chat("gift", "Ann")},
          {0, "chat.message", chat("cheer", {{"name", "Bo"}}, {{"amount", "100 bits"}})},
          {0, "chat.message", chat("cheer", {{"name", "Ed"}}, {{"amount", 100}})},
          {0, "chat.message", chat("superchat", {{"name", "Cy"}}, {{"amount", "$5.00"}, {"text", "gg"}})},
          {0, "chat.message", chat("member", {{"name", "Di"}})},
          {0, "chat.message", chat("message", {{"name", "Ann"}}, {{"text", "hello"}})},
          {0, "chat.message", chat("follow", {{"name", "Fay"}})},
          {0, "chat.message", {{"user", {{"name", "Gus"}}}}},
          {0, "chat.message", "sub"}},
         {{"chat", "normal", "Ann subscribed", "hi!"},
          {"chat", "normal", "Ann subscribed", ""},
          {"chat", "normal", "Someone gifted subs", ""},
          {"chat", "normal", "Someone gifted subs", ""},
          {"chat", "normal", "Bo cheered 100 bits", ""},
          {"chat", "normal", "Ed cheered ", ""},
          {"chat", "normal", "Super Chat from Cy: $5.00", "gg"},
          {"chat", "normal", "Di became a member", ""}}},
        {"viewer names and messages stay plain text",
         nullptr,
         {{0, "chat.message",
           chat("cheer", {{"name", "<img src=x onerror=alert(1)>"}}, {{"amount", "{} & 5"}, {"text", "<b>hi</b>"}})}},
         {{"chat", "normal", "<img src=x onerror=alert(1)> cheered {} & 5", "<b>hi</b>"}}},
        {"a switched-off category stays quiet, the others don't",
         {{"categories", {{"chat", {{"enabled", false}}}}}},
         {{0, "chat.message", chat("sub", {{"name", "Ann"}})}, {0, "obs.stream.started", json::object()}},
         {{"stream", "normal", "You're live", "OBS started streaming."}}},
        {"clips and highlights",
         nullptr,
         {{0, "clip.created", {{"reason", "Big play"}, {"id", "c1"}}},
          {1, "clip.created", json::object()},
          {5, "clip.created", {{"reason", 7}}},
          {6, "highlight.detected", {{"reasons", {"Chat spike", "Loud"}}}},
          {40, "highlight.detected", {{"reasons", {5, "Loud"}}}},
          {80, "highlight.detected", {{"reasons", "Chat spike"}}},
          {120, "highlight.detected", json::object()}},
         {{"clips", "normal", "Clip saved", "Big play"},
          {"clips", "normal", "Clip saved", "Fennorack saved a clip."},
          {"clips", "low", "Highlight spotted", "Chat spike"},
          {"clips", "low", "Highlight spotted", ""},
          {"clips", "low", "Highlight spotted", ""},
          {"clips", "low", "Highlight spotted", ""}}},
        {"link problems, thinned by 300 s",
         nullptr,
         {{0, "link.error", {{"app", "fennorack"}, {"detail", "The token was refused"}}},
          {10, "link.error", {{"app", "fennorack"}, {"detail", "Still refused"}}},
          {20, "link.error", {{"app", "vesk"}, {"detail", 5}}},
          {400, "link.error", json::object()}},
         {{"apps", "normal", "fennorack link problem", "The token was refused"},
          {"apps", "normal", "vesk link problem", ""},
          {"apps", "normal", " link problem", ""}}},
        {"kinds without a rule are ignored",
         nullptr,
         {{0, "obs.meters", {{"inputs", json::array()}}},
          {0, "obs.status", {{"status", "connected"}}},
          {0, "obs.state", json::object()},
          {0, "obs.record.started", {{"path", "x"}}},
          {0, "obs.stream.started.extra", json::object()},
          {0, "OBS.STREAM.STARTED", json::object()},
          {0, "notification", {{"title", "loop?"}}},
          {0, "vantore.started", json::object()},
          {0, "system.threshold", {{"cpu", 100}}},
          {0, "", nullptr}},
         {}},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure in this pass; the line number alone would be the
        // same for all cases.
        SCOPED_TRACE(c.name);
        // A new database, bus and clock for each case, so stored preferences and earlier
        // notifications can't hold back or change those of the next one.
        Harness h;
        if (!c.prefs.is_null()) {
            // Stored before the first event, so the whole timeline runs under the same
            // preferences.
            h.put_prefs(c.prefs);
        }
        // Built anew as well, because the frame window, the hold times and the OBS connection flag
        // live in this object. It shares the harness clock, which the steps move.
        NotificationRules rules(h.notifier, h.clock);
        const double start = h.clock->now();
        for (const auto& step : c.steps) {
            // Sets an absolute time instead of adding to the last one: steps at 10 and 25 are 15 s
            // apart. Rows must therefore be in rising order, though several may share one time.
            h.clock->set(start + step.at);
            // The engine hears only the kinds it listens to.
            const auto& kinds = NotificationRules::kinds();
            // The match is exact, so "OBS.STREAM.STARTED" and "obs.stream.started.extra" don't get
            // through. A quiet case thus shows that this filter and `handle` together raise
            // nothing, not which of the two dropped the event.
            if (std::find(kinds.begin(), kinds.end(), step.kind) != kinds.end()) {
                rules.handle(CoreEvent{step.kind, step.data, h.clock->now()});
            }
        }
        // Kept in a variable because the call drains the listener; a second one would return
        // nothing. It doesn't wait either, so it relies on `handle` having published before it
        // returned.
        auto published = h.published();
        EXPECT_EQ(as_expected(published), c.expected);
        // Each notification must be stored as well as published: one that is held back or switched
        // off may not leave a row behind.
        EXPECT_EQ(h.stored().size(), c.expected.size());
        for (const auto& n : published) {
            EXPECT_GT(n["id"].get<std::int64_t>(), 0);
        }
    }
}

// Publishes the events on a bus of its own, drops that bus's only sender and
// lets the rules run on the test's thread: `run` must handle what is held,
// skip what was lost and return at the close.
TEST(NotificationRulesTest, RunSkipsLostEventsAndEndsWhenTheBusCloses)
{
    Harness h;
    NotificationRules rules(h.notifier, h.clock);
    // Room for four events while six are published, so the two oldest are lost. It is held by
    // pointer so that the bus can be destroyed while the receiver lives on. The notifier still
    // publishes on the harness bus, so its output takes no room here.
    auto source = std::make_unique<EventBus>(EventBus::create(4));
    EventReceiver receiver = source->subscribe();
    source->publish("obs.stream.started", json::object());  // overwritten before it is read
    source->publish("obs.stream.stopped", json::object());  // overwritten too
    source->publish("link.error", {{"app", "vesk"}, {"detail", "Timed out"}});
    source->publish("clip.created", {{"reason", "Clutch"}});
    source->publish("obs.meters", json::object());
    source->publish("audio.device.connected", {{"name", "Cam Mic"}});
    // Closes the bus. Without this `run` would go on waiting after the last event and the test
    // would hang, since nobody sets `stop`.
    source.reset();

    std::atomic<bool> stop{false};
    // Runs on this thread, so its return is itself part of the check: only the close can have
    // ended it.
    rules.run(receiver, stop);

    // Four events survive but three notifications result, because "obs.meters" has no rule.
    // Getting all three also shows that a loss report doesn't end the loop.
    EXPECT_EQ(as_expected(h.published()), (std::vector<Expected>{
                                              {"apps", "normal", "vesk link problem", "Timed out"},
                                              {"clips", "normal", "Clip saved", "Clutch"},
                                              {"audio", "low", "Cam Mic connected", ""},
                                          }));
}

TEST(NotificationRulesTest, EngineFollowsTheNotifiersBusUntilStopped)
{
    Harness h;
    std::atomic<bool> stop{false};
    // The harness listener is already counted, so the test looks for a change from this number
    // instead of a fixed count.
    const std::size_t before = h.bus.subscriber_count();
    std::thread engine([&] { run_notify_engine(h.notifier, stop); });

    // Events published before the engine subscribed would be lost; wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Bounded by the steady clock because the harness clock stands still unless a test moves it.
    // The same deadline also covers the wait for the notification below.
    while (h.bus.subscriber_count() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(h.bus.subscriber_count(), before + 1);

    h.bus.publish("obs.stream.started", json::object());
    EventPtr notification;
    while (notification == nullptr && std::chrono::steady_clock::now() < deadline) {
        // The listener also hears the "obs.stream.started" event published above, so other kinds
        // are passed over. The 500 ms limit brings the loop back to check the deadline even when
        // nothing arrives.
        Received got = h.listener.recv_for(std::chrono::milliseconds(500));
        if (auto* event = std::get_if<EventPtr>(&got); event != nullptr && (*event)->kind == "notification") {
            notification = *event;
        }
    }
    // Set before the waker is called, so that an engine woken by it already finds the flag true.
    // In the other order it could look too early and go back to waiting, for up to STOP_POLL.
    stop = true;
    h.bus.waker()();
    // After this the engine no longer touches `h` or `stop`, which it holds by reference, and the
    // subscriber count below is final.
    engine.join();

    // Checked only after the join: a failed ASSERT leaves the test at once, and destroying a
    // thread that is still joinable ends the whole process. It also guards the reads of
    // `notification` below.
    ASSERT_NE(notification, nullptr);
    EXPECT_EQ(notification->data["title"], "You're live");
    EXPECT_EQ(notification->data["category"], "stream");
    // Back to the starting count, which shows that the engine gave up its subscription when it
    // returned.
    EXPECT_EQ(h.bus.subscriber_count(), before);
    // The engine's own `notification` event went by it without raising another.
    EXPECT_EQ(h.stored().size(), 1u);
}

}  // namespace
}  // namespace vantore
