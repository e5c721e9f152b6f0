#pragma once

// The capture studio's ffmpeg command line and how its output is read: the
// argument list with its filter graph, the progress report, and the sentence
// a failed stream ends with.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_devices.h"
#include "platform/desktop_audio.h"
#include "studio/studio_settings.h"

namespace vantore {

// The two ways the screen is grabbed, tried in this order: the chosen
// monitor's area of the X screen, then the whole X screen.
enum class CaptureKind { Screen, Compatibility };
std::string_view capture_label(CaptureKind kind);

// What one attempt found before building its command line.
struct CaptureInputs {
    CaptureKind kind = CaptureKind::Screen;
    std::string x_display;  // ":0", the X display the program runs on
    std::optional<Display> monitor;  // the chosen monitor, when listed
    std::optional<LoopbackFormat> desktop;  // desktop audio, when in
    std::string mic_source;  // the PulseAudio source; empty: no mic
    std::vector<std::string> camera_input;  // ffmpeg's input options for the webcam; empty: none
    std::string encoder;  // "h264_nvenc", "h264_qsv", "h264_amf" or "libx264"
    std::string ingest_url;
};

// The screen's height for the camera's size: the monitor's, at least 360;
// 1080 when the monitor isn't listed.
int source_height(const std::optional<Display>& monitor);
int camera_height(const StudioSettings& settings, int source);
std::string studio_filter_graph(const StudioSettings& settings, const CaptureInputs& inputs);
std::vector<std::string> studio_ffmpeg_args(const StudioSettings& settings, const CaptureInputs& inputs);

// The camera's input options: the V4L2 device.
std::vector<std::string> v4l2_camera_input(const std::string& device);

// The figures of one progress block.
struct ProgressFigures {
    double fps = 0;
    double kbps = 0;
    std::uint64_t dropped = 0;
};

// Reads ffmpeg's error output line by line: key=value lines fill the current
// block, and the key "progress" closes it; other non-blank lines are error
// lines, of which the last few are kept.
class ProgressReader {
public:
    static constexpr std::size_t KEEP = 8;

    // The figures when the line closed a block.
    std::optional<ProgressFigures> feed(const std::string& line);
    const std::vector<std::string>& error_lines() const { return m_errors; }
    std::string last_error() const { return m_errors.empty() ? std::string() : m_errors.back(); }

private:
    std::map<std::string, std::string, std::less<>> m_values;
    std::vector<std::string> m_errors;
};

// What a failure is read against.
struct FailureContext {
    std::string ingest_host_port;  // "127.0.0.1:19350"
    std::string ingest_key;
    std::string mic_source;
    std::string webcam_device;
};

// The sentence for a stream that ended, from its last error lines (oldest
// first); the ingest key never shows.
std::string studio_failure_text(const std::vector<std::string>& lines, const FailureContext& context);

}  // namespace vantore
