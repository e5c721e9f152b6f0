/*
 * Serves shared program state as copies: a reader locks the mutex guarding its field, copies the
 * value out and releases the lock on return, so callers never hold a reference into live data. The
 * two writers, for the device list and the chat buffer, take the same mutex as their readers.
 * Separate fields have separate mutexes, so two reads in a row don't form one consistent snapshot.
 */
#include "core/state/services.h"

namespace vantore {

namespace {

json empty_sample()
{
    json s = json::object();
    for (const char* key : {"ts", "cpu", "cpu_cores", "ram_used", "ram_total", "gpu", "gpu_name", "vram_used",
                            "vram_total", "cpu_temp", "gpu_temp", "net_up", "net_down", "disk_read", "disk_write"}) {
        // Keys are present from the start with null values, so a reader can tell "no reading yet"
        // from an unknown key.
        s[key] = nullptr;
    }
    s["procs"] = json::array();
    return s;
}

}  // namespace

SystemMonitor::SystemMonitor(std::vector<std::string> watched)
    : m_sample(empty_sample()),
      m_support(json{{"gpu", false}, {"vram", false}, {"cpu_temp", false}, {"gpu_temp", false}, {"disk", false}}),
      m_watched(std::move(watched))
{
}

json SystemMonitor::latest_sample() const
{
    std::lock_guard lock(m_sample_mutex);
    return m_sample;
}

json SystemMonitor::sensor_support() const
{
    std::lock_guard lock(m_support_mutex);
    return m_support;
}

std::vector<std::string> SystemMonitor::watched() const
{
    // Needs no lock: the code here sets the list in the constructor and only reads it afterwards.
    return m_watched;
}

std::vector<json> AudioDeviceList::devices() const
{
    std::lock_guard lock(m_mutex);
    return m_devices;
}

void AudioDeviceList::replace(std::vector<json> devices)
{
    std::lock_guard lock(m_mutex);
    m_devices = std::move(devices);
}

std::vector<json> LinkClientState::statuses() const
{
    std::lock_guard lock(m_status_mutex);
    return m_statuses;
}

std::vector<json> LinkClientState::newest_chat(std::size_t max) const
{
    std::lock_guard lock(m_chat_mutex);
    std::vector<json> out;
    // Walks from the back, where push_chat appends. A `max` of 0 gives an empty list, and one
    // above the buffer size gives the whole buffer.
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
    // Trims under the same lock as the append, so readers never see more than CHAT_KEEP messages:
    // the 51st push drops the oldest.
    while (m_chat.size() > CHAT_KEEP) {
        m_chat.pop_front();
    }
}

json IdleStudioEngine::status() const
{
    return json{{"state", "off"}, {"detail", "Press Start Studio"}};
}

json Stage::collection() const
{
    std::lock_guard lock(m_mutex);
    return m_collection;
}

}  // namespace vantore
