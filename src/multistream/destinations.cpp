#include "multistream/destinations.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/text.h"
#include "core/utf8.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace vantore {

namespace {

constexpr std::size_t MAX_NAME_CHARS = 40;
constexpr std::size_t MAX_ID_BYTES = 40;
constexpr std::uint32_t MIN_BITRATE = 1500;
constexpr std::uint32_t MAX_BITRATE = 8000;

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

tl::unexpected<Error> wrong_type(const json& value, std::string_view expected)
{
    return fail(format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

Result<std::string> read_text(const json& value)
{
    if (!value.is_string()) {
        return wrong_type(value, "a string");
    }
    return value.get<std::string>();
}

Result<bool> read_flag(const json& value)
{
    if (!value.is_boolean()) {
        return wrong_type(value, "a boolean");
    }
    return value.get<bool>();
}

Result<std::uint32_t> read_u32(const json& value)
{
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            return fail(format("invalid value: integer `{}`, expected u32", n));
        }
        return static_cast<std::uint32_t>(n);
    }
    if (value.is_number_integer()) {
        return fail(format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
    }
    return wrong_type(value, "u32");
}

// The fields of a record in declared order, with how each is read.
constexpr std::array<std::string_view, 8> DESTINATION_FIELDS = {"id",      "platform", "name", "server",
                                                                "enabled", "vertical", "crop", "bitrate"};
constexpr std::size_t DESTINATION_REQUIRED = 5;

Result<void> read_destination_field(Destination& d, std::size_t index, const json& value)
{
    switch (index) {
    case 0: {
        TRY_ASSIGN(d.id, read_text(value));
        break;
    }
    case 1: {
        TRY_ASSIGN(d.platform, read_text(value));
        break;
    }
    case 2: {
        TRY_ASSIGN(d.name, read_text(value));
        break;
    }
    case 3: {
        TRY_ASSIGN(d.server, read_text(value));
        break;
    }
    case 4: {
        TRY_ASSIGN(d.enabled, read_flag(value));
        break;
    }
    case 5: {
        TRY_ASSIGN(d.vertical, read_flag(value));
        break;
    }
    case 6: {
        TRY_ASSIGN(d.crop, read_text(value));
        break;
    }
    default: {
        TRY_ASSIGN(d.bitrate, read_u32(value));
        break;
    }
    }
    return ok();
}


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

Result<Destination> read_destination(const json& value)
{
    Destination d;
    if (value.is_array()) {
        if (value.size() < DESTINATION_REQUIRED || value.size() > DESTINATION_FIELDS.size()) {
            return fail(format("invalid length {}, expected struct Destination with 8 elements", value.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            TRY(read_destination_field(d, i, value[i]));
        }
        return d;
    }
    if (!value.is_object()) {
        return wrong_type(value, "struct Destination");
    }
    for (std::size_t i = 0; i < DESTINATION_FIELDS.size(); ++i) {
        auto it = value.find(DESTINATION_FIELDS[i]);
        if (it == value.end()) {
            if (i < DESTINATION_REQUIRED) {
                return fail(format("missing field `{}`", DESTINATION_FIELDS[i]));
            }
            continue;
        }
        TRY(read_destination_field(d, i, *it));
    }
    return d;
}

Result<MultistreamConfig> read_multistream_config(const json& value)
{
    const json* enabled = nullptr;
    const json* list = nullptr;
    if (value.is_array()) {
        if (value.size() != 2) {
            return fail(format("invalid length {}, expected struct MultistreamConfig with 2 elements", value.size()));
        }
        enabled = &value[0];
        list = &value[1];
    } else if (value.is_object()) {
        auto e = value.find("enabled");
        if (e == value.end()) {
            return fail("missing field `enabled`");
        }
        auto d = value.find("destinations");
        if (d == value.end()) {
            return fail("missing field `destinations`");
        }
        enabled = &*e;
        list = &*d;
    } else {
        return wrong_type(value, "struct MultistreamConfig");
    }
    MultistreamConfig config;
    TRY_ASSIGN(config.enabled, read_flag(*enabled));
    if (!list->is_array()) {
        return wrong_type(*list, "a sequence");
    }
    for (const auto& item : *list) {
        TRY_ASSIGN(auto d, read_destination(item));
        config.destinations.push_back(std::move(d));
    }
    return config;
}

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

MultistreamConfig load_multistream_config(Store& store)
{
    auto value = store.get_setting(MULTISTREAM_SETTING);
    if (!value) {
        return {};
    }
    auto config = read_multistream_config(*value);
    return config ? std::move(*config) : MultistreamConfig{};
}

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
        if (has_control_character(name)) {
            return fail("A platform's name can't contain control characters such as line breaks or tabs.");
        }
        d.name = name.substr(0, utf8_prefix_bytes(name, MAX_NAME_CHARS));
        if (d.name.empty()) {
            d.name = d.platform;
        }
        if (!known_platform(d.platform)) {
            return fail(format("Unknown platform: {}", d.platform));
        }
        if (!valid_id(d.id)) {
            return fail("Bad platform id");
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (config.destinations[k].id == d.id) {
                return fail("Two platforms have the same id");
            }
        }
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
        d.bitrate = std::clamp(d.bitrate, MIN_BITRATE, MAX_BITRATE);
    }
    return config;
}

bool valid_stream_key(std::string_view text)
{
    if (text.empty() || text.size() >= 400) {
        return false;
    }
    std::size_t i = 0;
    while (i < text.size()) {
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

std::size_t relay_ready_count(Store& store, SecretStore& secrets)
{
    std::size_t count = 0;
    for (const auto& d : load_multistream_config(store).destinations) {
        if (d.enabled && !d.server.empty() && secrets.get_secret(stream_key_secret(d.id)).has_value()) {
            ++count;
        }
    }
    return count;
}

}  // namespace vantore
