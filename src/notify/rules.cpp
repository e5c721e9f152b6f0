/*
 * Turns events from the bus into user notifications. run_notify_engine subscribes to the listed
 * kinds and runs a loop that passes each event to handle, which either notifies at once or calls
 * the on_ method for that kind. Some of these remember things between events: the frame counters
 * at the start of a window, when a metric reached its warning level, and whether OBS was
 * connected. Each of these has its own mutex, which is released before the notifier is called.
 * Preferences and repeats are left to the notifier, so the rules may raise the same notification
 * again and again.
 */
#include "notify/rules.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json_read.h"
#include "core/result.h"
#include "core/text.h"
#include "notify/notifier.h"

namespace vantore {

namespace {

// Text field of an event's data; anything but a JSON string counts as missing.
std::optional<std::string_view> text_field(const json& data, const char* key)
{
    const json* v = json_find(data, key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    // The view points into the event's own string, so it must not be used after the data is gone.
    return std::string_view(v->get_ref<const std::string&>());
}

// Returns a copy that no longer depends on the event. The fallback stands in for a missing or
// mistyped field, not for an empty one: a "reason" of "" gives an empty text.
std::string text_or(const json& data, const char* key, std::string_view fallback)
{
    return std::string(text_field(data, key).value_or(fallback));
}

// Number field of an event's data, whether sent as an integer or a float.
// Values that aren't finite are as good as missing.
std::optional<double> number_field(const json& data, const char* key)
{
    const json* v = json_find(data, key);
    if (v == nullptr || !v->is_number()) {
        return std::nullopt;
    }
    double value = v->get<double>();
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A window must hold this many frames before its share of drops is judged.
constexpr double FRAME_WINDOW = 300.0;
// Reaching the value is enough: 6 dropped frames out of 300 are exactly 2 percent and warn.
constexpr double DROP_WARN_PCT = 2.0;

// Seconds a metric has to stay at its level before the user is warned.
constexpr double DEFAULT_WARN_FOR_S = 20.0;

constexpr std::string_view BUSY_ADVICE = "Your stream may drop frames. Close apps you don't need.";
constexpr std::string_view HOT_ADVICE =
    "Your PC is running hot. Check its fans and airflow, or lower your game's settings.";

// Ties a measured value to the preference with its level and to the words of the warning.
// on_system_sample goes through the whole table, so a further metric needs a row here and no new
// code there.
struct WarnRow {
    const char* metric;  // field of `system.sample`
    const char* threshold_key;  // preference holding the level
    // Stands in when the preference is missing, mistyped or not above 0.
    double default_level;
    std::string_view label;
    std::string_view unit;
    std::string_view advice;
};

constexpr WarnRow WARN_ROWS[] = {
    {"ram_pct", "ram_warn", 90.0, "Memory", "%", BUSY_ADVICE},
    {"cpu", "cpu_warn", 95.0, "CPU", "%", BUSY_ADVICE},
    {"gpu_temp", "gpu_temp_warn", 85.0, "GPU temperature", "°C", HOT_ADVICE},
    {"cpu_temp", "cpu_temp_warn", 90.0, "CPU temperature", "°C", HOT_ADVICE},
};

// A level of 0 or below would warn on an idle PC, and a negative hold time
// means nothing; such values fall back to the defaults like mistyped ones.
double level_pref(const json& prefs, const char* key, double fallback)
{
    auto value = number_field(prefs, key);
    return value && *value > 0.0 ? *value : fallback;
}

// Unlike a level, a hold time of 0 is accepted: the warning then comes with the first sample that
// reaches the level.
double hold_pref(const json& prefs)
{
    auto value = number_field(prefs, "warn_for_s");
    return value && *value >= 0.0 ? *value : DEFAULT_WARN_FOR_S;
}

// Gives no title for kinds that aren't worth a notification, which makes on_chat_message drop the
// message. The amount is used for cheers and Super Chats alone.
std::optional<std::string> chat_title(std::string_view kind, const std::string& name, const std::string& amount)
{
    if (kind == "gift") {
        return format("{} gifted subs", name);
    }
    if (kind == "member") {
        return format("{} became a member", name);
    }
    if (kind == "cheer") {
        return format("{} cheered {}", name, amount);
    }
    if (kind == "superchat") {
        return format("Super Chat from {}: {}", name, amount);
    }
    if (kind == "sub" || kind == "resub") {
        return format("{} subscribed", name);
    }
    return std::nullopt;
}

}  // namespace

NotificationRules::NotificationRules(std::shared_ptr<Notifier> notifier, std::shared_ptr<Clock> clock)
    : m_notifier(std::move(notifier)), m_clock(std::move(clock))
{
    VANTORE_ASSERT(m_notifier != nullptr, "the notification rules need the notifier");
    // Without a clock of their own the rules use the notifier's, so hold times and dedupe windows
    // are measured on the same time. The member is read here because the parameter has been moved
    // from.
    if (m_clock == nullptr) {
        m_clock = m_notifier->clock();
    }
}

// The subscription is made from this list, so it has to name the same kinds as the branches of
// handle. A kind that has a branch but is missing here isn't subscribed to. The list is built
// once, on the first call, and the reference stays valid.
const std::vector<std::string>& NotificationRules::kinds()
{
    static const std::vector<std::string> all = {
        "obs.stats",
        "system.sample",
        "obs.stream.started",
        "obs.stream.stopped",
        "obs.stream.reconnecting",
        "obs.record.stopped",
        "obs.connected",
        "obs.disconnected",
        "audio.device.connected",
        "audio.device.disconnected",
        "clip.created",
        "highlight.detected",
        "chat.message",
        "link.error",
    };
    return all;
}

void NotificationRules::handle(const CoreEvent& event)
{
    const std::string& kind = event.kind;
    const json& data = event.data;
    Notifier& n = *m_notifier;

    // The frequent kinds (meters, samples, stats) come first; everything
    // unrelated falls through after a few length-first string compares.
    if (kind == "obs.stats") {
        on_stream_stats(data);
    } else if (kind == "system.sample") {
        on_system_sample(data);
    } else if (kind == "obs.stream.started") {
        n.notify("stream", "normal", "You're live", "OBS started streaming.", 5);
    } else if (kind == "obs.stream.stopped") {
        n.notify("stream", "normal", "Stream ended", "OBS stopped streaming.", 5);
    } else if (kind == "obs.stream.reconnecting") {
        n.notify("stream", "high", "Stream connection dropped", "OBS is reconnecting to your streaming service.", 20);
    } else if (kind == "obs.record.stopped") {
        n.notify("stream", "low", "Recording saved", text_or(data, "path", ""), 5);
    } else if (kind == "obs.connected") {
        on_obs_connected();
    } else if (kind == "obs.disconnected") {
        on_obs_disconnected(data);
    } else if (kind == "audio.device.connected") {
        on_audio_device(data, true);
    } else if (kind == "audio.device.disconnected") {
        on_audio_device(data, false);
    } else if (kind == "clip.created") {
        n.notify("clips", "normal", "Clip saved", text_or(data, "reason", "Fennorack saved a clip."), 3);
    } else if (kind == "highlight.detected") {
        std::string body;
        if (data.is_object()) {
            auto reasons = data.find("reasons");
            // The order of the checks matters: front() may not be called on an empty array, and
            // get would throw if the first reason weren't a string. If a check fails, the body
            // stays empty.
            if (reasons != data.end() && reasons->is_array() && !reasons->empty() && reasons->front().is_string()) {
                body = reasons->front().get<std::string>();
            }
        }
        n.notify("clips", "low", "Highlight spotted", body, 30);
    } else if (kind == "chat.message") {
        on_chat_message(data);
    } else if (kind == "link.error") {
        n.notify("apps", "normal", format("{} link problem", text_or(data, "app", "")), text_or(data, "detail", ""),
                 300);
    }
}

// Judges the share of dropped frames window by window, from the difference between two readings of
// running counters. With a base of 10 skipped in 1000 frames, a reading at 1200 is too early (200
// frames) and keeps the base. At 1300 with 19 skipped the share is 9 * 100 / 300 = 3 percent,
// which warns, and this reading becomes the next base.
void NotificationRules::on_stream_stats(const json& data)
{
    std::optional<double> share;
    {
        std::lock_guard lock(m_frame_drops_mutex);
        auto active = data.is_object() ? data.find("active") : data.end();
        if (!data.is_object() || active == data.end() || !active->is_boolean() || !active->get<bool>()) {
            // Streaming stopped: the next stream starts a fresh window.
            m_frame_drops.active = false;
            return;
        }
        double skipped = number_field(data, "skipped").value_or(0.0);
        double total = number_field(data, "total").value_or(0.0);
        FrameDrops& base = m_frame_drops;
        if (base.active && total < base.total) {
            // The counters went back (a new output): measure from here.
            base = FrameDrops{true, skipped, total};
            return;
        }
        // The first reading of a stream just sets the base: the difference below is then 0 and the
        // method returns.
        if (!base.active) {
            base = FrameDrops{true, skipped, total};
        }
        double frames = total - base.total;
        if (frames < FRAME_WINDOW) {
            return;
        }
        // There are at least 300 frames at this point, so the division can't be by zero.
        share = (skipped - base.skipped) * 100.0 / frames;
        // The base moves on whether or not a warning follows, so an old burst of drops doesn't
        // count in the next window.
        base = FrameDrops{true, skipped, total};
    }
    // share is set here, because each path that leaves it empty has already returned. The title is
    // fixed, so a new percentage in the body doesn't get past the 300 s repeat filter.
    if (*share >= DROP_WARN_PCT) {
        m_notifier->notify("stream", "high", "Your stream is dropping frames",
                           format("{:.0}% of frames dropped just now. Your upload can't keep up: lower the bitrate, "
                                  "or stream to fewer platforms.",
                                  *share),
                           300);
    }
}

void NotificationRules::on_system_sample(const json& data)
{
    // Read anew for each sample, so changed levels and hold times count from the next sample on.
    const json prefs = m_notifier->load_prefs();
    const double warn_for = hold_pref(prefs);
    for (const WarnRow& row : WARN_ROWS) {
        auto value = number_field(data, row.metric);
        if (!value) {
            // A sample without this metric neither starts nor ends its hold time.
            continue;
        }
        const double level = level_pref(prefs, row.threshold_key, row.default_level);
        const double now = m_clock->now();
        bool warn = false;
        {
            std::lock_guard lock(m_warn_since_mutex);
            if (*value < level) {
                // Falling below the level even once starts the wait over. With 20 s, a metric that
                // is high from 100, low at 110 and high again from 112 can't warn before 132.
                m_warn_since.erase(row.metric);
                continue;
            }
            // try_emplace leaves an existing entry alone, so the time stays that of the first
            // sample at or above the level. Overwriting it would keep the elapsed time at 0.
            auto [it, inserted] = m_warn_since.try_emplace(row.metric, now);
            // Kept while the level holds: later samples warn again and the
            // notifier's dedupe time thins them out.
            warn = now - it->second >= warn_for;
        }
        if (warn) {
            m_notifier->notify("system", "high", format("{} at {:.0}{}", row.label, *value, row.unit), row.advice, 600);
        }
    }
}

void NotificationRules::on_obs_connected()
{
    std::lock_guard lock(m_obs_was_connected_mutex);
    m_obs_was_connected = true;
}

// A rejected password is reported even if OBS was never connected, since the flag would otherwise
// keep it quiet. Both cases clear the flag, so further plain disconnects are silent until
// obs.connected arrives.
void NotificationRules::on_obs_disconnected(const json& data)
{
    // A missing or mistyped status is an empty optional, which doesn't equal "auth_failed".
    const bool auth_failed = text_field(data, "status") == std::optional<std::string_view>("auth_failed");
    {
        std::lock_guard lock(m_obs_was_connected_mutex);
        // Failed attempts to reach an OBS that never answered stay quiet; a
        // lost connection is told once until OBS is back.
        if (!m_obs_was_connected && !auth_failed) {
            return;
        }
        m_obs_was_connected = false;
    }
    m_notifier->notify("obs", "high", auth_failed ? "OBS rejected the password" : "OBS disconnected",
                       text_or(data, "detail", ""), 30);
}

void NotificationRules::on_audio_device(const json& data, bool connected)
{
    if (connected) {
        m_notifier->notify("audio", "low", format("{} connected", text_or(data, "name", "")), "", 10);
        return;
    }
    auto name = text_field(data, "name");
    // An empty name counts as missing here, so the title doesn't begin with a blank.
    std::string_view shown = name && !name->empty() ? *name : std::string_view("An audio device");
    // The hint about viewers is for inputs such as a microphone; another or a missing flow leaves
    // the body empty.
    const bool input = text_field(data, "flow") == std::optional<std::string_view>("input");
    m_notifier->notify("audio", "high", format("{} disconnected", shown), input ? "Your viewers may not hear you." : "",
                       10);
}

void NotificationRules::on_chat_message(const json& data)
{
    auto kind = text_field(data, "kind");
    if (!kind) {
        return;
    }
    std::string name = "Someone";
    if (auto user = data.find("user"); user != data.end()) {
        // A user without a usable name is shown as "Someone", just like a message without a user.
        name = text_or(*user, "name", "Someone");
    }
    auto title = chat_title(*kind, name, text_or(data, "amount", ""));
    if (!title) {
        return;
    }
    // No dedupe time, because two equal titles can be two real events, such as the same viewer
    // cheering the same amount twice.
    m_notifier->notify("chat", "normal", *title, text_or(data, "text", ""), 0);
}

// Blocks the calling thread until the stop flag is set or the bus is closed. Events are handled
// here one at a time, in the order they are received.
void NotificationRules::run(EventReceiver& receiver, const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        Received got = receiver.recv_until(stop);
        if (auto* event = std::get_if<EventPtr>(&got)) {
            handle(**event);
        } else if (std::holds_alternative<Closed>(got)) {
            return;
        }
        // Lagged: the lost events are gone, go on with the next one.
        // TimedOut: the stop flag was set.
    }
}

void run_notify_engine(std::shared_ptr<Notifier> notifier, const std::atomic<bool>& stop, std::shared_ptr<Clock> clock)
{
    // Has to come before the next line, which moves the notifier away and leaves this pointer
    // empty.
    EventReceiver receiver = notifier->events().subscribe(NotificationRules::kinds());
    NotificationRules rules(std::move(notifier), std::move(clock));
    rules.run(receiver, stop);
}

}  // namespace vantore
