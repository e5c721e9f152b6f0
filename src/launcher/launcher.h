#pragma once

// The launcher as start-up sees it: which of the stored apps run now and
// starting one.

#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vantore {

// {id: {running, pids}} for the apps that run now.
nlohmann::json running_launcher_apps(const std::vector<nlohmann::json>& apps);

// Starts one stored app: its process id, or a sentence for the user.
Result<long> start_launcher_app(const nlohmann::json& app);

}  // namespace vantore
