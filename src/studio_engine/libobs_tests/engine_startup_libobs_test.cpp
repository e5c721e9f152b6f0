/*
 * Starts the studio engine on the installed OBS library and compares two views of the result: what
 * the engine reports through its status, events and errors, and what the library holds, read
 * through h.api. A case builds a LibobsHarness and calls start_peers before anything else, since
 * the display, the sound server and the read-back table come from there. An engine is then started
 * and polled, because its work runs on a thread of its own. Library state is global to the
 * process, so engines made one after another in a case meet the same library.
 */
#include "studio_engine/encoders.h"
#include "studio_engine/libobs_tests/libobs_harness.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using testing::LibobsHarness;
using testing::small_collection;

TEST(EngineStartupLibobs, StartsReadyOnTheSystemLibraryWithTheDefaultSources)
{
    LibobsHarness h;
    // A fatal assertion inside start_peers returns from that function alone. The wrapper ends the
    // case too, before h.api is used with empty function pointers.
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    // Subscribed before the start, because the list expected below begins with the start's first
    // state.
    auto statuses = h.bus.subscribe({"engine.status"});

    ASSERT_EQ(h.start(small_collection()), "ready") << h.engine->status().detail;

    // starting → "Starting the engine" → ready, each published.
    std::vector<std::pair<std::string, std::string>> seen;
    // Drains the queue without blocking. This is enough because h.start returned after the engine
    // had settled.
    while (true) {
        auto got = statuses.try_recv();
        auto* event = std::get_if<EventPtr>(&got);
        if (event == nullptr) {
            break;
        }
        seen.emplace_back((*event)->data["state"], (*event)->data["detail"]);
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"starting", "Getting the engine ready"}, {"starting", "Starting the engine"}, {"ready", "Ready"}};
    EXPECT_EQ(seen, expected);

    auto status = h.engine->status();
    EXPECT_EQ(status.progress, 1.0F);
    // The version is the library's own text, Debian's packaging suffix and all.
    EXPECT_EQ(status.version, h.api.obs_get_version_string());
    // OBS_VERSION is fixed when the test is compiled, while the line above asks the loaded
    // library, so headers and library of different versions fail here.
    EXPECT_EQ(status.version, OBS_VERSION);

    // The program shows the collection's scene through the fade on channel 0.
    auto fade = h.output(0);
    // type_of hands the pointer straight to the library, so an empty channel has to end the case
    // here. The reference is released before h stops the engine, as locals are destroyed in
    // reverse order.
    ASSERT_TRUE(fade);
    EXPECT_EQ(h.type_of(fade.source), "fade_transition");
    EXPECT_EQ(h.name_of(fade.source), "Fade");
    // The modules keep their settings in the program's data folder.
    EXPECT_TRUE(std::filesystem::is_directory(h.root / "data" / "obs-modules"));
    EXPECT_EQ(h.program_scene(), "scn_game");

    // Texts are drawn by the FreeType text source; the screen by X shared
    // memory capture.
    EXPECT_EQ(h.type_of(h.source("src_soon").source), "text_ft2_source_v2");
    EXPECT_EQ(h.type_of(h.source("src_screen").source), "xshm_input");
    EXPECT_EQ(h.type_of(h.source("src_bg").source), "color_source_v3");

    // The sizes come with the first second without a request.
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->source_size("src_soon").has_value(); }, 20s));
    // The background keeps its own 1920x1080 although the canvas is 640x360; the screen source has
    // the size of the virtual display. Neither is waited for separately, so this relies on the
    // sizes arriving together.
    EXPECT_EQ(h.engine->source_size("src_bg"), SourceSize(1920, 1080));
    EXPECT_EQ(h.engine->source_size("src_screen"), SourceSize(640, 360));
    for (const char* text : {"src_soon", "src_brb"}) {
        // A text's size depends on the font, so it is only required not to be zero.
        auto size = h.engine->source_size(text);
        ASSERT_TRUE(size.has_value()) << text;
        EXPECT_GT(size->first, 0U) << text;
        EXPECT_GT(size->second, 0U) << text;
    }

    // Desktop audio on channel 1 and the microphone on channel 3, each on
    // the system's default device.
    auto desktop = h.output(1);
    auto mic = h.output(3);
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(mic);
    EXPECT_EQ(h.type_of(desktop.source), "pulse_output_capture");
    EXPECT_EQ(h.name_of(desktop.source), "Desktop audio");
    EXPECT_EQ(h.settings_of(desktop.source)["device_id"], "default");
    EXPECT_EQ(h.type_of(mic.source), "pulse_input_capture");
    EXPECT_EQ(h.name_of(mic.source), "Mic");

    // Only the engine's own modules are loaded, each of them: neither the
    // other installed ones nor a type of theirs.
    for (const auto& module : obs_engine_modules()) {
        EXPECT_NE(h.api.obs_get_module(module.c_str()), nullptr) << module;
    }
    for (const char* other :
         {"linux-alsa", "obs-websocket", "frontend-tools", "decklink", "vlc-video", "rtmp-services"}) {
        EXPECT_EQ(h.api.obs_get_module(other), nullptr) << other;
    }
    // The library returns a display name just for a registered source type, which tests for the
    // type without creating a source or needing a device.
    EXPECT_NE(h.api.obs_source_get_display_name("xcomposite_input"), nullptr);
    EXPECT_NE(h.api.obs_source_get_display_name("v4l2_input"), nullptr);
    EXPECT_EQ(h.api.obs_source_get_display_name("alsa_input_capture"), nullptr);
    EXPECT_EQ(h.api.obs_source_get_display_name("vlc_source"), nullptr);

    // Without the services module a stream still has its service (the
    // engine's own): a closed port is refused by the output itself.
    auto stream = h.engine->start_stream("rtmp://127.0.0.1:1/live", "k", 6000);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().code, ENGINE_OUTPUT_NOT_STARTED);
    // A refused stream must not leave the status saying that it is live.
    EXPECT_FALSE(h.engine->status().streaming);
}

TEST(EngineStartupLibobs, TheProgramsEngineRunsNothingBeforeStartThenRendersOnTheSystemLibrary)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    // Made without h.make_engine, so h.engine stays null and the harness's destructor won't stop
    // this engine; the case does so itself at its end.
    auto engine = create_studio_engine(h.bus, h.root / "data", TimerSource::steady());
    EXPECT_EQ(engine->status().state, "off");
    EXPECT_FALSE(h.api.obs_initialized());
    auto before = engine->source_choices(SourceKind::Display);
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().code, ENGINE_NOT_STARTED);
    // Asked again because the refused request must not have started the library as a side effect.
    EXPECT_FALSE(h.api.obs_initialized());

    ASSERT_TRUE(engine->start(small_collection()).has_value());
    ASSERT_TRUE(testing::wait_until([&] { return engine->status().state == "ready"; }, 60s)) << engine->status().detail;
    EXPECT_TRUE(h.api.obs_initialized());
    EXPECT_EQ(engine->status().version, h.api.obs_get_version_string());
    EXPECT_EQ(h.program_scene(), "scn_game");
    engine->stop();
    ASSERT_TRUE(testing::wait_until([&] { return engine->status().state == "off"; }, 30s));
}

// A fake of the library's video reset, by the code it returns.
std::atomic<int> g_video_result{0};
// A plain function, since a slot of the function table can't hold a lambda with captures. The
// result therefore travels through the global, atomic because the engine's thread may read it.
int refuse_video(obs_video_info*)
{
    return g_video_result.load();
}

TEST(EngineStartupLibobs, EachFailedStartUpStepShowsItsErrorAndALaterStartReallyStarts)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    auto c = small_collection();

    struct Step {
        const char* name;
        const char* library;
        const char* display;  // nullptr: none
        int video_result;  // 0: the library's own reset
        std::string detail;
    };
    // Kept in a local because the steps store its c_str(), which must stay valid through the loop.
    std::string display = h.display->name();
    // Each row breaks one thing. For example, libm.so.6 loads but lacks obs_initialized, and
    // OBS_VIDEO_FAIL is -1, which gives "code -1" in the message.
    const std::vector<Step> steps = {
        {"runtime missing", "libvantore-absent.so.0", display.c_str(), 0,
         "Couldn't get the OBS engine: libvantore-absent.so.0 isn't installed; install the Debian package libobs0"},
        {"not an OBS runtime", "libm.so.6", display.c_str(), 0,
         "Couldn't get the OBS engine: its library lacks obs_initialized; install the Debian package libobs0"},
        {"no display", "libobs.so.0", nullptr, 0, "The OBS engine needs an X display."},
        {"no X server on the display", "libobs.so.0", ":1999", 0, "The OBS engine needs an X display."},
        {"video not supported", "libobs.so.0", display.c_str(), OBS_VIDEO_NOT_SUPPORTED,
         "Your graphics card doesn't support what the OBS engine needs (OpenGL 3.3). Update the graphics driver."},
        {"video failed", "libobs.so.0", display.c_str(), OBS_VIDEO_FAIL,
         "The OBS engine couldn't start video (code -1)"},
        {"video busy", "libobs.so.0", display.c_str(), OBS_VIDEO_CURRENTLY_ACTIVE,
         "Stop streaming and recording before changing the canvas size."},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        {
            // The runtime copies this name under the same mutex when the engine opens it.
            std::lock_guard lock(h.runtime->mutex);
            h.runtime->library = step.library;
        }
        {
            std::lock_guard lock(h.adjust_mutex);
            g_video_result = step.video_result;
            h.adjust = [&step](ObsApi& api) {
                if (step.video_result != 0) {
                    api.obs_reset_video = refuse_video;
                }
            };
        }
        // Lives for one pass of the loop, so the start after the loop sees the harness's display
        // again.
        testing::ScopedEnv no_display("DISPLAY", step.display);
        ASSERT_EQ(h.start(c), "error");
        EXPECT_EQ(h.engine->status().detail, step.detail);
        ASSERT_TRUE(h.thread_ended());
    }

    {
        std::lock_guard lock(h.adjust_mutex);
        // The library name needs no reset, because the last row already leaves it at libobs.so.0.
        // A new last row with another library would break the start below.
        h.adjust = nullptr;
    }
    ASSERT_EQ(h.start(c), "ready") << h.engine->status().detail;
    EXPECT_EQ(h.program_scene(), "scn_game");
    auto choices = h.engine->source_choices(SourceKind::Display);
    ASSERT_TRUE(choices.has_value()) << choices.error().message;
    // The virtual display has a single screen, and the answer shows that the new engine thread
    // serves requests.
    EXPECT_EQ(choices->size(), 1U);
}

TEST(EngineStartupLibobs, ASecondStartInTheProcessReusesTheStartedLibrary)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    auto c = small_collection();
    ASSERT_EQ(h.start(c), "ready") << h.engine->status().detail;
    h.engine->stop();
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->status().state == "off"; }, 30s));
    // Shutdown took down what the engine built.
    EXPECT_FALSE(h.source("src_bg"));
    // The library stays initialised after the engine stops, so it can still be asked; an empty
    // reference means it no longer knows the name.
    EXPECT_FALSE(h.source("scn_game"));
    EXPECT_FALSE(h.output(0));

    // A new engine on a larger canvas, in the same process.
    h.make_engine();
    // Differs from the first start's 640x360 at 30 fps in every value, so the figures read back
    // below can't be left over from it.
    c.video = Video{1280, 720, 60};
    ASSERT_EQ(h.start(c), "ready") << h.engine->status().detail;
    EXPECT_TRUE(h.source("src_bg"));
    EXPECT_EQ(h.program_scene(), "scn_game");
    obs_video_info ovi{};
    ASSERT_TRUE(h.api.obs_get_video_info(&ovi));
    EXPECT_EQ(ovi.base_width, 1280U);
    EXPECT_EQ(ovi.base_height, 720U);
    EXPECT_EQ(ovi.fps_num, 60U);
}

}  // namespace
}  // namespace vantore
