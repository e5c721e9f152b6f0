/*
 * Starts the program in order: log folder and logger first, so that a store that fails to open can
 * be logged, then the store, then the core built on it.
 */
#include "lib/app.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/clock.h"
#include "core/state/core.h"
#include "logging/log.h"
#include "logging/paths.h"
#include "platform/opener.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace vantore {

int run(int /*argc*/, char** /*argv*/)
{
    auto data = data_dir();
    auto logs = data / "logs";
    std::error_code ec;
    // With ec, a filesystem failure doesn't throw, and the start goes on.
    std::filesystem::create_directories(logs, ec);
    delete_old_logs(logs, unix_now());
    install_logger(std::make_shared<FileLogger>(logs));
    log_info("vantore_lib", "Quorvane VANTORE starting");

    auto store = Store::open_in(data);
    if (!store) {
        // Also on stderr, since the logger drops lines while it has no open file.
        std::fprintf(stderr, "%s\n", store.error().text().c_str());
        log_error("vantore_lib", store.error().text());
        return 1;
    }
    auto core = Core::create(*store, make_system_secret_store(),
                             [](const std::string& target) { return url_opener(target); });
    std::printf("Quorvane VANTORE: data folder %s ready\n", data.c_str());
    return 0;
}

}  // namespace vantore
