/*
 * Builds small collections in memory, passes them through the repair, default, adding and
 * comparing functions, and checks the result by ids, by field or as a whole. Repair tests spoil
 * one aspect of a collection that is otherwise in order, so a difference points at one rule.
 * Tables of cases run in a loop, with SCOPED_TRACE telling which row failed. Expected values are
 * written as plain numbers taken from the limits, such as a canvas of 640 x 360 to 3840 x 2160, an
 * item size of at least 8 and crop edges up to 8192; changing a limit means changing them here
 * too.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "studio_engine/collection.h"

namespace vantore {

// Googletest finds this by argument-dependent lookup, so it has to sit in the namespace of Item
// and not in the unnamed one below. Visibility, lock and stretch aren't printed: two items that
// differ just there show the same text.
void PrintTo(const Item& i, std::ostream* os)
{
    *os << "Item{" << i.id << " of " << i.source << " at " << i.x << "," << i.y << " size " << i.w << "x" << i.h
        << " crop " << i.crop.left << "," << i.crop.top << "," << i.crop.right << "," << i.crop.bottom << "}";
}

namespace {

using json = nlohmann::json;

// Crop and flags keep their defaults, so comparing with such an item also checks that those were
// left alone.
Item item(std::string id, std::string source, float x = 0, float y = 0, float w = 100, float h = 100)
{
    Item i;
    i.id = std::move(id);
    i.source = std::move(source);
    i.x = x;
    i.y = y;
    i.w = w;
    i.h = h;
    return i;
}

// The settings default to an object because normalize_collection would replace a null, and the
// source would no longer compare equal to its input.
Source source(std::string id, std::string name = "S", json settings = json::object())
{
    return Source{std::move(id), std::move(name), SourceKind::Color, std::move(settings)};
}

// Two sources, one scene showing both.
Collection two_sources()
{
    // Ids are unique, both items name a known source and `current` names the scene, so the repair
    // has nothing to drop until a test adds something.
    Collection c;
    c.sources = {source("a"), source("b")};
    c.scenes = {Scene{"one", "One", {item("i1", "a"), item("i2", "b")}}};
    c.current = "one";
    return c;
}

// Keeps the stored order, so one comparison checks both which sources survived and their sequence.
std::vector<std::string> source_ids(const Collection& c)
{
    std::vector<std::string> out;
    for (const auto& s : c.sources) {
        out.push_back(s.id);
    }
    return out;
}

// Takes a single scene, because item ids may repeat between scenes.
std::vector<std::string> item_ids(const Scene& scene)
{
    std::vector<std::string> out;
    for (const auto& i : scene.items) {
        out.push_back(i.id);
    }
    return out;
}

using Ids = std::vector<std::string>;

// The rows sit on both sides of each limit. 3841 is clamped, while 1365 x 767 is inside the limits
// and just loses its odd units, giving 1364 x 766. Rates of 30 and 31 straddle the switch from 30
// to 60, and fades of 2999, 3000 and 3001 straddle the longest one.
TEST(NormalizeCollection, CanvasFrameRateAndFade)
{
    struct Case {
        Video in;
        std::uint32_t transition_in;
        Video out;
        std::uint32_t transition_out;
    };
    const Case cases[] = {
        {{100, 5000, 24}, 9000, {640, 2160, 30}, 3000},
        {{3841, 2161, 30}, 3000, {3840, 2160, 30}, 3000},
        {{1281, 721, 31}, 3001, {1280, 720, 60}, 3000},
        {{1365, 767, 144}, 0, {1364, 766, 60}, 0},
        {{0, 0, 0}, 300, {640, 360, 30}, 300},
        {{4294967295U, 4294967295U, 4294967295U}, 4294967295U, {3840, 2160, 60}, 3000},
        {{641, 361, 60}, 2999, {640, 360, 60}, 2999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in.width << "x" << c.in.height << "@" << c.in.fps);
        Collection in = two_sources();
        in.video = c.in;
        in.transition_ms = c.transition_in;
        Collection out = normalize_collection(in);
        EXPECT_EQ(out.video, c.out);
        EXPECT_EQ(out.transition_ms, c.transition_out);
    }
}

// Infinities end at the nearer limit, and NaN, which has no nearer one, becomes 0. Exact
// comparison works because a value is either returned unchanged or replaced by a limit.
TEST(NormalizeCollection, VolumesWithinZeroToTwo)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> cases[] = {
        {2.5F, 2.0F}, {-1.0F, 0.0F}, {0.5F, 0.5F}, {inf, 2.0F}, {-inf, 0.0F}, {std::nanf(""), 0.0F}, {2.0F, 2.0F},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        Collection c = two_sources();
        c.audio.desktop_volume = in;
        c.audio.mic_volume = in;
        Collection n = normalize_collection(c);
        EXPECT_EQ(n.audio.desktop_volume, out);
        EXPECT_EQ(n.audio.mic_volume, out);
    }
}

// One collection holds several kinds of bad entry at once, to show how the rules meet: an item is
// judged by the source that was kept under its id, and then by whether its own id is new in the
// scene.
TEST(NormalizeCollection, SourcesAndItemsThatCantShowAreDropped)
{
    Collection c;
    Source first = source("dup", "First");
    Source second = source("dup", "Second");
    c.sources = {first, source("", "Nameless"), second, source("keep")};
    // Going through scene "one": "i2" and "i3" have no known source, the second "i1" repeats an
    // id, and of the two items with an empty id the first is kept.
    c.scenes = {Scene{"one",
                      "One",
                      {item("i1", "dup"), item("i2", ""), item("i3", "gone"), item("i4", "keep"), item("i1", "keep"),
                       item("", "keep"), item("", "dup")}},
                Scene{"two", "Two", {item("i1", "keep")}}};
    c.current = "one";

    Collection n = normalize_collection(c);
    EXPECT_EQ(source_ids(n), (Ids{"dup", "keep"}));
    EXPECT_EQ(n.sources[0].name, "First");
    // The item that named the kept "dup" still shows it; the empty and
    // unknown sources are gone; a repeated id keeps its first item; an empty
    // item id is allowed once.
    EXPECT_EQ(item_ids(n.scenes.at(0)), (Ids{"i1", "i4", ""}));
    EXPECT_EQ(n.scenes[0].items[0].source, "dup");
    // Both items with an empty id would look alike in the list of ids; the source tells that the
    // earlier one stayed.
    EXPECT_EQ(n.scenes[0].items[2].source, "keep");
    // The same item id in another scene is its own.
    EXPECT_EQ(item_ids(n.scenes.at(1)), (Ids{"i1"}));
}

TEST(NormalizeCollection, ScenesWithEmptyOrRepeatedIdsAreDropped)
{
    Collection c = two_sources();
    c.scenes.push_back(Scene{"", "Empty", {}});
    c.scenes.push_back(Scene{"one", "Again", {}});
    c.scenes.push_back(Scene{"two", "Two", {}});
    // A scene with an empty id is in the input, but it is dropped before `current` is looked up,
    // so the first kept scene takes over.
    c.current = "";
    Collection n = normalize_collection(c);
    ASSERT_EQ(n.scenes.size(), 2U);
    EXPECT_EQ(n.scenes[0].name, "One");
    EXPECT_EQ(n.scenes[1].id, "two");
    EXPECT_EQ(n.current, "one");
}

// The limit counts characters that are kept, not bytes and not the removed controls.
TEST(NormalizeCollection, NamesLoseControlCharactersAndAreCut)
{
    struct Case {
        const char* name;
        std::string in;
        // Also selects the name to set in the loop below: 80 goes to the first source, another
        // value to the first scene.
        std::size_t limit;  // 80 for sources, 60 for scenes
        std::string out;
    };
    // Two bytes, one character. A hundred of them are cut to 80 characters, which is 160 bytes.
    std::string e_acute = "\xC3\xA9";
    std::string hundred_e;
    for (int i = 0; i < 100; ++i) {
        hundred_e += e_acute;
    }
    // Some literals are split because a hex escape takes in as many hex digits as follow: "\xA0b"
    // would be read as one escape. The last row expects the stray byte to become U+FFFD, whose
    // UTF-8 form is EF BF BD.
    const std::vector<Case> cases = {
        {"tab and newline", "My\tcam\nera", 80, "Mycamera"},
        {"C0, DEL and C1 (U+0085, U+009F)", std::string("a\x01") + "b\x7F" + "c\xC2\x85" + "d\xC2\x9F" + "e", 80,
         "abcde"},
        {"U+00A0 is no control",
         "a\xC2\xA0"
         "b",
         80,
         "a\xC2\xA0"
         "b"},
        {"100 characters", std::string(100, 'x'), 80, std::string(80, 'x')},
        {"100 two-byte characters", hundred_e, 80, hundred_e.substr(0, 160)},
        {"controls don't count toward the length", std::string(40, '\n') + std::string(85, 'y'), 80,
         std::string(80, 'y')},
        {"scene name of 100", std::string(100, 's'), 60, std::string(60, 's')},
        {"ill-formed bytes", "ok\xFF", 80, "ok\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collection in = two_sources();
        if (c.limit == 80) {
            in.sources[0].name = c.in;
        } else {
            in.scenes[0].name = c.in;
        }
        Collection n = normalize_collection(in);
        EXPECT_EQ(c.limit == 80 ? n.sources[0].name : n.scenes[0].name, c.out);
    }
}

TEST(NormalizeCollection, SettingsAlwaysAnObjectAndDevicesUntouched)
{
    // One value of each JSON type that isn't an object, apart from a float; the array shows that
    // being a container isn't enough.
    for (const json& settings : {json(nullptr), json(5), json::array({1}), json("x"), json(true)}) {
        Collection c = two_sources();
        c.sources[0].settings = settings;
        EXPECT_EQ(normalize_collection(c).sources[0].settings, json::object()) << settings.dump();
    }
    Collection c = two_sources();
    c.sources[0].settings = json{{"color", 5}};
    // Cleaning applies to source and scene names. A device string has to come back byte for byte,
    // control characters and all.
    c.audio.desktop = "\tweird\n";
    c.audio.mic = "";
    Collection n = normalize_collection(c);
    EXPECT_EQ(n.sources[0].settings, json({{"color", 5}}));
    EXPECT_EQ(n.audio.desktop, "\tweird\n");
    EXPECT_EQ(n.audio.mic, "");
}

// Positions are limited by the item's own size after that was repaired, which is why the rows with
// odd sizes have to be worked out in two steps.
TEST(NormalizeCollection, ItemsStayOnTheCanvas)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Item in;
        Item out;
    };
    auto with_crop = [](Item i, Crop crop) {
        i.crop = crop;
        return i;
    };
    // On 1920 x 1080 the far right is 1920 - 8 = 1912, the far left 8 - 100 = -92, and the largest
    // size four canvases, 7680 x 4320. In the infinite row the height becomes 8 first, so y ends
    // at 8 - 8 = 0. The NaN row gets there the same way in both directions.
    const std::vector<Case> cases = {
        {"far right", item("i", "a", 5000, 0, 100, 100), item("i", "a", 1912, 0, 100, 100)},
        {"far left", item("i", "a", -500, 0, 100, 100), item("i", "a", -92, 0, 100, 100)},
        {"far down and up", item("i", "a", 0, 2000, 100, 50), item("i", "a", 0, 1072, 100, 50)},
        {"far up", item("i", "a", 0, -2000, 100, 50), item("i", "a", 0, -42, 100, 50)},
        {"too small", item("i", "a", 0, 0, 2, 0), item("i", "a", 0, 0, 8, 8)},
        {"too big", item("i", "a", 0, 0, 99999, 99999), item("i", "a", 0, 0, 7680, 4320)},
        {"infinite", item("i", "a", inf, -inf, inf, -inf), item("i", "a", 1912, 0, 7680, 8)},
        {"not numbers", item("i", "a", std::nanf(""), std::nanf(""), std::nanf(""), std::nanf("")),
         item("i", "a", 0, 0, 8, 8)},
        {"crop edges", with_crop(item("i", "a"), Crop{-5, 9000, 8192, 0}),
         with_crop(item("i", "a"), Crop{0, 8192, 8192, 0})},
        {"inside stays", item("i", "a", 10.25F, 20.5F, 300.75F, 200), item("i", "a", 10.25F, 20.5F, 300.75F, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collection in = two_sources();
        in.scenes[0].items = {c.in};
        Collection n = normalize_collection(in);
        // Stops this test if the item was dropped, since the next line indexes it.
        ASSERT_EQ(n.scenes[0].items.size(), 1U);
        EXPECT_EQ(n.scenes[0].items[0], c.out);
    }
}

// The sizes become 4 * 640 and 4 * 360, the positions 640 - 8 and 360 - 8. Measured against the
// 100 x 100 that came in, the width would be 400 and x would be 92.
TEST(NormalizeCollection, ItemLimitsFollowTheNewCanvas)
{
    Collection c = two_sources();
    c.video = Video{100, 100, 60};  // becomes 640 x 360
    c.scenes[0].items = {item("i", "a", 5000, 5000, 5000, 5000)};
    Collection n = normalize_collection(c);
    EXPECT_EQ(n.scenes[0].items[0], item("i", "a", 632, 352, 2560, 1440));
}

// The video size and the empty microphone set below are in order by themselves, yet they must not
// show in the result: the default replaces the whole collection, not just its scenes.
TEST(NormalizeCollection, NoSceneLeftGivesTheDefaultCollection)
{
    Collection no_scene = two_sources();
    no_scene.scenes.clear();
    Collection empty_ids = two_sources();
    empty_ids.scenes = {Scene{"", "A", {item("i", "a")}}, Scene{"", "B", {}}};
    empty_ids.video = Video{1280, 720, 30};
    empty_ids.audio.mic = "";
    for (const Collection& c : {no_scene, empty_ids}) {
        EXPECT_EQ(normalize_collection(c), default_collection());
    }
}

TEST(NormalizeCollection, ProgramSceneMustExist)
{
    Collection c = two_sources();
    c.scenes.push_back(Scene{"two", "Two", {}});
    c.current = "two";
    EXPECT_EQ(normalize_collection(c).current, "two");
    c.current = "removed";
    EXPECT_EQ(normalize_collection(c).current, "one");
    // `c.current` is still "removed" here, as the repair works on a copy. With the first scene
    // dropped for its empty id, "two" is the first one left.
    c.scenes[0].id = "";
    EXPECT_EQ(normalize_collection(c).current, "two");
}

// The repair has to be idempotent: a second pass over its result must find nothing to change. The
// same must hold for the default collection, or the fallback would itself be altered the next
// time.
TEST(NormalizeCollection, ARepairedCollectionStaysAsItIs)
{
    Collection messy = two_sources();
    messy.video = Video{1281, 100, 24};
    messy.sources.push_back(source("a", "again\t"));
    // The added source went to the end, so index 1 is still "b". Its name of 90 letters and a
    // newline comes out as 80 letters.
    messy.sources[1].name = std::string(90, 'n') + "\n";
    // Repeats the id "i1", so the first pass drops this item instead of placing it.
    messy.scenes[0].items.push_back(item("i1", "b", -9999, 9999, 1, 1e9F));
    messy.current = "nowhere";
    Collection once = normalize_collection(messy);
    EXPECT_EQ(normalize_collection(once), once);
    EXPECT_EQ(normalize_collection(default_collection()), default_collection());
}

TEST(DefaultCollection, WhatAFirstStartShows)
{
    Collection c = default_collection();
    EXPECT_EQ(source_ids(c), (Ids{"src_screen", "src_bg", "src_soon", "src_brb"}));
    EXPECT_EQ(c.sources[0].kind, SourceKind::Display);
    EXPECT_EQ(c.sources[1].settings, json({{"color", 4279898900U}, {"width", 1920}, {"height", 1080}}));
    json soon = {{"text", "Starting soon"},
                 {"font", {{"face", "Segoe UI"}, {"size", 120}, {"flags", 1}}},
                 {"color", 4294967295U},
                 {"align", "center"}};
    EXPECT_EQ(c.sources[2].settings, soon);
    // Both text sources share their settings apart from the text, so the expected value is reused
    // with that one key changed.
    soon["text"] = "Be right back";
    EXPECT_EQ(c.sources[3].settings, soon);
    EXPECT_EQ(c.sources[3].name, "Be right back text");
    ASSERT_EQ(c.scenes.size(), 3U);
    EXPECT_EQ(c.scenes[0].items, std::vector<Item>{item("itm_screen", "src_screen", 0, 0, 1920, 1080)});
    EXPECT_EQ(c.scenes[1].items, (std::vector<Item>{item("itm_bg1", "src_bg", 0, 0, 1920, 1080),
                                                    item("itm_soon", "src_soon", 360, 420, 1200, 240)}));
    EXPECT_EQ(c.scenes[2].name, "Be right back");
    EXPECT_EQ(item_ids(c.scenes[2]), (Ids{"itm_bg2", "itm_brb"}));
    EXPECT_EQ(c.current, "scn_game");
    EXPECT_EQ(c.audio, Audio{});
    EXPECT_EQ(c.video, (Video{1920, 1080, 60}));
    EXPECT_EQ(c.transition_ms, 300U);
}

TEST(AddSourceItem, PlacesTheItemByKind)
{
    struct Case {
        SourceKind kind;
        float x, y, w, h;
    };
    // Worked out for 1920 x 1080: a camera is 0.28 of each side with a margin of 24, a browser
    // starts at 1920 - 420 - 24 = 1476, images and texts take half the width and 0.3 of the height
    // in the middle.
    const Case cases[] = {
        {SourceKind::Camera, 1358.4F, 753.6F, 537.6F, 302.4F},
        {SourceKind::Browser, 1476, 24, 420, 640},
        {SourceKind::Image, 480, 378, 960, 324},
        {SourceKind::Text, 480, 378, 960, 324},
        {SourceKind::Display, 0, 0, 1920, 1080},
        {SourceKind::Window, 0, 0, 1920, 1080},
        {SourceKind::Game, 0, 0, 1920, 1080},
        {SourceKind::Media, 0, 0, 1920, 1080},
        {SourceKind::Color, 0, 0, 1920, 1080},
    };
    const std::regex source_id("src_[0-9a-f]{12}");
    const std::regex item_id("itm_[0-9a-f]{12}");
    for (const auto& c : cases) {
        SCOPED_TRACE(source_kind_name(c.kind));
        // A fresh collection for each kind, so the counts below stay at 4 + 1 sources and 2 + 1
        // items.
        Collection col = default_collection();
        auto ids = add_source_item(col, "scn_soon", c.kind, "New", json{{"k", 1}});
        ASSERT_TRUE(ids.has_value());
        EXPECT_TRUE(std::regex_match(ids->first, source_id)) << ids->first;
        EXPECT_TRUE(std::regex_match(ids->second, item_id)) << ids->second;
        EXPECT_EQ(col.sources.back(), (Source{ids->first, "New", c.kind, json{{"k", 1}}}));
        const Item& added = col.scene("scn_soon")->items.back();
        EXPECT_EQ(added.id, ids->second);
        EXPECT_EQ(added.source, ids->first);
        // The fractions are float products that don't come out exactly, hence the tolerance.
        EXPECT_NEAR(added.x, c.x, 0.01);
        EXPECT_NEAR(added.y, c.y, 0.01);
        EXPECT_NEAR(added.w, c.w, 0.01);
        EXPECT_NEAR(added.h, c.h, 0.01);
        EXPECT_EQ(added.crop, Crop{});
        EXPECT_TRUE(added.visible);
        EXPECT_FALSE(added.locked || added.stretch);
        // Nothing else moved.
        EXPECT_EQ(col.sources.size(), 5U);
        EXPECT_EQ(col.scene("scn_soon")->items.size(), 3U);
        EXPECT_EQ(col.scene("scn_game")->items.size(), 1U);
    }
}

TEST(AddSourceItem, FollowsTheCanvasAndCutsTheName)
{
    Collection c = default_collection();
    c.video = Video{1280, 720, 30};
    // The accented letter is the 80th character but fills bytes 80 and 81. A cut at 80 bytes would
    // split it; a cut at 80 characters keeps it and drops the tail.
    std::string long_name = std::string(79, 'a') + "\xC3\xA9" + "tail";
    auto ids = add_source_item(c, "scn_game", SourceKind::Camera, long_name, nullptr);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(c.sources.back().name, std::string(79, 'a') + "\xC3\xA9");
    // Null settings are stored as they are; normalize_collection is what turns them into an
    // object.
    EXPECT_TRUE(c.sources.back().settings.is_null());
    // The second add below may reallocate the item list, so this reference must not be used after
    // it.
    const Item& added = c.scenes[0].items.back();
    EXPECT_NEAR(added.w, 358.4, 0.01);
    EXPECT_NEAR(added.x, 897.6, 0.01);
    // Two adds make two different ids.
    auto again = add_source_item(c, "scn_game", SourceKind::Camera, "x", nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->first, ids->first);
    EXPECT_NE(again->second, ids->second);
}

// Comparing the whole collection shows that no source was left behind without an item.
TEST(AddSourceItem, AMissingSceneChangesNothing)
{
    Collection c = default_collection();
    EXPECT_FALSE(add_source_item(c, "scn_nope", SourceKind::Text, "T", json::object()).has_value());
    EXPECT_FALSE(add_source_item(c, "", SourceKind::Text, "T", json::object()).has_value());
    EXPECT_EQ(c, default_collection());
}

// Each row makes one kind of change to a default collection. Those marked true touch fields that
// same_structure leaves out, or, in the key order row, give an equal value in another form.
TEST(SameStructure, WhatMakesTheEngineBuildAgain)
{
    struct Case {
        const char* name;
        std::function<void(Collection&)> change;
        bool same;
    };
    const std::vector<Case> cases = {
        {"nothing", [](Collection&) {}, true},
        {"an item moved and resized", [](Collection& c) { c.scenes[1].items[1].x = 5, c.scenes[1].items[1].w = 9; },
         true},
        {"crop, visibility, lock, stretch",
         [](Collection& c) {
             auto& i = c.scenes[0].items[0];
             i.crop.left = 4;
             i.visible = false;
             i.locked = true;
             i.stretch = true;
         },
         true},
        {"a scene renamed", [](Collection& c) { c.scenes[0].name = "Game"; }, true},
        {"program scene and fade", [](Collection& c) { c.current = "scn_brb", c.transition_ms = 0; }, true},
        {"settings in another key order",
         [](Collection& c) {
             // JSON objects compare by key and value, so the order in the text makes no
             // difference.
             c.sources[1].settings = json::parse(R"({"height": 1080, "width": 1920, "color": 4279898900})");
         },
         true},
        {"a source renamed", [](Collection& c) { c.sources[0].name = "Monitor"; }, false},
        {"a source's kind", [](Collection& c) { c.sources[0].kind = SourceKind::Window; }, false},
        {"a source's settings", [](Collection& c) { c.sources[1].settings["color"] = 1; }, false},
        {"an item added", [](Collection& c) { c.scenes[0].items.push_back(item("x", "src_bg")); }, false},
        {"items reordered", [](Collection& c) { std::swap(c.scenes[1].items[0], c.scenes[1].items[1]); }, false},
        {"an item shows another source", [](Collection& c) { c.scenes[0].items[0].source = "src_bg"; }, false},
        {"a scene id", [](Collection& c) { c.scenes[2].id = "scn_x"; }, false},
        {"sources reordered", [](Collection& c) { std::swap(c.sources[2], c.sources[3]); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collection changed = default_collection();
        c.change(changed);
        EXPECT_EQ(same_structure(default_collection(), changed), c.same);
        // Swapped arguments must give the same answer; the row with an added item thereby tests
        // both the longer and the shorter list first.
        EXPECT_EQ(same_structure(changed, default_collection()), c.same);
    }
}

// Guards against comparing by joined text, where a separator inside an id could make two different
// collections look equal.
TEST(SameStructure, IdsThatRunTogetherStillDiffer)
{
    // Joined as "one,a:x,b:y;" both ways, yet one item shows another source.
    Collection two = two_sources();
    // No source is called "x" or "y". That doesn't matter here, as same_structure compares ids
    // without looking them up.
    two.scenes[0].items = {item("a", "x"), item("b", "y")};
    Collection one = two_sources();
    one.scenes[0].items = {item("a", "x,b:y")};
    EXPECT_FALSE(same_structure(two, one));
    // "|" inside a name and an id.
    Collection left = two_sources();
    // Joined as id, kind and name, both sources would read "a|color|n|color|x".
    left.sources[0] = Source{"a|color|n", "x", SourceKind::Color, json::object()};
    Collection right = two_sources();
    right.sources[0] = Source{"a", "n|color|x", SourceKind::Color, json::object()};
    EXPECT_FALSE(same_structure(left, right));
}

}  // namespace
}  // namespace vantore
