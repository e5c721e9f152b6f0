// The Studio page's commands through the dispatcher on the program's own
// engine and the real rendering library, under a virtual display with a
// window manager and a private sound server. The library starts once per
// process, so every case runs in a process of its own; the cases shared with
// the stand-in engine (StageCommandsTest) run here again as Libobs/….

#include <gtest/gtest.h>

#include <regex>
#include <utility>
#include <vector>

#include "commands/stage_commands_test_support.h"
#include "core/text.h"
#include "multistream/relay.h"
#include "platform/paths.h"
#include "studio_engine/libobs_tests/libobs_harness.h"
#include "testing/rtmp_peers.h"

namespace vantore::testing {

namespace {

// The peers of this process, started with its first engine and kept until
// the process ends (the library talks to them until then).
LibobsHarness& peers()
{
    static auto* harness = [] {
        auto* h = new LibobsHarness;
        h->start_peers();
        // Ended with the process, as every case's peers are.
        auto& kept = kept_peers();
        kept.displays.push_back(std::move(h->display));
        kept.pulses.push_back(std::move(h->pulse));
        if (h->window_manager) {
            kept.children.push_back(std::move(*h->window_manager));
            h->window_manager.reset();
        }
        kept.folders.push_back(std::move(h->root_dir));
        return h;
    }();
    return *harness;
}

std::unique_ptr<StudioEngine> program_engine(EventBus events)
{
    auto& h = peers();
    return create_studio_engine(std::move(events), h.root / "engine-data", TimerSource::steady());
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Libobs, StageCommandsTest,
                         ::testing::Values(StageEngineKind{"Libobs", program_engine, std::chrono::seconds(60)}));

class LibobsStageTest : public StageFixture {
protected:
    LibobsStageTest() : StageFixture(program_engine) {}
};

// Once the engine is ready, the page's lists come from the library and the
// sound server, and a source added from the page shows its size in the state.
TEST_F(LibobsStageTest, ListsAndSizesComeFromTheLibrary)
{
    ASSERT_TRUE(start_ready(60s)) << engine().status().detail;

    auto screens = ok_json("stage_choices", json{{"kind", "display"}});
    ASSERT_FALSE(screens.empty()) << "the virtual display's screen";
    EXPECT_EQ(screens[0].at("value"), "0");
    EXPECT_EQ(ok_json("stage_choices", json{{"kind", "camera"}}), json::array()) << "no camera here";
    EXPECT_EQ(ok_json("stage_choices", json{{"kind", "text"}}), json::array());

    auto devices = ok_json("stage_audio_devices");
    bool monitor = false;
    for (const auto& d : devices.at("outputs")) {
        monitor = monitor || d.at("value").get<std::string>().ends_with(".monitor");
    }
    EXPECT_TRUE(monitor) << devices.dump();
    EXPECT_FALSE(devices.at("inputs").empty()) << devices.dump();

    const std::string scene = default_collection().current;
    auto reply =
        ok_json("stage_add_source", json{{"scene", scene},
                                         {"kind", "color"},
                                         {"name", "Panel"},
                                         {"settings", json{{"color", 4278190335U}, {"width", 320}, {"height", 200}}}});
    const std::string id = reply.at("collection").at("sources").back().at("id");
    // Sizes are read once a second while no request comes.
    ASSERT_TRUE(wait_until([&] { return state().at("sizes").contains(id); }, 10s)) << state().at("sizes").dump();
    EXPECT_EQ(state().at("sizes").at(id), json::array({320, 200}));

    auto removed = ok_json(
        "stage_remove_item",
        json{{"scene", scene}, {"item", reply.at("collection").at("scenes").at(0).at("items").back().at("id")}});
    EXPECT_FALSE(removed.at("sizes").contains(id)) << "a removed source leaves the sizes";
    EXPECT_EQ(removed.at("status").at("state"), "ready");
}

// A source added while the engine starts reaches it once it is ready: the
// engine started on the collection before the edit.
TEST_F(LibobsStageTest, AnEditWhileTheEngineStartsReachesIt)
{
    auto started = call("stage_start");
    ASSERT_TRUE(started.ok) << started.text;
    auto reply = ok_json("stage_add_source", json{{"scene", default_collection().current},
                                                  {"kind", "color"},
                                                  {"name", "Early"},
                                                  {"settings", json{{"width", 100}, {"height", 50}}}});
    ASSERT_NE(reply.at("status").at("state"), "ready") << "the edit came while the engine was starting";
    const std::string id = reply.at("collection").at("sources").back().at("id");
    ASSERT_TRUE(wait_until([&] { return engine().status().state == "ready"; }, 60s)) << engine().status().detail;
    ASSERT_TRUE(wait_until([&] { return state().at("sizes").contains(id); }, 10s)) << state().at("sizes").dump();
    EXPECT_EQ(state().at("sizes").at(id), json::array({100, 50}));
}

// A recording started and stopped from the page: a new file named by the
// local time in the recordings folder, H.264 and AAC, as long as the
// recording ran, its path in the state.
TEST_F(LibobsStageTest, ARecordingFromThePagePlays)
{
    ok_json("stage_save", json{{"collection", collection_json(small_collection())}});
    ASSERT_TRUE(start_ready(60s)) << engine().status().detail;

    auto reply = ok_json("stage_record", json{{"on", true}});
    auto began = std::chrono::steady_clock::now();
    const std::string path = reply.at("status").at("record_path");
    EXPECT_EQ(reply.at("status").at("recording"), true);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(recordings_dir()));
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                 std::regex(R"(VANTORE \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.mkv)")))
        << path;

    wait_until([&] { return std::chrono::steady_clock::now() - began >= 2s; }, 10s);
    auto ended = std::chrono::steady_clock::now();
    reply = ok_json("stage_record", json{{"on", false}});
    EXPECT_EQ(reply.at("status").at("recording"), false);

    auto probed = run_capture("ffprobe",
                              {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration", "-of",
                               "default=noprint_wrappers=1", path},
                              30s)
                      .value_or("");
    EXPECT_NE(probed.find("codec_name=h264\ncodec_type=video"), std::string::npos) << probed;
    EXPECT_NE(probed.find("codec_name=aac\ncodec_type=audio"), std::string::npos) << probed;
    auto at = probed.find("duration=");
    ASSERT_NE(at, std::string::npos) << probed;
    EXPECT_NEAR(std::stod(probed.substr(at + 9)), std::chrono::duration<double>(ended - began).count(), 0.5) << probed;
}

namespace {

// Going live from the page with the program's own relay in front of a
// platform played by nginx: the engine publishes to the relay's ingest, the
// relay pushes to nginx under the destination's key.
class LibobsGoLiveTest : public LibobsStageTest {
protected:
    LibobsGoLiveTest()
    {
        RelayOptions options;
        options.port = free_port();
        m_relay = MultistreamRelay::create(m_core->events, m_store, *m_core->secrets, options);
        m_core->relay = m_relay;
    }
    // The engine stops before the relay, as the program quits.
    ~LibobsGoLiveTest() override
    {
        engine().shutdown();
        m_relay->stop();
    }

    // One destination on nginx with its key, multistreaming on; waits until
    // the ingest listens.
    void ready_destination()
    {
        json config = {{"enabled", true},
                       {"destinations", json::array({json{{"id", "a"},
                                                          {"platform", "custom"},
                                                          {"name", "A"},
                                                          {"server", m_platform->server_url()},
                                                          {"enabled", true}}})}};
        ok_json("multistream_save", json{{"config", config}, {"keys", {{"a", PLATFORM_KEY}}}});
        ASSERT_TRUE(wait_until([this] { return m_relay->state() == "waiting"; }, 30s)) << m_relay->state();
    }

    std::string destination_state() const
    {
        auto status = m_relay->status();
        auto it = status.destinations.find("a");
        return it == status.destinations.end() ? std::string() : it->second.state;
    }

    // The bitrate the engine's video encoder was made with, read from the
    // library.
    long long encoder_kbps() const
    {
        const ObsApi& api = peers().api;
        obs_encoder_t* encoder = api.obs_get_encoder_by_name("Studio video");
        if (encoder == nullptr) {
            return -1;
        }
        obs_data_t* settings = api.obs_encoder_get_settings(encoder);
        auto read = json::parse(api.obs_data_get_json(settings));
        api.obs_data_release(settings);
        api.obs_encoder_release(encoder);
        return read.value("bitrate", -1LL);
    }

    // The going-live events published since the last look.
    std::vector<std::pair<std::string, json>> stream_events() { return received_events(m_events); }

    static void pause(std::chrono::milliseconds span)
    {
        auto until = std::chrono::steady_clock::now() + span;
        wait_until([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s, 50ms);
    }

    static constexpr const char* PLATFORM_KEY = "platform-key";
    // A platform that hangs up on its players when the stream ends, and
    // turns away a player of a stream it doesn't have.
    std::unique_ptr<RtmpServer> m_platform =
        RtmpServer::start(false, 0, 0, "application live { live on; record off; idle_streams off; }");
    std::shared_ptr<MultistreamRelay> m_relay;
    EventReceiver m_events = m_core->events.subscribe({"obs.stream.started", "obs.stream.stopped"});
};

const json STUDIO_SOURCE = {{"source", "vantore_studio"}};

}  // namespace

// Going live from the page reaches the platform through the relay: a stream
// a player reads, made at the asked bitrate (clamped), sent at about that
// rate, announced once; stopping it ends it at the platform, announced once
// by the engine. With nothing else running, every go-live makes its encoder
// at its own bitrate.
TEST_F(LibobsGoLiveTest, GoingLiveReachesThePlatformAndStoppingEndsIt)
{
    ASSERT_NE(m_platform, nullptr);
    ok_json("stage_save", json{{"collection", collection_json(small_collection())}});
    ASSERT_NO_FATAL_FAILURE(ready_destination());
    ASSERT_TRUE(start_ready(60s)) << engine().status().detail;
    const std::string play = m_platform->play_url(PLATFORM_KEY);

    struct Row {
        json kbps;
        long long want;
    };
    const Row rows[] = {{nullptr, 6000}, {800, 1500}, {50000, 20000}, {4500, 4500}};
    bool first = true;
    for (const auto& row : rows) {
        SCOPED_TRACE("kbps " + row.kbps.dump());
        // The last stream has left the ingest before the next goes live.
        ASSERT_TRUE(wait_until([this] { return m_relay->state() == "waiting"; }, 30s)) << m_relay->state();
        auto answer = call("stage_go_live", row.kbps.is_null() ? json::object() : json{{"kbps", row.kbps}}, 60s);
        ASSERT_TRUE(answer.ok) << answer.text;
        auto reply = json::parse(answer.text);
        EXPECT_EQ(reply.at("status").at("streaming"), true);
        EXPECT_EQ(encoder_kbps(), row.want);
        EXPECT_TRUE(wait_until([this] { return m_relay->receiving(); }, 30s)) << m_relay->status_json().dump();
        EXPECT_TRUE(wait_until([this] { return destination_state() == "live"; }, 30s)) << m_relay->status_json().dump();
        EXPECT_EQ(stream_events(), (std::vector<std::pair<std::string, json>>{{"obs.stream.started", STUDIO_SOURCE}}));

        std::unique_ptr<PacketWatcher> player;
        if (first) {
            // The platform hands out the canvas's picture and the sound.
            auto probed = probe_streams(play);
            ASSERT_TRUE(probed.has_value()) << "nginx gave nothing to play";
            EXPECT_NE(probed->find("codec_name=h264|codec_type=video|width=640|height=360"), std::string::npos)
                << *probed;
            EXPECT_NE(probed->find("codec_name=aac|codec_type=audio"), std::string::npos) << *probed;

            // The rate the page is shown, over 10 s, holds near the encoder's.
            player = PacketWatcher::start(play);
            ASSERT_NE(player, nullptr);
            std::vector<double> rates;
            auto until = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < until) {
                double kbps = state().at("status").at("stream_kbps").get<double>();
                if (rates.empty() || kbps != rates.back()) {
                    rates.push_back(kbps);
                }
                pause(200ms);
            }
            ASSERT_GE(rates.size(), 8u) << ::testing::PrintToString(rates);
            double sum = 0;
            for (double r : rates) {
                sum += r;
            }
            EXPECT_NEAR(sum / static_cast<double>(rates.size()), static_cast<double>(row.want), row.want * 0.2)
                << ::testing::PrintToString(rates);
            EXPECT_GT(player->packets(), 0u) << "a player of the platform gets pictures";
            EXPECT_TRUE(player->alive());
        }

        reply = ok_json("stage_stop_live");
        EXPECT_EQ(reply.at("status").at("streaming"), false);
        EXPECT_EQ(reply.at("status").at("stream_kbps"), 0);
        // The stream leaves the relay's ingest and the destination, and
        // nginx ends it for its players.
        EXPECT_TRUE(wait_until([this] { return !m_relay->receiving(); }, 30s)) << m_relay->status_json().dump();
        EXPECT_TRUE(wait_until([this] { return destination_state() != "live"; }, 30s)) << m_relay->status_json().dump();
        if (player) {
            EXPECT_TRUE(wait_until([&] { return !player->alive(); }, 15s)) << "nginx still plays the stream";
            EXPECT_EQ(probe_streams(play, 15s), std::nullopt) << "nginx still has the stream";
        }
        // Announced once, by the engine where its stream ended.
        EXPECT_EQ(stream_events(), (std::vector<std::pair<std::string, json>>{{"obs.stream.stopped", STUDIO_SOURCE}}));
        first = false;
    }
    // Nothing more was announced after the last stop.
    pause(1500ms);
    EXPECT_TRUE(stream_events().empty());
}

}  // namespace vantore::testing
