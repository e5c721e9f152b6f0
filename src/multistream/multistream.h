#pragma once

// The multistream relay as the rest of the program sees it: Core's seat.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantore {

// The area's name: the lane its blocking work (the stream keys in the
// keyring) runs on, in order with its commands.
inline constexpr std::string_view MULTISTREAM_AREA = "multistream";

class Relay {
public:
    virtual ~Relay() = default;

    // "off", or the ingest's state.
    virtual std::string state() const = 0;
    // Ends the ingest and every destination; harmless when nothing runs.
    virtual void stop() = 0;
    // Reloads settings and starts again when enabled.
    virtual void restart() = 0;

    // The relay's status as the page shows it.
    virtual nlohmann::json status_json() const = 0;
    // Whether a producer is streaming into the ingest now.
    virtual bool receiving() const = 0;
    // The local port the ingest listens on.
    virtual std::uint16_t ingest_port() const = 0;
};

}  // namespace vantore
