#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/event_bus.h"

namespace vantore {

class Store;

using json = nlohmann::json;

// One notification category with the label the front end shows and the
// defaults of its preferences.
struct NotifyCategory {
    std::string_view id;
    std::string_view label;
    bool enabled;
    bool toast;
    bool sound;
};

inline constexpr std::array<NotifyCategory, 8> NOTIFY_CATEGORIES = {{
    {"stream", "Stream start, stop and connection drops", true, true, true},
    {"obs", "OBS connection and errors", true, true, true},
    {"audio", "Audio devices", true, true, true},
    {"system", "Performance warnings", true, true, true},
    {"clips", "Clips and highlights (Fennorack)", true, true, false},
    {"chat", "Subs, cheers and Super Chats (Quorvane VESK)", true, false, false},
    {"automation", "Automations", true, false, false},
    {"apps", "Apps and integrations", true, true, false},
}};

// The settings key of the user's notification preferences.
inline constexpr std::string_view NOTIFY_PREFS_KEY = "notify_prefs";

// `NotifyPrefs` as it is before the user changes anything.
json default_notify_prefs();

// Merges a stored `notify_prefs` value over the defaults: top-level keys
// replace or add, a known category's stored entry replaces its whole default
// entry, unknown categories are dropped; anything that isn't an object leaves
// the defaults.
json merge_notify_prefs(const std::optional<json>& stored);

// The one way any part of the program raises a user notification: applies the
// user's preferences, drops repeats, keeps the newest 1000 in the database and
// publishes `notification` on the bus.
class Notifier {
public:
    Notifier(std::shared_ptr<Store> store, EventBus events, std::shared_ptr<Clock> clock = SystemClock::shared());

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Never fails: a notification that can't be stored is still published,
    // with id 0. A `dedupe_s` of 0 never drops anything.
    void notify(std::string_view category, std::string_view priority, std::string_view title, std::string_view body,
                double dedupe_s);

    // The merged `NotifyPrefs` object; defaults when the stored value can't be used.
    json load_prefs() const;

    const EventBus& events() const { return m_events; }
    Store& store() const { return *m_store; }
    const std::shared_ptr<Clock>& clock() const { return m_clock; }

    // How many category-and-title keys the repeat filter currently remembers.
    std::size_t remembered_keys() const;

private:
    struct Sent {
        double at = 0.0;  // when the last notification with this key went through
        double window = 0.0;  // its dedupe time; the entry is useless once it has passed
    };

    // Whether the key may go through now; remembers it when it may.
    bool pass_repeat_filter(const std::string& key, double now, double dedupe_s);

    std::shared_ptr<Store> m_store;
    EventBus m_events;
    std::shared_ptr<Clock> m_clock;

    mutable std::mutex m_last_sent_mutex;
    std::unordered_map<std::string, Sent> m_last_sent;
};

// Replaces every byte sequence that isn't valid UTF-8 with U+FFFD, so text
// from outside (app names, error texts, viewer names) can always be written
// out as JSON.
std::string valid_utf8(std::string_view text);

}  // namespace vantore
