#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

class Store;
class SecretStore;

using json = nlohmann::json;

inline constexpr std::size_t MAX_DESTINATIONS = 8;
inline constexpr std::string_view MULTISTREAM_KEY_PREFIX = "multistream_key_";
inline constexpr std::string_view MULTISTREAM_SETTING = "multistream";

// One platform to stream to. The stream key is never part of it: it lives in
// the credential store as MULTISTREAM_KEY_PREFIX + id.
struct Destination {
    std::string id;
    std::string platform;
    std::string name;
    std::string server;
    bool enabled = false;
    bool vertical = false;
    std::string crop = "center";
    std::uint32_t bitrate = 4500;

    bool operator==(const Destination&) const = default;
};

struct MultistreamConfig {
    bool enabled = false;
    std::vector<Destination> destinations;

    bool operator==(const MultistreamConfig&) const = default;
};

// Strict readers of the JSON form (object or positional array); the error is
// the reader's sentence ("missing field `enabled`", ...).
Result<Destination> read_destination(const json& value);
Result<MultistreamConfig> read_multistream_config(const json& value);

// The written form, a generic value (keys in byte order).
json multistream_config_json(const MultistreamConfig& config);

// A stored destination that doesn't read: the key the page deletes it by
// (its `id` when that is text, else "#<place in the stored list>"), the
// reader's sentence and its place in the stored list.
struct UnreadableDestination {
    std::string key;
    std::string problem;
    std::size_t place = 0;
    json stored;
};

// The stored configuration read one destination at a time.
struct StoredMultistream {
    MultistreamConfig config;
    std::vector<UnreadableDestination> unreadable;
};

// The stored configuration: the destinations that read, and the others
// apart. A value whose switch or list doesn't read gives the default (off,
// empty). Read afresh on every call.
StoredMultistream load_stored_multistream(Store& store);
// Its readable part.
MultistreamConfig load_multistream_config(Store& store);

// The stored value with the unreadable destination of this key taken out;
// none when there is none of that key.
std::optional<json> without_unreadable_destination(Store& store, std::string_view key);

// Normalises every destination in place, or answers the first problem as a
// sentence for the user.
Result<MultistreamConfig> validate_destinations(MultistreamConfig config);

// 1 to 399 bytes, no white space and no control character.
bool valid_stream_key(std::string_view text);

// Whether the text holds a control character (C0, DEL or C1).
bool has_control_character(std::string_view text);

// "Twitch", "YouTube", "Kick", "TikTok LIVE", else "Other".
std::string platform_display_name(std::string_view platform);

// Whether the platform is one of the five known ids.
bool known_platform(std::string_view platform);

// The server offered for a new destination of the platform, or none.
std::optional<std::string> default_server(std::string_view platform);

std::string stream_key_secret(std::string_view destination_id);

// Whether a destination can go live: enabled, with a server and a stored key.
bool destination_ready(const Destination& d, bool key_saved);

// How many destinations can go live now: enabled, with a server and with a
// stored stream key. The master switch is not consulted.
std::size_t relay_ready_count(Store& store, SecretStore& secrets);

}  // namespace vantore
