// The device list until the audio area is built: empty and unsupported.
// Replaced by the area's watcher.

#include "audio/audio_devices.h"

namespace vantore {

namespace {

class NotBuiltAudioDevices final : public AudioDeviceList {
public:
    bool supported() const override { return false; }
    Result<void> set_device(const std::string&, std::optional<float>, std::optional<bool>) override
    {
        return fail("Setting audio devices isn't built yet.");
    }
};

}  // namespace

std::shared_ptr<AudioDeviceList> create_audio_devices(EventBus)
{
    return std::make_shared<NotBuiltAudioDevices>();
}

}  // namespace vantore
