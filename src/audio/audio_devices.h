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

// One listing: whether the sound server answered, and its endpoints
// (outputs, then inputs), each {id, name, flow, state, default,
// default_comms, volume, muted}.
struct AudioListing {
    bool supported = false;
    std::vector<nlohmann::json> devices;
};

class AudioDeviceList {
public:
    virtual ~AudioDeviceList() = default;

    std::vector<nlohmann::json> devices() const;
    void replace(std::vector<nlohmann::json> devices);
    // Whether this PC's audio endpoints can be listed and set.
    virtual bool supported() const = 0;
    // Sets the volume (0..1) and mute of one endpoint; either may be left alone.
    virtual Result<void> set_device(const std::string& id, std::optional<float> volume, std::optional<bool> muted) = 0;
    // Lists the endpoints now and keeps the list as the cache. Waits for the
    // sound server, a few seconds at most: never call it on the window thread.
    virtual AudioListing list() = 0;
    // The newest peak level of every active endpoint, outputs then inputs, as
    // [[id, peak], ...]; from memory, never waits.
    virtual nlohmann::json peaks() = 0;
    // Starts the watcher thread (once), which runs until the list goes.
    virtual void start_watcher() = 0;

private:
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_devices;
};

// The area's device list; it fills its cache once, off the calling thread.
std::shared_ptr<AudioDeviceList> create_audio_devices(EventBus events);

}  // namespace vantore
