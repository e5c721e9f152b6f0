/*
 * Keeps statuses, chat and clips each under its own mutex and hands out copies, which callers read
 * without a lock.
 */
#include "link/link_state.h"

namespace vantore {

using json = nlohmann::json;

std::vector<json> LinkClientState::statuses() const
{
    std::lock_guard lock(m_status_mutex);
    return m_statuses;
}

std::vector<json> LinkClientState::newest_chat(std::size_t max) const
{
    std::lock_guard lock(m_chat_mutex);
    std::vector<json> out;
    // Walks back from the end where push_chat adds: of 1, 2, 3 with max 2 it gives 3, 2.
    for (auto it = m_chat.rbegin(); it != m_chat.rend() && out.size() < max; ++it) {
        out.push_back(*it);
    }
    return out;
}

std::vector<json> LinkClientState::clips() const
{
    std::lock_guard lock(m_clips_mutex);
    return m_clips;
}

void LinkClientState::push_chat(json message)
{
    std::lock_guard lock(m_chat_mutex);
    m_chat.push_back(std::move(message));
    while (m_chat.size() > CHAT_KEEP) {
        m_chat.pop_front();
    }
}

}  // namespace vantore
