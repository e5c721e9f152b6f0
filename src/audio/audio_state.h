#pragma once

// The audio endpoints over the desktop's sound server: listing, volume and
// mute, peak levels, and the watcher that turns endpoint changes into events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_devices.h"
#include "core/event_bus.h"
#include "platform/sound_server.h"

namespace vantore {

// One endpoint as the program shows it ("Unknown device" for a nameless one).
nlohmann::json audio_device_json(const SoundEndpoint& endpoint, const std::string& default_name);
// The listing as devices: outputs, then inputs without the monitors.
std::vector<nlohmann::json> audio_devices_from(const SoundListing& listing);

struct AudioDeviceEvent {
    std::string kind;
    nlohmann::json data;  // {id, name, flow}
};
// What changed between two successful listings: `audio.device.disconnected`,
// then per device of `now` `audio.device.connected` and `audio.default.changed`.
std::vector<AudioDeviceEvent> compare_device_lists(const std::vector<nlohmann::json>& before,
                                                   const std::vector<nlohmann::json>& now);

class AudioState final : public AudioDeviceList {
public:
    struct Options {
        std::string server;  // empty: the usual lookup (PULSE_SERVER first)
        // A burst of change notices within this time costs one listing.
        std::chrono::milliseconds burst{400};
    };

    static std::shared_ptr<AudioState> create(EventBus events, Options options);
    ~AudioState() override;

    bool supported() const override { return m_supported.load(); }
    Result<void> set_device(const std::string& id, std::optional<float> volume, std::optional<bool> muted) override;
    AudioListing list() override;
    nlohmann::json peaks() override;
    void start_watcher() override;

    // Waits until the listing made at creation is done.
    void wait_first_listing();
    std::size_t open_meters() const { return m_server->open_meters(); }

private:
    struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
        std::uint64_t count = 0;
        bool stop = false;
    };

    AudioState(EventBus events, Options options);
    void watch();

    EventBus m_events;
    Options m_options;
    std::shared_ptr<Wake> m_wake = std::make_shared<Wake>();
    std::shared_ptr<SoundServer> m_server;
    std::atomic<bool> m_supported{false};

    std::mutex m_first_mutex;
    std::condition_variable m_first_cv;
    bool m_first_done = false;
    std::optional<std::vector<nlohmann::json>> m_first_devices;
    std::thread m_first;

    std::once_flag m_watcher_once;
    std::thread m_watcher;
};

}  // namespace vantore
