/*
 * Guards the cached endpoint list with one mutex: readers get their own copy, and an update
 * replaces the whole list.
 */
#include "audio/audio_devices.h"

namespace vantore {

std::vector<nlohmann::json> AudioDeviceList::devices() const
{
    std::lock_guard lock(m_mutex);
    return m_devices;
}

void AudioDeviceList::replace(std::vector<nlohmann::json> devices)
{
    std::lock_guard lock(m_mutex);
    m_devices = std::move(devices);
}

}  // namespace vantore
