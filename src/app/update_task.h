#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "platform/updater.h"

namespace vantore {

class Core;

// What updating needs of the shell and of the rest of the program.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // The configured updater, or why there is none.
    virtual Result<std::unique_ptr<Updater>> updater() = 0;
    // True while anything streams, records, links or keeps a replay buffer:
    // an update never cuts one.
    virtual bool busy() = 0;
    virtual void toast(const std::string& title, const std::string& body) = 0;
    // Asks the program to end and start the installed version in its place.
    virtual void restart() = 0;
};

struct UpdateTiming {
    std::chrono::milliseconds first_check{std::chrono::seconds(20)};
    std::chrono::milliseconds between_passes{std::chrono::seconds(3600)};
    std::chrono::milliseconds busy_recheck{std::chrono::seconds(60)};
};

// Whether OBS or the capture studio streams or records, or the built-in
// studio streams, records, links to another PC or keeps a replay buffer.
bool outputs_busy(const Core& core);

// One pass: check, download, hold back while busy, toast, install, restart.
// The transfers and the installation run on the runtime's "update" lane.
asio::awaitable<void> run_update_pass(Runtime& runtime, UpdateHost& host, UpdateTiming timing);

// The update task: a first pass shortly after start, then one an hour after
// the end of the previous one, for the life of the process.
asio::awaitable<void> run_update_task(Runtime& runtime, std::shared_ptr<UpdateHost> host, UpdateTiming timing = {});

// The `update_install` command: at once, without waiting or a toast. After an
// installation the program restarts, so the reply is not seen.
Result<nlohmann::json> update_install(UpdateHost& host);

}  // namespace vantore
