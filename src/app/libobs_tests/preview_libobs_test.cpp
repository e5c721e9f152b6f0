// The Studio page's preview as the `stage` scheme serves it (its handler,
// `stage_response`; the page's own fetch needs a web view), from the
// program's engine on the real rendering library.

#include <atomic>
#include <cstdlib>

#include "app/shell_wiring.h"
#include "studio_engine/jpeg_test_support.h"
#include "studio_engine/libobs_tests/libobs_harness.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::LibobsHarness;

// 0xAABBGGRR: red 192, green 64, blue 32.
constexpr std::uint32_t PANEL_COLOUR = 0xFF2040C0;
constexpr std::array<int, 3> PANEL_RGB = {192, 64, 32};

// One scene filled with one colour.
Collection panel_collection(Video video)
{
    Collection c;
    c.video = video;
    c.audio.desktop = "";
    c.audio.mic = "";
    c.sources.push_back(Source{"src_panel", "Panel", SourceKind::Color, json{{"color", PANEL_COLOUR}}});
    Item item;
    item.id = "itm_panel";
    item.source = "src_panel";
    item.w = static_cast<float>(video.width);
    item.h = static_cast<float>(video.height);
    item.stretch = true;
    c.scenes.push_back(Scene{"scn_panel", "Panel", {item}});
    c.current = "scn_panel";
    return normalize_collection(c);
}

Collection resized(Collection c, Video video)
{
    c.video = video;
    c.scenes[0].items[0].w = static_cast<float>(video.width);
    c.scenes[0].items[0].h = static_cast<float>(video.height);
    return c;
}

// How often the engine registered and removed the preview's callback.
struct CallbackCalls {
    static inline std::atomic<int> adds{0};
    static inline std::atomic<int> removes{0};
    static inline decltype(&::obs_add_raw_video_callback) add = nullptr;
    static inline decltype(&::obs_remove_raw_video_callback) remove = nullptr;

    // Not OBS_VIDEO_SUCCESS: what the next video resets answer instead of
    // resetting.
    static inline std::atomic<int> reset_answer{OBS_VIDEO_SUCCESS};
    static inline decltype(&::obs_reset_video) reset = nullptr;

    static void count(ObsApi& api)
    {
        reset = api.obs_reset_video;
        api.obs_reset_video = [](obs_video_info* info) {
            int answer = reset_answer;
            return answer != OBS_VIDEO_SUCCESS ? answer : reset(info);
        };
        add = api.obs_add_raw_video_callback;
        remove = api.obs_remove_raw_video_callback;
        api.obs_add_raw_video_callback = [](const video_scale_info* format, void (*callback)(void*, video_data*),
                                            void* param) {
            ++adds;
            add(format, callback, param);
        };
        api.obs_remove_raw_video_callback = [](void (*callback)(void*, video_data*), void* param) {
            ++removes;
            remove(callback, param);
        };
    }
};

// The picture the scheme serves now; none while it answers 204.
std::optional<std::vector<std::uint8_t>> served(const LibobsHarness& h)
{
    SchemeResponse response = stage_response(*h.engine);
    if (response.status == 204) {
        return std::nullopt;
    }
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "image/jpeg");
    return response.body;
}

bool near_panel(const std::array<int, 3>& rgb)
{
    for (int i = 0; i < 3; ++i) {
        if (std::abs(rgb[i] - PANEL_RGB[i]) > 10) {
            return false;
        }
    }
    return true;
}

// Waits until the scheme serves a picture of this size (with `drawn`, one
// that shows the panel: the first frames after a canvas change may be
// black); that picture.
std::optional<std::vector<std::uint8_t>> wait_for_picture(const LibobsHarness& h, int width, int height,
                                                          bool drawn = false)
{
    std::optional<std::vector<std::uint8_t>> last;
    bool came = testing::wait_until(
        [&] {
            last = served(h);
            if (!last) {
                return false;
            }
            auto header = testing::read_jpeg_header(*last);
            if (!header || header->width != width || header->height != height) {
                return false;
            }
            if (!drawn) {
                return true;
            }
            auto picture = testing::decode_jpeg(*last);
            return picture && near_panel(picture->at(width / 2, height / 2));
        },
        30s);
    if (!came) {
        return std::nullopt;
    }
    return last;
}

void expect_panel_colour(const std::vector<std::uint8_t>& file)
{
    auto picture = testing::decode_jpeg(file);
    ASSERT_TRUE(picture.has_value());
    for (auto [x, y] : {std::pair{picture->width / 2, picture->height / 2}, std::pair{10, 10}}) {
        auto rgb = picture->at(x, y);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(rgb[i], PANEL_RGB[i], 10) << "at " << x << "," << y << " channel " << i;
        }
    }
}

TEST(PreviewLibobs, PicturesShownBeforeTheStartComeOnceReadyAndFollowTheCanvas)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.make_engine();
    // Switched on before the engine runs: only the switch is stored.
    h.engine->set_preview(true);
    EXPECT_FALSE(served(h).has_value());
    auto c = panel_collection(Video{640, 360, 30});
    ASSERT_EQ(h.start(c), "ready") << h.engine->status().detail;

    auto picture = wait_for_picture(h, 768, 432, true);
    ASSERT_TRUE(picture.has_value());
    auto header = testing::read_jpeg_header(*picture);
    ASSERT_TRUE(header.has_value());
    testing::expect_preview_format(*header);
    expect_panel_colour(*picture);

    c = resized(c, Video{1280, 540, 30});
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    picture = wait_for_picture(h, 768, 324, true);
    ASSERT_TRUE(picture.has_value());
    expect_panel_colour(*picture);

    c = resized(c, Video{720, 1280, 30});
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    picture = wait_for_picture(h, 768, 1366, true);
    ASSERT_TRUE(picture.has_value());
    expect_panel_colour(*picture);
}

TEST(PreviewLibobs, SwitchedOffNoNewPictureComesTheCallbackIsRemovedAndTheLastPictureStays)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.adjust = CallbackCalls::count;
    h.make_engine();
    auto c = panel_collection(Video{640, 360, 30});
    ASSERT_EQ(h.start(c), "ready") << h.engine->status().detail;

    // Off from the start: nothing is registered and nothing served.
    EXPECT_FALSE(testing::wait_until([&] { return served(h).has_value(); }, 1s));
    EXPECT_EQ(CallbackCalls::adds.load(), 0);

    // On while the engine runs: registered by a job the switch didn't wait for.
    h.engine->set_preview(true);
    ASSERT_TRUE(wait_for_picture(h, 768, 432).has_value());
    EXPECT_EQ(CallbackCalls::adds.load(), 1);

    h.engine->set_preview(false);
    ASSERT_TRUE(testing::wait_until([] { return CallbackCalls::removes.load() == 1; }));
    // A frame the library was handing over as the switch went off may
    // still be encoded: the picture served from here on is the last.
    testing::wait_until([] { return false; }, 300ms);
    JpegFrame last = h.engine->preview_frame();
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(testing::wait_until([&] { return h.engine->preview_frame() != last; }, 1500ms));
    auto still = served(h);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(*still, *last);

    // A canvas change while off registers nothing and brings no picture.
    c = resized(c, Video{1280, 540, 30});
    ASSERT_NO_FATAL_FAILURE(h.apply(c));
    EXPECT_FALSE(testing::wait_until([&] { return h.engine->preview_frame() != last; }, 1s));
    EXPECT_EQ(CallbackCalls::adds.load(), 1);

    // On again: pictures of the new canvas.
    h.engine->set_preview(true);
    ASSERT_TRUE(wait_for_picture(h, 768, 324).has_value());
    EXPECT_EQ(CallbackCalls::adds.load(), 2);
}

TEST(PreviewLibobs, ARefusedCanvasChangeKeepsThePreviewAFailedOneStopsItUntilOneSucceeds)
{
    LibobsHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start_peers());
    h.adjust = CallbackCalls::count;
    h.make_engine();
    h.engine->set_preview(true);
    auto c = panel_collection(Video{640, 360, 30});
    ASSERT_EQ(h.start(c), "ready") << h.engine->status().detail;
    ASSERT_TRUE(wait_for_picture(h, 768, 432).has_value());
    EXPECT_EQ(CallbackCalls::adds.load(), 1);

    // Refused while the library still draws: the old video stays, and the
    // preview is registered on it again.
    CallbackCalls::reset_answer = OBS_VIDEO_CURRENTLY_ACTIVE;
    auto refused = h.engine->apply_collection(resized(c, Video{1280, 540, 30}), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(CallbackCalls::removes.load(), 1);
    EXPECT_EQ(CallbackCalls::adds.load(), 2);
    JpegFrame before = h.engine->preview_frame();
    ASSERT_TRUE(testing::wait_until([&] { return h.engine->preview_frame() != before; }));
    ASSERT_TRUE(wait_for_picture(h, 768, 432).has_value());

    // Failed: no video to read from.
    CallbackCalls::reset_answer = OBS_VIDEO_FAIL;
    auto failed = h.engine->apply_collection(resized(c, Video{1280, 540, 30}), true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(CallbackCalls::removes.load(), 2);
    EXPECT_EQ(CallbackCalls::adds.load(), 2);
    // Switched off and on again, nothing is registered on the failed video;
    // the request after the switches runs after their jobs.
    h.engine->set_preview(false);
    h.engine->set_preview(true);
    ASSERT_TRUE(h.engine->audio_devices(true).has_value());
    EXPECT_EQ(CallbackCalls::adds.load(), 2);

    CallbackCalls::reset_answer = OBS_VIDEO_SUCCESS;
    ASSERT_NO_FATAL_FAILURE(h.apply(resized(c, Video{1280, 540, 30})));
    EXPECT_EQ(CallbackCalls::adds.load(), 3);
    ASSERT_TRUE(wait_for_picture(h, 768, 324, true).has_value());
}

}  // namespace
}  // namespace vantore
