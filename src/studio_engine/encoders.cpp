/*
 * Decides which video encoder the outputs share and how it is set up, from plain values and
 * without calling the encoder library. A caller filters the offered ids through the preference
 * order, passes a failed id back in to get what is left to try, and asks for the settings under
 * the keys of the id it picked. The bitrate is settled per output kind, and a separate decision
 * says whether the existing encoder can serve that bitrate. The functions keep no changing state,
 * so they can be called in any order.
 */
#include "studio_engine/encoders.h"

#include <algorithm>

namespace vantore {

namespace {

constexpr std::string_view X264 = "obs_x264";
constexpr std::string_view NVENC = "ffmpeg_nvenc";
constexpr std::string_view VAAPI = "ffmpeg_vaapi";

constexpr std::uint32_t RECORD_DEFAULT_KBPS = 12000;
constexpr std::uint32_t LINK_DEFAULT_KBPS = 15000;
constexpr int KEY_FRAME_SECONDS = 2;
constexpr int B_FRAMES = 2;
// The VA-API encoder takes the codec's profile number: 100 is H.264 High.
constexpr int VAAPI_PROFILE_HIGH = 100;

}  // namespace

const std::vector<VideoEncoderEntry>& video_encoder_preference()
{
    // Built on the first call and kept for the life of the program, so the reference and iterators
    // into it stay valid.
    static const std::vector<VideoEncoderEntry> preference{
        {NVENC, "NVIDIA NVENC"},
        {VAAPI, "VA-API (GPU)"},
        {X264, "CPU (x264)"},
    };
    return preference;
}

std::string_view video_encoder_label(std::string_view id)
{
    // Matches part of the id, so other NVENC variants get the same label. The texts must stay
    // equal to those in the preference table.
    if (id.find("nvenc") != std::string_view::npos) {
        return "NVIDIA NVENC";
    }
    if (id.find("vaapi") != std::string_view::npos) {
        return "VA-API (GPU)";
    }
    return "CPU (x264)";
}

std::vector<std::string> video_encoder_candidates(const std::vector<std::string>& offered,
                                                  const std::optional<std::string>& failed)
{
    const auto& preference = video_encoder_preference();
    auto from = preference.begin();
    if (failed) {
        auto found = std::find_if(preference.begin(), preference.end(),
                                  [&](const VideoEncoderEntry& entry) { return entry.id == *failed; });
        if (found != preference.end()) {
            // When the last entry failed, this is the end, and the empty result tells the caller
            // that nothing is left to try.
            from = std::next(found);
        }
    }
    std::vector<std::string> candidates;
    for (auto entry = from; entry != preference.end(); ++entry) {
        if (std::find(offered.begin(), offered.end(), entry->id) != offered.end()) {
            candidates.emplace_back(entry->id);
        }
    }
    return candidates;
}

nlohmann::json video_encoder_settings(std::string_view id, std::uint32_t kbps)
{
    nlohmann::json settings{
        {"rate_control", "CBR"},
        {"bitrate", kbps},
        {"keyint_sec", KEY_FRAME_SECONDS},
    };
    if (id == X264) {
        settings["preset"] = "veryfast";
        settings["profile"] = "high";
        // This encoder gets its B-frame count inside an option string, here "bframes=2", not under
        // a key of its own.
        settings["x264opts"] = "bframes=" + std::to_string(B_FRAMES);
    } else if (id == VAAPI) {
        settings["profile"] = VAAPI_PROFILE_HIGH;
        settings["bf"] = B_FRAMES;
    } else {
        // An id that is neither of the two above gets the NVENC keys.
        settings["preset2"] = "p5";
        settings["profile"] = "high";
        settings["bf"] = B_FRAMES;
    }
    return settings;
}

nlohmann::json audio_encoder_settings()
{
    return nlohmann::json{{"bitrate", 160}};
}

std::uint32_t output_kbps(OutputKind kind, std::uint32_t encoder_kbps, std::uint32_t stream_kbps)
{
    switch (kind) {
    case OutputKind::Stream:
        return stream_kbps;
    case OutputKind::Link:
        return encoder_kbps != 0 ? encoder_kbps : LINK_DEFAULT_KBPS;
    // Both share the return below the switch: with an encoder at 6000 they ask 6000, with none (0)
    // they ask 12000.
    case OutputKind::Record:
    case OutputKind::Replay:
        break;
    }
    return encoder_kbps != 0 ? encoder_kbps : RECORD_DEFAULT_KBPS;
}

EncoderStep shared_encoder_step(bool have, std::uint32_t have_kbps, std::uint32_t asked, bool any_active)
{
    if (!have) {
        return EncoderStep::Make;
    }
    if (have_kbps == asked || any_active) {
        return EncoderStep::Keep;
    }
    return EncoderStep::Make;
}

}  // namespace vantore
