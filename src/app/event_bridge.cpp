/*
 * Passes back-end events on to the desktop shell, as toasts and as JSON for the page.
 * forward_core_events() waits on its bus subscription in the calling thread and sends what it
 * receives through forward_event(). Page calls reach PageAudience from outside that loop; its
 * mutex guards the pointer to the loop's receiver and whether a page has called, and from these it
 * widens or narrows what the receiver hears.
 */
#include "app/event_bridge.h"

#include <algorithm>
#include <chrono>

namespace vantore {

namespace {

// How often the bridge looks at its stop flag while nothing happens.

}  // namespace

bool is_forwarded_kind(std::string_view kind)
{
    return std::find(forwarded_event_kinds.begin(), forwarded_event_kinds.end(), kind) != forwarded_event_kinds.end();
}

std::optional<Toast> toast_for(const nlohmann::json& data, std::optional<bool> window_focused)
{
    if (!data.is_object()) {
        return std::nullopt;
    }
    auto wanted = data.find("toast");
    // Only a JSON true counts; text such as "true" gives no toast.
    if (wanted == data.end() || !wanted->is_boolean() || !wanted->get<bool>()) {
        return std::nullopt;
    }
    // No window counts as not focused, so any priority passes. With the focus, "high" must match
    // exactly; "High" stays quiet.
    if (window_focused.value_or(false)) {
        auto priority = data.find("priority");
        if (priority == data.end() || !priority->is_string() || priority->get_ref<const std::string&>() != "high") {
            return std::nullopt;
        }
    }
    Toast toast{"VANTORE", ""};
    auto title = data.find("title");
    if (title != data.end() && title->is_string()) {
        toast.title = title->get<std::string>();
    }
    auto body = data.find("body");
    if (body != data.end() && body->is_string()) {
        toast.body = body->get<std::string>();
    }
    return toast;
}

std::string core_event_payload(const CoreEvent& event)
{
    // ordered_json keeps the order of insertion; plain json would sort the keys and put data
    // before kind.
    nlohmann::ordered_json payload;
    payload["kind"] = event.kind;
    payload["data"] = event.data;
    payload["ts"] = event.ts;
    // Text that isn't UTF-8 must not cost the event.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void forward_event(ShellEvents& shell, const CoreEvent& event)
{
    if (!is_forwarded_kind(event.kind)) {
        return;
    }
    if (event.kind == "notification") {
        if (auto toast = toast_for(event.data, shell.main_window_focused())) {
            shell.show_toast(std::move(toast->title), std::move(toast->body));
        }
    }
    shell.emit("core", core_event_payload(event));
}

// Runs at every page call, but changes the receiver only on the first one since the window was
// gone. Without a receiver the call is remembered, and attach() applies it later.
void PageAudience::page_called()
{
    std::lock_guard lock(m_mutex);
    if (!m_heard && m_receiver != nullptr) {
        m_receiver->listen_to({forwarded_event_kinds.begin(), forwarded_event_kinds.end()});
    }
    m_heard = true;
}

void PageAudience::attach(EventReceiver* receiver)
{
    std::lock_guard lock(m_mutex);
    m_receiver = receiver;
    if (m_receiver != nullptr) {
        if (m_heard) {
            m_receiver->listen_to({forwarded_event_kinds.begin(), forwarded_event_kinds.end()});
        } else {
            m_receiver->listen_to({"notification"});
        }
    }
}

void PageAudience::window_gone()
{
    std::lock_guard lock(m_mutex);
    if (m_heard && m_receiver != nullptr) {
        m_receiver->listen_to({"notification"});
    }
    m_heard = false;
}

void forward_core_events(ShellEvents& shell, EventBus bus, const std::atomic<bool>& stop, PageAudience* audience)
{
    EventReceiver receiver = audience != nullptr
                                 ? bus.subscribe({"notification"})
                                 : bus.subscribe({forwarded_event_kinds.begin(), forwarded_event_kinds.end()});
    if (audience != nullptr) {
        audience->attach(&receiver);
    }
    while (!stop.load()) {
        Received received = receiver.recv_until(stop);
        if (std::holds_alternative<Closed>(received)) {
            break;
        }
        if (auto* event = std::get_if<EventPtr>(&received)) {
            // The event in hand is still forwarded after the switch; only later ones are narrowed.
            if (audience != nullptr && !shell.main_window_focused().has_value()) {
                audience->window_gone();
            }
            forward_event(shell, **event);
        }
    }
    // The receiver is a local of this function, so the audience must let go of it before the
    // return; a later page call would otherwise use a dead pointer.
    if (audience != nullptr) {
        audience->attach(nullptr);
    }
}

}  // namespace vantore
