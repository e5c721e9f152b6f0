// The capture studio on real peers: a virtual X display showing one known
// colour, a private PulseAudio whose second output's monitor stands in for a
// microphone playing a 1 kHz tone, the program's real relay and nginx-rtmp as
// the platform; ffprobe and ffmpeg read what arrived there.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>

#include "core/text.h"
#include "multistream/destinations.h"
#include "multistream/relay.h"
#include "platform/ffmpeg.h"
#include "store/store.h"
#include "studio/capture_studio.h"
#include "testing/memory_secrets.h"
#include "testing/peers/obs_studio.h"
#include "testing/peers/pulse_server.h"
#include "testing/ports.h"
#include "testing/rtmp_peers.h"
#include "testing/run_awaitable.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::wait_until;

// Stands in for both of the relay's steps before going live. It succeeds at once, because SetUp
// has already brought the relay to "waiting" and stored a destination.
asio::awaitable<Result<void>> nothing_to_do()
{
    co_return ok();
}

// The mean volume in dB of what a stream carries around `hz`, over a few
// seconds; none when nothing could be read.
std::optional<double> band_volume(const std::string& url, int hz)
{
    SpawnOptions options;
    options.program = "ffmpeg";
    // The filter passes a band 80 Hz wide, so 1000 keeps roughly 960 to 1040 Hz and a 440 Hz tone
    // falls far outside it. -rw_timeout counts microseconds: after eight seconds without data
    // ffmpeg gives up, which also ends the read loop below.
    options.args = {"-hide_banner",
                    "-rw_timeout",
                    "8000000",
                    "-i",
                    url,
                    "-t",
                    "3",
                    "-vn",
                    "-af",
                    "bandpass=f=" + std::to_string(hz) + ":width_type=h:w=80,volumedetect",
                    "-f",
                    "null",
                    "-"};
    // volumedetect reports through ffmpeg's log, which goes to stderr. That is also why the log
    // level isn't lowered here as it is in pixel(): the report would vanish with it.
    options.err = Stdio::Pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    auto err = (*child)->take_stderr();
    std::string text;
    char buf[4096];
    ssize_t n;
    // The pipe is drained to its end before the child is waited for. The other way round, a child
    // with more to say than the pipe holds would block on writing and never exit.
    while ((n = ::read(err.get(), buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    (*child)->wait();
    std::smatch match;
    // A line such as "mean_volume: -21.3 dB" gives -21.3. Without one, as when the stream never
    // opened or had no sound, the answer is none rather than a very low volume, so callers can
    // tell silence from failure.
    if (!std::regex_search(text, match, std::regex("mean_volume: (-?[0-9.]+) dB"))) {
        return std::nullopt;
    }
    return std::stod(match[1].str());
}

// One pixel of a picture as RGB: of a stream, or of the X screen.
std::optional<std::array<int, 3>> pixel(std::vector<std::string> input, int x, int y)
{
    SpawnOptions options;
    options.program = "ffmpeg";
    options.args = {"-hide_banner", "-loglevel", "error"};
    // ffmpeg applies options to the input or output that follows them, so the caller's input, with
    // its own -f or -rw_timeout, has to come before the output options added next.
    options.args.insert(options.args.end(), input.begin(), input.end());
    options.args.insert(options.args.end(), {"-an", "-frames:v", "1",
                                             // 2x2: the picture is 4:2:0, which crops in even sizes.
                                             "-vf", "crop=2:2:" + std::to_string(x) + ":" + std::to_string(y),
                                             "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
    options.out = Stdio::Pipe;
    auto child = ChildProcess::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    auto out = (*child)->take_stdout();
    // Room for the whole crop: 2 x 2 pixels of three bytes each in rgb24.
    unsigned char rgb[12];
    std::size_t got = 0;
    ssize_t n;
    // A pipe may deliver the 12 bytes in pieces, so reads add up until all are there. An early end
    // leaves fewer, and the caller gets none instead of a half-filled colour.
    while (got < sizeof rgb && (n = ::read(out.get(), rgb + got, sizeof rgb - got)) > 0) {
        got += static_cast<std::size_t>(n);
    }
    (*child)->wait_for(10s);
    if (got < sizeof rgb) {
        return std::nullopt;
    }
    // The first three bytes are the crop's top left pixel, the one at (x, y); its three neighbours
    // are dropped.
    return std::array<int, 3>{rgb[0], rgb[1], rgb[2]};
}

// Builds the whole chain anew for each test: X display and sound server into the studio's ffmpeg,
// from there to the relay's ingest, and on to nginx, where the tests read the result at
// platform_url(). Nothing is checked at the studio's own output, so a failure there can lie in any
// link of the chain.
class CaptureStudioE2E : public ::testing::Test {
protected:
    // The order follows the dependencies: the sources and the platform first, then the relay that
    // forwards to the platform, then the studio that publishes into the relay. A failed ASSERT
    // leaves early and skips the test's body, but TearDown still runs.
    void SetUp() override
    {
        std::string error;
        m_display = testing::VirtualDisplay::start(m_dir.path(), &error, "640x360x24");
        ASSERT_TRUE(m_display) << error;
        // The known picture: a borderless window over the whole screen in
        // one colour.
        m_picture = testing::ChildProcess::spawn(
            {"ffplay", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x2080e0:s=640x360:r=5", "-noborder",
             "-left", "0", "-top", "0", "-x", "640", "-y", "360", "-an"},
            {{"DISPLAY", m_display->name()}, {"SDL_AUDIODRIVER", "dummy"}}, m_dir / "ffplay.log");
        ASSERT_TRUE(m_picture);
        // The player's window takes a while to appear, and a test starting sooner would stream a
        // bare screen. The centre's blue has to exceed 0xc0; the picture's is 0xe0. Each poll
        // grabs a fresh frame, and a failed grab counts as not shown yet.
        ASSERT_TRUE(wait_until(
            [&] {
                auto shown = pixel({"-f", "x11grab", "-i", m_display->name()}, 320, 180);
                return shown && (*shown)[2] > 0xc0;
            },
            20s))
            << "the picture shows";

        m_pulse = testing::PulseServer::start(&error);
        ASSERT_TRUE(m_pulse) << error;
        // Gives the monitor of sink_b a source name and a description of its own, like a
        // microphone's. The parts' mic_source below maps that description, StudioMic, back to the
        // source name studio_mic, so the three spellings have to agree.
        auto remap = m_pulse->pactl({"load-module", "module-remap-source", "master=sink_b.monitor",
                                     "source_name=studio_mic", "source_properties=device.description=StudioMic"});
        ASSERT_EQ(remap.code, 0) << remap.text;
        // The studio's ffmpeg finds the sound server as the program does.
        ::setenv("PULSE_SERVER", m_pulse->address().c_str(), 1);
        auto tone = m_dir / "tone1k.wav";
        ASSERT_TRUE(testing::run_capture(
            "ffmpeg",
            {"-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=60", "-ac", "2", tone.string()},
            30s));
        m_tone = m_pulse->play(tone, "sink_b");
        ASSERT_TRUE(m_tone);

        m_nginx = testing::RtmpServer::start();
        ASSERT_TRUE(m_nginx);
        m_store = *Store::open(m_dir / "vantore.db");
        Destination d;
        d.id = "nginx";
        d.platform = "custom";
        d.name = "nginx";
        d.server = format("rtmp://127.0.0.1:{}/live", m_nginx->port());
        d.enabled = true;
        // The destination itself carries no key; it is stored as a secret under a name made from
        // the destination's id. The same text ends platform_url(), so changing one without the
        // other leaves the tests reading a stream that nobody publishes.
        ASSERT_TRUE(m_secrets.set_secret(stream_key_secret(d.id), "platform-key"));
        ASSERT_TRUE(m_store->put_setting(MULTISTREAM_SETTING, multistream_config_json(MultistreamConfig{true, {d}})));
        RelayOptions options;
        options.port = testing::free_port();
        m_relay = MultistreamRelay::create(m_bus, m_store, m_secrets, options);
        m_relay->restart();
        // The studio publishes into the relay soon after a start, so the relay has to be ready for
        // a stream before any test runs.
        ASSERT_TRUE(wait_until([&] { return m_relay->state() == "waiting"; }, 20s)) << m_relay->state();

        StudioParts parts{m_bus, m_store};
        parts.need_platform = [] { return nothing_to_do(); };
        parts.prepare_relay = [] { return nothing_to_do(); };
        // Evaluated when the studio asks, so port and key are the relay's and the store's current
        // ones. The URL and host_port must name the same port. The lambda holds a bare pointer to
        // the fixture, which therefore has to outlive the studio's use of it.
        parts.ingest = [this] {
            std::string key = ingest_key(*m_store);
            return StudioIngest{ingest_server(m_relay->ingest_port()) + "/" + key,
                                "127.0.0.1:" + std::to_string(m_relay->ingest_port()), key};
        };
        parts.ffmpeg_path = [] { return std::string("ffmpeg"); };
        parts.encoder = [] { return std::string("libx264"); };
        parts.x_display = m_display->name();
        // Has to match the size of the virtual display started above; the pixel positions in the
        // tests and the expected 640x360 stream rest on it too.
        parts.list_displays = [] { return std::vector<Display>{{0, "Screen 1", 640, 360, 0, 0}}; };
        // The camera's device can't exist here (v4l2loopback is a kernel
        // module): a named camera is a test pattern in one colour instead.
        parts.camera_input = [](const std::string&) {
            // Red where the screen is blue, so one pixel tells which of the two is on top. The 4:3
            // shape matters as well: scaled to a height of 180 it becomes 240 wide, which the
            // corner test counts on.
            return std::vector<std::string>{"-f", "lavfi", "-i", "color=c=0xe02020:s=320x240:r=30"};
        };
        parts.mic_source = [](const std::string& name) {
            // Any other name gets the empty string, the answer for a microphone that isn't there;
            // the last test depends on that.
            return name == "StudioMic" ? std::string("studio_mic") : std::string();
        };
        // Desktop audio records the default output of the same server.
        parts.start_loopback = [address = m_pulse->address()](std::shared_ptr<LoopbackLink> link,
                                                              std::shared_ptr<std::atomic<bool>> stop) {
            LoopbackOptions options;
            options.open_monitor = [address] { return open_desktop_monitor(address); };
            return start_studio_loopback(std::move(link), std::move(stop), std::move(options));
        };
        m_studio = create_capture_studio(std::move(parts));
    }

    void TearDown() override
    {
        // Either may be null when SetUp stopped early. The studio ends first, so that its ffmpeg
        // no longer publishes when the relay is stopped.
        if (m_studio) {
            m_studio->shutdown();
        }
        if (m_relay) {
            m_relay->stop();
        }
        ::unsetenv("PULSE_SERVER");
    }

    std::string platform_url() const { return format("rtmp://127.0.0.1:{}/live/platform-key", m_nginx->port()); }
    std::string state() const { return m_studio->status().at("state").get<std::string>(); }

    // Members are destroyed in reverse order, so the studio and the relay go before the servers
    // they talk to, and the directory with its logs and database goes last.
    testing::TempDir m_dir;
    std::unique_ptr<testing::VirtualDisplay> m_display;
    std::optional<testing::ChildProcess> m_picture;
    std::unique_ptr<testing::PulseServer> m_pulse;
    std::optional<testing::ChildProcess> m_tone;
    std::unique_ptr<testing::RtmpServer> m_nginx;
    EventBus m_bus = EventBus::create();
    testing::MemorySecrets m_secrets{{}};
    std::shared_ptr<Store> m_store;
    std::shared_ptr<MultistreamRelay> m_relay;
    std::shared_ptr<CaptureStudio> m_studio;
};

TEST_F(CaptureStudioE2E, TheScreenAndTheMicReachThePlatformAndAStopEndsTheStream)
{
    auto started = testing::run_awaitable(
        m_studio->start(json{{"fps", 30}, {"bitrate", 2500}, {"desktop_audio", false}, {"mic", "StudioMic"}}));
    ASSERT_TRUE(started) << started.error().message;
    // A successful start only means the attempt is under way; going live shows later in the
    // status. Waiting for "error" as well ends a failed attempt at once, and the next assertion
    // prints its status.
    ASSERT_TRUE(wait_until([&] { return state() == "live" || state() == "error"; }, 30s));
    json live = m_studio->status();
    ASSERT_EQ(live.at("state"), "live") << live.dump();
    EXPECT_EQ(live.at("capture"), "Screen");
    EXPECT_EQ(live.at("detail"), "You're live");
    ASSERT_TRUE(wait_until([&] { return m_studio->status().at("fps").get<double>() > 0; }, 10s));
    ASSERT_TRUE(wait_until([&] { return m_relay->receiving(); }, 30s)) << m_relay->state();

    auto streams = testing::probe_streams(platform_url(), 40s);
    ASSERT_TRUE(streams) << "nothing arrived at the platform";
    EXPECT_NE(streams->find("codec_name=h264"), std::string::npos) << *streams;
    EXPECT_NE(streams->find("width=640|height=360"), std::string::npos) << *streams;
    EXPECT_NE(streams->find("codec_name=aac"), std::string::npos) << *streams;

    auto rgb = pixel({"-rw_timeout", "8000000", "-i", platform_url()}, 320, 180);
    ASSERT_TRUE(rgb);
    // The colour has been through 4:2:0 and lossy H.264, so it comes back only roughly. With 24
    // either way, green may be 104 to 152 for 0x80.
    EXPECT_NEAR((*rgb)[0], 0x20, 24);
    EXPECT_NEAR((*rgb)[1], 0x80, 24);
    EXPECT_NEAR((*rgb)[2], 0xe0, 24);

    // The mic's 1 kHz tone is there; at 440 Hz there is next to nothing.
    auto at_1k = band_volume(platform_url(), 1000);
    auto at_440 = band_volume(platform_url(), 440);
    ASSERT_TRUE(at_1k && at_440);
    EXPECT_GT(*at_1k, -40.0);
    // Loudness alone could be broadband noise. The gap between the bands proves a tone: -20 dB
    // against -45 dB passes, -20 against -30 doesn't.
    EXPECT_GT(*at_1k - *at_440, 15.0) << *at_1k << " against " << *at_440;

    m_studio->shutdown();
    // Checked without waiting, since the stop has to have taken effect when it returns. The relay
    // notices the end of its input a little later, hence the wait on the next line.
    EXPECT_EQ(state(), "off");
    EXPECT_TRUE(wait_until([&] { return !m_relay->receiving(); }, 20s)) << "the ingest's stream ended";
    EXPECT_FALSE(testing::probe_streams(platform_url(), 15s, 2s)) << "the platform's stream ended";
}

// What the PC plays (440 Hz into the default output) and what the mic hears
// (1 kHz) both reach the platform, mixed.
TEST_F(CaptureStudioE2E, DesktopAudioAndTheMicBothReachThePlatform)
{
    auto tone = m_dir / "tone440.wav";
    ASSERT_TRUE(testing::run_capture(
        "ffmpeg",
        {"-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-ac", "2", tone.string()}, 30s));
    // Played into sink_a while the mic listens to sink_b alone, so a 440 Hz tone at the platform
    // can only have come by way of desktop audio.
    auto desktop = m_pulse->play(tone, "sink_a");
    ASSERT_TRUE(desktop);

    auto started = testing::run_awaitable(
        m_studio->start(json{{"fps", 30}, {"bitrate", 2500}, {"desktop_audio", true}, {"mic", "StudioMic"}}));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(wait_until([&] { return state() == "live" || state() == "error"; }, 30s));
    json live = m_studio->status();
    ASSERT_EQ(live.at("state"), "live") << live.dump();
    EXPECT_EQ(live.at("desktop_audio"), true);
    ASSERT_TRUE(wait_until([&] { return m_relay->receiving(); }, 30s)) << m_relay->state();
    ASSERT_TRUE(testing::probe_streams(platform_url(), 40s)) << "nothing arrived at the platform";

    auto at_440 = band_volume(platform_url(), 440);
    auto at_1k = band_volume(platform_url(), 1000);
    ASSERT_TRUE(at_440 && at_1k);
    EXPECT_GT(*at_1k, -40.0) << "the mic's tone";
    // Alone, the mic leaves the 440 Hz band at least 15 dB below its own;
    // the desktop's tone, as loud as the mic's, brings it up to it.
    EXPECT_GT(*at_440, *at_1k - 8.0) << *at_440 << " against " << *at_1k;
    std::cout << "bands: 440 Hz " << *at_440 << " dB, 1 kHz " << *at_1k << " dB\n";
}

TEST_F(CaptureStudioE2E, TheCameraShowsAtItsCorner)
{
    // Half the output's height (180 of 360), 24 pixels from the top left:
    // 240x180 at (24, 24).
    auto started = testing::run_awaitable(m_studio->start(
        json{{"fps", 30}, {"desktop_audio", false}, {"webcam", "TestCam"}, {"cam_corner", "tl"}, {"cam_size", 50}}));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(wait_until([&] { return state() == "live" || state() == "error"; }, 30s));
    ASSERT_EQ(state(), "live") << m_studio->status().dump();
    ASSERT_TRUE(wait_until([&] { return m_relay->receiving(); }, 30s)) << m_relay->state();

    const std::vector<std::string> input = {"-rw_timeout", "8000000", "-i", platform_url()};
    // The camera covers x from 24 to 263 and y from 24 to 203. (140, 110) lies inside it and (400,
    // 300) well outside, while (10, 10) is in the margin and shows that the camera doesn't touch
    // the corner.
    auto camera = pixel(input, 140, 110);
    auto screen = pixel(input, 400, 300);
    auto margin = pixel(input, 10, 10);
    ASSERT_TRUE(camera && screen && margin);
    EXPECT_GT((*camera)[0], 0xb0);
    EXPECT_LT((*camera)[2], 0x60);
    for (const auto& background : {*screen, *margin}) {
        EXPECT_LT(background[0], 0x50);
        EXPECT_GT(background[2], 0xb0);
    }
}

TEST_F(CaptureStudioE2E, AMicThatDoesNotExistEndsInTheDeviceSentence)
{
    auto started =
        testing::run_awaitable(m_studio->start(json{{"fps", 30}, {"desktop_audio", false}, {"mic", "Nobody's Mic"}}));
    // The start itself succeeds even though no such microphone exists. The failure belongs to the
    // attempt and arrives through the status, after both ways of grabbing the screen have been
    // used up.
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(wait_until([&] { return state() == "error"; }, 30s)) << m_studio->status().dump();
    EXPECT_EQ(m_studio->status().at("detail"), "Your camera or mic couldn't be opened. Is another app using it?");
    EXPECT_EQ(m_studio->status().at("capture"), "Compatibility") << "the screen grab was tried both ways";
}

}  // namespace
}  // namespace vantore
