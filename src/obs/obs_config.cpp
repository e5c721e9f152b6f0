/*
 * Turns the OBS settings into JSON and back. Reading is strict: read_obs_config picks the three
 * values out of an object or array, and from_parts and read_port check their types and the port's
 * range, so one bad value rejects the whole setting.
 */
#include "obs/obs_config.h"

namespace vantore {

using json = nlohmann::json;

json ObsConfig::serialize() const
{
    return json{{"host", host}, {"port", port}, {"auto_connect", auto_connect}};
}

namespace {

std::optional<std::uint16_t> read_port(const json& v)
{
    // A parsed 4455 is held as unsigned, while a json made from a C++ int is signed and takes the
    // second branch. Both accept 0 to 65535; 65536 gives none.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= 65535) {
            return static_cast<std::uint16_t>(n);
        }
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= 65535) {
            return static_cast<std::uint16_t>(n);
        }
    }
    return std::nullopt;  // fractions, negatives, texts
}

std::optional<ObsConfig> from_parts(const json& host, const json& port, const json& auto_connect)
{
    if (!host.is_string() || !auto_connect.is_boolean()) {
        return std::nullopt;
    }
    auto p = read_port(port);
    if (!p) {
        return std::nullopt;
    }
    return ObsConfig{host.get<std::string>(), *p, auto_connect.get<bool>()};
}

}  // namespace

std::optional<ObsConfig> read_obs_config(const json& value)
{
    if (value.is_object()) {
        auto h = value.find("host");
        auto p = value.find("port");
        auto a = value.find("auto_connect");
        if (h == value.end() || p == value.end() || a == value.end()) {
            return std::nullopt;
        }
        return from_parts(*h, *p, *a);
    }
    // The order is host, port, auto_connect.
    if (value.is_array() && value.size() == 3) {
        return from_parts(value[0], value[1], value[2]);
    }
    return std::nullopt;
}

}  // namespace vantore
