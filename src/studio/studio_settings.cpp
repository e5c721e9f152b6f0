/*
 * Turns the studio's stored JSON into settings whose ranged and listed fields are within bounds,
 * and writes settings and status back out as JSON. Loading runs in two steps: decoding checks
 * types and 32-bit ranges only, then normalising pulls each out-of-range value to a limit or a
 * default. The order matters, because decoding alone lets an fps of 45 or a resolution of "4k"
 * through. The functions share no state; what they work on comes in as arguments.
 */
#include "studio/studio_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_read.h"
#include "store/store.h"

namespace vantore {

using nlohmann::json;

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed)
{
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

float clamp_volume(float volume)
{
    // NaN has to be caught first: its comparisons are all false, so std::clamp would hand it back
    // unchanged. An infinity needs no such care and clamps to 0 or 2.
    if (std::isnan(volume)) {
        return 1.0F;
    }
    return std::clamp(volume, 0.0F, 2.0F);
}

json finite_or_null(double value)
{
    return std::isfinite(value) ? json(value) : json(nullptr);
}

constexpr IntegerWords U32_WORDS{"u32"};
// The upper limit given for each whole-number field, on which the narrowing casts in
// decode_studio_settings rely.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

}  // namespace

bool device_name_allowed(std::string_view name)
{
    // The limit counts bytes, not characters. An empty name passes, which is right since it means
    // no device.
    if (name.size() > MAX_DEVICE_NAME_BYTES) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Where plain char is signed, the bytes of non-ASCII letters are negative and would fail
        // the `< 0x20` test. As unsigned, "é" (C3 A9) passes.
        auto byte = static_cast<unsigned char>(name[i]);
        if (byte == '"' || byte < 0x20 || byte == 0x7F) {
            return false;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return false;
            }
        }
    }
    return true;
}

StudioSettings normalize_studio_settings(StudioSettings settings)
{
    if (!one_of(settings.resolution, {"source", "720", "1080", "1440"})) {
        settings.resolution = "source";
    }
    // Just two rates come out: 0 to 30 give 30, and from 31 up give 60.
    settings.fps = settings.fps <= 30 ? 30 : 60;
    settings.bitrate = std::clamp<std::uint32_t>(settings.bitrate, 1500, 20000);
    settings.desktop_volume = clamp_volume(settings.desktop_volume);
    settings.mic_volume = clamp_volume(settings.mic_volume);
    // A refused name is emptied whole rather than shortened or stripped, so the microphone is then
    // off.
    if (!device_name_allowed(settings.mic)) {
        settings.mic.clear();
    }
    if (!device_name_allowed(settings.webcam)) {
        settings.webcam.clear();
    }
    if (!one_of(settings.cam_corner, {"tl", "tr", "bl", "br"})) {
        settings.cam_corner = "br";
    }
    settings.cam_size = std::clamp<std::uint32_t>(settings.cam_size, 10, 50);
    return settings;
}

Result<StudioSettings> decode_studio_settings(const json& value)
{
    if (!value.is_object()) {
        return json_wrong_type(value, "struct StudioSettings");
    }
    JsonFields fields(value, FieldWords{true, "a StudioSettings"});
    // `defaults` stays untouched as the source of fallbacks while `out` is filled. TRY_ASSIGN
    // returns at the first error, so a half-filled `out` never reaches the caller.
    StudioSettings defaults;
    StudioSettings out;
    TRY_ASSIGN(auto display, fields.unsigned_or("display", defaults.display, U32_WORDS, U32_MAX));
    TRY_ASSIGN(out.resolution, fields.text_or("resolution", defaults.resolution));
    TRY_ASSIGN(auto fps, fields.unsigned_or("fps", defaults.fps, U32_WORDS, U32_MAX));
    TRY_ASSIGN(auto bitrate, fields.unsigned_or("bitrate", defaults.bitrate, U32_WORDS, U32_MAX));
    TRY_ASSIGN(out.desktop_audio, fields.flag_or("desktop_audio", defaults.desktop_audio));
    TRY_ASSIGN(auto desktop_volume, fields.opt_number("desktop_volume"));
    TRY_ASSIGN(out.mic, fields.text_or("mic", defaults.mic));
    TRY_ASSIGN(auto mic_volume, fields.opt_number("mic_volume"));
    TRY_ASSIGN(out.webcam, fields.text_or("webcam", defaults.webcam));
    TRY_ASSIGN(out.cam_corner, fields.text_or("cam_corner", defaults.cam_corner));
    TRY_ASSIGN(auto cam_size, fields.unsigned_or("cam_size", defaults.cam_size, U32_WORDS, U32_MAX));
    out.display = static_cast<std::uint32_t>(display);
    out.fps = static_cast<std::uint32_t>(fps);
    out.bitrate = static_cast<std::uint32_t>(bitrate);
    out.cam_size = static_cast<std::uint32_t>(cam_size);
    out.desktop_volume = static_cast<float>(desktop_volume.value_or(defaults.desktop_volume));
    out.mic_volume = static_cast<float>(mic_volume.value_or(defaults.mic_volume));
    return out;
}

json studio_settings_json(const StudioSettings& s)
{
    // The keys are the same eleven that decode_studio_settings reads; a key renamed in one place
    // must be renamed in the other.
    return json{{"display", s.display},
                {"resolution", s.resolution},
                {"fps", s.fps},
                {"bitrate", s.bitrate},
                {"desktop_audio", s.desktop_audio},
                {"desktop_volume", finite_or_null(s.desktop_volume)},
                {"mic", s.mic},
                {"mic_volume", finite_or_null(s.mic_volume)},
                {"webcam", s.webcam},
                {"cam_corner", s.cam_corner},
                {"cam_size", s.cam_size}};
}

StudioSettings load_studio_settings(Store& db)
{
    auto stored = db.get_setting(STUDIO_SETTING);
    if (!stored) {
        return StudioSettings{};
    }
    // The decode error is dropped here, and one bad field costs all the others too: {"fps":
    // "sixty", "bitrate": 4500} loads with a bitrate of 6000. Repaired values are returned but not
    // written back to the store.
    auto decoded = decode_studio_settings(*stored);
    return decoded ? normalize_studio_settings(std::move(*decoded)) : StudioSettings{};
}

json studio_status_json(const StudioStatus& s)
{
    return json{{"state", s.state},
                {"detail", s.detail},
                {"capture", s.capture},
                {"encoder", s.encoder},
                {"desktop_audio", s.desktop_audio},
                {"fps", finite_or_null(s.fps)},
                {"kbps", finite_or_null(s.kbps)},
                {"dropped", s.dropped},
                {"since", finite_or_null(s.since)}};
}

}  // namespace vantore
