#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantore {

// Where the external OBS listens; stored under the setting "obs".
struct ObsConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 4455;
    bool auto_connect = true;

    nlohmann::json serialize() const;  // {host, port, auto_connect}
    bool operator==(const ObsConfig&) const = default;
};

// Reads a stored value as a whole: an object with all three keys (others
// ignored) or an array of exactly the three values. Anything else gives none,
// and the caller uses the defaults.
std::optional<ObsConfig> read_obs_config(const nlohmann::json& value);

}  // namespace vantore
