#include "profiles/profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ids.h"
#include "core/text.h"
#include "store/store.h"

namespace vantore {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Reading one record's fields; the first failure is kept and ends the read.
class Reader {
public:
    Reader(const json& object, std::string record) : m_object(object), m_record(std::move(record)) {}

    const json* find(const char* key) const
    {
        auto it = m_object.find(key);
        return it == m_object.end() ? nullptr : &*it;
    }

    Result<std::string> text(const char* key, std::optional<std::string> fallback) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            if (fallback) {
                return *fallback;
            }
            return missing(key);
        }
        if (!v->is_string()) {
            return wrong(key, *v, "a string");
        }
        return v->get<std::string>();
    }

    Result<std::optional<std::string>> opt_text(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr || v->is_null()) {
            return std::optional<std::string>();
        }
        if (!v->is_string()) {
            return wrong(key, *v, "a string");
        }
        return std::optional<std::string>(v->get<std::string>());
    }

    Result<bool> boolean(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return missing(key);
        }
        if (!v->is_boolean()) {
            return wrong(key, *v, "a boolean");
        }
        return v->get<bool>();
    }

    Result<std::optional<bool>> opt_bool(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr || v->is_null()) {
            return std::optional<bool>();
        }
        if (!v->is_boolean()) {
            return wrong(key, *v, "a boolean");
        }
        return std::optional<bool>(v->get<bool>());
    }

    Result<std::optional<double>> opt_number(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr || v->is_null()) {
            return std::optional<double>();
        }
        if (!v->is_number()) {
            return wrong(key, *v, "a number");
        }
        return std::optional<double>(v->get<double>());
    }

    Result<std::int64_t> integer(const char* key, std::int64_t fallback) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return fallback;
        }
        if (v->is_number_integer()) {
            return v->get<std::int64_t>();
        }
        if (v->is_number_unsigned()) {
            // Beyond the signed range (smaller ones read as integers above).
            return wrong(key, *v, "a whole number within the 64-bit range");
        }
        return wrong(key, *v, "a whole number");
    }

    // A list field that defaults to empty; null is not a list.
    Result<const json*> list(const char* key) const
    {
        const json* v = find(key);
        if (v == nullptr) {
            return static_cast<const json*>(nullptr);
        }
        if (!v->is_array()) {
            return wrong(key, *v, "a list");
        }
        return v;
    }

    tl::unexpected<Error> missing(const char* key) const
    {
        return fail(format("missing field `{}` in {}", key, m_record));
    }
    tl::unexpected<Error> wrong(const char* key, const json& got, const char* expected) const
    {
        return fail(format("invalid type: {}, expected {} for `{}` in {}", describe_json_value(got), expected, key,
                           m_record));
    }

private:
    const json& m_object;
    std::string m_record;
};

constexpr const char* PROFILE_FIELDS[] = {"id",      "name",   "icon",    "scene",        "transition", "sources",
                                          "inputs",  "devices", "launch_group", "apps",  "sort"};

// The record's fields as an object: the value itself, or for the accepted
// array form an object built in `built`. Never a copy of the value.
Result<const json*> as_object(const json& value, json& built, const char* record, const char* const* fields,
                              std::size_t count)
{
    if (value.is_object()) {
        return &value;
    }
    if (value.is_array() && value.size() == count) {
        built = json::object();
        for (std::size_t i = 0; i < count; ++i) {
            built[fields[i]] = value[i];
        }
        return &built;
    }
    return fail(format("invalid type: {}, expected {}", describe_json_value(value), record));
}

Result<SourceVis> read_source(const json& value)
{
    static constexpr const char* fields[] = {"scene", "source", "visible"};
    json built;
    TRY_ASSIGN(const json* object, as_object(value, built, "a SourceVis", fields, 3));
    Reader r(*object, "a SourceVis");
    SourceVis s;
    TRY_ASSIGN(s.scene, r.text("scene", std::nullopt));
    TRY_ASSIGN(s.source, r.text("source", std::nullopt));
    TRY_ASSIGN(s.visible, r.boolean("visible"));
    return s;
}

Result<InputSet> read_input(const json& value)
{
    static constexpr const char* fields[] = {"name", "muted", "volume_db"};
    json built;
    TRY_ASSIGN(const json* object, as_object(value, built, "an InputSet", fields, 3));
    Reader r(*object, "an InputSet");
    InputSet s;
    TRY_ASSIGN(s.name, r.text("name", std::nullopt));
    TRY_ASSIGN(s.muted, r.opt_bool("muted"));
    TRY_ASSIGN(s.volume_db, r.opt_number("volume_db"));
    return s;
}

Result<DeviceSet> read_device(const json& value)
{
    static constexpr const char* fields[] = {"id", "name", "volume", "muted"};
    json built;
    TRY_ASSIGN(const json* object, as_object(value, built, "a DeviceSet", fields, 4));
    Reader r(*object, "a DeviceSet");
    DeviceSet d;
    TRY_ASSIGN(d.id, r.text("id", std::nullopt));
    TRY_ASSIGN(d.name, r.text("name", std::nullopt));
    TRY_ASSIGN(auto volume, r.opt_number("volume"));
    if (volume) {
        if (std::fabs(*volume) > std::numeric_limits<float>::max()) {
            return r.wrong("volume", object->at("volume"), "a 32-bit number");
        }
        d.volume = static_cast<float>(*volume);
    }
    TRY_ASSIGN(d.muted, r.opt_bool("muted"));
    return d;
}

template <typename T, typename F>
Result<std::vector<T>> read_list(const json* list, F read_one)
{
    std::vector<T> out;
    if (list == nullptr) {
        return out;
    }
    out.reserve(list->size());
    for (const auto& item : *list) {
        TRY_ASSIGN(T one, read_one(item));
        out.push_back(std::move(one));
    }
    return out;
}

ordered_json opt(const std::optional<std::string>& v)
{
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

bool blank(std::string_view text)
{
    // Unicode white space: the ASCII blanks, U+0085, U+00A0, U+1680,
    // U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
            ++i;
            continue;
        }
        auto rest = text.substr(i);
        auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
        if (starts("\xc2\x85") || starts("\xc2\xa0")) {
            i += 2;
            continue;
        }
        if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
            starts("\xe2\x81\x9f") || starts("\xe3\x80\x80")) {
            i += 3;
            continue;
        }
        if (rest.size() >= 3 && static_cast<unsigned char>(rest[0]) == 0xe2 &&
            static_cast<unsigned char>(rest[1]) == 0x80 && static_cast<unsigned char>(rest[2]) >= 0x80 &&
            static_cast<unsigned char>(rest[2]) <= 0x8a) {
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

Result<Profile> read_profile(const json& value)
{
    json built;
    TRY_ASSIGN(const json* object, as_object(value, built, "a Profile", PROFILE_FIELDS, 11));
    Reader r(*object, "a Profile");
    Profile p;
    TRY_ASSIGN(p.id, r.text("id", std::string()));
    TRY_ASSIGN(p.name, r.text("name", std::nullopt));
    TRY_ASSIGN(p.icon, r.text("icon", std::string()));
    TRY_ASSIGN(p.scene, r.opt_text("scene"));
    TRY_ASSIGN(p.transition, r.opt_text("transition"));
    TRY_ASSIGN(const json* sources, r.list("sources"));
    TRY_ASSIGN(p.sources, read_list<SourceVis>(sources, read_source));
    TRY_ASSIGN(const json* inputs, r.list("inputs"));
    TRY_ASSIGN(p.inputs, read_list<InputSet>(inputs, read_input));
    TRY_ASSIGN(const json* devices, r.list("devices"));
    TRY_ASSIGN(p.devices, read_list<DeviceSet>(devices, read_device));
    TRY_ASSIGN(p.launch_group, r.opt_text("launch_group"));
    TRY_ASSIGN(const json* apps, r.list("apps"));
    TRY_ASSIGN(p.apps, read_list<std::string>(apps, [](const json& v) -> Result<std::string> {
        if (!v.is_string()) {
            return fail(format("invalid type: {}, expected a string for an app id in `apps`", describe_json_value(v)));
        }
        return v.get<std::string>();
    }));
    TRY_ASSIGN(p.sort, r.integer("sort", 0));
    return p;
}

namespace {

// Finds the first field that one record of a profile's text names twice.
// Keys that are not fields are ignored, also when repeated.
class RepeatedFields {
public:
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
        static const Record profile{"a Profile", {std::begin(PROFILE_FIELDS), std::end(PROFILE_FIELDS)}};
        static const Record source{"a SourceVis", {"scene", "source", "visible"}};
        static const Record input{"an InputSet", {"name", "muted", "volume_db"}};
        static const Record device{"a DeviceSet", {"id", "name", "volume", "muted"}};
        if (m_frames.empty()) {
            return &profile;
        }
        // An entry of one of the profile's own lists.
        if (m_frames.size() == 2 && !m_frames[1].object && m_frames[0].record == &profile) {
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
    RepeatedFields repeated;
    auto value = json::parse(
        text.begin(), text.end(),
        [&repeated](int, nlohmann::json::parse_event_t event, json& parsed) { return repeated.on(event, parsed); },
        false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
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
        devices.push_back({{"id", d.id},
                           {"name", d.name},
                           {"volume", d.volume ? ordered_json(static_cast<double>(*d.volume)) : ordered_json(nullptr)},
                           {"muted", d.muted ? ordered_json(*d.muted) : ordered_json(nullptr)}});
    }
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
    fields.reserve(5);
    fields.emplace("area", c.area);
    fields.emplace("what", c.what);
    fields.emplace("from", c.from);
    fields.emplace("to", c.to);
    fields.emplace("on_air", c.on_air);
    return out;
}

Result<Profile> save_profile(Store& db, const json& value)
{
    auto read = read_profile(value);
    if (!read) {
        return fail("Invalid profile: " + read.error().message);
    }
    Profile p = std::move(*read);
    p.id = ensure_id(p.id, "prof");
    if (blank(p.name)) {
        return fail("Name the profile.");
    }
    auto stored = db.put_record(PROFILES_TABLE, p.id, p.sort, json::parse(write_profile(p).dump()));
    if (!stored) {
        return fail(stored.error().message);
    }
    return p;
}

}  // namespace vantore
