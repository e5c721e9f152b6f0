#pragma once

// The video and audio encoders that every output of the engine shares:
// which video encoder to try first, which next when one fails, the
// settings each is made with, and the bitrate an output asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "studio_engine/engine_front.h"

namespace vantore {

// An output that the library took but that never said it runs, or said it
// stopped: the fallback to the next encoder reads this code.
inline constexpr std::string_view ENGINE_OUTPUT_NOT_STARTED = "engine.output_not_started";
// A save or last-file request while no replay buffer runs: "The replay
// buffer isn't on".
inline constexpr std::string_view ENGINE_REPLAY_OFF = "engine.replay_off";
// A stream asked at a bitrate no encoder can take: "Choose a bitrate between
// 100 and 100000 kbps".
inline constexpr std::string_view ENGINE_BAD_BITRATE = "engine.bad_bitrate";

// A video encoder the engine may use: the library's id and the text the
// status shows for it.
struct VideoEncoderEntry {
    std::string_view id;
    std::string_view label;
};

// The video encoders in the order they are tried: the GPU ones first, the
// CPU one last.
const std::vector<VideoEncoderEntry>& video_encoder_preference();

// The status text for an encoder id: "NVIDIA NVENC" for an id holding
// "nvenc", "VA-API (GPU)" for one holding "vaapi", else "CPU (x264)".
std::string_view video_encoder_label(std::string_view id);

// The ids to try, in order, among those the library offers. With `failed`
// (the id that just failed) found in the preference list, the ones after
// it; not found, all of them from the first.
std::vector<std::string> video_encoder_candidates(const std::vector<std::string>& offered,
                                                  const std::optional<std::string>& failed);

// The settings a video encoder is made with at `kbps`: constant bitrate,
// a key frame every 2 seconds, high profile, 2 B-frames, in the encoder's
// own keys.
nlohmann::json video_encoder_settings(std::string_view id, std::uint32_t kbps);

// The audio encoder's settings: AAC at 160 kbps.
nlohmann::json audio_encoder_settings();

// The bitrate an output asks of the shared encoder: a stream its own, the
// others the encoder's current one, or their default when there is none
// yet (0): 12000 for a recording or a replay buffer, 15000 for a link.
std::uint32_t output_kbps(OutputKind kind, std::uint32_t encoder_kbps, std::uint32_t stream_kbps = 0);

// What a start does with the shared video encoder.
enum class EncoderStep {
    Keep,  // the one there serves (same bitrate, or an output runs on it)
    Make,  // release the one there, if any, and make a new one
};
// `have`: a video encoder exists, at `have_kbps`; `asked`: the bitrate the
// output asks; `any_active`: an output is running on the encoders. Without
// an encoder, Make; with one, Keep when the bitrates match or an output
// runs (it can't change under a running output), else Make.
EncoderStep shared_encoder_step(bool have, std::uint32_t have_kbps, std::uint32_t asked, bool any_active);

}  // namespace vantore
