/*
 * Converts a scene collection between JSON and plain structs, and looks up scenes by id. Reading
 * descends from Collection::from_value through one read function per record; each first has
 * json_record_object bring the value into object form, then pulls typed fields out through Fields.
 * The first error ends the whole read and travels up through TRY_ASSIGN, so callers get a complete
 * collection or none. Only shapes, types and number ranges are checked here, not whether ids are
 * unique or refer to anything. Writing produces the object form with the same keys.
 */
#include "studio_engine/collection.h"

#include <cmath>
#include <limits>

#include "core/json_read.h"
#include "core/text.h"

namespace vantore {

using json = nlohmann::json;

namespace {

constexpr IntegerWords U32{"u32"};
constexpr IntegerWords I32{"i32"};

// Each record's fields in declared order, for its array form.
constexpr std::array<std::string_view, 6> COLLECTION_FIELDS = {"sources", "scenes", "current",
                                                               "audio",   "video",  "transition_ms"};
constexpr RecordForm COLLECTION_FORM{"struct Collection", 3, true};
constexpr std::array<std::string_view, 4> SOURCE_FIELDS = {"id", "name", "kind", "settings"};
constexpr RecordForm SOURCE_FORM{"struct Source", 3, true};
constexpr std::array<std::string_view, 3> SCENE_FIELDS = {"id", "name", "items"};
constexpr RecordForm SCENE_FORM{"struct Scene", 0, true};
constexpr std::array<std::string_view, 10> ITEM_FIELDS = {"id", "source", "x",       "y",      "w",
                                                          "h",  "crop",   "visible", "locked", "stretch"};
constexpr RecordForm ITEM_FORM{"struct Item", 6, true};
// The order carries meaning: by position, a crop of [1, 2, 3, 4] is left 1, top 2, right 3, bottom
// 4. Swapping names here would silently change how arrays are read.
constexpr std::array<std::string_view, 4> CROP_FIELDS = {"left", "top", "right", "bottom"};
constexpr RecordForm CROP_FORM{"struct Crop", 0, true};
constexpr std::array<std::string_view, 6> AUDIO_FIELDS = {"desktop",    "mic",           "desktop_volume",
                                                          "mic_volume", "desktop_muted", "mic_muted"};
// Every field of Audio has a default, so even an empty array reads.
constexpr RecordForm AUDIO_FORM{"struct Audio", 1, true};
constexpr std::array<std::string_view, 3> VIDEO_FIELDS = {"width", "height", "fps"};
constexpr RecordForm VIDEO_FORM{"struct Video", 0, true};

const std::string& kind_choices()
{
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid. It is made from the name table, so a new kind appears in the refusals by itself.
    static const std::string text = [] {
        std::string out = "one of ";
        for (std::size_t i = 0; i < SOURCE_KIND_NAMES.size(); ++i) {
            out += format(i == 0 ? "`{}`" : ", `{}`", SOURCE_KIND_NAMES[i]);
        }
        return out;
    }();
    return text;
}

// The position in SOURCE_KIND_NAMES is taken as the enum value, so table and enum must keep the
// same order: "camera" is at index 3, and SourceKind::Camera is 3. The match is exact, including
// case.
std::optional<SourceKind> kind_named(std::string_view name)
{
    for (std::size_t i = 0; i < SOURCE_KIND_NAMES.size(); ++i) {
        if (SOURCE_KIND_NAMES[i] == name) {
            return static_cast<SourceKind>(i);
        }
    }
    return std::nullopt;
}

// A number as the nearest 32-bit float; beyond the float range, an infinity
// of its sign. (Converting an out-of-range double directly is undefined.)
float to_f32(double d)
{
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from there on the nearest
    // float is an infinity.
    constexpr double overflow = 0x1.ffffffp127;
    // NaN fails each comparison, so it needs its own test to be passed on as a float NaN.
    if (std::isnan(d) || std::abs(d) <= max) {
        return static_cast<float>(d);
    }
    float sign = d < 0 ? -1.0F : 1.0F;
    // A thin band just above the largest float still rounds down to it: 3.4028235e38 gives the
    // largest float, while 1e39 gives infinity and -1e39 minus infinity.
    if (std::abs(d) < overflow) {
        return sign * std::numeric_limits<float>::max();
    }
    return sign * std::numeric_limits<float>::infinity();
}

float number_f32(const json& v)
{
    // The unsigned test must come first, because is_number_integer is true for unsigned numbers
    // too, and one above the int64 range would come out negative. Converting whole numbers
    // straight to float also rounds once, where going through double could round twice.
    if (v.is_number_unsigned()) {
        return static_cast<float>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) {
        return static_cast<float>(v.get<std::int64_t>());
    }
    return to_f32(v.get<double>());
}

// Takes the error by value so that it can extend the message, then wraps it again as a failure
// that a reader can return directly.
tl::unexpected<Error> for_key(std::string_view key, Error error)
{
    error.message += format(" for `{}`", key);
    return fail(std::move(error));
}

// The fields of one record, read by key; refusals name the key.
class Fields {
public:
    // Each reader keeps its JsonRecord in a local declared before its Fields, so the object read
    // from outlives this view of it.
    explicit Fields(const json& object) : m_fields(object) {}

    const json* find(std::string_view key) const { return m_fields.find(key); }
    tl::unexpected<Error> missing(std::string_view key) const { return m_fields.missing(key); }

    Result<std::string> text(std::string_view key) const { return m_fields.text(key); }
    Result<std::string> text_or(std::string_view key, std::string fallback) const
    {
        return m_fields.text_or(key, std::move(fallback));
    }
    Result<bool> flag_or(std::string_view key, bool fallback) const { return m_fields.flag_or(key, fallback); }

    Result<float> f32(std::string_view key) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return m_fields.missing(key);
        }
        return f32_value(key, *v);
    }

    Result<float> f32_or(std::string_view key, float fallback) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return fallback;
        }
        return f32_value(key, *v);
    }

    Result<std::uint32_t> u32(std::string_view key) const
    {
        // Presence is tested here because u32_or can't tell a missing key from one holding its
        // fallback. The 0 passed below is therefore never the answer for a missing key.
        if (find(key) == nullptr) {
            return m_fields.missing(key);
        }
        return u32_or(key, 0);
    }

    Result<std::uint32_t> u32_or(std::string_view key, std::uint32_t fallback) const
    {
        // The limit passed in makes the narrowing cast below lossless.
        TRY_ASSIGN(auto n, m_fields.unsigned_or(key, fallback, U32, std::numeric_limits<std::uint32_t>::max()));
        return static_cast<std::uint32_t>(n);
    }

    Result<std::int32_t> i32(std::string_view key) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return m_fields.missing(key);
        }
        TRY_ASSIGN(auto n, m_fields.signed_or(key, 0, I32));
        // signed_or is given no limits, so the 32-bit range is checked here before the cast:
        // 2147483648 is refused with the key in the message instead of wrapping to a negative
        // number.
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
            return for_key(key, json_wrong_value(*v, I32.expected).value());
        }
        return static_cast<std::int32_t>(n);
    }

    // A record at `key`, read by `read`; the fallback when the key is missing.
    template <typename T, typename F>
    Result<T> record_or(std::string_view key, T fallback, F read) const
    {
        // The fallback stands in for a missing record only. One that is present but faulty returns
        // the error from `read`, so mistakes aren't hidden behind defaults.
        const json* v = find(key);
        if (v == nullptr) {
            return fallback;
        }
        return read(*v);
    }

    template <typename T, typename F>
    Result<std::vector<T>> list(std::string_view key, F read_one) const
    {
        return m_fields.list<T>(key, "a sequence", true, read_one);
    }

private:
    Result<float> f32_value(std::string_view key, const json& v) const
    {
        // Whole and fractional numbers are both accepted. A number too large for a float isn't
        // refused but becomes an infinity, as to_f32 describes.
        if (!v.is_number()) {
            return m_fields.wrong(key, v, "f32");
        }
        return number_f32(v);
    }

    JsonFields m_fields;
};

// All four sides are required once a crop is given, though read_item lets the crop itself be left
// out. Negative sides pass, as only the 32-bit range is checked.
Result<Crop> read_crop(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, CROP_FORM, CROP_FIELDS));
    Fields fields(record.get());
    Crop crop;
    TRY_ASSIGN(crop.left, fields.i32("left"));
    TRY_ASSIGN(crop.top, fields.i32("top"));
    TRY_ASSIGN(crop.right, fields.i32("right"));
    TRY_ASSIGN(crop.bottom, fields.i32("bottom"));
    return crop;
}

Result<Item> read_item(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, ITEM_FORM, ITEM_FIELDS));
    Fields fields(record.get());
    Item item;
    TRY_ASSIGN(item.id, fields.text("id"));
    TRY_ASSIGN(item.source, fields.text("source"));
    TRY_ASSIGN(item.x, fields.f32("x"));
    TRY_ASSIGN(item.y, fields.f32("y"));
    TRY_ASSIGN(item.w, fields.f32("w"));
    TRY_ASSIGN(item.h, fields.f32("h"));
    // Without a crop the item gets four zeros. The flags below fall back on the values `item`
    // already holds, so the struct's initialisers are the one place where those defaults are set.
    TRY_ASSIGN(item.crop, fields.record_or("crop", Crop{}, read_crop));
    TRY_ASSIGN(item.visible, fields.flag_or("visible", item.visible));
    TRY_ASSIGN(item.locked, fields.flag_or("locked", item.locked));
    TRY_ASSIGN(item.stretch, fields.flag_or("stretch", item.stretch));
    return item;
}

Result<Scene> read_scene(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, SCENE_FORM, SCENE_FIELDS));
    Fields fields(record.get());
    Scene scene;
    TRY_ASSIGN(scene.id, fields.text("id"));
    TRY_ASSIGN(scene.name, fields.text("name"));
    // Items keep the order of the JSON list. An item's `source` isn't looked up among the sources,
    // which this function can't see.
    TRY_ASSIGN(scene.items, fields.list<Item>("items", read_item));
    return scene;
}

Result<Source> read_source(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, SOURCE_FORM, SOURCE_FIELDS));
    Fields fields(record.get());
    Source source;
    TRY_ASSIGN(source.id, fields.text("id"));
    TRY_ASSIGN(source.name, fields.text("name"));
    // Looked up by hand because a kind has two JSON forms, which read_source_kind tells apart.
    const json* kind = fields.find("kind");
    if (kind == nullptr) {
        return fields.missing("kind");
    }
    TRY_ASSIGN(source.kind, read_source_kind(*kind));
    const json* settings = fields.find("settings");
    // Settings are copied as they come, whatever their JSON type, and null marks that none were
    // given. Code that needs an object has to wait until the collection is normalised.
    source.settings = settings != nullptr ? *settings : json(nullptr);
    return source;
}

Result<Audio> read_audio(const json& value)
{
    static const json none = json::object();
    // An empty array is swapped for an empty object, so [] gives the default devices at volume 1
    // and unmuted. Both branches are const json lvalues, so `shaped` refers to one of them without
    // a copy; `none` is static and so outlives the call.
    const json& shaped = value.is_array() && value.empty() ? none : value;
    TRY_ASSIGN(JsonRecord record, json_record_object(shaped, AUDIO_FORM, AUDIO_FIELDS));
    Fields fields(record.get());
    Audio audio;
    TRY_ASSIGN(audio.desktop, fields.text_or("desktop", audio.desktop));
    TRY_ASSIGN(audio.mic, fields.text_or("mic", audio.mic));
    TRY_ASSIGN(audio.desktop_volume, fields.f32_or("desktop_volume", audio.desktop_volume));
    TRY_ASSIGN(audio.mic_volume, fields.f32_or("mic_volume", audio.mic_volume));
    TRY_ASSIGN(audio.desktop_muted, fields.flag_or("desktop_muted", audio.desktop_muted));
    TRY_ASSIGN(audio.mic_muted, fields.flag_or("mic_muted", audio.mic_muted));
    return audio;
}

// A video record must give all three numbers; {"width": 1280} is refused rather than completed
// from the defaults. Zero is accepted here, as canvas limits play no part in reading.
Result<Video> read_video(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, VIDEO_FORM, VIDEO_FIELDS));
    Fields fields(record.get());
    Video video;
    TRY_ASSIGN(video.width, fields.u32("width"));
    TRY_ASSIGN(video.height, fields.u32("height"));
    TRY_ASSIGN(video.fps, fields.u32("fps"));
    return video;
}

json f32_json(float f)
{
    // JSON has no infinity or NaN, so these become null. Finite floats widen to double without
    // loss, which is why 0.1F is written as about 0.10000000149.
    if (!std::isfinite(f)) {
        return nullptr;
    }
    return static_cast<double>(f);
}

}  // namespace

std::string_view source_kind_name(SourceKind kind)
{
    // at() throws std::out_of_range for a value cast from a number outside the enum, where []
    // would read past the table. The view points into a constant array and never dangles.
    return SOURCE_KIND_NAMES.at(static_cast<std::size_t>(kind));
}

Result<SourceKind> read_source_kind(const json& value)
{
    if (value.is_string()) {
        auto kind = kind_named(value.get_ref<const std::string&>());
        if (!kind) {
            return json_wrong_value(value, kind_choices());
        }
        return *kind;
    }
    // With exactly one key, begin() is known to be valid. An empty object or one with two keys
    // falls through to the wrong-type refusal at the end.
    if (value.is_object() && value.size() == 1) {
        auto first = value.begin();
        const std::string& name = first.key();
        const json& inner = first.value();
        auto kind = kind_named(name);
        if (!kind) {
            return json_wrong_value(json(name), kind_choices());
        }
        // The name is checked before its value, so {"foo": 1} is refused for the name. {"text":
        // null} reads as Text, but {"text": {}} is refused because a kind carries no data.
        if (!inner.is_null()) {
            return json_wrong_type(inner, "unit variant");
        }
        return *kind;
    }
    return json_wrong_type(value, "a source kind");
}

std::string default_device()
{
    return "default";
}

Result<Collection> Collection::from_value(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, COLLECTION_FORM, COLLECTION_FIELDS));
    Fields fields(record.get());
    Collection c;
    TRY_ASSIGN(c.sources, fields.list<Source>("sources", read_source));
    TRY_ASSIGN(c.scenes, fields.list<Scene>("scenes", read_scene));
    TRY_ASSIGN(c.current, fields.text("current"));
    // Audio, video and the fade may be left out: the result is then default devices, 1920x1080 at
    // 60 and a fade of 300. `current` is taken as text without checking that a scene has that id.
    TRY_ASSIGN(c.audio, fields.record_or("audio", Audio{}, read_audio));
    TRY_ASSIGN(c.video, fields.record_or("video", Video{}, read_video));
    TRY_ASSIGN(c.transition_ms, fields.u32_or("transition_ms", c.transition_ms));
    return c;
}

// The pointer leads into `scenes`, so adding, removing or reordering scenes can leave it dangling
// or on another scene. Callers must handle null for an unknown id.
const Scene* Collection::scene(std::string_view id) const
{
    for (const auto& s : scenes) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

Scene* Collection::scene(std::string_view id)
{
    // std::as_const selects the const overload; without it this function would call itself without
    // end. Casting the const away is allowed because this object isn't const here.
    return const_cast<Scene*>(std::as_const(*this).scene(id));
}

json collection_json(const Collection& c)
{
    // Starts as an explicit array so that a collection without sources gives [] and not null. The
    // scenes and items below do the same for the same reason.
    json sources = json::array();
    for (const auto& s : c.sources) {
        // The kind is written as its plain name, the simpler of the two forms that
        // read_source_kind accepts, and the settings go out unchanged.
        sources.push_back(
            json{{"id", s.id}, {"name", s.name}, {"kind", source_kind_name(s.kind)}, {"settings", s.settings}});
    }
    json scenes = json::array();
    for (const auto& scene : c.scenes) {
        json items = json::array();
        for (const auto& i : scene.items) {
            // Position and size go through f32_json, so a coordinate that isn't finite comes out
            // as null while its key stays present.
            items.push_back(
                json{{"id", i.id},
                     {"source", i.source},
                     {"x", f32_json(i.x)},
                     {"y", f32_json(i.y)},
                     {"w", f32_json(i.w)},
                     {"h", f32_json(i.h)},
                     {"crop",
                      {{"left", i.crop.left}, {"top", i.crop.top}, {"right", i.crop.right}, {"bottom", i.crop.bottom}}},
                     {"visible", i.visible},
                     {"locked", i.locked},
                     {"stretch", i.stretch}});
        }
        scenes.push_back(json{{"id", scene.id}, {"name", scene.name}, {"items", std::move(items)}});
    }
    // The key names must match the field tables at the top, since from_value looks fields up by
    // them. The finished arrays are moved in to avoid copying every scene again.
    return json{{"sources", std::move(sources)},
                {"scenes", std::move(scenes)},
                {"current", c.current},
                {"audio",
                 {{"desktop", c.audio.desktop},
                  {"mic", c.audio.mic},
                  {"desktop_volume", f32_json(c.audio.desktop_volume)},
                  {"mic_volume", f32_json(c.audio.mic_volume)},
                  {"desktop_muted", c.audio.desktop_muted},
                  {"mic_muted", c.audio.mic_muted}}},
                {"video", {{"width", c.video.width}, {"height", c.video.height}, {"fps", c.video.fps}}},
                {"transition_ms", c.transition_ms}};
}

}  // namespace vantore
