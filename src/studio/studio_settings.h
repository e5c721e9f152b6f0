#pragma once

// The capture studio's settings (the setting `studio`) and its published
// status (the event "studio.status").

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

class Store;

inline constexpr std::string_view STUDIO_SETTING = "studio";
inline constexpr std::string_view STUDIO_STATUS_EVENT = "studio.status";

// The longest device name kept; longer ones, and names with a double quote or
// a control character, are dropped (the name goes into ffmpeg's arguments).
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 200;

struct StudioSettings {
    std::uint32_t display = 0;
    std::string resolution = "source";  // "source", "720", "1080", "1440"
    std::uint32_t fps = 60;
    std::uint32_t bitrate = 6000;  // kbit/s
    bool desktop_audio = true;
    float desktop_volume = 1.0F;
    std::string mic;  // the microphone's description; empty: none
    float mic_volume = 1.0F;
    std::string webcam;  // the camera's card name; empty: none
    std::string cam_corner = "br";  // "tl", "tr", "bl", "br"
    std::uint32_t cam_size = 25;  // percent of the output height

    bool operator==(const StudioSettings&) const = default;
};

// Whether a device name is kept as it is (see MAX_DEVICE_NAME_BYTES).
bool device_name_allowed(std::string_view name);
StudioSettings normalize_studio_settings(StudioSettings settings);
// Missing keys take their defaults, other keys are ignored; a value of the
// wrong type is refused with a sentence naming the field.
Result<StudioSettings> decode_studio_settings(const nlohmann::json& value);
nlohmann::json studio_settings_json(const StudioSettings& settings);
// The stored settings, normalised; the defaults when there are none or they
// don't read.
StudioSettings load_studio_settings(Store& db);

struct StudioStatus {
    std::string state = "off";  // "off", "starting", "live", "error"
    std::string detail;
    std::string capture;  // "Screen" or "Compatibility"
    std::string encoder;
    bool desktop_audio = false;
    double fps = 0;
    double kbps = 0;
    std::uint64_t dropped = 0;
    double since = 0;  // Unix time the stream went live

    bool operator==(const StudioStatus&) const = default;
};

// Numbers that aren't finite are written as null.
nlohmann::json studio_status_json(const StudioStatus& status);

}  // namespace vantore
