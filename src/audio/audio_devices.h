#pragma once

// The audio area as the rest of the program sees it: the cached list of
// audio endpoints, which the area's watcher keeps current.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "core/result.h"

namespace vantore {

class AudioDeviceList {
public:
    virtual ~AudioDeviceList() = default;

    std::vector<nlohmann::json> devices() const;
    void replace(std::vector<nlohmann::json> devices);
    // Whether this PC's audio endpoints can be listed and set.
    virtual bool supported() const = 0;
    // Sets the volume (0..1) and mute of one endpoint; either may be left alone.
    virtual Result<void> set_device(const std::string& id, std::optional<float> volume,
                                    std::optional<bool> muted) = 0;

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_devices;
};

// The area's device list (audio_devices_*.cpp).
std::shared_ptr<AudioDeviceList> create_audio_devices(EventBus events);

}  // namespace vantore
