#pragma once

// The desktop's sound server: its outputs and inputs, their volume and mute,
// change notices and live peak levels. One connection, held for the
// program's life, that comes back by itself when the server restarts. It
// never starts a server of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vantore {

// Whether the jack or connector an endpoint plays through has something
// plugged in, as far as the server knows.
enum class PortState {
    NoPorts,  // the endpoint has no ports (virtual devices)
    Unknown,  // the server can't tell
    Available,  // plugged in
    NotAvailable,  // nothing plugged in
};

struct SoundEndpoint {
    std::string name;  // the server's stable name for it
    std::string description;  // for people; may be empty
    bool output = false;  // an output (speakers, headset) or an input
    bool monitor = false;  // an input that only mirrors an output
    std::string monitor_source;  // outputs: the input that mirrors it (for level meters)
    PortState port = PortState::NoPorts;
    double volume = 0.0;  // the loudest channel, 1.0 = the server's normal volume (may be above 1)
    bool muted = false;
};

struct SoundListing {
    std::vector<SoundEndpoint> outputs;  // in the server's order
    std::vector<SoundEndpoint> inputs;  // monitors included; callers skip them
    std::string default_output;
    std::string default_input;
};

// One endpoint's newest peak level (0..1).
struct SoundPeak {
    std::string name;
    bool output = false;
    float peak = 0.0f;
};

class SoundServer {
public:
    // The most any call waits for the server.
    static constexpr std::chrono::milliseconds CALL_LIMIT{2000};
    // Retries after a lost or failed connection: 1 s, doubling to 30 s.
    static constexpr std::chrono::milliseconds FIRST_RETRY{1000};
    static constexpr std::chrono::milliseconds LAST_RETRY{30000};
    // Level meters stay open this long after the last peaks() call.
    static constexpr std::chrono::milliseconds METER_LINGER{2000};

    // Error codes of the calls below.
    static constexpr const char* NO_SERVER = "sound.no_server";
    static constexpr const char* NO_DEVICE = "sound.no_device";
    static constexpr const char* NO_ANSWER = "sound.no_answer";
    static constexpr const char* FAILED = "sound.failed";

    // Starts connecting to the server at `address` (empty: the usual lookup,
    // PULSE_SERVER first); answers at once. `changed` runs on the
    // connection's own thread whenever an endpoint comes or goes, its jack
    // state changes, a default changes, or the connection is lost or made
    // again; it must not block. Volume and mute changes don't call it.
    static std::shared_ptr<SoundServer> connect(std::string address, std::function<void()> changed);
    virtual ~SoundServer() = default;

    // Whether the connection stands right now.
    virtual bool connected() const = 0;

    // Everything at once; fails at once when there is no server and after
    // CALL_LIMIT when it doesn't answer.
    virtual Result<SoundListing> list() = 0;

    // Scales every channel so that the loudest is at `volume` (0..1, the
    // balance kept), or sets the mute flag, of the output or input `name`.
    virtual Result<void> set_volume(const std::string& name, double volume) = 0;
    virtual Result<void> set_mute(const std::string& name, bool muted) = 0;

    // The newest peak level of every output and input that has one, outputs
    // first; answered from memory. The first call opens the meters, which
    // close METER_LINGER after the last call. Never waits.
    virtual std::vector<SoundPeak> peaks() = 0;
    // How many meters are open now.
    virtual std::size_t open_meters() const = 0;
};

}  // namespace vantore
