#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "obs/obs_config.h"

namespace vantore {

// The mirror of what matters about the external OBS, with the connection
// status and its message.
struct ObsState {
    std::string status = "disconnected";
    std::string detail = "Not connected yet";
    std::string obs_version;
    std::string current_scene;
    std::string preview_scene;
    bool studio_mode = false;
    std::vector<std::string> scenes;
    bool streaming = false;
    std::string stream_state;
    bool recording = false;
    bool record_paused = false;
    std::string record_path;
    std::string transition;
    std::int64_t transition_ms = 0;
    std::vector<std::string> transitions;
    std::vector<nlohmann::json> inputs;
    nlohmann::json special;
    nlohmann::json stream_stats;
    nlohmann::json stats;
    double connected_since = 0.0;

    // A generic object (keys in byte order); a non-finite time becomes null.
    nlohmann::json to_json() const;
};

// The connection to an external OBS. It holds the settings and password in
// force and the mirrored state; the connection task drives it.
class ObsClient {
public:
    ObsClient(EventBus events, ObsConfig config, std::string password);

    ObsState state_snapshot() const;
    ObsConfig config() const;
    void set_config(ObsConfig config);
    void set_password(std::string password);
    std::string password() const;

    // Front-end views that want audio meters.
    std::atomic<std::uint32_t> meter_listeners{0};

private:
    EventBus m_events;
    mutable std::mutex m_state_mutex;
    ObsState m_state;
    mutable std::mutex m_config_mutex;
    ObsConfig m_config;
    mutable std::mutex m_password_mutex;
    std::string m_password;
};

}  // namespace vantore
