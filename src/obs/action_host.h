#pragma once

// What acts for the user: automations, profiles, the assistant and the Link
// server reach OBS, audio devices, apps, profiles, notifications, clips, the
// opener, the clock, the process report and the live state through this one
// surface, never through each other's state. Core is its one implementation.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "obs/obs_client.h"

namespace vantore {

class ActionHost {
public:
    template <typename T>
    using Future = boost::asio::awaitable<Result<T>>;

    virtual ~ActionHost() = default;

    // 1. A copy of the mirrored OBS state.
    virtual ObsState obs_state() const = 0;
    // 2. One obs-websocket request; the request's error text on failure.
    virtual Future<nlohmann::json> obs_request(std::string request_type, nlohmann::json request_data) = 0;
    // 3. Drops the OBS connection and wakes the connection task to connect again.
    virtual void obs_reconnect() = 0;
    // 4. A copy of the cached audio endpoint list.
    virtual std::vector<nlohmann::json> audio_devices() const = 0;
    // 5. Volume (0..1) and mute of one audio endpoint.
    virtual Result<void> set_audio_device(const std::string& id, std::optional<float> volume,
                                          std::optional<bool> muted) = 0;
    // 6. Starts a launcher app, also when it already runs.
    virtual Future<std::string> launch_app(std::string app_id) = 0;
    // 7. Runs a launch group: its step lines joined with " · ".
    virtual Future<std::string> launch_group(std::string group_id) = 0;
    // 8. Whether the launcher app of this id runs now; false for unknown ids.
    virtual bool app_running(const std::string& app_id) = 0;
    // 9. Applies a saved profile.
    virtual Future<std::string> apply_profile(std::string id, bool allow_live) = 0;
    // 10. The id of the profile applied last.
    virtual std::optional<std::string> active_profile() const = 0;
    // 11. A user notification, never deduplicated.
    virtual void notify(std::string_view category, std::string_view priority, std::string_view title,
                        std::string_view body) = 0;
    // 12. Asks the clip app to save a clip.
    virtual Future<std::string> save_clip(std::string reason) = 0;
    // 13. Opens any target with the desktop's handler, unchecked.
    virtual Result<void> open_path(const std::string& target) = 0;
    // 14. Opens http:// and https:// addresses and "ms-settings:" pages only.
    virtual Result<void> open_url(const std::string& target) = 0;
    // 15. Minutes since local midnight, 0..1439.
    virtual std::uint32_t local_minutes() const = 0;
    // 16.
    virtual Future<nlohmann::json> storage_report() = 0;
    // 17. The process report, made on the blocking pool.
    virtual Future<nlohmann::json> top_processes() = 0;
    // 18. Goes live (OBS, else the capture studio) or ends the stream.
    virtual Future<std::string> set_live(bool start) = 0;
    // 19., 20.
    virtual Future<std::string> chat_say(std::string message) = 0;
    virtual Future<std::string> chat_poll(std::string question, std::vector<std::string> options,
                                          std::int32_t seconds) = 0;

    // 21. Which of these launcher apps run now, from one look at the processes
    // for all of them; unknown ids don't run. Here app_running asks for each.
    virtual boost::asio::awaitable<std::set<std::string>> apps_running_now(std::vector<std::string> app_ids)
    {
        std::set<std::string> running;
        for (const auto& id : app_ids) {
            if (app_running(id)) {
                running.insert(id);
            }
        }
        co_return running;
    }
};

}  // namespace vantore
