/*
 * Runs the real studio against doubles: a script in place of ffmpeg, a desktop audio that the test
 * can hold back, and a clock that moves only when told to. A test picks the script's behaviour
 * with set_mode() before go_live(), then judges the outcome by the current status, by the history
 * of published statuses and by the pid- and args- files that each run leaves in the temporary
 * directory. The studio and the desktop audio work on threads of their own, so most results are
 * waited for, and TearDown lets these threads finish before the members they use are destroyed.
 */
#include "studio/capture_studio.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/threads.h"
#include "platform/ffmpeg.h"
#include "store/store.h"
#include "testing/run_awaitable.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vantore {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Takes the result by value, so the coroutine keeps its own copy for as long as it takes to be
// resumed.
asio::awaitable<Result<void>> answer(Result<void> result)
{
    co_return result;
}

// A file that isn't there reads as empty. A check that some argument is absent would then pass
// without any run, so the tests make sure of spawned() before they look into args().
std::string read_file(const fs::path& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Signal 0 delivers nothing and only asks whether the process exists. One that has exited but
// hasn't been reaped still exists, so true means that its parent has collected it too.
bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0;
}

// Desktop audio that reports when the test lets it (or at once), then writes
// silence into what it is handed until its stop flag is set.
struct LoopbackDouble {
    // Read by the loopback's thread, so it has to be set before go_live().
    bool report_at_once = true;
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    std::atomic<bool> let_go_once{false};
    void let_go()
    {
        // Setting a promise twice throws, and a test that lets go itself is followed by TearDown
        // doing so again; the exchange lets only the first call through.
        if (!let_go_once.exchange(true)) {
            go.set_value();
        }
    }
    std::atomic<int> finished{0};
    std::atomic<int> started{0};
    std::atomic<std::size_t> written{0};
    std::atomic<bool> got_stdin{false};
    std::atomic<bool> ended{false};

    LoopbackStarter starter()
    {
        // The thread works on this object through a bare pointer, so the object has to outlive it.
        // TearDown sees to that by waiting until finished has caught up with started.
        return [this](std::shared_ptr<LoopbackLink> link, std::shared_ptr<std::atomic<bool>> stop) {
            ++started;
            return start_named_thread("studio-loopback", [this, link, stop] {
                if (!report_at_once) {
                    gone.wait();
                }
                link->report(DESKTOP_AUDIO_FORMAT);
                // Blocks until the attempt hands over ffmpeg's stdin, or yields nothing when the
                // attempt has gone on without desktop audio; then nothing may be written.
                auto fd = link->wait_writer();
                if (fd) {
                    got_stdin = true;
                    // 48000 / 50 * 8 = 7680 bytes a turn, matching the 20 ms slept between writes,
                    // a fiftieth of a second.
                    std::vector<char> silence(48000 / 50 * 8, 0);
                    // The stop flag is looked at between writes and also handed to write_all, so
                    // that a write which can't proceed doesn't outlast the stop.
                    while (!*stop &&
                           write_all(fd->get(), silence.data(), silence.size(), [stop] { return stop->load(); })) {
                        written += silence.size();
                        std::this_thread::sleep_for(20ms);
                    }
                }
                // Reached with or without a writer, so the link hears of the end either way. The
                // counter comes last because TearDown takes it as leave to destroy this object.
                link->loopback_ended();
                ended = true;
                ++finished;
            });
        };
    }
};

class CaptureStudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_db = Store::open_in(m_dir.path()).value();
        fs::copy_file(fs::path(STUDIO_TESTDATA) / "fake_ffmpeg.sh", m_dir / "ffmpeg");
        set_mode("live");
    }

    void TearDown() override
    {
        if (m_studio) {
            m_studio->shutdown();
            // A thread still held back would wait for ever, and the counts below would never meet.
            // Letting go is harmless when the test has already done it.
            m_loopback.let_go();
            // The threads of the starts end before what they use goes.
            EXPECT_TRUE(thread_ended());
            EXPECT_TRUE(testing::wait_until([&] { return m_loopback.finished == m_loopback.started; }));
        }
    }

    // The temporary stream is closed at the end of the statement, so the new mode is on disk
    // before the next start can run the script.
    void set_mode(const std::string& mode) { std::ofstream(m_dir / "mode") << mode; }

    StudioParts parts()
    {
        StudioParts p{m_events, m_db};
        // With this clock the limit on waiting for desktop audio passes only when a test advances
        // it, however slow the machine is.
        p.timers = m_timers;
        // The member is read at each call, so a test can change the answer between two starts of
        // the same studio.
        p.need_platform = [this] { return answer(m_ready); };
        p.prepare_relay = [this] {
            ++m_prepared;
            return answer(m_relay);
        };
        p.ingest = [] { return StudioIngest{"rtmp://127.0.0.1:19350/live/TESTKEY", "127.0.0.1:19350", "TESTKEY"}; };
        const std::string program = (m_dir / "ffmpeg").string();
        p.ffmpeg_path = [program] { return program; };
        p.encoder = [] { return std::string("libx264"); };
        p.x_display = ":99";
        p.list_displays = [] { return std::vector<Display>{{0, "Screen 1", 640, 360, 0, 0}}; };
        p.start_loopback = m_loopback.starter();
        return p;
    }

    std::shared_ptr<CaptureStudio> make()
    {
        m_studio = create_capture_studio(parts());
        return m_studio;
    }

    Result<void> go_live(json settings) { return testing::run_awaitable(m_studio->start(std::move(settings))); }

    // The thread "studio" holds the studio while it runs.
    bool thread_ended()
    {
        // A count of one leaves the fixture as the sole owner. A test that kept the pointer
        // returned by make() would make this wait fail.
        return testing::wait_until([&] { return m_studio.use_count() == 1; });
    }

    std::string state() const { return m_studio->status().at("state").get<std::string>(); }

    // The statuses published so far.
    std::vector<json> published()
    {
        // Takes whatever is queued without blocking and adds it to what was seen before. The
        // result is therefore the history since the fixture was built, not just the news since the
        // last call.
        for (;;) {
            auto got = m_receiver.try_recv();
            auto* event = std::get_if<EventPtr>(&got);
            if (event == nullptr) {
                break;
            }
            m_seen.push_back((*event)->data);
        }
        return m_seen;
    }

    int spawned() const
    {
        // Counts the runs of the whole test; a shutdown doesn't reset it.
        int count = 0;
        for (const auto& entry : fs::directory_iterator(m_dir.path())) {
            count += entry.path().filename().string().starts_with("pid-") ? 1 : 0;
        }
        return count;
    }
    pid_t pid(int n) const { return static_cast<pid_t>(std::stoi(read_file(m_dir / ("pid-" + std::to_string(n))))); }
    std::string args(int n) const { return read_file(m_dir / ("args-" + std::to_string(n))); }

    testing::TempDir m_dir;
    std::shared_ptr<Store> m_db;
    EventBus m_events = EventBus::create();
    // Subscribed before any studio exists, so not even the first status is missed. It has to be
    // declared after m_events, which its initialiser uses.
    EventReceiver m_receiver = m_events.subscribe({std::string(STUDIO_STATUS_EVENT)});
    std::vector<json> m_seen;
    std::shared_ptr<ManualTimerSource> m_timers = std::make_shared<ManualTimerSource>();
    Result<void> m_ready = ok();
    Result<void> m_relay = ok();
    int m_prepared = 0;
    LoopbackDouble m_loopback;
    std::shared_ptr<CaptureStudio> m_studio;
};

TEST_F(CaptureStudioTest, GoesLiveWithDesktopAudioAndEndsWithNoFfmpegLeft)
{
    make();
    ASSERT_TRUE(go_live(json{{"fps", 30}, {"bitrate", 3000}}));
    auto first = published();
    ASSERT_GE(first.size(), 2U);
    EXPECT_EQ(first[0].at("state"), "off") << "its own stop comes first";
    EXPECT_EQ(first[1].at("state"), "starting");
    EXPECT_EQ(first[1].at("detail"), "Starting\u2026");

    ASSERT_TRUE(testing::wait_until([&] { return state() == "live"; }));
    bool connecting = false;
    // "Connecting" may be over before a poll could catch it, so it is looked for in the history
    // instead of the current status.
    for (const auto& status : published()) {
        if (status.at("detail") == "Connecting\u2026") {
            connecting = true;
            EXPECT_EQ(status.at("state"), "starting");
            EXPECT_EQ(status.at("capture"), "Screen");
            EXPECT_EQ(status.at("encoder"), "libx264");
            EXPECT_EQ(status.at("desktop_audio"), true);
        }
    }
    EXPECT_TRUE(connecting);
    json live = m_studio->status();
    EXPECT_EQ(live.at("detail"), "You're live");
    EXPECT_DOUBLE_EQ(live.at("fps").get<double>(), 29.97);
    EXPECT_DOUBLE_EQ(live.at("kbps").get<double>(), 2500.5);
    EXPECT_EQ(live.at("dropped"), 2);
    EXPECT_GT(live.at("since").get<double>(), 0);
    EXPECT_TRUE(m_studio->is_live());

    ASSERT_EQ(spawned(), 1);
    std::string arguments = args(0);
    // The script writes one argument to a line. Searching with the line breaks included proves
    // that these four stand next to each other in this order, and that none is merely part of a
    // longer one.
    EXPECT_NE(arguments.find("-video_size\n640x360\n-i\n:99+0,0\n"), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("-i\npipe:0\n"), std::string::npos);
    EXPECT_NE(arguments.find("rtmp://127.0.0.1:19350/live/TESTKEY"), std::string::npos);
    EXPECT_EQ(studio_settings_json(load_studio_settings(*m_db)).at("bitrate"), 3000) << "stored on going live";
    ASSERT_TRUE(testing::wait_until([&] { return m_loopback.written > 0; })) << "desktop audio reaches ffmpeg";

    const pid_t child = pid(0);
    m_studio->shutdown();
    // No waiting here: the child has to be gone by the time shutdown() returns.
    EXPECT_TRUE(process_gone(child)) << "reaped by the stop itself";
    EXPECT_EQ(state(), "off");
    EXPECT_EQ(m_studio->status(), studio_status_json(StudioStatus{}));
    ASSERT_TRUE(testing::wait_until([&] { return m_loopback.ended.load(); })) << "the stop flag ends desktop audio";
    // Nothing the ended thread does changes the status after the stop.
    ASSERT_TRUE(thread_ended());
    EXPECT_EQ(published().back().at("state"), "off");
    EXPECT_EQ(state(), "off");
}

TEST_F(CaptureStudioTest, RefusalsAndARunningStreamLeftAlone)
{
    make();
    m_ready = fail(Error::coded(std::string(STUDIO_NO_PLATFORM), "Add a platform first"));
    auto refused = go_live(json{{"fps", 30}, {"mic", "Desk Mic"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, STUDIO_NO_PLATFORM);
    EXPECT_EQ(load_studio_settings(*m_db).mic, "Desk Mic") << "the settings are stored all the same";
    // The relay isn't touched when no platform is ready, which fixes the order: settings stored,
    // platform checked, relay prepared, and only then ffmpeg.
    EXPECT_EQ(m_prepared, 0);
    EXPECT_EQ(spawned(), 0);

    m_ready = ok();
    m_relay = fail(Error::coded(std::string(STUDIO_INGEST_BUSY), "OBS is already streaming"));
    auto busy = go_live(json::object());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, STUDIO_INGEST_BUSY);
    EXPECT_EQ(state(), "off");

    m_relay = ok();
    set_mode("live");
    ASSERT_TRUE(go_live(json{{"desktop_audio", false}}));
    ASSERT_TRUE(testing::wait_until([&] { return state() == "live"; }));
    // Number 0, because neither refused start ran ffmpeg.
    const pid_t child = pid(0);
    const int prepared = m_prepared;
    ASSERT_TRUE(go_live(json{{"desktop_audio", false}, {"bitrate", 9000}}));
    EXPECT_EQ(m_prepared, prepared) << "a start while live changes nothing but the settings";
    EXPECT_EQ(load_studio_settings(*m_db).bitrate, 9000U);
    EXPECT_FALSE(process_gone(child));
    EXPECT_EQ(spawned(), 1);
    EXPECT_EQ(state(), "live");
}

TEST_F(CaptureStudioTest, StopWhileOffStillPublishesOff)
{
    make();
    m_studio->shutdown();
    auto statuses = published();
    ASSERT_EQ(statuses.size(), 1U);
    EXPECT_EQ(statuses[0], studio_status_json(StudioStatus{}));
}

TEST_F(CaptureStudioTest, AQuickScreenFailureTriesTheWholeScreenThenEndsInError)
{
    make();
    set_mode("screen_fails");
    ASSERT_TRUE(go_live(json{{"desktop_audio", false}}));
    ASSERT_TRUE(testing::wait_until([&] { return state() == "live"; }));
    ASSERT_EQ(spawned(), 2);
    EXPECT_NE(args(0).find("-video_size"), std::string::npos);
    // The first attempt grabs one monitor by size and offset, the second the whole display, so it
    // names :99 with neither.
    EXPECT_EQ(args(1).find("-video_size"), std::string::npos);
    EXPECT_NE(args(1).find("-i\n:99\n"), std::string::npos);
    for (const auto& status : published()) {
        EXPECT_NE(status.at("state"), "error") << "the user never sees the first attempt fail";
    }
    EXPECT_EQ(m_studio->status().at("capture"), "Compatibility");

    // Both attempts failing: the error of the second.
    m_studio->shutdown();
    set_mode("fail");
    ASSERT_TRUE(go_live(json{{"desktop_audio", false}}));
    ASSERT_TRUE(testing::wait_until([&] { return state() == "error"; }));
    // Two runs from the start above and two from this one: the same studio can start again after a
    // stop, and again tries both ways.
    EXPECT_EQ(spawned(), 4);
    EXPECT_EQ(m_studio->status().at("detail"), "The stream stopped: :99: Input/output error");
    EXPECT_FALSE(m_studio->is_live());
}

TEST_F(CaptureStudioTest, AStreamThatWasLiveEndsInErrorWithoutRetrying)
{
    make();
    set_mode("live_then_dies");
    ASSERT_TRUE(go_live(json{{"desktop_audio", false}}));
    ASSERT_TRUE(testing::wait_until([&] { return state() == "error"; }));
    EXPECT_EQ(spawned(), 1);
    json status = m_studio->status();
    EXPECT_EQ(status.at("fps"), 0.0);
    EXPECT_EQ(status.at("kbps"), 0.0);
    EXPECT_GT(status.at("since").get<double>(), 0) << "kept from when it went live";
    // The key in the address, TESTKEY, is masked before ffmpeg's message goes into the status,
    // which is published to every subscriber.
    EXPECT_EQ(status.at("detail"), "The stream stopped: rtmp://127.0.0.1:19350/live/****: Broken pipe");
}

TEST_F(CaptureStudioTest, ALateLoopbackIsDroppedAndWritesNothing)
{
    m_loopback.report_at_once = false;
    make();
    ASSERT_TRUE(go_live(json{{"desktop_audio", true}}));
    ASSERT_TRUE(testing::wait_until([&] { return m_loopback.started == 1; }));
    EXPECT_EQ(spawned(), 0) << "the attempt waits for the loopback's report";
    // Five seconds pass without a report: the attempt goes on without it.
    // (Time moves on in steps until it does, whenever its wait began.)
    ASSERT_TRUE(testing::wait_until([&] {
        // The fifth step at the earliest brings the 5000 ms limit; steps taken before the wait
        // began don't count towards it.
        m_timers->advance(1s);
        return spawned() > 0;
    }));
    ASSERT_TRUE(testing::wait_until([&] { return state() == "live"; }));
    EXPECT_EQ(m_studio->status().at("desktop_audio"), false);
    EXPECT_EQ(args(0).find("pipe:0"), std::string::npos);
    m_loopback.let_go();
    ASSERT_TRUE(testing::wait_until([&] { return m_loopback.ended.load(); }));
    EXPECT_FALSE(m_loopback.got_stdin);
    EXPECT_EQ(m_loopback.written, 0U);
}

TEST_F(CaptureStudioTest, AStopDuringAStartLeavesNoFfmpegOfThatStart)
{
    // The start waits for desktop audio; the stop comes meanwhile, and the
    // attempt, going on when the wait ends, must not leave its ffmpeg behind.
    m_loopback.report_at_once = false;
    make();
    ASSERT_TRUE(go_live(json{{"desktop_audio", true}}));
    ASSERT_TRUE(testing::wait_until([&] { return m_loopback.started == 1; }));
    m_studio->shutdown();
    m_loopback.let_go();
    ASSERT_TRUE(testing::wait_until([&] { return m_loopback.ended.load(); }));
    // Once the studio's thread has ended, this start can't launch another ffmpeg, so the count in
    // the loop is final. It may be zero: whether the attempt got as far as ffmpeg is left open,
    // only a surviving process is an error.
    ASSERT_TRUE(thread_ended());
    for (int n = 0; n < spawned(); ++n) {
        EXPECT_TRUE(testing::wait_until([&] { return process_gone(pid(n)); })) << "ffmpeg " << n << " still runs";
    }
    EXPECT_EQ(state(), "off");
    EXPECT_EQ(published().back(), studio_status_json(StudioStatus{}));
}

}  // namespace
}  // namespace vantore
