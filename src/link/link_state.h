#pragma once

// What the sibling-app link client knows, as the rest of the program reads
// it: statuses, the chat buffer (last 50, oldest first) and the recent clips.
// The client that fills it comes with the link area; until then it stays
// empty.

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"

namespace vantore {

class LinkClientState {
public:
    static constexpr std::size_t CHAT_KEEP = 50;

    explicit LinkClientState(EventBus events) : m_events(std::move(events)) {}

    std::vector<nlohmann::json> statuses() const;
    std::vector<nlohmann::json> newest_chat(std::size_t max) const;  // newest first
    std::vector<nlohmann::json> clips() const;
    void push_chat(nlohmann::json message);

private:
    EventBus m_events;
    mutable std::mutex m_status_mutex;
    std::vector<nlohmann::json> m_statuses;
    mutable std::mutex m_chat_mutex;
    std::deque<nlohmann::json> m_chat;
    mutable std::mutex m_clips_mutex;
    std::vector<nlohmann::json> m_clips;
};

}  // namespace vantore
