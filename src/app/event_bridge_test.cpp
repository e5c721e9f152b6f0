/*
 * Tests what the event bridge sends to the shell: which kinds pass, the exact payload, when a
 * toast appears, and what the bridge hears with and without a page. RecordingShell takes the
 * shell's place and keeps each emit and toast as a line of text in order of arrival. Tests with a
 * bridge thread wait for its subscription before publishing, since earlier events would be lost,
 * and end by setting the stop flag, waking the bus and joining, in that order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/event_bridge.h"

namespace vantore {
namespace {

using nlohmann::json;

// Records what the bridge does to the shell.
class RecordingShell final : public ShellEvents {
public:
    std::optional<bool> focused;

    void emit(std::string_view event, std::string payload) override
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back("emit " + std::string(event) + " " + payload);
        m_cv.notify_all();
    }
    std::optional<bool> main_window_focused() const override { return focused; }
    // Doesn't notify: forward_event() follows a toast with an emit, and that wakes wait_for().
    void show_toast(std::string title, std::string body) override
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back("toast " + title + "|" + body);
    }

    std::vector<std::string> log()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    // Counts all lines, toasts included, and gives up with false after ten seconds, so a lost
    // event fails the test instead of hanging it.
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_log.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_log;
};

TEST(EventBridge, ForwardsExactlyTheTwentyFourKindsInOrder)
{
    auto bus = EventBus::create();
    RecordingShell shell;
    std::atomic<bool> stop{false};
    std::thread bridge([&] { forward_core_events(shell, bus, stop); });
    while (bus.subscriber_count() == 0) {
        std::this_thread::yield();
    }

    std::vector<std::string> kinds(forwarded_event_kinds.begin(), forwarded_event_kinds.end());
    // Kinds that stay in the back end, interleaved with forwarded ones,
    // including near misses of forwarded names.
    const char* kept_back[] = {"ui.closed", "vantore.started", "OBS.STATUS",        "obs.status ",
                               "obs",       "kavro.delta",     "notification.read", ""};
    std::size_t i = 0;
    // Each forwarded kind is followed by one that must be dropped. With 24 kinds and 8 such names,
    // i % 8 sends each of those three times.
    for (const auto& kind : kinds) {
        bus.publish_at(kind, json{{"n", i}}, 100.5 + static_cast<double>(i));
        bus.publish_at(kept_back[i % std::size(kept_back)], json{{"n", i}}, 1.0);
        ++i;
    }
    ASSERT_TRUE(shell.wait_for(kinds.size()));
    stop = true;
    bus.waker()();
    bridge.join();

    auto log = shell.log();
    ASSERT_EQ(log.size(), kinds.size());
    // For k = 3 the line is emit core {"kind":"obs.stats","data":{"n":3},"ts":103.5}, so mixed-up
    // data or times show as well as a wrong order.
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(kinds[k]);
        nlohmann::ordered_json expected;
        expected["kind"] = kinds[k];
        expected["data"] = {{"n", k}};
        expected["ts"] = 100.5 + static_cast<double>(k);
        EXPECT_EQ(log[k], "emit core " + expected.dump());
    }
    // The notification above has no toast flag: no toast.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.rfind("toast", 0) == 0; }), 0);
}

TEST(EventBridge, PayloadKeepsKindDataTsOrderAndExactValues)
{
    // The data's keys go in as z, a and come out sorted, as plain json keeps them, while the outer
    // three hold their order. The time ends in .125, which a double holds exactly.
    CoreEvent event{"obs.stats", json::parse(R"({"z":1,"a":[true,null]})"), 1723456789.125};
    EXPECT_EQ(core_event_payload(event), R"({"kind":"obs.stats","data":{"a":[true,null],"z":1},"ts":1723456789.125})");
    // The byte ff is never valid in UTF-8; it comes out as the replacement character, bytes ef bf
    // bd, and the text around it stays.
    CoreEvent broken{"chat.message", json("bad \xff text"), 0.0};
    EXPECT_EQ(core_event_payload(broken), "{\"kind\":\"chat.message\",\"data\":\"bad \xef\xbf\xbd text\",\"ts\":0.0}");
}

TEST(EventBridge, ToastDecisionTable)
{
    struct Case {
        const char* name;
        json data;
        std::optional<bool> focused;
        std::optional<Toast> expected;
    };
    const json normal = {{"toast", true}, {"priority", "normal"}, {"title", "Raid"}, {"body", "<b>50</b> viewers"}};
    const json high = {{"toast", true}, {"priority", "high"}, {"title", "Stream down"}, {"body", "x"}};
    const Case cases[] = {
        {"in the tray: any priority", normal, std::nullopt, Toast{"Raid", "<b>50</b> viewers"}},
        {"window without focus: any priority", normal, false, Toast{"Raid", "<b>50</b> viewers"}},
        {"focused window: normal is quiet", normal, true, std::nullopt},
        {"focused window: high shows", high, true, Toast{"Stream down", "x"}},
        {"focused window: High in other case is quiet",
         {{"toast", true}, {"priority", "High"}, {"title", "t"}},
         true,
         std::nullopt},
        {"toast false", {{"toast", false}, {"priority", "high"}}, std::nullopt, std::nullopt},
        {"toast as text", {{"toast", "true"}, {"priority", "high"}}, std::nullopt, std::nullopt},
        {"no toast member", {{"priority", "high"}, {"title", "t"}}, std::nullopt, std::nullopt},
        {"data not an object", json::array({true}), std::nullopt, std::nullopt},
        {"no text title or body",
         {{"toast", true}, {"title", 5}, {"body", nullptr}},
         std::nullopt,
         Toast{"VANTORE", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto toast = toast_for(c.data, c.focused);
        ASSERT_EQ(toast.has_value(), c.expected.has_value());
        if (toast) {
            EXPECT_EQ(toast->title, c.expected->title);
            EXPECT_EQ(toast->body, c.expected->body);
        }
    }
}

TEST(EventBridge, ToastComesBeforeTheCoreEventAndOnlyForNotifications)
{
    RecordingShell shell;
    // With the focus on the window only "high" lets a toast through, so all three events are given
    // that priority.
    shell.focused = true;
    json wants = {{"toast", true}, {"priority", "high"}, {"title", "Live"}, {"body", "b"}};
    forward_event(shell, CoreEvent{"notification", wants, 2.0});
    forward_event(shell, CoreEvent{"chat.message", wants, 3.0});
    forward_event(shell, CoreEvent{"ui.closed", wants, 4.0});
    auto log = shell.log();
    // Three events give three lines: a toast and an emit for the notification, an emit for
    // chat.message, nothing for ui.closed.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "toast Live|b");
    EXPECT_EQ(log[1].rfind("emit core {\"kind\":\"notification\"", 0), 0u);
    EXPECT_EQ(log[2].rfind("emit core {\"kind\":\"chat.message\"", 0), 0u);
}

TEST(EventBridge, GoesOnAfterFallingBehind)
{
    // The test publishes 51 events on a bus created with 4, so the bridge may lose some. How many
    // depends on timing, which is why only the last one is checked.
    auto bus = EventBus::create(4);
    RecordingShell shell;
    // Fill the ring before the bridge reads: it must skip the lag notice and
    // carry on with what is still held.
    std::atomic<bool> stop{false};
    std::thread bridge([&] { forward_core_events(shell, bus, stop); });
    while (bus.subscriber_count() == 0) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 50; ++i) {
        bus.publish_at("obs.meters", json{{"i", i}}, 1.0);
    }
    bus.publish_at("obs.status", json{{"last", true}}, 2.0);
    // back() needs a log that isn't empty, so the first line is awaited before the loop. The loop
    // then polls for about five seconds at most, 1000 times 5 ms.
    ASSERT_TRUE(shell.wait_for(1));
    for (int tries = 0; tries < 1000 && shell.log().back().find("last") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    bus.waker()();
    bridge.join();
    EXPECT_NE(shell.log().back().find("\"kind\":\"obs.status\""), std::string::npos);
}

}  // namespace
}  // namespace vantore

namespace vantore {
namespace {

// With no window only notifications reach the bridge; a page's call brings
// every forwarded kind back until the window is gone again.
TEST(EventBridge, ListensToEveryKindOnlyWhileAPageHearsThem)
{
    auto bus = EventBus::create();
    RecordingShell shell;  // no window: focused is none
    PageAudience audience;
    std::atomic<bool> stop{false};
    std::thread bridge([&] { forward_core_events(shell, bus, stop, &audience); });
    while (bus.subscriber_count() == 0) {
        std::this_thread::yield();
    }
    auto kinds_emitted = [&] {
        std::vector<std::string> kinds;
        for (const auto& line : shell.log()) {
            if (line.rfind("emit core ", 0) == 0) {
                // 10 is the length of "emit core " with its last space, so the rest of the line is
                // the JSON.
                kinds.push_back(json::parse(line.substr(10))["kind"]);
            }
        }
        return kinds;
    };
    // Has no toast flag, so each notification adds one line and wait_for() counts just emits.
    const json note = {{"title", "t"}};

    // Never reaches the log: until a page calls, the bridge listens to notification only.
    bus.publish("system.sample", json::object());
    bus.publish("notification", note);
    ASSERT_TRUE(shell.wait_for(1));
    // The audience changes what the one receiver hears; it doesn't subscribe again.
    EXPECT_EQ(bus.subscriber_count(), 1u);

    shell.focused = false;  // a window opened and its page called in
    audience.page_called();
    bus.publish("system.sample", json::object());
    ASSERT_TRUE(shell.wait_for(2));

    shell.focused = std::nullopt;  // the window is gone
    // Still heard, as the bridge hasn't yet noticed that the window is gone. On this event it
    // finds no window, narrows the receiver and then emits, so once the third line is there the
    // next system.sample is no longer heard.
    bus.publish("obs.status", json::object());
    ASSERT_TRUE(shell.wait_for(3));
    bus.publish("system.sample", json::object());
    bus.publish("notification", note);
    ASSERT_TRUE(shell.wait_for(4));

    stop = true;
    bus.waker()();
    bridge.join();
    EXPECT_EQ(kinds_emitted(),
              (std::vector<std::string>{"notification", "system.sample", "obs.status", "notification"}));
}

}  // namespace
}  // namespace vantore
