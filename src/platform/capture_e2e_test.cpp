// The capture studio's listers and desktop audio against a private sound
// server and a virtual X display.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/capture_devices.h"
#include "platform/desktop_audio.h"
#include "testing/peers/obs_studio.h"
#include "testing/peers/pulse_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;

TEST(CaptureListers, MicsAreTheSoundServersInputsThatAreNotMonitors)
{
    std::string error;
    auto server = testing::PulseServer::start(&error, {.sink_b = true, .remap_mic = true});
    ASSERT_TRUE(server) << error;

    auto mics = list_mic_devices(server->address());
    std::vector<std::string> sources;
    for (const auto& m : mics) {
        sources.push_back(m.device);
    }
    // The server's order: the remapped input was made before mic_a.
    EXPECT_EQ(sources, (std::vector<std::string>{"mic_b", "mic_a"}));
    ASSERT_FALSE(mics.empty());
    EXPECT_EQ(mics[0].name, "MicB");

    // Through the bounded listing, by name; cameras and displays come apart.
    ManualTimerSource timers;
    CaptureListers listers;
    listers.mics = [address = server->address()] { return list_mic_devices(address); };
    listers.cameras = [] { return std::vector<CaptureDevice>{}; };
    listers.displays = [] { return std::vector<Display>{}; };
    auto devices = list_capture_devices(listers, timers);
    EXPECT_EQ(devices.mics, device_names(mics));

    // A server that has gone: nothing, at once.
    server->kill();
    EXPECT_TRUE(list_mic_devices(server->address()).empty());
}

TEST(CaptureListers, DisplaysAreTheXScreensMonitors)
{
    testing::TempDir logs;
    std::string error;
    auto display = testing::VirtualDisplay::start(logs.path(), &error, "640x360x24");
    ASSERT_TRUE(display) << error;
    EXPECT_EQ(list_displays(display->name()), (std::vector<Display>{{0, "Screen 1", 640, 360, 0, 0}}));

    // The program's own display is the one DISPLAY names.
    testing::ScopedEnv env("DISPLAY", display->name().c_str());
    ManualTimerSource timers;
    EXPECT_EQ(list_displays_bounded([] { return list_displays(); }, timers),
              (std::vector<Display>{{0, "Screen 1", 640, 360, 0, 0}}));
}

// The write end of a pipe for the loopback, read on a thread of its own.
class Drain {
public:
    Drain()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_write = UniqueFd(fds[1]);
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this, fd = UniqueFd(fds[0])] {
            char buffer[65536];
            for (;;) {
                auto n = ::read(fd.get(), buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                std::lock_guard lock(m_mutex);
                m_bytes.insert(m_bytes.end(), buffer, buffer + n);
            }
        });
    }
    ~Drain()
    {
        m_write.reset();
        m_thread.join();
    }
    UniqueFd take_writer() { return std::move(m_write); }
    std::vector<float> samples() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<float> out(m_bytes.size() / sizeof(float));
        std::memcpy(out.data(), m_bytes.data(), out.size() * sizeof(float));
        return out;
    }

private:
    UniqueFd m_write;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<char> m_bytes;
};

// The task of this process named `name`, or -1.
long task_named(const std::string& name)
{
    DIR* dir = ::opendir("/proc/self/task");
    long found = -1;
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) {
            found = std::atol(entry->d_name);
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return found;
}

long voluntary_switches(long task)
{
    std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::atol(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
        }
    }
    return -1;
}

// What plays into the default output reaches the pipe as f32le 48 kHz stereo,
// and the thread sleeps in its reads meanwhile.
TEST(DesktopAudioLoopback, ATonePlayedIntoTheDefaultOutputArrivesAsFloatSamples)
{
    std::string error;
    auto server = testing::PulseServer::start(&error, {.sink_b = true, .remap_mic = true});
    ASSERT_TRUE(server) << error;
    auto tone = server->tone(3);

    auto link = std::make_shared<LoopbackLink>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    LoopbackOptions options;
    options.open_monitor = [address = server->address()] { return open_desktop_monitor(address); };
    ASSERT_TRUE(start_studio_loopback(link, stop, options));
    auto timers = TimerSource::steady();
    auto report = link->wait_report(*timers, timers->now() + LOOPBACK_REPORT_LIMIT);
    ASSERT_TRUE(report && *report) << (report && !*report ? report->error().message : "no report");
    EXPECT_EQ(**report, (LoopbackFormat{48000, 2, 32}));
    Drain drain;
    ASSERT_TRUE(link->hand_writer(drain.take_writer()));

    auto player = server->play(tone, "sink_a");
    ASSERT_TRUE(player);
    // Where half a second of loud sound begins: 25 windows of 20 ms whose
    // left channel is loud, as the tone is and the null output's silence isn't.
    auto loud_from = [&]() -> std::ptrdiff_t {
        auto s = drain.samples();
        const std::size_t window = 2 * 960;
        std::size_t run = 0;
        for (std::size_t w = 0; (w + 1) * window <= s.size(); ++w) {
            double sum = 0;
            for (std::size_t i = w * window; i < (w + 1) * window; i += 2) {
                sum += double(s[i]) * s[i];
            }
            run = std::sqrt(sum / 960) > 0.1 ? run + 1 : 0;
            if (run == 25) {
                return static_cast<std::ptrdiff_t>((w + 1 - 25) * window);
            }
        }
        return -1;
    };
    ASSERT_TRUE(testing::wait_until([&] { return loud_from() >= 0; }, 10s));

    // Half a second of the left channel: 440 Hz crosses zero about 440 times.
    auto s = drain.samples();
    auto from = static_cast<std::size_t>(loud_from());
    int crossings = 0;
    for (std::size_t i = from + 2; i < from + 48000; i += 2) {
        if ((s[i - 2] < 0) != (s[i] < 0)) {
            ++crossings;
        }
    }
    EXPECT_NEAR(crossings, 440, 20);
    // Left and right carry the same tone.
    EXPECT_NEAR(s[from + 1000], s[from + 1001], 1e-3);

    // While the monitor delivers, the thread wakes for its fragments (50 a
    // second), not for a poll.
    auto task = task_named("studio-loopback");
    ASSERT_GT(task, 0);
    auto before = voluntary_switches(task);
    auto bytes_before = drain.samples().size();
    std::this_thread::sleep_for(1s);
    auto wakes = voluntary_switches(task) - before;
    EXPECT_LT(wakes, 200) << "wakes in 1 s";
    // It kept up with the clock meanwhile (96000 samples a second).
    EXPECT_GT(drain.samples().size() - bytes_before, 80000u);

    stop->store(true);
    EXPECT_TRUE(testing::wait_until([&] { return link->ended(); }, 2s));
}

}  // namespace
}  // namespace vantore
