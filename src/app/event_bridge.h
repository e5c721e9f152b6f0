#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "platform/shell/shell.h"

namespace vantore {

// The kinds the page hears about, as the shell event `core`; the rest stay
// in the back end.
inline constexpr std::array<std::string_view, 24> forwarded_event_kinds = {
    "system.sample",      "obs.status",         "obs.state",          "obs.stats",
    "obs.scene.changed",  "obs.input.mute",     "obs.meters",         "obs.stream.started",
    "obs.stream.stopped", "obs.record.started", "obs.record.stopped", "obs.source.visibility",
    "audio.devices",      "link.status",        "notification",       "automation.ran",
    "chat.message",       "clip.created",       "profile.applied",    "update.available",
    "multistream.status", "studio.status",      "engine.status",      "engine.output.stopped",
};

bool is_forwarded_kind(std::string_view kind);

struct Toast {
    std::string title;
    std::string body;
};

// The desktop toast for a `notification` event's data, if any: only when
// `toast` is true; while the main window has the focus only for priority
// "high". `window_focused` is none when there is no window.
std::optional<Toast> toast_for(const nlohmann::json& data, std::optional<bool> window_focused);

// The `core` event's payload: {kind, data, ts} in this order.
std::string core_event_payload(const CoreEvent& event);

// Passes one event on: a toast first when it asks for one, then the `core`
// event. Kinds that aren't forwarded are dropped.
void forward_event(ShellEvents& shell, const CoreEvent& event);

// Whether a page can hear the bridge's events. While there is no window only
// `notification` (for its toasts) wakes the bridge; the page's calls bring
// every forwarded kind back. Any thread.
class PageAudience {
public:
    // The page called in: it hears events from now on.
    void page_called();

private:
    friend void forward_core_events(ShellEvents&, EventBus, const std::atomic<bool>&, PageAudience*);
    void attach(EventReceiver* receiver);
    // No window: back to `notification` only.
    void window_gone();

    std::mutex m_mutex;
    EventReceiver* m_receiver = nullptr;
    bool m_heard = false;
};

// The event bridge: subscribes to `bus` on its first run and forwards events
// until `stop` is set. Events before the subscription never reach the page;
// lost events are skipped silently. With an `audience`, it listens to every
// forwarded kind only while a page hears them.
void forward_core_events(ShellEvents& shell, EventBus bus, const std::atomic<bool>& stop,
                         PageAudience* audience = nullptr);

}  // namespace vantore
