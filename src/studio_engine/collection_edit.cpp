// Repairing, creating and editing collections.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/ids.h"
#include "core/utf8.h"
#include "studio_engine/collection.h"

namespace vantore {

using json = nlohmann::json;

namespace {

// The value is clamped first and then loses its odd unit, so 3841 becomes 3840 and 1281 becomes
// 1280. An even `least` keeps the result from dropping below it.
std::uint32_t even_within(std::uint32_t value, std::uint32_t least, std::uint32_t most)
{
    std::uint32_t v = std::clamp(value, least, most);
    return v - (v % 2);
}

// `value` within least..most; a value that isn't a number counts as the
// least.
float within(float value, float least, float most)
{
    // Comparisons with NaN are false, so std::clamp would hand it back unchanged. Infinities
    // compare normally and end at a limit.
    if (std::isnan(value)) {
        return least;
    }
    return std::clamp(value, least, most);
}

// C0, then DEL together with C1. U+00A0, right after C1, counts as a printable character.
bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The name without control characters, cut to its first `most` characters.
std::string clean_name(const std::string& name, std::size_t most)
{
    // Names read from JSON are always UTF-8; one built in the program might
    // not be, and would then not survive being written as JSON.
    std::string text = utf8_valid(name) ? name : utf8_lossy(name);
    std::string out;
    out.reserve(text.size());
    std::size_t chars = 0;
    std::size_t i = 0;
    // utf8_next_lenient moves `i` past the character it returns, which is what ends the loop.
    // Skipped controls don't raise `chars`, so 40 newlines before 85 letters still leave 80
    // letters.
    while (i < text.size() && chars < most) {
        std::size_t start = i;
        char32_t c = utf8_next_lenient(text, i);
        if (is_control(c)) {
            continue;
        }
        out.append(text, start, i - start);
        ++chars;
    }
    return out;
}

// Sizes come first because the position limits depend on them. At least MIN_ITEM_SIZE of the item
// stays on the canvas in each direction: with 8, a width of 100 and a canvas of 1920, x lies
// within -92..1912.
void place_item(Item& item, float canvas_w, float canvas_h)
{
    item.w = within(item.w, MIN_ITEM_SIZE, 4 * canvas_w);
    item.h = within(item.h, MIN_ITEM_SIZE, 4 * canvas_h);
    item.x = within(item.x, MIN_ITEM_SIZE - item.w, canvas_w - MIN_ITEM_SIZE);
    item.y = within(item.y, MIN_ITEM_SIZE - item.h, canvas_h - MIN_ITEM_SIZE);
    for (std::int32_t* edge : {&item.crop.left, &item.crop.top, &item.crop.right, &item.crop.bottom}) {
        *edge = std::clamp(*edge, 0, MAX_CROP);
    }
}

// Crop, visibility, lock and stretch keep the defaults of Item.
Item box(std::string id, std::string source, float x, float y, float w, float h)
{
    Item item;
    item.id = std::move(id);
    item.source = std::move(source);
    item.x = x;
    item.y = y;
    item.w = w;
    item.h = h;
    return item;
}

json default_text_settings(std::string_view text)
{
    return json{{"text", text},
                {"font", {{"face", "Segoe UI"}, {"size", 120}, {"flags", 1}}},
                {"color", 4294967295U},
                {"align", "center"}};
}

}  // namespace

// Works on its own copy in a fixed order: the canvas before the items measured against it, the
// sources before the items that name them, the scenes before the current one is looked up. Running
// it on its own result changes nothing.
Collection normalize_collection(Collection c)
{
    c.video.width = even_within(c.video.width, MIN_CANVAS_WIDTH, MAX_CANVAS_WIDTH);
    c.video.height = even_within(c.video.height, MIN_CANVAS_HEIGHT, MAX_CANVAS_HEIGHT);
    // Two rates come out: 0..30 gives 30, and 31 or more gives 60.
    c.video.fps = c.video.fps >= 31 ? 60 : 30;
    c.transition_ms = std::min(c.transition_ms, MAX_TRANSITION_MS);
    c.audio.desktop_volume = within(c.audio.desktop_volume, 0.0F, 2.0F);
    c.audio.mic_volume = within(c.audio.mic_volume, 0.0F, 2.0F);

    std::unordered_set<std::string> known;
    known.reserve(c.sources.size());
    std::vector<Source> sources;
    sources.reserve(c.sources.size());
    for (auto& source : c.sources) {
        // The first source with an id wins. An empty id never enters `known`, so items with an
        // empty source are dropped further down too.
        if (source.id.empty() || !known.insert(source.id).second) {
            continue;
        }
        source.name = clean_name(source.name, MAX_SOURCE_NAME_CHARS);
        if (!source.settings.is_object()) {
            source.settings = json::object();
        }
        sources.push_back(std::move(source));
    }
    c.sources = std::move(sources);

    // Read after the canvas was repaired, since item limits must follow the new size.
    auto canvas_w = static_cast<float>(c.video.width);
    auto canvas_h = static_cast<float>(c.video.height);
    std::unordered_set<std::string> scene_ids;
    std::vector<Scene> scenes;
    scenes.reserve(c.scenes.size());
    for (auto& scene : c.scenes) {
        if (scene.id.empty() || !scene_ids.insert(scene.id).second) {
            continue;
        }
        scene.name = clean_name(scene.name, MAX_SCENE_NAME_CHARS);
        // Declared inside the loop, so an item id has to be unique within its scene but may return
        // in another.
        std::unordered_set<std::string> item_ids;
        std::vector<Item> items;
        items.reserve(scene.items.size());
        for (auto& item : scene.items) {
            // The source is tested first, so an item with an unknown source doesn't use up its id
            // for a later item.
            if (known.count(item.source) == 0 || !item_ids.insert(item.id).second) {
                continue;
            }
            place_item(item, canvas_w, canvas_h);
            items.push_back(std::move(item));
        }
        scene.items = std::move(items);
        scenes.push_back(std::move(scene));
    }
    // Nothing of the input survives here: its sources, audio and video are replaced along with the
    // scenes.
    if (scenes.empty()) {
        return default_collection();
    }
    c.scenes = std::move(scenes);
    // Has to follow the assignment above, so that a current scene that was just dropped is
    // noticed.
    if (c.scene(c.current) == nullptr) {
        c.current = c.scenes.front().id;
    }
    return c;
}

// The ids are fixed, so two calls give equal collections. Boxes are laid out for 1920 x 1080; the
// text box is centred, with 360 + 1200 + 360 across and 420 + 240 + 420 down.
Collection default_collection()
{
    Collection c;
    c.sources = {
        Source{"src_screen", "Screen", SourceKind::Display, json::object()},
        Source{"src_bg", "Background", SourceKind::Color,
               json{{"color", 4279898900U}, {"width", 1920}, {"height", 1080}}},
        Source{"src_soon", "Starting soon text", SourceKind::Text, default_text_settings("Starting soon")},
        Source{"src_brb", "Be right back text", SourceKind::Text, default_text_settings("Be right back")},
    };
    c.scenes = {
        Scene{"scn_game", "Gameplay", {box("itm_screen", "src_screen", 0, 0, 1920, 1080)}},
        Scene{"scn_soon",
              "Starting soon",
              {box("itm_bg1", "src_bg", 0, 0, 1920, 1080), box("itm_soon", "src_soon", 360, 420, 1200, 240)}},
        Scene{"scn_brb",
              "Be right back",
              {box("itm_bg2", "src_bg", 0, 0, 1920, 1080), box("itm_brb", "src_brb", 360, 420, 1200, 240)}},
    };
    c.current = "scn_game";
    return c;
}

// Appends a source and an item showing it, and returns their ids, source first. The scene is
// looked up before anything is changed, so an unknown one leaves `c` as it was. Settings are
// stored as given, null included.
std::optional<std::pair<std::string, std::string>>
add_source_item(Collection& c, std::string_view scene_id, SourceKind kind, std::string_view name, json settings)
{
    Scene* scene = c.scene(scene_id);
    if (scene == nullptr) {
        return std::nullopt;
    }
    auto w = static_cast<float>(c.video.width);
    auto h = static_cast<float>(c.video.height);
    // The cut is counted in characters and turned into bytes, so a multi-byte character at the
    // limit stays whole.
    Source source{new_record_id("src"), std::string(name.substr(0, utf8_prefix_bytes(name, MAX_SOURCE_NAME_CHARS))),
                  kind, std::move(settings)};
    Item item;
    switch (kind) {
    case SourceKind::Camera:
        // At 1920 wide the item starts at 1358.4 and is 537.6 wide, ending at 1896: a margin of 24
        // to the right, and likewise below.
        item = box({}, {}, 0.72F * w - 24, 0.72F * h - 24, 0.28F * w, 0.28F * h);
        break;
    case SourceKind::Browser:
        item = box({}, {}, w - 420 - 24, 24, 420, 640);
        break;
    case SourceKind::Image:
    case SourceKind::Text:
        item = box({}, {}, 0.25F * w, 0.35F * h, 0.5F * w, 0.3F * h);
        break;
    case SourceKind::Display:
    case SourceKind::Window:
    case SourceKind::Game:
    case SourceKind::Media:
    case SourceKind::Color:
        item = box({}, {}, 0, 0, w, h);
        break;
    }
    item.id = new_record_id("itm");
    item.source = source.id;
    // Copied before both records are moved from. Growing `c.sources` leaves `scene` valid, as it
    // points into `c.scenes`.
    std::pair<std::string, std::string> ids{source.id, item.id};
    scene->items.push_back(std::move(item));
    c.sources.push_back(std::move(source));
    return ids;
}

// Compares what is listed and in which order. Item geometry and flags, scene names, the current
// scene, audio, video and the fade are left out, so changing those still gives true.
bool same_structure(const Collection& a, const Collection& b)
{
    auto same_source = [](const Source& x, const Source& y) {
        return x.id == y.id && x.kind == y.kind && x.name == y.name && x.settings == y.settings;
    };
    auto same_placement = [](const Item& x, const Item& y) { return x.id == y.id && x.source == y.source; };
    auto same_scene = [&same_placement](const Scene& x, const Scene& y) {
        // With both ends given, std::equal also compares the lengths, so a shorter list gives
        // false and is not read past its end.
        return x.id == y.id &&
               std::equal(x.items.begin(), x.items.end(), y.items.begin(), y.items.end(), same_placement);
    };
    return std::equal(a.sources.begin(), a.sources.end(), b.sources.begin(), b.sources.end(), same_source) &&
           std::equal(a.scenes.begin(), a.scenes.end(), b.scenes.begin(), b.scenes.end(), same_scene);
}

}  // namespace vantore
