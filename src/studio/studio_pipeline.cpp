/*
 * Builds the ffmpeg argument list for one capture attempt, then turns the output of that process
 * into figures or a closing sentence. Input numbers tie the pieces together: the screen is 0,
 * desktop audio and mic follow in that order, a silent source stands in when both are absent, and
 * the camera comes last. studio_ffmpeg_args adds the inputs in that order, while
 * studio_filter_graph works out the same numbers through audio_inputs and camera_index, so the two
 * must change together. Progress is asked for on pipe:2, which error messages use too, so
 * ProgressReader sorts both from one flow of lines.
 */
#include "studio/studio_pipeline.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/text.h"
#include "core/utf8.h"
#include "platform/ffmpeg.h"

namespace vantore {

namespace {

// In pixels of the finished picture, because the overlay runs after the screen has been scaled.
constexpr int CAMERA_MARGIN = 24;
constexpr int MIN_CAMERA_HEIGHT = 90;

// The whole string must be a positive number, so "720p" or an empty text gives `source` back
// unchanged. The caller chooses what that means: studio_filter_graph passes 0 for "don't scale",
// camera_height passes the screen's real height.
int output_height(const StudioSettings& settings, int source)
{
    int height = 0;
    const auto& text = settings.resolution;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), height);
    if (error != std::errc() || end != text.data() + text.size() || height <= 0) {
        return source;  // "source"
    }
    // Clears the lowest bit, so 721 becomes 720: nv12 stores colour at half height and needs an
    // even number of rows.
    return height & ~1;
}

// Names the raw sample layout for ffmpeg's -f option; a width other than 16 or 24 is read as
// 32-bit float.
std::string pcm_format(std::uint16_t bits)
{
    if (bits == 16) {
        return "s16le";
    }
    if (bits == 24) {
        return "s24le";
    }
    return "f32le";
}

std::string two_decimals(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
    return text;
}

// `index` is ffmpeg's input number, not the position in the vector; it starts at 1 because the
// screen is input 0.
struct AudioInput {
    std::size_t index;
    float volume;
};

// What counts is what the attempt found, not settings.desktop_audio. Desktop and mic get 1 and 2,
// while a mic alone gets 1. The result is never empty, which camera_index relies on.
std::vector<AudioInput> audio_inputs(const StudioSettings& settings, const CaptureInputs& inputs)
{
    std::vector<AudioInput> out;
    std::size_t next = 1;
    if (inputs.desktop) {
        out.push_back({next++, settings.desktop_volume});
    }
    if (!inputs.mic_source.empty()) {
        out.push_back({next++, settings.mic_volume});
    }
    // Stands for the anullsrc input that studio_ffmpeg_args adds under the same condition.
    if (out.empty()) {
        out.push_back({next++, 1.0F});
    }
    return out;
}

// The camera follows the last audio input: 3 after desktop and mic, 2 after a single source. The
// list must not be empty and must be in rising order.
std::size_t camera_index(const std::vector<AudioInput>& audio)
{
    return audio.back().index + 1;
}

// Trimmed first because from_chars doesn't skip leading blanks. It does accept "inf" and "nan",
// hence the isfinite test.
double number_or_zero(std::string_view raw)
{
    const std::string text = trim(raw);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return 0;
    }
    return value;
}

// A minus sign, a fraction or a number too large for 64 bits gives 0 as well.
std::uint64_t unsigned_or_zero(std::string_view raw)
{
    const std::string text = trim(raw);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return value;
}

}  // namespace

std::string_view capture_label(CaptureKind kind)
{
    return kind == CaptureKind::Screen ? "Screen" : "Compatibility";
}

int source_height(const std::optional<Display>& monitor)
{
    if (!monitor) {
        return 1080;
    }
    return std::max(monitor->height, 360);
}

// cam_size is a percentage of the output height, not of the screen's: at a resolution of 1080 on a
// 1440 screen, 10 gives 108. The result is made even before the minimum applies, and the minimum
// is even itself.
int camera_height(const StudioSettings& settings, int source)
{
    int height = (output_height(settings, source) * static_cast<int>(settings.cam_size) / 100) & ~1;
    return std::max(height, MIN_CAMERA_HEIGHT);
}

// The graph ends in the labels [v] and [aout], which studio_ffmpeg_args maps; renaming one here
// breaks the mapping there.
std::string studio_filter_graph(const StudioSettings& settings, const CaptureInputs& inputs)
{
    auto audio = audio_inputs(settings, inputs);
    std::vector<std::string> chains;

    std::string video = "[0:v]";
    // With 0 as the fallback, a resolution that isn't a number adds no scale filter. The width of
    // -2 keeps the proportions and stays even.
    if (int scaled = output_height(settings, 0); scaled > 0) {
        video += "scale=-2:" + std::to_string(scaled) + ",";
    }
    video += "fps=" + std::to_string(settings.fps);
    // The screen's chain ends early as [bg] so that the camera can be laid over it. If the
    // camera's stream ends, eof_action=pass lets the bare screen through, and shortest=0 keeps the
    // output running.
    if (!inputs.camera_input.empty()) {
        const std::string m = std::to_string(CAMERA_MARGIN);
        // A corner other than the four known ones is neither left nor top, so it lands in the
        // bottom right.
        const bool left = settings.cam_corner == "tl" || settings.cam_corner == "bl";
        const bool top = settings.cam_corner == "tl" || settings.cam_corner == "tr";
        video += "[bg];[" + std::to_string(camera_index(audio)) +
                 ":v]scale=-2:" + std::to_string(camera_height(settings, source_height(inputs.monitor))) +
                 "[cam];[bg][cam]overlay=" + (left ? m : "W-w-" + m) + ":" + (top ? m : "H-h-" + m) +
                 ":eof_action=pass:shortest=0";
    }
    video += ",format=nv12[v]";
    chains.push_back(std::move(video));

    for (const auto& input : audio) {
        // A lone input writes straight to [aout]. Several get [a1] and [a2], which the mix below
        // must spell the same way.
        std::string label = audio.size() == 1 ? "[aout]" : "[a" + std::to_string(input.index) + "]";
        chains.push_back(
            "[" + std::to_string(input.index) +
            ":a]aresample=48000:async=1,aformat=channel_layouts=stereo,volume=" + two_decimals(input.volume) + label);
    }
    if (audio.size() > 1) {
        std::string mix;
        for (const auto& input : audio) {
            mix += "[a" + std::to_string(input.index) + "]";
        }
        // Without normalize=0, amix would turn each input down by the number of inputs, and the
        // chosen volumes would no longer hold.
        mix += "amix=inputs=" + std::to_string(audio.size()) + ":normalize=0:dropout_transition=0[aout]";
        chains.push_back(std::move(mix));
    }

    std::string graph;
    for (const auto& chain : chains) {
        if (!graph.empty()) {
            graph += ";";
        }
        graph += chain;
    }
    return graph;
}

std::vector<std::string> v4l2_camera_input(const std::string& device)
{
    return {"-f", "v4l2", "-thread_queue_size", "512", "-i", device};
}

// ffmpeg applies options to the next input or output named, so each group stands before its own -i
// and the ingest URL comes last.
std::vector<std::string> studio_ffmpeg_args(const StudioSettings& settings, const CaptureInputs& inputs)
{
    const std::string fps = std::to_string(settings.fps);
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",         "-nostats",
                                     "-progress",    "pipe:2",    "-stats_period", "2"};
    auto add = [&args](std::initializer_list<std::string> more) { args.insert(args.end(), more); };

    // The screen: x11grab takes the monitor's area by its size and its
    // offset on the X screen, or the whole screen.
    add({"-f", "x11grab", "-framerate", fps, "-draw_mouse", "1", "-thread_queue_size", "512"});
    // Without a listed monitor, Screen grabs the whole X screen too. A second monitor at x 1920 on
    // ":5" reads ":5+1920,0".
    if (inputs.kind == CaptureKind::Screen && inputs.monitor) {
        add({"-video_size", std::to_string(inputs.monitor->width) + "x" + std::to_string(inputs.monitor->height), "-i",
             inputs.x_display + "+" + std::to_string(inputs.monitor->x) + "," + std::to_string(inputs.monitor->y)});
    } else {
        add({"-i", inputs.x_display});
    }

    // Raw samples carry no header or timestamps, so format, rate and channels are spelled out and
    // arrival time serves as the clock.
    if (inputs.desktop) {
        add({"-f", pcm_format(inputs.desktop->bits_per_sample), "-ar", std::to_string(inputs.desktop->sample_rate),
             "-ac", std::to_string(inputs.desktop->channels), "-use_wallclock_as_timestamps", "1", "-thread_queue_size",
             "1024", "-i", "pipe:0"});
    }
    if (!inputs.mic_source.empty()) {
        // 9600 bytes: 50 ms of 48 kHz 16-bit stereo.
        add({"-f", "pulse", "-fragment_size", "9600", "-thread_queue_size", "1024", "-i", inputs.mic_source});
    }
    // Keeps an input 1 in place, which the graph's [1:a] refers to.
    if (!inputs.desktop && inputs.mic_source.empty()) {
        add({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
    }
    args.insert(args.end(), inputs.camera_input.begin(), inputs.camera_input.end());

    add({"-filter_complex", studio_filter_graph(settings, inputs), "-map", "[v]", "-map", "[aout]"});

    // An encoder name that isn't matched here falls through to libx264 in software.
    if (inputs.encoder == "h264_nvenc") {
        add({"-c:v", "h264_nvenc", "-preset", "p5", "-tune", "ll", "-rc", "cbr", "-profile:v", "high"});
    } else if (inputs.encoder == "h264_qsv") {
        add({"-c:v", "h264_qsv", "-preset", "faster", "-look_ahead", "0"});
    } else if (inputs.encoder == "h264_amf") {
        add({"-c:v", "h264_amf", "-usage", "lowlatency", "-quality", "balanced", "-rc", "cbr"});
    } else {
        add({"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high"});
    }
    // The buffer holds two seconds of video and a keyframe comes at least every two seconds: 4500
    // at 60 fps gives 9000k and 120.
    const std::string rate = std::to_string(settings.bitrate) + "k";
    add({"-b:v", rate, "-maxrate", rate, "-bufsize", std::to_string(2 * settings.bitrate) + "k", "-g",
         std::to_string(2 * settings.fps), "-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-f", "flv", "-flvflags",
         "no_duration_filesize", inputs.ingest_url});
    return args;
}

std::optional<ProgressFigures> ProgressReader::feed(const std::string& line)
{
    auto equals = line.find('=');
    if (equals == std::string::npos) {
        if (!trim(line).empty()) {
            m_errors.push_back(line);
            if (m_errors.size() > KEEP) {
                m_errors.erase(m_errors.begin());
            }
        }
        return std::nullopt;
    }
    std::string key(trim(std::string_view(line).substr(0, equals)));
    std::string value(trim(std::string_view(line).substr(equals + 1)));
    // Values stay after a block closes, so a key missing from the next block reports its previous
    // figure.
    m_values[key] = value;
    if (key != "progress") {
        return std::nullopt;
    }
    auto get = [this](std::string_view name) -> std::string_view {
        auto found = m_values.find(name);
        return found == m_values.end() ? std::string_view() : std::string_view(found->second);
    };
    std::string_view bitrate = get("bitrate");
    constexpr std::string_view UNIT = "kbits/s";
    // The unit has to go, because number_or_zero rejects text after the number.
    if (bitrate.ends_with(UNIT)) {
        bitrate.remove_suffix(UNIT.size());
    }
    return ProgressFigures{number_or_zero(get("fps")), number_or_zero(bitrate), unsigned_or_zero(get("drop_frames"))};
}

// The first matching cause wins. Each test looks through all the lines, since the cause often
// stands before the last one; only the fallback quotes the last line alone.
std::string studio_failure_text(const std::vector<std::string>& lines, const FailureContext& context)
{
    // Each line as phrases are read from it (without the component
    // prefixes), and the components it names ("[h264_nvenc @ 0x…]").
    struct Read {
        std::string text;
        std::string whole;
    };
    std::vector<Read> read;
    read.reserve(lines.size());
    for (const auto& line : lines) {
        read.push_back({ffmpeg_line_text(line), ascii_lower(line)});
    }
    auto any_line = [&read](const std::function<bool(const Read&)>& test) {
        return std::any_of(read.begin(), read.end(), test);
    };
    // The closing bracket is left out of the search, so "video4linux2" also matches
    // "[video4linux2,v4l2 @ 0x3]".
    auto names_component = [](const Read& line, std::string_view component) {
        return line.whole.find("[" + std::string(component)) != std::string::npos;
    };
    // An empty name would be found in any line, so each of these is checked for being empty before
    // it is searched for.
    const std::string ingest = ascii_lower(context.ingest_host_port);
    const std::string mic = ascii_lower(context.mic_source);
    const std::string webcam = ascii_lower(context.webcam_device);

    // The ingest isn't listening. PulseAudio refuses connections too, so a
    // refusal counts only on a line naming the ingest.
    if (!ingest.empty() && any_line([&](const Read& line) {
            return line.text.find(ingest) != std::string::npos &&
                   (has_words(line.text, "connection refused") || has_words(line.text, "cannot open connection"));
        })) {
        return "VANTORE's multistream isn't running. Turn on Multistream and add a platform.";
    }
    if (any_line([&](const Read& line) {
            return has_words(line.text, "could not find") || has_words(line.text, "video4linux2") ||
                   names_component(line, "video4linux2") ||
                   (!webcam.empty() && line.text.find(webcam) != std::string::npos) ||
                   (!mic.empty() && line.text.starts_with(mic));
        })) {
        return "Your camera or mic couldn't be opened. Is another app using it?";
    }
    if (any_line([&](const Read& line) {
            for (std::string_view encoder : {"nvenc", "amf", "qsv"}) {
                if (has_words(line.text, encoder) || names_component(line, "h264_" + std::string(encoder))) {
                    return true;
                }
            }
            return false;
        })) {
        return "The graphics card encoder couldn't start. Update your graphics driver, or close other apps using it.";
    }
    if (!lines.empty()) {
        // ffmpeg may write anything: the sentence is always text.
        std::string line = utf8_lossy(lines.back());
        // Masked before the cut: cutting first could split the key, and the part left would no
        // longer match it.
        std::string masked = context.ingest_key.empty() ? line : mask_key(line, context.ingest_key);
        return "The stream stopped: " + masked.substr(0, utf8_prefix_bytes(masked, 160));
    }
    return "The stream stopped.";
}

}  // namespace vantore
