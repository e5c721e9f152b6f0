/*
 * Applies changed collections to a running engine and reads back what the real library then holds:
 * sources, settings, item order, placement, the fade's sides and the audio outputs. The fixture
 * starts the peers and makes the engine but doesn't start it, so a case can first add to the
 * collection or replace library calls, and then calls start(). After that a case edits the shared
 * collection and applies it again, so each step builds on the ones before it. Source pointers kept
 * from before an apply tell a source that was updated from one that was made again.
 */
#include <cmath>
#include <limits>
#include <thread>

#include "studio_engine/libobs_tests/libobs_harness.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::find_source;
using testing::LibobsHarness;
using testing::small_collection;

class SceneGraphLibobs : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the case's body, so a case never runs on
    // peers that didn't start. The collection is only filled in, and reaches the library with
    // start().
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(h.start_peers());
        h.make_engine();
        c = small_collection();
    }

    // The assertion returns from this function alone, which is why the cases call it inside
    // ASSERT_NO_FATAL_FAILURE.
    void start() { ASSERT_EQ(h.start(c), "ready") << h.engine->status().detail; }

    // The reference points into the scene's item list inside the collection. Adding an item to
    // that scene or assigning a new collection may leave it dangling, so make the edits through it
    // first. An unknown id throws, which fails the case at the wrong name.
    Item& item(const std::string& scene, const std::string& id)
    {
        for (auto& i : c.scene(scene)->items) {
            if (i.id == id) {
                return i;
            }
        }
        throw std::logic_error("no item " + id);
    }

    LibobsHarness h;
    Collection c;
};

TEST_F(SceneGraphLibobs, AMoveOnlySaveMovesTheItemAndCreatesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto soon = h.source("src_soon");
    auto before = h.items_of("scn_soon");
    ASSERT_EQ(before.size(), 2U);
    // Index 1 is the item above the background. Its x starts at 360, so the 40 read back later can
    // only come from the move.
    EXPECT_EQ(before[1].x, 360.0F);

    Item& moved = item("scn_soon", "itm_soon");
    moved.x = 40;
    moved.y = 30.5F;
    moved.w = 500;
    moved.h = 100;
    // A source and its item added in the same save are not built by a
    // move-only apply.
    c.sources.push_back(Source{"src_extra", "Extra", SourceKind::Color, json{{"color", 4278190335U}}});
    c.scene("scn_soon")->items.push_back(Item{"itm_extra", "src_extra", 0, 0, 100, 100});
    // False applies placement alone. True, further down, also builds what is new; the calls in the
    // other cases that leave the flag out build as well.
    ASSERT_NO_FATAL_FAILURE(h.apply(c, false));

    auto after = h.items_of("scn_soon");
    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[1].pointer, soon.source);
    EXPECT_EQ(after[1].pointer, before[1].pointer);
    EXPECT_EQ(after[1].x, 40.0F);
    EXPECT_EQ(after[1].y, 30.5F);
    EXPECT_EQ(after[1].w, 500.0F);
    EXPECT_EQ(after[1].h, 100.0F);
    EXPECT_FALSE(h.source("src_extra"));

    // The rebuild that follows builds it, on top.
    ASSERT_NO_FATAL_FAILURE(h.apply(c, true));
    EXPECT_EQ(h.item_sources("scn_soon"), (std::vector<std::string>{"src_bg", "src_soon", "src_extra"}));
}

TEST_F(SceneGraphLibobs, SettingsUpdateTheSameSourceOnlyWhenTheyChangeAndAKindChangeMakesItAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto bg = h.source("src_bg");
    ASSERT_TRUE(bg);

    // A new display name alone changes nothing in the library.
    obs_data_t* marked = h.api.obs_data_create_from_json(R"({"color": 4294901760})");
    h.api.obs_source_update(bg.source, marked);
    // The create call gives its caller a reference to release. The update has merged the values
    // into the source's own settings by then, so nothing depends on this object any more.
    h.api.obs_data_release(marked);
    find_source(c, "src_bg")->name = "Renamed background";
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.source("src_bg").source, bg.source);
    EXPECT_EQ(h.settings_of(bg.source)["color"], 4294901760U);

    // A changed colour updates the same source.
    find_source(c, "src_bg")->settings = json{{"color", 4278255360U}, {"width", 1920}, {"height", 1080}};
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.source("src_bg").source, bg.source);
    EXPECT_EQ(h.settings_of(bg.source)["color"], 4278255360U);

    // The same settings written in another key order update nothing: a
    // value changed behind the engine's back stays.
    obs_data_t* behind = h.api.obs_data_create_from_json(R"({"color": 4294901760})");
    h.api.obs_source_update(bg.source, behind);
    h.api.obs_data_release(behind);
    // The JSON library keeps an object's keys sorted, so these settings compare equal to the ones
    // applied last, whatever order they were written in.
    find_source(c, "src_bg")->settings = json::parse(R"({"height": 1080, "width": 1920, "color": 4278255360})");
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.settings_of(bg.source)["color"], 4294901760U);

    // A colour source turned into a text is made again under the same name,
    // and both scenes that show it place the new one.
    auto* turned = find_source(c, "src_bg");
    turned->kind = SourceKind::Text;
    turned->settings = json{{"text", "Now a text"}, {"color", 4294967295U}};
    // The library can't turn a source into another type, so the engine has to remove the old one
    // and make a new one with the same id. The items that showed the old one must then be placed
    // anew in both scenes.
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    auto text = h.source("src_bg");
    ASSERT_TRUE(text);
    EXPECT_NE(text.source, bg.source);
    EXPECT_TRUE(h.api.obs_source_removed(bg.source));
    EXPECT_EQ(h.type_of(text.source), "text_ft2_source_v2");
    auto settings = h.settings_of(text.source);
    // The library's text source has two colours, for a gradient from top to bottom. The engine
    // writes the collection's single colour to both, and the "color" key itself isn't passed on.
    EXPECT_EQ(settings["color1"], 4294967295U);
    EXPECT_EQ(settings["color2"], 4294967295U);
    EXPECT_FALSE(settings.contains("color"));
    // No face given: the system's sans-serif family.
    EXPECT_EQ(settings["font"]["face"], installed_font_family(""));
    for (const char* scene : {"scn_soon", "scn_brb"}) {
        auto items = h.items_of(scene);
        ASSERT_EQ(items.size(), 2U) << scene;
        EXPECT_EQ(items[0].pointer, text.source) << scene;
    }
}

TEST_F(SceneGraphLibobs, ReorderingItemsOrChangingAnItemsSourceReplacesThatScene)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto brb_items = h.items_of("scn_brb");

    auto& items = c.scene("scn_soon")->items;
    // The items keep their ids, sources and places and only their order differs. The order decides
    // what is drawn on top, so it counts as a change of the scene.
    std::swap(items[0], items[1]);
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.item_sources("scn_soon"), (std::vector<std::string>{"src_soon", "src_bg"}));

    // The item keeps its id and points to another source. A comparison by item ids alone would
    // take the scene for unchanged and go on showing the old source.
    item("scn_soon", "itm_soon").source = "src_brb";
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.item_sources("scn_soon"), (std::vector<std::string>{"src_brb", "src_bg"}));
    // Placed as the collection says.
    EXPECT_EQ(h.items_of("scn_soon")[0].x, 360.0F);

    // The other scene kept its items as they were.
    auto brb_after = h.items_of("scn_brb");
    ASSERT_EQ(brb_after.size(), brb_items.size());
    EXPECT_EQ(h.item_sources("scn_brb"), (std::vector<std::string>{"src_bg", "src_brb"}));
}

TEST_F(SceneGraphLibobs, ARemovedSourceLeavesTheLibraryAndTheSizes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Sizes come in some time after the start. Without this wait the check after the removal could
    // pass just because the size had never arrived.
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->source_size("src_brb").has_value(); }, 20s));
    auto brb = h.source("src_brb");

    // This leaves an item in "scn_brb" that refers to a source no longer in the list, which
    // normalizing then clears up.
    std::erase_if(c.sources, [](const Source& s) { return s.id == "src_brb"; });
    c = normalize_collection(c);  // drops its item too
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_FALSE(h.engine->source_size("src_brb").has_value());
    EXPECT_TRUE(h.api.obs_source_removed(brb.source));
    EXPECT_EQ(h.item_sources("scn_brb"), (std::vector<std::string>{"src_bg"}));
    // A later second without requests refreshes what is still there and
    // brings back nothing of what went.
    h.shared->remove_size("src_bg");
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->source_size("src_bg").has_value(); }, 20s));
    EXPECT_FALSE(h.engine->source_size("src_brb").has_value());
}

// The library's source removal, then time for the drawing thread to draw a
// few frames, which is when it prunes the items showing a removed source.
decltype(&obs_source_remove) g_real_source_remove = nullptr;
// The small collection runs at 30 frames a second, about 33 ms a frame, so 120 ms covers some
// three frames before the engine gets control back.
void source_remove_then_draw(obs_source_t* source)
{
    g_real_source_remove(source);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

// A source on air leaves while the library draws it: the engine takes its
// items out before the source goes, so the drawing thread never prunes an
// item the engine still holds (removing such an item again crashes the
// library).
TEST_F(SceneGraphLibobs, ASourceOnAirLeavesWhileTheLibraryDraws)
{
    h.adjust = [](ObsApi& api) {
        // The real call must be saved before the entry is overwritten; the other way round, the
        // replacement would call itself without end.
        g_real_source_remove = api.obs_source_remove;
        api.obs_source_remove = source_remove_then_draw;
    };
    ASSERT_NO_FATAL_FAILURE(start());
    // The scene that gets the extra source has to be the one on air, since the case is about a
    // source the library is drawing.
    ASSERT_EQ(h.program_scene(), "scn_game");
    Collection with = c;
    ASSERT_TRUE(add_source_item(with, "scn_game", SourceKind::Color, "Panel", json{{"width", 64}, {"height", 64}}));
    with = normalize_collection(with);
    // The id isn't chosen here but made when the item is added, so it is read back from the end of
    // the source list, after normalizing.
    const std::string panel = with.sources.back().id;
    // Each turn adds the panel and takes it away again. One turn might miss the moment at which
    // the two threads meet, so it is done three times.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(h.apply(with));
        ASSERT_EQ(h.item_sources("scn_game"), (std::vector<std::string>{"src_screen", panel}));
        ASSERT_NO_FATAL_FAILURE(h.apply(c));
        ASSERT_EQ(h.item_sources("scn_game"), (std::vector<std::string>{"src_screen"}));
    }
    // A kind change remakes the source the same way.
    Collection remade = with;
    remade.sources.back().kind = SourceKind::Image;
    // The panel left with the last turn, so it is first put back as a colour. The next apply then
    // differs in the kind alone and has to replace a source that is on air.
    ASSERT_NO_FATAL_FAILURE(h.apply(with));
    ASSERT_NO_FATAL_FAILURE(h.apply(remade));
    EXPECT_EQ(h.item_sources("scn_game"), (std::vector<std::string>{"src_screen", panel}));
    EXPECT_EQ(h.type_of(h.source(panel).source), "image_source");
}

// The library's video reset, or a refusal while `g_video_busy` is set.
std::atomic<bool> g_video_busy{false};
decltype(&obs_reset_video) g_real_reset_video = nullptr;
// The refusal is the code the library itself gives while an output is active, so the case can test
// a busy video without running a recording. The flag starts out false, which lets the engine's own
// start set up its video.
int reset_video_unless_busy(obs_video_info* ovi)
{
    return g_video_busy ? OBS_VIDEO_CURRENTLY_ACTIVE : g_real_reset_video(ovi);
}

TEST_F(SceneGraphLibobs, ACanvasChangeResetsTheVideoAndARefusedOneAppliesNothing)
{
    h.adjust = [](ObsApi& api) {
        g_real_reset_video = api.obs_reset_video;
        api.obs_reset_video = reset_video_unless_busy;
    };
    ASSERT_NO_FATAL_FAILURE(start());
    // Asks the library and not the engine, so a canvas the engine noted but never set wouldn't
    // pass.
    auto video = [&] {
        obs_video_info ovi{};
        EXPECT_TRUE(h.api.obs_get_video_info(&ovi));
        return Video{ovi.base_width, ovi.base_height, ovi.fps_num};
    };
    ASSERT_EQ(video(), (Video{640, 360, 30}));

    c.video = Video{1280, 720, 60};
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(video(), (Video{1280, 720, 60}));
    EXPECT_TRUE(h.source("src_bg"));
    EXPECT_EQ(h.program_scene(), "scn_game");

    // Refused: nothing else of the save is applied either.
    g_video_busy = true;
    c.video = Video{640, 360, 30};
    // A second change travels with the refused canvas. That it is missing from the library
    // afterwards shows that the canvas is tried before anything else of the save is applied.
    find_source(c, "src_bg")->settings["color"] = 4278255360U;
    auto refused = h.engine->apply_collection(c, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ENGINE_CANVAS_BUSY);
    EXPECT_EQ(refused.error().message, "Stop streaming and recording before changing the canvas size.");
    EXPECT_EQ(video(), (Video{1280, 720, 60}));
    EXPECT_NE(h.settings_of(h.source("src_bg").source)["color"], 4278255360U);

    // Once the video may change, the same save goes through.
    g_video_busy = false;
    // The collection still holds both changes, and this one call brings them in, so the refusal
    // must not have marked them as applied.
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(video(), (Video{640, 360, 30}));
    EXPECT_EQ(h.settings_of(h.source("src_bg").source)["color"], 4278255360U);
}

TEST_F(SceneGraphLibobs, SwitchingScenesCutsAtZeroFadesOtherwiseAndRefusesAnUnknownScene)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(h.program_scene(), "scn_game");

    c.transition_ms = 0;
    ASSERT_TRUE(h.engine->switch_scene(c, "scn_soon").has_value());
    // A cut: the new scene is the fade's only side at once.
    EXPECT_EQ(h.fade_side(OBS_TRANSITION_SOURCE_A), "scn_soon");
    EXPECT_EQ(h.fade_side(OBS_TRANSITION_SOURCE_B), "");

    // The longest fade, so that it is still under way when read.
    c.transition_ms = MAX_TRANSITION_MS;
    ASSERT_TRUE(h.engine->switch_scene(c, "scn_brb").has_value());
    // While a fade runs, side A is the scene being left and side B the one coming in. When it
    // ends, the new scene moves to side A.
    EXPECT_EQ(h.fade_side(OBS_TRANSITION_SOURCE_A), "scn_soon");
    EXPECT_EQ(h.fade_side(OBS_TRANSITION_SOURCE_B), "scn_brb");
    // Waits for the long fade to end, so that the next one starts from a settled scene.
    ASSERT_TRUE(testing::wait_until([&] { return h.fade_side(OBS_TRANSITION_SOURCE_A) == "scn_brb"; }, 20s));

    c.transition_ms = 300;
    ASSERT_TRUE(h.engine->switch_scene(c, "scn_game").has_value());
    EXPECT_EQ(h.fade_side(OBS_TRANSITION_SOURCE_B), "scn_game");
    ASSERT_TRUE(testing::wait_until([&] { return h.program_scene() == "scn_game"; }, 20s));

    auto unknown = h.engine->switch_scene(c, "scn_none");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, ENGINE_NO_SCENE);
    EXPECT_EQ(unknown.error().message, "That scene doesn't exist");
    // The refusal comes before the fade is touched, so the scene on air stays as it was.
    EXPECT_EQ(h.program_scene(), "scn_game");
}

TEST_F(SceneGraphLibobs, ACameraWithoutADeviceTakesTheFirstListedOneWhenThereIsOne)
{
    std::atomic<bool> have_camera{true};
    // Answers only for the camera type and its device property and gives an empty list for
    // anything else. The flag is read at each call, so the case can unplug and plug the cameras
    // while the engine runs.
    h.lister = [&](std::string_view type, std::string_view property) {
        std::vector<Choice> listed;
        if (type == "v4l2_input" && property == "device_id" && have_camera) {
            listed = {{"Front camera", "/dev/video-front"}, {"Back camera", "/dev/video-back"}};
        }
        return listed;
    };
    // The engine made in SetUp came before this lister, so it is made again with the lister in
    // place and before it starts.
    h.make_engine();
    c.sources.push_back(Source{"src_cam", "Face cam", SourceKind::Camera, json{{"video_device_id", ""}}});
    c.scene("scn_game")->items.push_back(Item{"itm_cam", "src_cam", 400, 200, 200, 150});
    ASSERT_NO_FATAL_FAILURE(start());

    auto cam = h.source("src_cam");
    ASSERT_TRUE(cam);
    EXPECT_EQ(h.type_of(cam.source), "v4l2_input");
    // The collection keeps the device under "video_device_id" and the library's source takes it as
    // "device_id". The empty choice becomes the first of the two listed cameras, and the log names
    // the source it was done for.
    EXPECT_EQ(h.settings_of(cam.source)["device_id"], "/dev/video-front");
    EXPECT_NE(h.log_text().find("Face cam uses the first available device"), std::string::npos);

    // Without a camera it keeps the empty choice.
    have_camera = false;
    // No scene has an item for this source. It is made all the same, since sources are built from
    // the collection's list and not from what the scenes show.
    c.sources.push_back(Source{"src_cam2", "Second cam", SourceKind::Camera, json{{"video_device_id", ""}}});
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    auto cam2 = h.source("src_cam2");
    ASSERT_TRUE(cam2);
    EXPECT_EQ(h.settings_of(cam2.source)["device_id"], "");
    // The log still holds the line about the first camera, so the search has to include this
    // source's name.
    EXPECT_EQ(h.log_text().find("Second cam uses"), std::string::npos);

    // A camera that names its device keeps it.
    have_camera = true;
    c.sources.push_back(Source{"src_cam3", "Named cam", SourceKind::Camera, json{{"video_device_id", "/dev/x"}}});
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.settings_of(h.source("src_cam3").source)["device_id"], "/dev/x");
}

TEST_F(SceneGraphLibobs, MonitoringIsSetWhenASourceIsMadeOnly)
{
    c.sources.push_back(Source{"src_clip", "Clip", SourceKind::Media, json{{"_monitor", true}}});
    c.sources.push_back(Source{"src_music", "Music", SourceKind::Media, json::object()});
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(h.api.obs_source_get_monitoring_type(h.source("src_clip").source),
              OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT);
    auto music = h.source("src_music");
    EXPECT_EQ(h.api.obs_source_get_monitoring_type(music.source), OBS_MONITORING_TYPE_NONE);

    // The new value reaches the same source's settings, but the monitoring type doesn't follow it.
    // The engine sets the type as it makes a source, so one that already exists keeps the type it
    // began with.
    find_source(c, "src_music")->settings = json{{"_monitor", true}};
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.source("src_music").source, music.source);
    EXPECT_EQ(h.settings_of(music.source)["_monitor"], true);
    EXPECT_EQ(h.api.obs_source_get_monitoring_type(music.source), OBS_MONITORING_TYPE_NONE);
}

TEST_F(SceneGraphLibobs, AudioCapturesFollowTheDevicesAndVolumesOnTheSoundServer)
{
    ASSERT_NO_FATAL_FAILURE(start());

    // The sinks' monitors and the inputs of the sound server.
    auto outputs = h.engine->audio_devices(true);
    ASSERT_TRUE(outputs.has_value()) << outputs.error().message;
    auto inputs = h.engine->audio_devices(false);
    ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
    // Checks in passing that each device has a name to show, and keeps the values, which are what
    // the collection stores.
    auto values = [](const std::vector<Choice>& list) {
        std::vector<std::string> v;
        for (const auto& choice : list) {
            EXPECT_FALSE(choice.name.empty());
            v.push_back(choice.value);
        }
        return v;
    };
    auto out_values = values(*outputs);
    auto in_values = values(*inputs);
    EXPECT_NE(std::find(out_values.begin(), out_values.end(), "sink_a.monitor"), out_values.end());
    EXPECT_NE(std::find(out_values.begin(), out_values.end(), "sink_b.monitor"), out_values.end());
    EXPECT_NE(std::find(in_values.begin(), in_values.end(), "mic_a"), in_values.end());
    // A PulseAudio server lists a sink's monitor among its sources, next to the microphones, so
    // the engine has to keep the monitors out of the inputs itself.
    EXPECT_EQ(std::find(in_values.begin(), in_values.end(), "sink_a.monitor"), in_values.end());

    // No desktop capture, the microphone on the default device; then only
    // its volume changes.
    c.audio.desktop = "";
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_FALSE(h.output(1));
    auto mic = h.output(3);
    ASSERT_TRUE(mic);
    EXPECT_EQ(h.settings_of(mic.source)["device_id"], "default");
    c.audio.mic_volume = 0.5F;
    c.audio.mic_muted = true;
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    // Volume and mute are set on the running capture. The same pointer shows that it wasn't made
    // again, which would have interrupted the sound.
    EXPECT_EQ(h.output(3).source, mic.source);
    EXPECT_EQ(h.api.obs_source_get_volume(mic.source), 0.5F);
    EXPECT_TRUE(h.api.obs_source_muted(mic.source));

    // Another device makes the capture again.
    c.audio.mic = "mic_a";
    c.audio.desktop = "sink_b.monitor";
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    auto mic2 = h.output(3);
    ASSERT_TRUE(mic2);
    EXPECT_TRUE(h.api.obs_source_removed(mic.source));
    EXPECT_EQ(h.settings_of(mic2.source)["device_id"], "mic_a");
    // The new capture starts with the collection's volume of 0.5 from the earlier step. A source
    // made by the library starts at full volume, so the engine has to set it again after making
    // one.
    EXPECT_EQ(h.api.obs_source_get_volume(mic2.source), 0.5F);
    auto desktop = h.output(1);
    ASSERT_TRUE(desktop);
    EXPECT_EQ(h.settings_of(desktop.source)["device_id"], "sink_b.monitor");
}

TEST_F(SceneGraphLibobs, ChoicesListTheScreenTheWindowsAndNoCamera)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto screens = h.engine->source_choices(SourceKind::Display);
    ASSERT_TRUE(screens.has_value()) << screens.error().message;
    ASSERT_EQ(screens->size(), 1U);
    EXPECT_EQ(screens->front().value, "0");
    EXPECT_NE(screens->front().name.find("640x360"), std::string::npos) << screens->front().name;

    // The window is opened on the harness's own display, the one the engine lists windows from. It
    // is needed until the end of the case, where the window source picks from the list.
    auto eyes = testing::ChildProcess::spawn({"xeyes", "-geometry", "120x80+10+10"}, {{"DISPLAY", h.display->name()}},
                                             h.root / "xeyes.log");
    ASSERT_TRUE(eyes.has_value());
    std::vector<Choice> windows;
    // A window appears some time after its process starts, so the list is read every 100 ms. A
    // listing that fails counts as not there yet, and the last list read is kept for the check at
    // the end.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            auto listed = h.engine->source_choices(SourceKind::Window);
            if (!listed) {
                return false;
            }
            windows = *listed;
            for (const auto& w : windows) {
                if (w.name.find("xeyes") != std::string::npos || w.value.find("xeyes") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        20s, 100ms));
    // A game captured in a window lists the same windows.
    auto game = h.engine->source_choices(SourceKind::Game);
    ASSERT_TRUE(game.has_value());
    EXPECT_FALSE(game->empty());

    auto cameras = h.engine->source_choices(SourceKind::Camera);
    ASSERT_TRUE(cameras.has_value()) << cameras.error().message;
    EXPECT_TRUE(cameras->empty());

    // A window source with no window chosen takes the first listed one.
    c.sources.push_back(Source{"src_win", "A window", SourceKind::Window, json::object()});
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    auto win = h.source("src_win");
    ASSERT_TRUE(win);
    EXPECT_EQ(h.type_of(win.source), "xcomposite_input");
    // The first listed window needn't be the one opened here, so it is compared with the front of
    // the list read earlier.
    EXPECT_EQ(h.settings_of(win.source)["capture_window"], windows.front().value);
}

TEST_F(SceneGraphLibobs, BadInputIsRefusedOrClampedAndTheRestStillRenders)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The browser is the one source here that is expected not to be made. The case goes on to
    // check that its failure costs nothing but its own items.
    c.sources.push_back(Source{"src_web", "Web page", SourceKind::Browser, json{{"url", "http://127.0.0.1:9/"}}});
    c.sources.push_back(
        Source{"src_img", "Missing image", SourceKind::Image, json{{"file", "/nonexistent/vantore/missing.png"}}});
    c.sources.push_back(Source{"src_vid", "Missing clip", SourceKind::Media,
                               json{{"local_file", "/nonexistent/x.mkv"}, {"is_local_file", true}}});
    // The name and text hold bytes that never occur in UTF-8, the font and colour are of the wrong
    // type, and the size is far beyond an integer's range. The source still has to be made.
    c.sources.push_back(Source{
        "src_odd", std::string("Odd \x01\xff name"), SourceKind::Text,
        json{{"text", std::string("bad \xff\xfe utf8")}, {"font", 5}, {"color", "not a colour"}, {"size", 1e300}}});
    // Here the font has the right form but holds a face that may not exist, a huge size and
    // negative flags, so other checks are reached than with the plain number above.
    c.sources.push_back(Source{"src_big_text", "Big text", SourceKind::Text,
                               json{{"text", "Big"}, {"font", {{"face", "Nope"}, {"size", 1e300}, {"flags", -1}}}}});
    c.sources.push_back(Source{std::string("src_\xff\x01id"), "Huge", SourceKind::Color,
                               json{{"width", 4294967295U}, {"height", -5}, {"color", 1.5e308}}});
    c.sources.push_back(Source{"src_screen2", "Screen two", SourceKind::Display, json{{"monitor_id", "banana"}}});
    c.sources.push_back(Source{"src_game", "Game", SourceKind::Game, json{{"capture_mode", 7}}});
    auto& game_scene = c.scene("scn_game")->items;
    for (int i = 0; i < 2000; ++i) {
        // Even numbers show the background and odd ones the browser, 1000 each. The x runs from 0
        // to 1999, while y and the height are infinite and the width is 1e30.
        game_scene.push_back(Item{"itm_many" + std::to_string(i), i % 2 == 0 ? "src_bg" : "src_web",
                                  static_cast<float>(i), inf, 1e30F, -inf});
    }
    for (const char* id : {"src_web", "src_img", "src_vid", "src_odd", "src_screen2", "src_game", "src_big_text"}) {
        game_scene.push_back(Item{std::string("itm_") + id, id, 10, 10, 100, 100});
    }
    game_scene.push_back(Item{"itm_huge", std::string("src_\xff\x01id"), 0, 0, 50, 50});
    // Normalizing comes before the start, as for a collection that is loaded or saved, so the
    // engine is given the repaired values.
    c = normalize_collection(c);
    ASSERT_NO_FATAL_FAILURE(start());

    EXPECT_FALSE(h.source("src_web"));
    EXPECT_NE(h.log_text().find("couldn't create Web page (Browser)"), std::string::npos);
    // Made doesn't mean that there is something to show: the image and the clip name files that
    // don't exist, and their sources stand in the library all the same.
    for (const char* made : {"src_img", "src_vid", "src_odd", "src_screen2", "src_game", "src_bg", "src_big_text"}) {
        EXPECT_TRUE(h.source(made)) << made;
    }
    EXPECT_EQ(h.type_of(h.source("src_game").source), "xshm_input");
    // The screen, 1000 background items and the seven others that exist;
    // none of the browser's.
    EXPECT_EQ(h.items_of("scn_game").size(), 1U + 1000 + 7);
    for (const auto& placed : h.items_of("scn_game")) {
        EXPECT_TRUE(std::isfinite(placed.x) && std::isfinite(placed.y) && std::isfinite(placed.w) &&
                    std::isfinite(placed.h));
    }

    // The rest still renders: the background's size comes in, and the
    // engine still answers.
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->source_size("src_bg") == SourceSize(1920, 1080); }, 20s));
    EXPECT_TRUE(h.engine->source_size("src_odd").has_value());
    c.transition_ms = 0;
    EXPECT_TRUE(h.engine->switch_scene(c, "scn_soon").has_value());
    EXPECT_EQ(h.engine->status().state, "ready");

    // Saved again as it is, nothing is made again and the browser is tried again.
    auto img = h.source("src_img");
    // The image's bad path is unchanged, and a missing file is no reason to make the source again,
    // so the pointer stays the same.
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_EQ(h.source("src_img").source, img.source);
}

}  // namespace
}  // namespace vantore
