#pragma once

// The app launcher as the rest of the program sees it: the stored apps, which
// of them run, starting one and running a launch group.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

class Store;

class Launcher {
public:
    virtual ~Launcher() = default;

    // The stored apps (rows of `apps` that are objects), in list order.
    virtual std::vector<nlohmann::json> load_apps() = 0;
    // {id: {running, pids}} for the given apps.
    virtual nlohmann::json running_apps(const std::vector<nlohmann::json>& apps) = 0;
    // Starts one stored app: its process id, or a sentence for the user. May
    // block: callers on the runtime run it on the blocking pool.
    virtual Result<long> start_launcher_app(const nlohmann::json& app) = 0;
    // Runs the launch group of this id: one line per step.
    virtual boost::asio::awaitable<Result<std::vector<std::string>>> run_launch_group(std::string group_id) = 0;
};

// The area's launcher over the store's `apps` and `launch_groups` (launcher_*.cpp).
std::shared_ptr<Launcher> create_launcher(std::shared_ptr<Store> db);

}  // namespace vantore
