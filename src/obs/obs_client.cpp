#include "obs/obs_client.h"

#include <cmath>

namespace vantore {

using json = nlohmann::json;

json ObsState::to_json() const
{
    json out = json::object();
    out["status"] = status;
    out["detail"] = detail;
    out["obs_version"] = obs_version;
    out["current_scene"] = current_scene;
    out["preview_scene"] = preview_scene;
    out["studio_mode"] = studio_mode;
    out["scenes"] = scenes;
    out["streaming"] = streaming;
    out["stream_state"] = stream_state;
    out["recording"] = recording;
    out["record_paused"] = record_paused;
    out["record_path"] = record_path;
    out["transition"] = transition;
    out["transition_ms"] = transition_ms;
    out["transitions"] = transitions;
    out["inputs"] = inputs;
    out["special"] = special;
    out["stream_stats"] = stream_stats;
    out["stats"] = stats;
    out["connected_since"] = std::isfinite(connected_since) ? json(connected_since) : json(nullptr);
    return out;
}

ObsClient::ObsClient(EventBus events, ObsConfig config, std::string password)
    : m_events(std::move(events)), m_config(std::move(config)), m_password(std::move(password))
{
}

ObsState ObsClient::state_snapshot() const
{
    std::lock_guard lock(m_state_mutex);
    return m_state;
}

ObsConfig ObsClient::config() const
{
    std::lock_guard lock(m_config_mutex);
    return m_config;
}

void ObsClient::set_config(ObsConfig config)
{
    std::lock_guard lock(m_config_mutex);
    m_config = std::move(config);
}

void ObsClient::set_password(std::string password)
{
    std::lock_guard lock(m_password_mutex);
    m_password = std::move(password);
}

std::string ObsClient::password() const
{
    std::lock_guard lock(m_password_mutex);
    return m_password;
}

}  // namespace vantore
