/*
 * Checks how a source's collection settings are filled with defaults, turned into a comparison key
 * and turned into a library type with its settings. The key test fills its colour settings first,
 * while the plan test hands settings straight to obs_source_plan, so its rows show what that
 * function does alone. The defaults and plan tests each run a table through one loop with EXPECT
 * checks, which don't stop at a failure, so one bad row doesn't hide the later ones.
 */
#include "studio_engine/obs_session.h"

#include <gtest/gtest.h>

namespace vantore {
namespace {

using nlohmann::json;

TEST(SourceConfigKey, IsTheCapitalisedKindAndTheSettingsInAnyKeyOrder)
{
    // Both texts hold the same three members in different orders. nlohmann's json keeps object
    // keys sorted, so either one dumps as color, height, width, which is what makes the key
    // independent of input order.
    auto a = settings_with_defaults(SourceKind::Color, json::parse(R"({"width": 10, "color": 1, "height": 20})"));
    auto b = settings_with_defaults(SourceKind::Color, json::parse(R"({"height": 20, "color": 1, "width": 10})"));
    EXPECT_EQ(source_config_key(SourceKind::Color, a), R"(Color{"color":1,"height":20,"width":10})");
    EXPECT_EQ(source_config_key(SourceKind::Color, a), source_config_key(SourceKind::Color, b));
    // The kind counts: the same settings of another kind make another key.
    EXPECT_NE(source_config_key(SourceKind::Image, a), source_config_key(SourceKind::Color, a));
    // Text that isn't UTF-8 still makes a key.
    auto odd = json{{"text", std::string("a\xff")}};
    // A plain dump() throws on the stray byte 0xff. The expected key has it replaced by EF BF BD,
    // the UTF-8 form of U+FFFD, so a bad byte changes the key's text but doesn't stop the key from
    // being made.
    EXPECT_EQ(source_config_key(SourceKind::Text, odd), "Text{\"text\":\"a\xEF\xBF\xBD\"}");
}

// A default never overrides a key that is there: the browser row keeps width 800 and gains only
// height 1080 and reroute_audio false. Settings that aren't an object count as empty, so the
// camera's null becomes its defaults alone and the display's array becomes {}.
TEST(SettingsWithDefaults, AddsTheKindsDefaultsOnlyWhereAKeyIsMissing)
{
    struct Case {
        SourceKind kind;
        // In the rows below, a braced list of pairs that each start with a string becomes an
        // object, so {{"width", 800}} means {"width": 800}. A real array has to be written with
        // json::array.
        json settings;
        json filled;
    };
    for (const auto& c : std::vector<Case>{
             {SourceKind::Game, json::object(), {{"capture_mode", "any_fullscreen"}}},
             {SourceKind::Game, {{"capture_mode", "window"}}, {{"capture_mode", "window"}}},
             // A value of another type is the user's and stays.
             {SourceKind::Game, {{"capture_mode", 7}}, {{"capture_mode", 7}}},
             {SourceKind::Camera, nullptr, {{"audio_output_mode", 0}, {"active", true}}},
             {SourceKind::Browser, {{"width", 800}}, {{"width", 800}, {"height", 1080}, {"reroute_audio", false}}},
             {SourceKind::Media,
              {{"local_file", "/a.mkv"}},
              {{"local_file", "/a.mkv"}, {"is_local_file", false}, {"buffering_mb", 2}, {"hw_decode", true}}},
             {SourceKind::Display, json::array({1, 2}), json::object()},
             {SourceKind::Text, {{"text", "hi"}}, {{"text", "hi"}}},
         }) {
        SCOPED_TRACE(c.settings.dump());
        EXPECT_EQ(settings_with_defaults(c.kind, c.settings), c.filled);
    }
}

// The type follows from the kind, except for a game, where capture_mode decides: "window" gives
// xcomposite_input and "any_fullscreen" gives xshm_input.
TEST(ObsSourcePlan, TurnsTheCollectionsKeysIntoTheLibrarysTypesAndKeys)
{
    // Installed fonts differ between machines, so the expected face is looked up at run time
    // instead of being written into the rows.
    const std::string sans = installed_font_family("");
    struct Case {
        const char* name;
        SourceKind kind;
        json settings;
        const char* type;
        json planned;
    };
    for (const auto& c : std::vector<Case>{
             {"screen by its decimal text", SourceKind::Display, {{"monitor_id", "1"}}, "xshm_input", {{"screen", 1}}},
             {"screen as a number", SourceKind::Display, {{"monitor_id", 2}}, "xshm_input", {{"screen", 2}}},
             {"not a screen", SourceKind::Display, {{"monitor_id", "banana"}}, "xshm_input", json::object()},
             {"window", SourceKind::Window, {{"window", "w1"}}, "xcomposite_input", {{"capture_window", "w1"}}},
             {"game in a window",
              SourceKind::Game,
              {{"capture_mode", "window"}, {"window", "w2"}},
              "xcomposite_input",
              {{"capture_mode", "window"}, {"capture_window", "w2"}}},
             {"game full screen",
              SourceKind::Game,
              {{"capture_mode", "any_fullscreen"}},
              "xshm_input",
              {{"capture_mode", "any_fullscreen"}}},
             {"camera",
              SourceKind::Camera,
              {{"video_device_id", "/dev/video0"}},
              "v4l2_input",
              {{"device_id", "/dev/video0"}}},
             {"image", SourceKind::Image, {{"file", "/a.png"}}, "image_source", {{"file", "/a.png"}}},
             {"text colour on both ends",
              SourceKind::Text,
              {{"text", "t"}, {"color", 5}},
              "text_ft2_source_v2",
              {{"text", "t"}, {"color1", 5}, {"color2", 5}, {"font", {{"face", sans}}}}},
             {"text with its own second colour",
              SourceKind::Text,
              {{"color", 5}, {"color2", 6}, {"font", {{"face", "vantore no such face"}, {"size", 40}}}},
              "text_ft2_source_v2",
              {{"color1", 5}, {"color2", 6}, {"font", {{"face", sans}, {"size", 40}}}}},
             {"text with an installed face",
              SourceKind::Text,
              {{"font", {{"face", sans}, {"flags", 1}}}},
              "text_ft2_source_v2",
              {{"font", {{"face", sans}, {"flags", 1}}}}},
             {"text with a font that isn't an object",
              SourceKind::Text,
              {{"font", 5}},
              "text_ft2_source_v2",
              {{"font", {{"face", sans}}}}},
             {"browser", SourceKind::Browser, {{"url", "u"}}, "browser_source", {{"url", "u"}}},
             {"media", SourceKind::Media, {{"local_file", "/a"}}, "ffmpeg_source", {{"local_file", "/a"}}},
             {"colour", SourceKind::Color, {{"color", 1}}, "color_source_v3", {{"color", 1}}},
         }) {
        SCOPED_TRACE(c.name);
        auto plan = obs_source_plan(c.kind, c.settings);
        EXPECT_EQ(plan.type, c.type);
        EXPECT_EQ(plan.settings, c.planned);
    }
}

}  // namespace
}  // namespace vantore
