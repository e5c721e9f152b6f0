// The capture studio's page through the dispatcher: a real Core over a real
// database with the program's real relay (its ingest a real ffmpeg on a port
// of its own); the studio's ffmpeg is a stand-in script that reports
// progress, so no screen is needed.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "app/state/going_live.h"
#include "commands/bodies.h"
#include "commands/command_test_support.h"
#include "core/text.h"
#include "multistream/destinations.h"
#include "multistream/relay.h"
#include "studio/capture_studio.h"
#include "studio/studio_settings.h"
#include "testing/gate.h"
#include "testing/peers/pulse_server.h"
#include "testing/rtmp_peers.h"
#include "testing/wait.h"

namespace vantore::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the studio commands by name and checks three things together: the reply, what the store
// and relay hold afterwards, and the statuses published on the way. The fixture puts its own relay
// and studio into the core, so a command acts on the same objects the tests inspect. Only the
// studio's ffmpeg and device lookups are replaced. A second group tests device listing on the
// plain command fixture, once with manual time and once against a private sound server.
class StudioCommandsTest : public CommandFixture {
protected:
    StudioCommandsTest()
    {
        RelayOptions options;
        // A port of its own keeps the ingest apart from a relay already running on the machine.
        options.port = free_port();
        m_relay = MultistreamRelay::create(m_core->events, m_store, *m_core->secrets, options);
        m_core->relay = m_relay;
        fs::create_directories(m_dir / "ff");
        fs::copy_file(FAKE_FFMPEG_PATH, m_dir / "ff" / "ffmpeg");
        std::ofstream(m_dir / "ff" / "mode") << "live";
        auto parts = m_core->studio_parts();
        const std::string program = (m_dir / "ff" / "ffmpeg").string();
        // Each lookup that would depend on the machine gets a fixed answer: the copied script, one
        // encoder, one 640 by 360 screen, and empty strings for microphone and camera.
        parts.ffmpeg_path = [program] { return program; };
        parts.encoder = [] { return std::string("libx264"); };
        parts.list_displays = [] { return std::vector<Display>{{0, "Screen 1", 640, 360, 0, 0}}; };
        parts.mic_source = [](const std::string&) { return std::string(); };
        parts.camera_device = [](const std::string&) { return std::string(); };
        parts.start_loopback = {};
        m_core->studio = create_capture_studio(std::move(parts));
    }
    ~StudioCommandsTest() override
    {
        // The studio goes first because it streams into the relay's ingest. Both are stopped here,
        // before the base fixture's members are destroyed.
        m_core->studio->shutdown();
        m_relay->stop();
    }

    json ok_json(std::string name, json args = json::object())
    {
        // A failed command is recorded without ending the test and gives a null JSON value, so a
        // following at() on it throws.
        auto answer = call(std::move(name), std::move(args));
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }

    // Saves one ready destination. With multistream on, it also waits until the ingest is up,
    // since a test would otherwise meet a relay that is still starting. A failed ASSERT returns
    // from this helper only, not from the test that called it.
    void ready_destination(bool multistream_on)
    {
        ok_json("multistream_save", ready_destination_save(multistream_on, free_port()));
        if (multistream_on) {
            ASSERT_TRUE(wait_until([this] { return m_relay->state() == "waiting"; }, 20s)) << m_relay->state();
        }
    }

    // Takes every status queued so far without waiting; the first result that is not an event ends
    // the loop. Because it empties the queue, a test can also call it just to drop old statuses.
    std::vector<json> statuses()
    {
        std::vector<json> out;
        for (;;) {
            auto got = m_statuses.try_recv();
            auto* event = std::get_if<EventPtr>(&got);
            if (event == nullptr) {
                return out;
            }
            out.push_back((*event)->data);
        }
    }

    int spawned() const
    {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(m_dir / "ff")) {
            count += entry.path().filename().string().starts_with("pid-") ? 1 : 0;
        }
        return count;
    }

    std::string studio_state() { return ok_json("studio_get").at("status").at("state").get<std::string>(); }

    std::shared_ptr<MultistreamRelay> m_relay;
    // This initialiser runs after the base has built m_core and before the constructor body, so
    // statuses published while the studio is being created are queued too.
    EventReceiver m_statuses = m_core->events.subscribe({std::string(STUDIO_STATUS_EVENT)});
};

}  // namespace

TEST_F(StudioCommandsTest, NoReadyDestinationRefusesButStoresTheSettings)
{
    auto answer = call("studio_go_live", json{{"settings", {{"fps", 24}, {"mic", "Desk \"Mic\""}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, NO_PLATFORM_READY);
    EXPECT_EQ(answer.code, STUDIO_NO_PLATFORM);
    // Asked in a separate call because the refusal carries no state. It shows that the settings
    // were normalised and stored before the refusal: 24 frames became 30, and the microphone name
    // with quotes became empty.
    json state = ok_json("studio_get");
    EXPECT_EQ(state.at("settings").at("fps"), 30);
    EXPECT_EQ(state.at("settings").at("mic"), "");
    EXPECT_EQ(state.at("status"), studio_status_json(StudioStatus{}));
    EXPECT_EQ(state.at("platforms_ready"), 0);
    EXPECT_EQ(spawned(), 0);
}

TEST_F(StudioCommandsTest, MultistreamOffIsSwitchedOnThenTheStudioStartsAndStops)
{
    ready_destination(false);
    // Taken after the destination is saved, so that only restarts caused by going live are counted
    // below.
    const auto generation = m_relay->generation();
    json reply = ok_json("studio_go_live", json{{"settings", {{"desktop_audio", false}}}});
    EXPECT_EQ(reply.at("status").at("state"), "starting");
    EXPECT_EQ(reply.at("multistream_on"), true);
    EXPECT_EQ(reply.at("obs_live"), false);
    EXPECT_EQ(reply.at("platforms_ready"), 1);
    EXPECT_TRUE(load_multistream_config(*m_store).enabled);
    EXPECT_EQ(m_relay->generation(), generation + 1) << "one restart";
    EXPECT_EQ(m_relay->state(), "waiting") << "the ingest was waited for";

    auto published = statuses();
    // At least two, not exactly two: the script may already have reported progress and added a
    // later status. Only the order of the first two is fixed.
    ASSERT_GE(published.size(), 2U);
    EXPECT_EQ(published[0].at("state"), "off");
    EXPECT_EQ(published[1].at("state"), "starting");
    EXPECT_EQ(published[1].at("detail"), "Starting\u2026");
    ASSERT_TRUE(wait_until([&] { return studio_state() == "live"; }));

    // Live again: the stream is left alone.
    ok_json("studio_go_live", json{{"settings", {{"desktop_audio", false}, {"bitrate", 8000}}}});
    // Still one process and one relay restart, although the call brought a new bitrate. The 8000
    // is stored, but the running stream is not restarted for it.
    EXPECT_EQ(spawned(), 1);
    EXPECT_EQ(m_relay->generation(), generation + 1);
    EXPECT_EQ(studio_state(), "live");
    EXPECT_EQ(ok_json("studio_get").at("settings").at("bitrate"), 8000);

    json stopped = ok_json("studio_stop");
    EXPECT_EQ(stopped.at("status"), studio_status_json(StudioStatus{}));
    // Drops what the first stop published, so the next read holds only the second stop's status.
    statuses();
    ok_json("studio_stop");
    auto again = statuses();
    ASSERT_EQ(again.size(), 1U) << "a stop while off still says so";
    EXPECT_EQ(again[0].at("state"), "off");
}

TEST_F(StudioCommandsTest, AStreamFromSomeoneElseAtTheIngestRefuses)
{
    ready_destination(true);
    PublisherOptions small;
    small.size = "320x180";
    small.fps = 15;
    auto publisher = start_publisher(ingest_server(m_relay->ingest_port()) + "/" + ingest_key(*m_store), small);
    ASSERT_TRUE(publisher) << publisher.error().message;
    // A started publisher is not yet a received one; going live before the relay sees the stream
    // would not meet the busy ingest.
    ASSERT_TRUE(wait_until([this] { return m_relay->receiving(); }, 30s)) << m_relay->state();

    EXPECT_EQ(ok_json("studio_get").at("obs_live"), true);
    auto answer = call("studio_go_live", json{{"settings", json::object()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, INGEST_ALREADY_RECEIVING);
    EXPECT_EQ(answer.code, STUDIO_INGEST_BUSY);
    EXPECT_EQ(spawned(), 0);
    // The refusal must leave the other stream running, not just avoid starting a second one.
    EXPECT_TRUE(m_relay->receiving());
    (*publisher)->terminate();
}

TEST_F(StudioCommandsTest, SaveNormalisesAndRefusesWrongTypes)
{
    json saved = ok_json("studio_save", json{{"settings", {{"bitrate", 99999}, {"cam_corner", "up"}}}});
    // An excessive number comes down to the upper limit, while an unknown corner falls back to
    // "br". The store is read directly as well, so the reply alone cannot hide an unnormalised
    // write.
    EXPECT_EQ(saved.at("settings").at("bitrate"), 20000);
    EXPECT_EQ(saved.at("settings").at("cam_corner"), "br");
    EXPECT_EQ(m_store->get_setting(STUDIO_SETTING)->at("bitrate"), 20000);

    auto wrong = call("studio_save", json{{"settings", {{"fps", "fast"}}}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.code, "args.invalid");
    EXPECT_EQ(m_store->get_setting(STUDIO_SETTING)->at("bitrate"), 20000) << "nothing stored";
}

using StudioDevicesTest = CommandFixture;

// A lister that hangs holds the answer back only until the bound passes on
// the timers; its list is then empty and the others come as they were.
TEST_F(StudioDevicesTest, AHangingListerHoldsTheAnswerOnlyUntilTheBound)
{
    // Shared ownership matters because the lister is still blocked on the gate when the answer
    // comes; its copies keep the gate and flag alive on that thread.
    auto gate = std::make_shared<Gate>();
    auto hung = std::make_shared<std::atomic<bool>>(false);
    CaptureListers listers;
    listers.mics = [gate, hung] {
        *hung = true;
        gate->pass();
        return std::vector<CaptureDevice>{{"Desk Mic", "alsa_input.desk"}};
    };
    listers.cameras = [] {
        return std::vector<CaptureDevice>{{"Cam Link", "/dev/video0"}, {"Cam Link", "/dev/video2"}};
    };
    listers.displays = [] { return std::vector<Display>{{0, "Screen 1", 640, 360, 0, 0}}; };
    auto timers = std::make_shared<ManualTimerSource>();

    auto reply = boost::asio::co_spawn(m_runtime->executor(), studio_devices_reply(*m_runtime, listers, timers),
                                       boost::asio::use_future);
    auto answered = [&reply] { return reply.wait_for(0s) == std::future_status::ready; };
    // Manual time may move only once the lister is really hanging, otherwise the test would not
    // show a hang being cut off.
    ASSERT_TRUE(wait_until([&] { return hung->load(); }));
    timers->advance(CAPTURE_LIST_LIMIT - 1ms);
    // One millisecond short of the bound, 300 ms of real time must bring no answer. The next
    // millisecond reaches the bound exactly.
    EXPECT_FALSE(wait_until(answered, 300ms));
    timers->advance(1ms);
    ASSERT_TRUE(wait_until(answered));
    auto got = reply.get();
    // Opened only after the answer is taken, so "Desk Mic" comes too late to be in it, and the
    // blocked thread can finish.
    gate->open();
    ASSERT_TRUE(got);
    // Two cameras with the same name but different devices appear once, because the page gets
    // names only. Keys are in alphabetical order, as json sorts them, which makes comparing the
    // text reliable.
    EXPECT_EQ(std::get<json>(*got).dump(),
              R"({"cameras":["Cam Link"],"displays":[{"height":360,"index":0,"name":"Screen 1","width":640}],)"
              R"("mics":[]})");
}

// Through the page's call on a real private sound server: the microphones
// are its inputs that are not monitors, the remapped one first; without an X
// display there are no displays, and the answer still comes.
TEST_F(StudioDevicesTest, MicsComeFromTheSoundServerAndNoDisplayListsNone)
{
    std::string error;
    auto server = PulseServer::start(&error, {.sink_b = true, .remap_mic = true});
    ASSERT_TRUE(server) << error;
    // Declared after the server, so these settings are undone before the server itself goes away.
    ScopedEnv pulse("PULSE_SERVER", server->address().c_str());
    ScopedEnv display("DISPLAY", nullptr);

    auto answer = call("studio_devices");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto lists = json::parse(answer.text);
    ASSERT_EQ(lists["mics"].size(), 2u) << answer.text;
    EXPECT_EQ(lists["mics"][0], "MicB");
    for (const auto& mic : lists["mics"]) {
        EXPECT_EQ(mic.get<std::string>().find("Monitor"), std::string::npos) << mic;
    }
    EXPECT_EQ(lists["displays"], json::array());
}

}  // namespace vantore::testing
