/*
 * Checks how collections are read from JSON and written back. Reading tests mostly start from one
 * complete JSON value, change a part of it and look at either the resulting Collection or the
 * exact error message. Reading checks types and number ranges but repairs nothing: an empty scene
 * list, extreme crop edges and infinite floats get through, and bringing them into range is left
 * to normalize_collection. Writing tests check the key order, the digits of floats and that what
 * was written reads back equal.
 */
#include "studio_engine/collection.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace vantore {
namespace {

using json = nlohmann::json;

// One source shown by one item in one scene, every field written out.
json small_collection()
{
    // The optional fields differ from their defaults, for instance a fade of 500 instead of 300
    // and `visible` false instead of true, so a field that was skipped in reading can't pass for
    // one that was read.
    return json::parse(R"({
        "sources": [{"id": "s1", "name": "Cam", "kind": "camera", "settings": {"a": 1}}],
        "scenes": [{"id": "c1", "name": "Main", "items": [
            {"id": "i1", "source": "s1", "x": 1, "y": 2, "w": 30, "h": 40,
             "crop": {"left": 1, "top": 2, "right": 3, "bottom": 4},
             "visible": false, "locked": true, "stretch": true}]}],
        "current": "c1",
        "audio": {"desktop": "d", "mic": "m", "desktop_volume": 0.5, "mic_volume": 1.5,
                  "desktop_muted": true, "mic_muted": true},
        "video": {"width": 1280, "height": 720, "fps": 30},
        "transition_ms": 500
    })");
}

// For input that should be accepted. A refusal is reported with its message, and an empty
// Collection is returned so that the caller can go on; callers that index with at() then get an
// exception instead of reading past the end.
Collection read_ok(const json& value)
{
    auto read = Collection::from_value(value);
    EXPECT_TRUE(read.has_value()) << read.error().message;
    return read.value_or(Collection{});
}

// Defaults work at two levels: whole records such as `audio` and `video` may be absent, and so may
// single fields of an item. A `video` that is present but lacks `fps` is refused, as the table of
// refusals shows.
TEST(CollectionRead, MissingKeysTakeTheirDefaults)
{
    json value = small_collection();
    value.erase("audio");
    value.erase("video");
    value.erase("transition_ms");
    json& item = value["scenes"][0]["items"][0];
    for (const char* key : {"crop", "visible", "locked", "stretch"}) {
        item.erase(key);
    }
    value["sources"][0].erase("settings");

    Collection c = read_ok(value);
    EXPECT_EQ(c.audio, Audio{});
    EXPECT_EQ(c.audio.desktop, "default");
    EXPECT_EQ(c.audio.mic, "default");
    EXPECT_EQ(c.audio.desktop_volume, 1.0F);
    EXPECT_EQ(c.audio.mic_volume, 1.0F);
    EXPECT_FALSE(c.audio.desktop_muted || c.audio.mic_muted);
    EXPECT_EQ(c.video, (Video{1920, 1080, 60}));
    EXPECT_EQ(c.transition_ms, 300U);
    const Item& read_item = c.scenes.at(0).items.at(0);
    EXPECT_EQ(read_item.crop, Crop{});
    EXPECT_TRUE(read_item.visible);
    EXPECT_FALSE(read_item.locked);
    EXPECT_FALSE(read_item.stretch);
    // Absent settings read as null, not as an empty object. The two stay distinct until
    // normalize_collection replaces the null.
    EXPECT_TRUE(c.sources.at(0).settings.is_null());
}

// Whole records are compared, so a pair of swapped fields, such as `right` and `bottom`, shows up
// too. That works because neighbouring values in the input differ.
TEST(CollectionRead, EveryFieldReadsAsWritten)
{
    Collection c = read_ok(small_collection());
    ASSERT_EQ(c.sources.size(), 1U);
    EXPECT_EQ(c.sources[0], (Source{"s1", "Cam", SourceKind::Camera, json{{"a", 1}}}));
    ASSERT_EQ(c.scenes.size(), 1U);
    EXPECT_EQ(c.scenes[0].id, "c1");
    EXPECT_EQ(c.scenes[0].name, "Main");
    // Filled in field by field, so that each value stands next to its name and doesn't depend on
    // the order of the members.
    Item want;
    want.id = "i1";
    want.source = "s1";
    want.x = 1;
    want.y = 2;
    want.w = 30;
    want.h = 40;
    want.crop = Crop{1, 2, 3, 4};
    want.visible = false;
    want.locked = true;
    want.stretch = true;
    EXPECT_EQ(c.scenes[0].items, std::vector<Item>{want});
    EXPECT_EQ(c.current, "c1");
    EXPECT_EQ(c.audio, (Audio{"d", "m", 0.5F, 1.5F, true, true}));
    EXPECT_EQ(c.video, (Video{1280, 720, 30}));
    EXPECT_EQ(c.transition_ms, 500U);
}

// Each row pairs an edit of the JSON with a check of the collection read from it. They cover the
// looser forms a reader has to take: records as arrays, a kind as an object, integers where floats
// are expected.
TEST(CollectionRead, AcceptedForms)
{
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::function<void(const Collection&)> check;
    };
    // Uses at(), so a scene or item that wasn't read raises an exception and doesn't lead to a
    // read out of bounds.
    auto item_of = [](const Collection& c) -> const Item& { return c.scenes.at(0).items.at(0); };
    const std::vector<Case> cases = {
        {"kind as an object whose one key is a name with null",
         [](json& v) {
             // The key carries the name and the value has to be null; with 1 in its place the same
             // form is refused.
             v["sources"][0]["kind"] = json{{"text", nullptr}};
         },
         [](const Collection& c) { EXPECT_EQ(c.sources[0].kind, SourceKind::Text); }},
        {"x as the integer 10", [](json& v) { v["scenes"][0]["items"][0]["x"] = 10; },
         [&](const Collection& c) { EXPECT_EQ(item_of(c).x, 10.0F); }},
        {"a crop edge of -5", [](json& v) { v["scenes"][0]["items"][0]["crop"]["left"] = -5; },
         [&](const Collection& c) { EXPECT_EQ(item_of(c).crop.left, -5); }},
        {"crop edges at the ends of the 32-bit range",
         [](json& v) {
             // Reading takes the full signed 32-bit range. Limiting edges to 0..8192 happens
             // later, in the repair.
             v["scenes"][0]["items"][0]["crop"] = json{{"left", std::numeric_limits<std::int32_t>::min()},
                                                       {"top", std::numeric_limits<std::int32_t>::max()},
                                                       {"right", 0},
                                                       {"bottom", 0}};
         },
         [&](const Collection& c) {
             EXPECT_EQ(item_of(c).crop.left, std::numeric_limits<std::int32_t>::min());
             EXPECT_EQ(item_of(c).crop.top, std::numeric_limits<std::int32_t>::max());
         }},
        {"a capitalised copy of a key next to it is skipped", [](json& v) { v["Sources"] = "not a list"; },
         [](const Collection& c) { EXPECT_EQ(c.sources.size(), 1U); }},
        {"an item as an array of its first six values",
         [](json& v) {
             // The order is id, source, x, y, w, h. The four fields after these have defaults, so
             // an array may stop here, but not earlier.
             v["scenes"][0]["items"][0] = json::array({"i1", "s1", 1, 2, 30, 40});
         },
         [&](const Collection& c) {
             EXPECT_EQ(item_of(c).crop, Crop{});
             EXPECT_TRUE(item_of(c).visible);
             EXPECT_FALSE(item_of(c).locked);
             EXPECT_FALSE(item_of(c).stretch);
             EXPECT_EQ(item_of(c).h, 40.0F);
         }},
        {"an item's seventh value as an array of four integers",
         [](json& v) {
             // The inner braces become a nested array, read in the order left, top, right, bottom.
             v["scenes"][0]["items"][0] = json::array({"i1", "s1", 1, 2, 30, 40, {5, 6, 7, 8}});
         },
         [&](const Collection& c) {
             EXPECT_EQ(item_of(c).crop, (Crop{5, 6, 7, 8}));
         }},
        {"an item's seventh value as a crop object",
         [](json& v) {
             // Here the inner braces hold pairs that start with a string, so they become an
             // object. The `false` after it is the eighth value, `visible`.
             v["scenes"][0]["items"][0] =
                 json::array({"i1", "s1", 1, 2, 30, 40, {{"left", 9}, {"top", 0}, {"right", 0}, {"bottom", 1}}, false});
         },
         [&](const Collection& c) {
             EXPECT_EQ(item_of(c).crop, (Crop{9, 0, 0, 1}));
             EXPECT_FALSE(item_of(c).visible);
         }},
        {"every record in its array form",
         [](json& v) {
             // The top level goes sources, scenes, current, audio, video, transition_ms. The
             // source stops before its settings, which become null, and the audio stops after the
             // first volume, so the microphone keeps 1.0 and neither is muted.
             v = json::array({json::array({json::array({"s1", "Cam", "camera"})}),
                              json::array({json::array({"c1", "Main", json::array()})}), "c1",
                              json::array({"d", "m", 0.25}), json::array({800, 600, 60}), 10});
         },
         [](const Collection& c) {
             EXPECT_TRUE(c.sources.at(0).settings.is_null());
             EXPECT_EQ(c.audio, (Audio{"d", "m", 0.25F, 1.0F, false, false}));
             EXPECT_EQ(c.video, (Video{800, 600, 60}));
             EXPECT_EQ(c.transition_ms, 10U);
         }},
        {"audio as an empty array takes every default", [](json& v) { v["audio"] = json::array(); },
         [](const Collection& c) { EXPECT_EQ(c.audio, Audio{}); }},
        {"a number beyond the float range becomes an infinity",
         [](json& v) {
             // The largest float is about 3.4028235e38, so 1e39 and -1e300 don't fit and become
             // infinities instead of an error. normalize_collection later clamps these to the item
             // limits.
             v["scenes"][0]["items"][0]["x"] = 1e39;
             v["scenes"][0]["items"][0]["y"] = -1e300;
             v["scenes"][0]["items"][0]["w"] = 3.4028235e38;  // rounds to the largest float
         },
         [&](const Collection& c) {
             EXPECT_EQ(item_of(c).x, std::numeric_limits<float>::infinity());
             EXPECT_EQ(item_of(c).y, -std::numeric_limits<float>::infinity());
             EXPECT_EQ(item_of(c).w, std::numeric_limits<float>::max());
         }},
        {"the largest unsigned 32-bit fps", [](json& v) { v["video"]["fps"] = 4294967295U; },
         [](const Collection& c) { EXPECT_EQ(c.video.fps, 4294967295U); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so an edit can't leak into the next one.
        json value = small_collection();
        c.change(value);
        c.check(read_ok(value));
    }
}

TEST(CollectionRead, OfAKeyGivenTwiceTheLastCounts)
{
    // The parser settles this before the reader sees the value: the second `name` overwrites the
    // first. The empty scene list and the empty `current` are accepted, as reading doesn't check
    // that a scene exists.
    auto value = json::parse(R"({"sources": [{"id": "s1", "name": "First", "kind": "text", "name": "Second"}],
                                 "scenes": [], "current": ""})");
    EXPECT_EQ(read_ok(value).sources.at(0).name, "Second");
}

// Messages are compared word for word, so rewording one in the reader means changing it here. A
// value of the wrong type gives "invalid type" and a number of the right type outside its range
// gives "invalid value".
TEST(CollectionRead, Refusals)
{
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string error;
    };
    // The return type has to be a reference. Plain `auto` would return a copy, and the edits in
    // the rows below would never reach `v`.
    auto item = [](json& v) -> json& { return v["scenes"][0]["items"][0]; };
    const std::vector<Case> cases = {
        {"no sources", [](json& v) { v.erase("sources"); }, "missing field `sources`"},
        {"no current", [](json& v) { v.erase("current"); }, "missing field `current`"},
        {"a crop without bottom", [&](json& v) { item(v)["crop"].erase("bottom"); }, "missing field `bottom`"},
        {"a kind with a capital letter", [](json& v) { v["sources"][0]["kind"] = "Text"; },
         "invalid value: string \"Text\", expected one of `display`, `window`, `game`, `camera`, `image`, `text`, "
         "`browser`, `media`, `color`"},
        {"a kind with a leading space", [](json& v) { v["sources"][0]["kind"] = " text"; },
         "invalid value: string \" text\", expected one of `display`, `window`, `game`, `camera`, `image`, `text`, "
         "`browser`, `media`, `color`"},
        {"a kind object whose value is 1",
         [](json& v) {
             // The key is a known name, so the complaint is about the value, which has to be null.
             v["sources"][0]["kind"] = json{{"text", 1}};
         },
         "invalid type: integer `1`, expected unit variant"},
        {"a kind object with two keys",
         [](json& v) {
             // Both keys are valid names, but a kind object must have exactly one, so the object
             // as a whole is refused.
             v["sources"][0]["kind"] = json{{"text", nullptr}, {"color", nullptr}};
         },
         "invalid type: object, expected a source kind"},
        {"a kind as a number", [](json& v) { v["sources"][0]["kind"] = 5; },
         "invalid type: integer `5`, expected a source kind"},
        {"a width of 1280.5", [](json& v) { v["video"]["width"] = 1280.5; },
         "invalid type: floating point `1280.5`, expected u32 for `width`"},
        {"a width of -2", [](json& v) { v["video"]["width"] = -2; },
         "invalid value: integer `-2`, expected u32 for `width`"},
        {"a width as a string", [](json& v) { v["video"]["width"] = "1280"; },
         "invalid type: string \"1280\", expected u32 for `width`"},
        {"a width past 32 bits", [](json& v) { v["video"]["width"] = 4294967296U; },
         "invalid value: integer `4294967296`, expected u32 for `width`"},
        {"a video without fps", [](json& v) { v["video"].erase("fps"); }, "missing field `fps`"},
        {"a crop edge past 32 bits", [&](json& v) { item(v)["crop"]["top"] = 2147483648U; },
         "invalid value: integer `2147483648`, expected i32 for `top`"},
        {"a crop edge as a float", [&](json& v) { item(v)["crop"]["top"] = 1.0; },
         "invalid type: floating point `1`, expected i32 for `top`"},
        {"an x as a string", [&](json& v) { item(v)["x"] = "10"; },
         "invalid type: string \"10\", expected f32 for `x`"},
        {"an x of null", [&](json& v) { item(v)["x"] = nullptr; }, "invalid type: null, expected f32 for `x`"},
        {"a visible of 1", [&](json& v) { item(v)["visible"] = 1; },
         "invalid type: integer `1`, expected a boolean for `visible`"},
        {"an item of only five values",
         [&](json& v) {
             // `h` is the sixth value and has no default, so five are too few. The message still
             // gives the full count of ten fields.
             item(v) = json::array({"i1", "s1", 1, 2, 30});
         },
         "invalid length 5, expected struct Item with 10 elements"},
        {"an item of eleven values",
         [&](json& v) {
             // Ten values are the most an item takes; a surplus one is refused, not ignored.
             item(v) = json::array({"i1", "s1", 1, 2, 30, 40, {0, 0, 0, 0}, true, false, false, 1});
         },
         "invalid length 11, expected struct Item with 10 elements"},
        {"an item's seventh value a string",
         [&](json& v) {
             // A crop may be an array or an object, nothing else. The message names the record
             // type and not the field, unlike those for plain values.
             item(v) = json::array({"i1", "s1", 1, 2, 30, 40, "x"});
         },
         "invalid type: string \"x\", expected struct Crop"},
        {"an item's seventh value three integers",
         [&](json& v) {
             // None of the four edges has a default, so a crop array can't be cut short the way an
             // item can.
             item(v) = json::array({"i1", "s1", 1, 2, 30, 40, {1, 2, 3}});
         },
         "invalid length 3, expected struct Crop with 4 elements"},
        {"a crop of null", [&](json& v) { item(v)["crop"] = nullptr; }, "invalid type: null, expected struct Crop"},
        {"audio of seven values",
         [](json& v) {
             // All six audio fields have defaults, so even an empty array is accepted, but a
             // seventh value is still one too many.
             v["audio"] = json::array({"", "", 1, 1, false, false, 1});
         },
         "invalid length 7, expected struct Audio with 6 elements"},
        {"the collection as a string", [](json& v) { v = "{}"; },
         "invalid type: string \"{}\", expected struct Collection"},
        {"the collection as null", [](json& v) { v = nullptr; }, "invalid type: null, expected struct Collection"},
        {"sources as an object", [](json& v) { v["sources"] = json::object(); },
         "invalid type: object, expected a sequence for `sources`"},
        {"a scene name as a number", [](json& v) { v["scenes"][0]["name"] = 7; },
         "invalid type: integer `7`, expected a string for `name`"},
        {"a transition of -1", [](json& v) { v["transition_ms"] = -1; },
         "invalid value: integer `-1`, expected u32 for `transition_ms`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json value = small_collection();
        c.change(value);
        auto read = Collection::from_value(value);
        // Has to stop the test on an unexpected success, because the next line reads the error,
        // which exists just when reading failed.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, c.error);
    }
}

TEST(SourceKindRead, EveryNameAndNothingElse)
{
    for (std::size_t i = 0; i < SOURCE_KIND_NAMES.size(); ++i) {
        // Relies on SOURCE_KIND_NAMES being in the order of the enum. Adding a kind in the middle
        // of one but not the other makes this test fail.
        auto kind = static_cast<SourceKind>(i);
        EXPECT_EQ(read_source_kind(json(SOURCE_KIND_NAMES[i])), kind);
        EXPECT_EQ(read_source_kind(json{{std::string(SOURCE_KIND_NAMES[i]), nullptr}}), kind);
        EXPECT_EQ(source_kind_name(kind), SOURCE_KIND_NAMES[i]);
    }
    // Names match byte for byte: no change of case, no trimming and no other spelling. An array
    // around a valid name and an object without a key are refused as well.
    for (const json& bad :
         {json("TEXT"), json("text "), json(""), json("colour"), json(true), json::array({"text"}), json::object()}) {
        EXPECT_FALSE(read_source_kind(bad).has_value()) << bad.dump();
    }
}

TEST(CollectionWrite, ReadsBackEqualAndKeepsExactFloats)
{
    Collection c = read_ok(small_collection());
    Item& item = c.scenes[0].items[0];
    // 0.1F has no exact binary form, -1.5F has one, and the other two lie far apart in size, so a
    // writer that rounds to a few decimals would be caught.
    item.x = 0.1F;
    item.y = -1.5F;
    item.w = 1e-7F;
    item.h = 1234567.8F;
    c.audio.desktop_volume = 0.3F;
    c.sources.push_back(Source{"s2", "Fill", SourceKind::Color, json{{"color", 1}}});
    // Quotes and a non-ASCII letter test the escaping, and the array shows that settings which
    // aren't an object are written as they are.
    c.sources.push_back(Source{"s3", "Odd \"name\" é", SourceKind::Browser, json::array({1, "x"})});

    std::string text = collection_json(c).dump();
    // The float is widened to a double before it is written, which shows its digits beyond 0.1.
    // Narrowing them again gives the same float, so the comparison at the end can be exact.
    EXPECT_NE(text.find("\"x\":0.10000000149011612"), std::string::npos) << text;
    EXPECT_NE(text.find("\"y\":-1.5"), std::string::npos) << text;
    EXPECT_NE(text.find("\"kind\":\"color\""), std::string::npos) << text;
    EXPECT_EQ(read_ok(json::parse(text)), c);
}

TEST(CollectionWrite, KeysComeInByteOrderAtEveryLevel)
{
    // Parsed keeping the order of the text.
    auto written = nlohmann::ordered_json::parse(collection_json(read_ok(small_collection())).dump());
    using Keys = std::vector<std::string>;
    // Lists keys as they stand in the text. Parsing into plain `json` would sort them, and the
    // test would pass whatever order was written.
    auto keys = [](const nlohmann::ordered_json& object) {
        Keys out;
        for (const auto& [key, value] : object.items()) {
            out.push_back(key);
        }
        return out;
    };
    // Alphabetical rather than the order of the array form, where `sources` comes first.
    EXPECT_EQ(keys(written), (Keys{"audio", "current", "scenes", "sources", "transition_ms", "video"}));
    const auto& item = written["scenes"][0]["items"][0];
    EXPECT_EQ(keys(item), (Keys{"crop", "h", "id", "locked", "source", "stretch", "visible", "w", "x", "y"}));
    EXPECT_EQ(keys(item["crop"]), (Keys{"bottom", "left", "right", "top"}));
    // A key that is the beginning of another comes before it, so `desktop` precedes
    // `desktop_muted`.
    EXPECT_EQ(keys(written["audio"]),
              (Keys{"desktop", "desktop_muted", "desktop_volume", "mic", "mic_muted", "mic_volume"}));
    EXPECT_EQ(keys(written["video"]), (Keys{"fps", "height", "width"}));
    EXPECT_EQ(keys(written["sources"][0]), (Keys{"id", "kind", "name", "settings"}));
    EXPECT_EQ(keys(written["scenes"][0]), (Keys{"id", "items", "name"}));
}

// JSON has no notation for infinity or NaN. The null is already in the value that collection_json
// returns, before it is turned into text.
TEST(CollectionWrite, AFloatThatIsNotFiniteIsWrittenAsNull)
{
    Collection c = default_collection();
    c.scenes[0].items[0].x = std::numeric_limits<float>::infinity();
    c.audio.mic_volume = std::numeric_limits<float>::quiet_NaN();
    json value = collection_json(c);
    // A null `x` is refused in reading, so a collection has to have finite floats to read back;
    // normalize_collection gives it those.
    EXPECT_TRUE(value["scenes"][0]["items"][0]["x"].is_null());
    EXPECT_TRUE(value["audio"]["mic_volume"].is_null());
}

}  // namespace
}  // namespace vantore
