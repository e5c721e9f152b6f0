// The Studio page's commands through the dispatcher on the program's own
// engine and the real rendering library, under a virtual display with a
// window manager and a private sound server. The library starts once per
// process, so every case runs in a process of its own; the cases shared with
// the stand-in engine (StageCommandsTest) run here again as Libobs/….

#include <gtest/gtest.h>

#include <regex>

#include "commands/stage_commands_test_support.h"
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

}  // namespace vantore::testing
