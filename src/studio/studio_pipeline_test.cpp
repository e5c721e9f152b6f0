/*
 * Compares argument lists, filter graphs, progress figures and failure sentences with exact
 * expected values, without starting ffmpeg. base_settings and base_inputs supply a plain starting
 * point, and a test changes just the fields it is about. Graphs are compared as whole strings, so
 * a change to a filter's text or order in the pipeline has to be repeated here. The failure tests
 * use recorded output from STUDIO_TESTDATA as well as lines written inline.
 */
#include "studio/studio_pipeline.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ffmpeg.h"

namespace vantore {
namespace {

// Fields not set here keep the defaults of StudioSettings, and the expected graphs depend on them.
// The first case has no scale filter, so the default resolution must not be a number; the 180 high
// camera at 720 needs a default cam_size of 25.
StudioSettings base_settings()
{
    StudioSettings s;
    s.fps = 60;
    s.desktop_audio = false;
    return s;
}

// The monitor is set although Compatibility grabs the whole screen, because the camera's size is
// worked out from it in both kinds.
CaptureInputs base_inputs()
{
    CaptureInputs in;
    in.kind = CaptureKind::Compatibility;
    in.x_display = ":5";
    in.monitor = Display{0, "Screen 1", 1920, 1080, 0, 0};
    in.encoder = "libx264";
    in.ingest_url = "rtmp://127.0.0.1:19350/live/KEY";
    return in;
}

// The audio chain when neither desktop nor mic is in: the silent source is input 1 at full volume
// and, being alone, goes to [aout] without a mix.
const std::string NULL_AUDIO = "[1:a]aresample=48000:async=1,aformat=channel_layouts=stereo,volume=1.00[aout]";

// `set` changes fresh copies of the base settings and inputs, and `what` names the case when it
// fails.
struct GraphCase {
    const char* what;
    std::function<void(StudioSettings&, CaptureInputs&)> set;
    std::string graph;
};

TEST(StudioPipelineTest, FilterGraphs)
{
    const std::vector<GraphCase> cases = {
        {"screen and the silent source only", [](StudioSettings&, CaptureInputs&) {},
         "[0:v]fps=60,format=nv12[v];" + NULL_AUDIO},
        {"desktop audio, a mic and a webcam at 720 in the bottom right",
         [](StudioSettings& s, CaptureInputs& in) {
             // All the inputs at once: screen 0, desktop 1, mic 2, so the camera is read from
             // [3:v]. Its height is 720 * 25 / 100 = 180, and 0.8 is written as "0.80".
             s.resolution = "720";
             s.desktop_audio = true;
             s.mic_volume = 0.8F;
             // For the graph it only matters that a format is present; its rate and sample width
             // show up in the argument list instead.
             in.desktop = DESKTOP_AUDIO_FORMAT;
             in.mic_source = "mic_source";
             in.camera_input = v4l2_camera_input("/dev/video0");
         },
         "[0:v]scale=-2:720,fps=60[bg];[3:v]scale=-2:180[cam];[bg][cam]overlay=W-w-24:H-h-24:eof_action=pass:"
         "shortest=0,format=nv12[v];[1:a]aresample=48000:async=1,aformat=channel_layouts=stereo,volume=1.00[a1];"
         "[2:a]aresample=48000:async=1,aformat=channel_layouts=stereo,volume=0.80[a2];[a1][a2]amix=inputs=2:"
         "normalize=0:dropout_transition=0[aout]"},
        {"1080 out of a 1440 screen, camera at 10 %",
         [](StudioSettings& s, CaptureInputs& in) {
             // The camera is measured against the output: 1080 * 10 / 100 = 108. Measured against
             // the 1440 screen it would be 144. In the top left both offsets are the bare margin.
             s.resolution = "1080";
             s.cam_size = 10;
             s.cam_corner = "tl";
             in.monitor->height = 1440;
             in.camera_input = {"-f", "lavfi", "-i", "testsrc"};
         },
         "[0:v]scale=-2:1080,fps=60[bg];[2:v]scale=-2:108[cam];[bg][cam]overlay=24:24:eof_action=pass:shortest=0,"
         "format=nv12[v];" +
             NULL_AUDIO},
        {"a screen that isn't listed counts as 1080 high",
         [](StudioSettings& s, CaptureInputs& in) {
             // With no monitor, source_height answers 1080, and 1080 * 20 / 100 = 216. The screen
             // itself still isn't scaled, since the resolution was left alone.
             s.cam_size = 20;
             s.cam_corner = "tr";
             in.monitor.reset();
             in.camera_input = {"-f", "lavfi", "-i", "testsrc"};
         },
         "[0:v]fps=60[bg];[2:v]scale=-2:216[cam];[bg][cam]overlay=W-w-24:24:eof_action=pass:shortest=0,"
         "format=nv12[v];" +
             NULL_AUDIO},
        {"a small camera is raised to 90, bottom left, an odd height made even",
         [](StudioSettings& s, CaptureInputs& in) {
             // 720 * 10 / 100 is 72, below the minimum, so the camera becomes 90 high.
             s.resolution = "720";
             s.cam_size = 10;
             s.cam_corner = "bl";
             s.fps = 30;
             in.camera_input = {"-f", "lavfi", "-i", "testsrc"};
         },
         "[0:v]scale=-2:720,fps=30[bg];[2:v]scale=-2:90[cam];[bg][cam]overlay=24:H-h-24:eof_action=pass:shortest=0,"
         "format=nv12[v];" +
             NULL_AUDIO},
        {"a small screen counts as 360 high",
         [](StudioSettings& s, CaptureInputs& in) {
             // source_height lifts 200 to 360, and half of that is 180; without the lift the
             // camera would be 100 high.
             s.cam_size = 50;
             in.monitor->height = 200;
             in.camera_input = {"-f", "lavfi", "-i", "testsrc"};
         },
         "[0:v]fps=60[bg];[2:v]scale=-2:180[cam];[bg][cam]overlay=W-w-24:H-h-24:eof_action=pass:shortest=0,"
         "format=nv12[v];" +
             NULL_AUDIO},
        {"the mic alone, its camera after it",
         [](StudioSettings& s, CaptureInputs& in) {
             // 1081 * 25 / 100 is 270.25, which integer division cuts to 270. The mic takes input
             // 1 in place of the silent source, so the camera stays at 2 and the volume goes
             // straight to [aout].
             s.mic_volume = 1.5F;
             s.cam_size = 25;
             in.monitor->height = 1081;
             in.mic_source = "m";
             in.camera_input = {"-f", "lavfi", "-i", "testsrc"};
         },
         "[0:v]fps=60[bg];[2:v]scale=-2:270[cam];[bg][cam]overlay=W-w-24:H-h-24:eof_action=pass:shortest=0,"
         "format=nv12[v];[1:a]aresample=48000:async=1,aformat=channel_layouts=stereo,volume=1.50[aout]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StudioSettings s = base_settings();
        CaptureInputs in = base_inputs();
        c.set(s, in);
        EXPECT_EQ(studio_filter_graph(s, in), c.graph);
    }
}

// The range must lie inside `args`: the iterators aren't checked, so a test makes sure of the
// length or the position first where it could be missing.
std::vector<std::string> slice(const std::vector<std::string>& args, std::size_t from, std::size_t count)
{
    return {args.begin() + static_cast<long>(from), args.begin() + static_cast<long>(from + count)};
}

// Gives args.size() when the value is absent, which the tests also use to show that an argument
// was left out.
std::size_t find_arg(const std::vector<std::string>& args, const std::string& value, std::size_t from = 0)
{
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i] == value) {
            return i;
        }
    }
    return args.size();
}

TEST(StudioPipelineTest, ScreenGrabsTheMonitorCompatibilityTheWholeScreen)
{
    StudioSettings s = base_settings();
    s.fps = 30;
    CaptureInputs in = base_inputs();
    in.kind = CaptureKind::Screen;
    // A second monitor to the right of a 1920 wide one: its size goes to -video_size and its
    // position onto the display name.
    in.monitor = Display{1, "Screen 2", 1280, 720, 1920, 0};
    auto args = studio_ffmpeg_args(s, in);
    // The slices below reach up to element 20, so a shorter list has to stop the test here.
    ASSERT_GE(args.size(), 21U);
    EXPECT_EQ(slice(args, 0, 8), (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats",
                                                           "-progress", "pipe:2", "-stats_period", "2"}));
    EXPECT_EQ(slice(args, 8, 12),
              (std::vector<std::string>{"-f", "x11grab", "-framerate", "30", "-draw_mouse", "1", "-thread_queue_size",
                                        "512", "-video_size", "1280x720", "-i", ":5+1920,0"}));
    // The monitor stays set, so the kind alone makes -video_size and the offset disappear.
    in.kind = CaptureKind::Compatibility;
    args = studio_ffmpeg_args(s, in);
    EXPECT_EQ(slice(args, 8, 10), (std::vector<std::string>{"-f", "x11grab", "-framerate", "30", "-draw_mouse", "1",
                                                            "-thread_queue_size", "512", "-i", ":5"}));
}

TEST(StudioPipelineTest, InputsInOrderAndTheEncoding)
{
    StudioSettings s = base_settings();
    s.bitrate = 4500;
    s.desktop_audio = true;
    // This name must not turn up in the arguments, which take the source from in.mic_source.
    s.mic = "My Mic \"x\"";
    CaptureInputs in = base_inputs();
    in.desktop = LoopbackFormat{48000, 2, 32};
    in.mic_source = "alsa_input.usb-\"odd\"";
    in.camera_input = v4l2_camera_input("/dev/video2");
    auto args = studio_ffmpeg_args(s, in);

    auto desktop = find_arg(args, "pipe:0");
    ASSERT_LT(desktop, args.size());
    // "pipe:0" is the last of twelve arguments, so the group starts eleven before it.
    EXPECT_EQ(slice(args, desktop - 11, 12),
              (std::vector<std::string>{"-f", "f32le", "-ar", "48000", "-ac", "2", "-use_wallclock_as_timestamps", "1",
                                        "-thread_queue_size", "1024", "-i", "pipe:0"}));
    EXPECT_EQ(slice(args, desktop + 1, 8),
              (std::vector<std::string>{"-f", "pulse", "-fragment_size", "9600", "-thread_queue_size", "1024", "-i",
                                        "alsa_input.usb-\"odd\""}))
        << "the source's name is one argument, never quoted for a shell";
    // The mic's eight arguments follow "pipe:0", which puts the camera's first one at +9. That
    // fixes the order the graph's input numbers count on.
    EXPECT_EQ(slice(args, desktop + 9, 6),
              (std::vector<std::string>{"-f", "v4l2", "-thread_queue_size", "512", "-i", "/dev/video2"}));
    // The silent source must be absent here: it would take an input number of its own and shift
    // the camera's.
    EXPECT_EQ(find_arg(args, "anullsrc=r=48000:cl=stereo"), args.size());

    auto map = find_arg(args, "-map");
    EXPECT_EQ(slice(args, map, 4), (std::vector<std::string>{"-map", "[v]", "-map", "[aout]"}));
    EXPECT_EQ(slice(args, map + 4, 8), (std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-tune",
                                                                 "zerolatency", "-profile:v", "high"}));
    // The buffer is 2 * 4500 and the keyframe distance 2 * 60.
    std::vector<std::string> tail = {"-b:v",
                                     "4500k",
                                     "-maxrate",
                                     "4500k",
                                     "-bufsize",
                                     "9000k",
                                     "-g",
                                     "120",
                                     "-c:a",
                                     "aac",
                                     "-b:a",
                                     "160k",
                                     "-ar",
                                     "48000",
                                     "-f",
                                     "flv",
                                     "-flvflags",
                                     "no_duration_filesize",
                                     "rtmp://127.0.0.1:19350/live/KEY"};
    // Counted from the end, because the ingest URL has to be the very last argument.
    EXPECT_EQ(slice(args, args.size() - tail.size(), tail.size()), tail);

    // 8 stands for a width with no case of its own and shows the fallback to float.
    for (auto [bits, name] : {std::pair{16, "s16le"}, std::pair{24, "s24le"}, std::pair{8, "f32le"}}) {
        in.desktop->bits_per_sample = static_cast<std::uint16_t>(bits);
        auto with = studio_ffmpeg_args(s, in);
        // Ten before "pipe:0" is the value that follows the group's "-f".
        EXPECT_EQ(with[find_arg(with, "pipe:0") - 10], name);
    }
    in.encoder = "h264_qsv";
    auto qsv = studio_ffmpeg_args(s, in);
    EXPECT_EQ(slice(qsv, find_arg(qsv, "-c:v"), 6),
              (std::vector<std::string>{"-c:v", "h264_qsv", "-preset", "faster", "-look_ahead", "0"}));
}

TEST(StudioPipelineTest, ProgressBlocksGiveTheFigures)
{
    ProgressReader reader;
    EXPECT_FALSE(reader.feed("frame=120"));
    EXPECT_FALSE(reader.feed("fps=59.94"));
    // Blanks around the key and the value, and the unit, must all be gone before the number is
    // read.
    EXPECT_FALSE(reader.feed(" bitrate = 6012.3kbits/s "));
    EXPECT_FALSE(reader.feed("drop_frames=3"));
    auto first = reader.feed("progress=continue");
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->fps, 59.94);
    EXPECT_DOUBLE_EQ(first->kbps, 6012.3);
    EXPECT_EQ(first->dropped, 3U);

    // Values that aren't numbers count as 0; the block still counts.
    reader.feed("bitrate=N/A");
    reader.feed("fps=fast");
    auto second = reader.feed("progress=continue");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kbps, 0);
    EXPECT_EQ(second->fps, 0);
    EXPECT_EQ(second->dropped, 3U) << "a key keeps its last value";

    reader.feed("   ");
    reader.feed("first error");
    reader.feed("second error");
    EXPECT_EQ(reader.last_error(), "second error");
    for (int i = 0; i < 20; ++i) {
        reader.feed("line " + std::to_string(i));
    }
    EXPECT_EQ(reader.error_lines().size(), ProgressReader::KEEP);
    EXPECT_EQ(reader.error_lines().front(), "line 12");
}

// EXPECT rather than ASSERT, since ASSERT needs a function returning void. A missing file
// therefore gives an empty list, and the comparison that follows fails too.
std::vector<std::string> fixture(const std::string& name)
{
    std::ifstream file(std::string(STUDIO_TESTDATA) + "/" + name);
    EXPECT_TRUE(file) << name;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Written out again rather than shared with the pipeline, so a reworded sentence must be changed
// in both places.
const std::string NOT_RUNNING = "VANTORE's multistream isn't running. Turn on Multistream and add a platform.";
const std::string DEVICE = "Your camera or mic couldn't be opened. Is another app using it?";

TEST(StudioPipelineTest, FailureTextsOfRealErrorOutput)
{
    // The fixtures ran with the ingest on port 19399 and the key SECRETKEY123.
    FailureContext context{"127.0.0.1:19399", "SECRETKEY123", "no_such_mic_source", "/dev/video9"};
    // The last fixture matches none of the known causes, so its final line is quoted. The others
    // must be recognised by the address, the mic source or the camera device in the context above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ingest_refused.txt", NOT_RUNNING},
        {"mic_missing.txt", DEVICE},
        {"webcam_missing.txt", DEVICE},
        {"display_unopened.txt", "The stream stopped: :97: Input/output error"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(studio_failure_text(fixture(name), context), text);
    }

    auto unknown = fixture("unknown_long.txt");
    // With a single line, the line quoted is certain to be unknown[0]; its length makes sure that
    // the cut really happens.
    ASSERT_EQ(unknown.size(), 1U);
    ASSERT_GE(unknown[0].size(), 300U);
    // The limit of 160 applies to ffmpeg's text alone, not to the words in front of it.
    EXPECT_EQ(studio_failure_text(unknown, context), "The stream stopped: " + unknown[0].substr(0, 160));
}

TEST(StudioPipelineTest, FailureTextsReadTheWholeTail)
{
    // These values decide the cases below: a refusal counts only beside this address, a line
    // starting with this mic name means the device, and "K3Y" has to come out as "****".
    FailureContext context{"127.0.0.1:19350", "K3Y", "alsa_input.mic", "/dev/video0"};
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::string text;
    };
    // Several cases are near misses. PulseAudio's refusal names no ingest, so the next line, which
    // starts with the mic's name, decides. "amf" inside 0x55amf0 is no encoder. In the garbage
    // case the two invalid bytes each become U+FFFD, while \x7f is valid ASCII and stays.
    const std::vector<Case> cases = {
        {"the cause a line before the last",
         {"[tcp @ 0x1] Connection to tcp://127.0.0.1:19350?tcp_nodelay=0 failed: Connection refused",
          "Error opening output files: Connection refused"},
         NOT_RUNNING},
        {"PulseAudio's refusal is not the ingest's",
         {"[pulse @ 0x2] pa_context_connect() failed: Connection refused", "alsa_input.mic: Input/output error"},
         DEVICE},
        {"a refusal of another address",
         {"[tcp @ 0x1] Connection to tcp://10.0.0.1:1935 failed: Connection refused"},
         "The stream stopped: [tcp @ 0x1] Connection to tcp://10.0.0.1:1935 failed: Connection refused"},
        {"the camera's driver", {"[video4linux2,v4l2 @ 0x3] ioctl(VIDIOC_G_FMT): Invalid argument", "x"}, DEVICE},
        {"the encoder",
         {"[h264_nvenc @ 0x4] OpenEncodeSessionEx failed: out of memory"},
         "The graphics card encoder couldn't start. Update your graphics driver, or close other apps using it."},
        {"a word inside an address is no encoder",
         {"[flv @ 0x55amf0] Failed to update header"},
         "The stream stopped: [flv @ 0x55amf0] Failed to update header"},
        {"the key never shows",
         {"rtmp://127.0.0.1:19351/live/K3Y: Broken pipe"},
         "The stream stopped: rtmp://127.0.0.1:19351/live/****: Broken pipe"},
        {"nothing at all", {}, "The stream stopped."},
        {"garbage", {"\xff\xfe ok \x7f"}, "The stream stopped: \xef\xbf\xbd\xef\xbf\xbd ok \x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(studio_failure_text(c.lines, context), c.text);
    }
}

}  // namespace
}  // namespace vantore
