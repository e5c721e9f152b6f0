/*
 * Turns profile JSON into a `Profile` and back, and saves it. Reading goes field by field, with a
 * small reader for the entries of each list of records, and stops at the first refusal. Text takes
 * a longer way: its nesting is measured, the parse is watched for fields given twice, and then the
 * same reader gets the parsed value. Saving reads first, settles the id, checks the name and
 * writes the record in the shape `write_profile` gives it, so the reader accepts what was stored.
 */
#include "profiles/profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ids.h"
#include "core/json_read.h"
#include "core/text.h"
#include "store/store.h"

namespace vantore {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The order matters in two places: a profile given as an array is read by these positions, and
// RepeatedFields uses them as bit numbers, `id` being bit 0 and `sort` bit 10. Its mask has 32
// bits, so the list can't grow past 32 names.
constexpr std::string_view PROFILE_FIELDS[] = {"id",     "name",    "icon",         "scene", "transition", "sources",
                                               "inputs", "devices", "launch_group", "apps",  "sort"};

constexpr IntegerWords WHOLE{"a whole number", true, "a whole number within the 64-bit range"};

// The fields of one record, refused as "… for `scene` in a SourceVis".
JsonFields record_fields(const json& object, std::string_view record)
{
    return JsonFields(object, {true, record});
}

// All three fields are required: an entry without `visible` is refused, not taken as hidden.
Result<SourceVis> read_source(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, {"a SourceVis"}, {"scene", "source", "visible"}));
    const json& object = record.get();
    auto r = record_fields(object, "a SourceVis");
    SourceVis s;
    TRY_ASSIGN(s.scene, r.text("scene"));
    TRY_ASSIGN(s.source, r.text("source"));
    TRY_ASSIGN(s.visible, r.flag("visible"));
    return s;
}

// `muted` and `volume_db` may be missing or null. Either way they stay none, and applying then
// leaves that setting alone.
Result<InputSet> read_input(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, {"an InputSet"}, {"name", "muted", "volume_db"}));
    const json& object = record.get();
    auto r = record_fields(object, "an InputSet");
    InputSet s;
    TRY_ASSIGN(s.name, r.text("name"));
    TRY_ASSIGN(s.muted, r.opt_flag("muted"));
    TRY_ASSIGN(s.volume_db, r.opt_number("volume_db"));
    return s;
}

Result<DeviceSet> read_device(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, {"a DeviceSet"}, {"id", "name", "volume", "muted"}));
    const json& object = record.get();
    auto r = record_fields(object, "a DeviceSet");
    DeviceSet d;
    TRY_ASSIGN(d.id, r.text("id"));
    TRY_ASSIGN(d.name, r.text("name"));
    TRY_ASSIGN(auto volume, r.opt_number("volume"));
    if (volume) {
        // The range is checked on the double, because converting a value too large for a float is
        // undefined behaviour. 1e39 is refused here, as the largest float is about 3.4e38.
        if (std::fabs(*volume) > std::numeric_limits<float>::max()) {
            return r.wrong("volume", *r.find("volume"), "a 32-bit number");
        }
        d.volume = static_cast<float>(*volume);
    }
    TRY_ASSIGN(d.muted, r.opt_flag("muted"));
    return d;
}

ordered_json opt(const std::optional<std::string>& v)
{
    // Both branches are built as ordered_json, since the conditional operator needs one common
    // type for the text and the null.
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// Of the profile's own fields just `name` must be there. A missing `id` reads as empty so that
// save_profile can make one, a missing list as empty and a missing `sort` as 0. With several
// errors in a record, the order of these reads decides which one is told.
Result<Profile> read_profile(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, {"a Profile"}, PROFILE_FIELDS));
    const json& object = record.get();
    auto r = record_fields(object, "a Profile");
    Profile p;
    TRY_ASSIGN(p.id, r.text_or("id", std::string()));
    TRY_ASSIGN(p.name, r.text("name"));
    TRY_ASSIGN(p.icon, r.text_or("icon", std::string()));
    TRY_ASSIGN(p.scene, r.opt_text("scene"));
    TRY_ASSIGN(p.transition, r.opt_text("transition"));
    TRY_ASSIGN(p.sources, r.list<SourceVis>("sources", "a list", false, read_source));
    TRY_ASSIGN(p.inputs, r.list<InputSet>("inputs", "a list", false, read_input));
    TRY_ASSIGN(p.devices, r.list<DeviceSet>("devices", "a list", false, read_device));
    TRY_ASSIGN(p.launch_group, r.opt_text("launch_group"));
    TRY_ASSIGN(p.apps, r.list<std::string>("apps", "a list", false, [](const json& v) {
        return json_as_text(v, "a string for an app id in `apps`");
    }));
    TRY_ASSIGN(p.sort, r.signed_or("sort", 0, WHOLE));
    return p;
}

namespace {

// Finds the first field that one record of a profile's text names twice.
// Keys that are not fields are ignored, also when repeated.
class RepeatedFields {
public:
    // Follows the parser with a stack of open objects and arrays, the innermost last. A key event
    // comes before the value it names, so the frame on top already knows which key a new array
    // belongs to. Returning true keeps the values in the parsed result.
    bool on(nlohmann::json::parse_event_t event, const json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
            m_frames.push_back(Frame{true, record_of_new_object(), 0, {}, {}});
            break;
        case Event::array_start:
            m_frames.push_back(Frame{false, nullptr, 0, {}, in_parent()});
            break;
        case Event::object_end:
        case Event::array_end:
            if (!m_frames.empty()) {
                m_frames.pop_back();
            }
            break;
        case Event::key:
            if (!m_frames.empty() && parsed.is_string()) {
                key(m_frames.back(), parsed.get_ref<const std::string&>());
            }
            break;
        case Event::value:
            break;
        }
        return true;
    }

    const std::optional<std::string>& error() const { return m_error; }

private:
    struct Record {
        const char* name;
        std::vector<std::string_view> fields;
    };
    // One open object or array. `record` is null where repeated keys don't matter.
    struct Frame {
        bool object;
        const Record* record;
        std::uint32_t seen;  // the record's fields met so far, by position
        std::string last_key;
        std::string key_in_parent;
    };

    std::string in_parent() const
    {
        return !m_frames.empty() && m_frames.back().object ? m_frames.back().last_key : std::string();
    }

    const Record* record_of_new_object() const
    {
        // Static, because frames keep pointers to these records and the check below compares by
        // address.
        static const Record profile{"a Profile", {std::begin(PROFILE_FIELDS), std::end(PROFILE_FIELDS)}};
        static const Record source{"a SourceVis", {"scene", "source", "visible"}};
        static const Record input{"an InputSet", {"name", "muted", "volume_db"}};
        static const Record device{"a DeviceSet", {"id", "name", "volume", "muted"}};
        if (m_frames.empty()) {
            return &profile;
        }
        // An entry of one of the profile's own lists.
        if (m_frames.size() == 2 && !m_frames[1].object && m_frames[0].record == &profile) {
            // In `{"sources":[{` frame 0 is the profile and frame 1 the array that remembers
            // `sources`, so the new object is a SourceVis. An object in a list inside that list
            // finds three frames and gets no record.
            const auto& list = m_frames[1].key_in_parent;
            if (list == "sources") {
                return &source;
            }
            if (list == "inputs") {
                return &input;
            }
            if (list == "devices") {
                return &device;
            }
        }
        return nullptr;
    }

    // `name` has position 1 in a profile, so the first `name` sets the bit of value 2 and a second
    // one finds it set. The first repetition stays the error. `last_key` is updated in either
    // case, because nested lists are recognised by it.
    void key(Frame& frame, const std::string& name)
    {
        if (frame.record != nullptr && !m_error) {
            const auto& fields = frame.record->fields;
            auto it = std::find(fields.begin(), fields.end(), name);
            if (it != fields.end()) {
                auto bit = std::uint32_t{1} << (it - fields.begin());
                if ((frame.seen & bit) != 0) {
                    m_error = format("duplicate field `{}` in {}", name, frame.record->name);
                }
                frame.seen |= bit;
            }
        }
        frame.last_key = name;
    }

    std::vector<Frame> m_frames;
    std::optional<std::string> m_error;
};

}  // namespace

std::optional<Result<Profile>> read_profile_text(std::string_view text)
{
    // Measured on the raw text, so neither the parser nor the frame stack is run on deeper input.
    if (json_nesting_depth(text) > MAX_JSON_DEPTH) {
        return std::nullopt;
    }
    RepeatedFields repeated;
    // With exceptions off (the last argument), broken JSON comes back as a discarded value. A
    // repetition has to be caught during the parse, because the finished object holds one value
    // per key.
    auto value = json::parse(
        text.begin(), text.end(),
        [&repeated](int, nlohmann::json::parse_event_t event, json& parsed) { return repeated.on(event, parsed); },
        false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    // Comes before the fields are read, so `{"name":5,"name":"B"}` is refused for the repetition
    // and not for the type.
    if (repeated.error()) {
        return Result<Profile>(fail(*repeated.error()));
    }
    return read_profile(value);
}

ordered_json write_profile(const Profile& p)
{
    ordered_json sources = ordered_json::array();
    for (const auto& s : p.sources) {
        sources.push_back({{"scene", s.scene}, {"source", s.source}, {"visible", s.visible}});
    }
    ordered_json inputs = ordered_json::array();
    for (const auto& i : p.inputs) {
        inputs.push_back({{"name", i.name},
                          {"muted", i.muted ? ordered_json(*i.muted) : ordered_json(nullptr)},
                          {"volume_db", i.volume_db ? ordered_json(*i.volume_db) : ordered_json(nullptr)}});
    }
    ordered_json devices = ordered_json::array();
    for (const auto& d : p.devices) {
        // The volume is widened from float, so a 0.3 that was read is written as about 0.30000001.
        devices.push_back({{"id", d.id},
                           {"name", d.name},
                           {"volume", d.volume ? ordered_json(static_cast<double>(*d.volume)) : ordered_json(nullptr)},
                           {"muted", d.muted ? ordered_json(*d.muted) : ordered_json(nullptr)}});
    }
    // ordered_json keeps the order of insertion, which here is the order of PROFILE_FIELDS.
    ordered_json out = ordered_json::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["icon"] = p.icon;
    out["scene"] = opt(p.scene);
    out["transition"] = opt(p.transition);
    out["sources"] = std::move(sources);
    out["inputs"] = std::move(inputs);
    out["devices"] = std::move(devices);
    out["launch_group"] = opt(p.launch_group);
    out["apps"] = p.apps;
    out["sort"] = p.sort;
    return out;
}

ordered_json write_change(const ProfileChange& c)
{
    // Field by field into a reserved object: a plan has many lines, and the
    // braced form copies every value twice.
    ordered_json out = ordered_json::object();
    auto& fields = out.get_ref<ordered_json::object_t&>();
    // Must match the number of fields below, or the vector behind the object grows while it is
    // filled.
    fields.reserve(5);
    fields.emplace("area", c.area);
    fields.emplace("what", c.what);
    fields.emplace("from", c.from);
    fields.emplace("to", c.to);
    fields.emplace("on_air", c.on_air);
    return out;
}

// An id that ensure_id doesn't accept is replaced, so the record may be stored under another id
// than it came with; callers learn it from the returned profile. Saving under an id that is kept
// and already stored replaces that row.
Result<Profile> save_profile(Store& db, const json& value)
{
    auto read = read_profile(value);
    if (!read) {
        return fail("Invalid profile: " + read.error().message);
    }
    Profile p = std::move(*read);
    p.id = ensure_id(p.id, "prof");
    if (blank_name(p.name)) {
        return fail("Name the profile.");
    }
    // The ordered form goes through text to become plain json. `sort` is also passed on its own,
    // as the store orders its list by it.
    auto stored = db.put_record(PROFILES_TABLE, p.id, p.sort, json::parse(write_profile(p).dump()));
    if (!stored) {
        return fail(stored.error().message);
    }
    return p;
}

}  // namespace vantore
