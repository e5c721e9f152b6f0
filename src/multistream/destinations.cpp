/*
 * Reads, checks and writes the multistream settings, which are kept as one JSON value in the
 * store, and tells which destinations can be streamed to. Loading from the store is lenient: each
 * destination is read by itself, and those that fail are set aside with their reason and place so
 * that the rest stay usable. validate_destinations is the strict side, which tidies a config and
 * refuses what can't be tidied. Stream keys are not part of the config; they lie in the
 * SecretStore under a name made from the destination's id. Nothing is cached, so each load reads
 * the setting anew.
 */
#include "multistream/destinations.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/json_read.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace vantore {

namespace {

constexpr std::size_t MAX_NAME_CHARS = 40;
// Bytes and characters are the same here, as valid_id lets only ASCII through.
constexpr std::size_t MAX_ID_BYTES = 40;
constexpr std::uint32_t MIN_BITRATE = 1500;
constexpr std::uint32_t MAX_BITRATE = 8000;

// The views point at string literals, so they stay valid for the whole run.
struct Platform {
    std::string_view id;
    std::string_view display;
    std::string_view default_server;  // empty: none offered
};

// Ingest hosts are build configuration; the scheme and paths are what the
// platforms document for plain RTMP.
constexpr std::array<Platform, 5> PLATFORMS = {{
    {"twitch", "Twitch", "rtmp://live.twitch.tv/app"},
    {"youtube", "YouTube", "rtmp://a.rtmp.youtube.com/live2"},
    {"kick", "Kick", ""},
    {"tiktok", "TikTok LIVE", ""},
    {"custom", "Other", ""},
}};

// Refusals name neither the field nor the record: "missing field `id`",
// "invalid type: null, expected a string".
constexpr FieldWords BARE{false};
constexpr IntegerWords U32{"u32"};

// The fields of each record in declared order, for its array form.
constexpr std::array<std::string_view, 8> DESTINATION_FIELDS = {"id",      "platform", "name", "server",
                                                                "enabled", "vertical", "crop", "bitrate"};
// The first five are required; an array may leave out the others.
constexpr RecordForm DESTINATION_FORM{"struct Destination", 5, true};
// The order matters beyond the record reader: stored_destinations takes the second element of the
// array form as the destination list.
constexpr std::array<std::string_view, 2> CONFIG_FIELDS = {"enabled", "destinations"};
constexpr RecordForm CONFIG_FORM{"struct MultistreamConfig", 0, true};

// Accepts 1 to 40 ASCII letters, digits and underscores. The id becomes part of a secret's name in
// stream_key_secret.
bool valid_id(std::string_view id)
{
    if (id.empty() || id.size() > MAX_ID_BYTES) {
        return false;
    }
    for (char c : id) {
        bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!good) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Stops at the first field that fails, so the order of the reads decides which refusal is
// reported. The last three fields keep Destination's own defaults when they are absent. Values are
// checked for type only; names, servers and bitrates in range are the business of
// validate_destinations.
Result<Destination> read_destination(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, DESTINATION_FORM, DESTINATION_FIELDS));
    const json& object = record.get();
    JsonFields fields(object, BARE);
    Destination d;
    TRY_ASSIGN(d.id, fields.text("id"));
    TRY_ASSIGN(d.platform, fields.text("platform"));
    TRY_ASSIGN(d.name, fields.text("name"));
    TRY_ASSIGN(d.server, fields.text("server"));
    TRY_ASSIGN(d.enabled, fields.flag("enabled"));
    TRY_ASSIGN(d.vertical, fields.flag_or("vertical", d.vertical));
    TRY_ASSIGN(d.crop, fields.text_or("crop", d.crop));
    TRY_ASSIGN(d.bitrate, fields.unsigned_or("bitrate", d.bitrate, U32, std::numeric_limits<std::uint32_t>::max()));
    return d;
}

Result<MultistreamConfig> read_multistream_config(const json& value)
{
    TRY_ASSIGN(JsonRecord record, json_record_object(value, CONFIG_FORM, CONFIG_FIELDS));
    const json& object = record.get();
    JsonFields fields(object, BARE);
    // Both fields must be there before either is read.
    for (auto key : CONFIG_FIELDS) {
        // A value with a wrong "enabled" and no "destinations" is therefore refused for the
        // missing field, not for the wrong type.
        if (fields.find(key) == nullptr) {
            return fields.missing(key);
        }
    }
    MultistreamConfig config;
    TRY_ASSIGN(config.enabled, fields.flag("enabled"));
    TRY_ASSIGN(config.destinations, fields.list<Destination>("destinations", "a sequence", true, read_destination));
    return config;
}

// Writes the object form with every field of a destination, also those that were absent when it
// was read and hold a default. Destinations that couldn't be read are not in the config and so not
// in this output.
json multistream_config_json(const MultistreamConfig& config)
{
    json list = json::array();
    for (const auto& d : config.destinations) {
        list.push_back(json{{"id", d.id},
                            {"platform", d.platform},
                            {"name", d.name},
                            {"server", d.server},
                            {"enabled", d.enabled},
                            {"vertical", d.vertical},
                            {"crop", d.crop},
                            {"bitrate", d.bitrate}});
    }
    return json{{"enabled", config.enabled}, {"destinations", std::move(list)}};
}

namespace {

// The stored value's destination list, in either of its forms; none when the
// value has no list there.
json* stored_destinations(json& value)
{
    // The result points into the caller's value and is valid only as long as that value is neither
    // destroyed nor changed around it.
    if (value.is_object()) {
        auto it = value.find("destinations");
        return it != value.end() && it->is_array() ? &*it : nullptr;
    }
    // The array form is [enabled, destinations], such as [true, [...]]. With any other number of
    // elements it isn't this record, and no list is reported.
    if (value.is_array() && value.size() == CONFIG_FIELDS.size() && value[1].is_array()) {
        return &value[1];
    }
    return nullptr;
}

// Takes the value by copy or move because it is taken apart on the way.
StoredMultistream read_stored_multistream(json value)
{
    StoredMultistream out;
    json* list = stored_destinations(value);
    if (list == nullptr) {
        // Without a list there is nothing to rescue one by one: the value reads as a whole or the
        // defaults are used.
        auto whole = read_multistream_config(value);
        out.config = whole ? std::move(*whole) : MultistreamConfig{};
        return out;
    }
    // The switch reads with an empty list; then each destination on its own.
    json items = std::move(*list);
    *list = json::array();
    // With the list emptied, a bad destination can't make this read fail; only the rest of the
    // record can. If it does, the defaults are returned and no destination is reported as
    // unreadable.
    auto config = read_multistream_config(value);
    if (!config) {
        return out;
    }
    out.config = std::move(*config);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto one = read_destination(items[i]);
        if (one) {
            out.config.destinations.push_back(std::move(*one));
            continue;
        }
        const json* id = json_find(items[i], "id");
        // A destination that can't be read is known by its own id when that is a non-empty string,
        // otherwise by its place, "#2" for the third in the list.
        std::string key = id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()
                              ? id->get<std::string>()
                              : format("#{}", i);
        // The place counts all stored items, readable or not, so it fits the stored list and not
        // the shorter config. The item can be moved away here because the key is already a copy.
        out.unreadable.push_back(UnreadableDestination{std::move(key), one.error().message, i, std::move(items[i])});
    }
    return out;
}

}  // namespace

StoredMultistream load_stored_multistream(Store& store)
{
    auto value = store.get_setting(MULTISTREAM_SETTING);
    if (!value) {
        return {};
    }
    return read_stored_multistream(std::move(*value));
}

// Unreadable destinations are left out without a sign; a caller that must know of them needs
// load_stored_multistream.
MultistreamConfig load_multistream_config(Store& store)
{
    return load_stored_multistream(store).config;
}

// Gives back the stored value with one unreadable destination cut out and everything else as it
// was. The store itself isn't written. No value comes back when nothing is stored or no unreadable
// destination has this key; of several with the same key the first is taken.
std::optional<json> without_unreadable_destination(Store& store, std::string_view key)
{
    auto value = store.get_setting(MULTISTREAM_SETTING);
    if (!value) {
        return std::nullopt;
    }
    // The value is passed as a copy, so the original keeps its full list and the places found here
    // still fit it.
    for (const auto& bad : read_stored_multistream(*value).unreadable) {
        if (bad.key == key) {
            // Can't be null: unreadable destinations are only reported when the value has a list.
            json* list = stored_destinations(*value);
            list->erase(list->begin() + static_cast<std::ptrdiff_t>(bad.place));
            return value;
        }
    }
    return std::nullopt;
}

// Works on its own copy and returns the tidied config, or the first refusal. Spaces, long names,
// unknown crops and bitrates out of range are corrected silently; a bad name, platform, id or
// server address is refused.
Result<MultistreamConfig> validate_destinations(MultistreamConfig config)
{
    if (config.destinations.size() > MAX_DESTINATIONS) {
        return fail(format("Up to {} platforms at once.", MAX_DESTINATIONS));
    }
    for (std::size_t i = 0; i < config.destinations.size(); ++i) {
        auto& d = config.destinations[i];
        d.server = trim(d.server);
        while (!d.server.empty() && d.server.back() == '/') {
            d.server.pop_back();
        }
        auto name = trim(d.name);
        // Checked before the name is shortened, so a control character past the cut is refused as
        // well.
        if (has_control_character(name)) {
            return fail("A platform's name can't contain control characters such as line breaks or tabs.");
        }
        d.name = name.substr(0, utf8_prefix_bytes(name, MAX_NAME_CHARS));
        if (blank_name(d.name)) {
            d.name = d.platform;
        }
        if (!known_platform(d.platform)) {
            return fail(format("Unknown platform: {}", d.platform));
        }
        if (!valid_id(d.id)) {
            return fail("Bad platform id");
        }
        // Looks at the earlier destinations only, which covers each pair once. Two with the same
        // id would share one saved stream key.
        for (std::size_t k = 0; k < i; ++k) {
            if (config.destinations[k].id == d.id) {
                return fail("Two platforms have the same id");
            }
        }
        // An empty server is allowed, and such a destination merely never counts as ready. The
        // lower-case copy serves the scheme check alone; the address keeps its spelling.
        if (!d.server.empty()) {
            auto lower = ascii_lower(d.server);
            bool scheme = lower.starts_with("rtmp://") || lower.starts_with("rtmps://");
            if (!scheme || !valid_stream_key(d.server)) {
                return fail(format("{}: the server address should start with rtmp:// or rtmps://", d.name));
            }
        }
        if (d.crop != "left" && d.crop != "center" && d.crop != "right") {
            d.crop = "center";
        }
        // 500 becomes 1500 and 9000 becomes 8000.
        d.bitrate = std::clamp(d.bitrate, MIN_BITRATE, MAX_BITRATE);
    }
    return config;
}

// Takes 1 to 399 bytes without spaces or control characters. validate_destinations applies the
// same rule to server addresses.
bool valid_stream_key(std::string_view text)
{
    if (text.empty() || text.size() >= 400) {
        return false;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        // utf8_next_lenient moves i past the character it returns, which is what brings the loop
        // to its end.
        if (is_unicode_space_or_control(utf8_next_lenient(text, i))) {
            return false;
        }
    }
    return true;
}

bool has_control_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = utf8_next_lenient(text, i);
        // The control characters below space, then DEL and the range up to U+009F. A tab is
        // caught, a no-break space (U+00A0) is not.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
            return true;
        }
    }
    return false;
}

std::string platform_display_name(std::string_view platform)
{
    for (const auto& p : PLATFORMS) {
        if (p.id == platform) {
            return std::string(p.display);
        }
    }
    // An unknown id gets the same name as "custom", so the result alone doesn't tell whether the
    // platform is known.
    return "Other";
}

bool known_platform(std::string_view platform)
{
    for (const auto& p : PLATFORMS) {
        if (p.id == platform) {
            return true;
        }
    }
    return false;
}

// No value means either an unknown platform or one without a default server.
std::optional<std::string> default_server(std::string_view platform)
{
    for (const auto& p : PLATFORMS) {
        if (p.id == platform && !p.default_server.empty()) {
            return std::string(p.default_server);
        }
    }
    return std::nullopt;
}

std::string stream_key_secret(std::string_view destination_id)
{
    return std::string(MULTISTREAM_KEY_PREFIX) + std::string(destination_id);
}

// Whether a key is saved is for the caller to find out, so this needs no access to the secrets.
bool destination_ready(const Destination& d, bool key_saved)
{
    return d.enabled && !d.server.empty() && key_saved;
}

// Counts over the lenient load, so unreadable destinations are left out. The config's own enabled
// switch isn't looked at, only that of each destination.
std::size_t relay_ready_count(Store& store, SecretStore& secrets)
{
    std::size_t count = 0;
    for (const auto& d : load_multistream_config(store).destinations) {
        // The key is read only for a destination it would make ready.
        if (destination_ready(d, true) && secrets.get_secret(stream_key_secret(d.id)).has_value()) {
            ++count;
        }
    }
    return count;
}

}  // namespace vantore
