#pragma once

// The app launcher as the rest of the program sees it: the stored apps and
// launch groups, which apps run, starting and closing them, running a launch
// group and the apps found on this PC.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/opener.h"

namespace vantore {

class Store;
class Runtime;
class SystemMonitor;

class Launcher {
public:
    virtual ~Launcher() = default;

    // The stored apps that read, in list order, each in its stored form.
    virtual std::vector<nlohmann::json> load_apps() = 0;
    // {id: {running, pids}} for the given apps, from one look at the processes.
    virtual nlohmann::json running_apps(const std::vector<nlohmann::json>& apps) = 0;
    // The same for every stored app from the last look at all of them (the
    // page's list or look_at_running_apps), when that look is at most
    // `max_age` old and no app was saved, deleted, started or closed here
    // since; null otherwise. Reads nothing, so the window thread may ask.
    virtual std::shared_ptr<const nlohmann::json> recent_running_apps(std::chrono::milliseconds max_age) = 0;
    // A new look at the processes for every stored app, kept for
    // recent_running_apps. Blocks.
    virtual std::shared_ptr<const nlohmann::json> look_at_running_apps() = 0;
    // Starts one stored app: its process id (0 when a web address was handed
    // to the opener), or a sentence for the user. Blocks: callers on the
    // runtime run it on the blocking pool.
    virtual Result<long> start_launcher_app(const nlohmann::json& app) = 0;
    // Runs the launch group of this id: one line per step. Its blocking steps
    // go to the blocking pool of the attached runtime.
    virtual boost::asio::awaitable<Result<std::vector<std::string>>> run_launch_group(std::string group_id) = 0;

    // The page's commands; each blocks on the database or the processes.
    // {apps, running, groups}.
    virtual Result<nlohmann::ordered_json> apps_list() = 0;
    // The app or group as stored.
    virtual Result<nlohmann::ordered_json> app_save(const nlohmann::json& app) = 0;
    virtual Result<void> app_delete(const std::string& id) = 0;
    virtual Result<nlohmann::ordered_json> group_save(const nlohmann::json& group) = 0;
    virtual Result<void> group_delete(const std::string& id) = 0;
    // The started process's id.
    virtual Result<long> app_launch(const std::string& id) = 0;
    // How many processes were asked to close.
    virtual Result<std::size_t> app_close(const std::string& id, bool confirmed) = 0;
    // Apps found on this PC that the launcher doesn't hold yet, fresh ids each call.
    virtual nlohmann::ordered_json apps_detect() = 0;
    // Hands the apps' program names to the PC monitor's watched list.
    virtual void refresh_watched_processes() = 0;

    // The runtime whose blocking pool takes a launch group's blocking steps.
    virtual void attach_runtime(Runtime* runtime) = 0;
};

// Waits between the starts of a launch group.
using LaunchPause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct LauncherParts {
    std::shared_ptr<Store> db;
    std::shared_ptr<SystemMonitor> monitor;  // may be null: no watched list
    UrlOpener opener;  // web shortcuts and link launchers
    LaunchPause pause;  // none: the runtime's timer
};

// The area's launcher over the store's `apps` and `launch_groups`.
std::shared_ptr<Launcher> create_launcher(LauncherParts parts);

// Reads the `app` and `group` arguments of the save commands strictly; the
// error is the reason shown after "invalid args".
Result<nlohmann::json> read_app_arg(const nlohmann::json& value);
Result<nlohmann::json> read_launch_group_arg(const nlohmann::json& value);

}  // namespace vantore
