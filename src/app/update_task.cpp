/*
 * Finds, downloads and installs newer versions of the program, from a background loop or from a
 * command. The loop awaits one pass at a time; a pass sends its check, download and install to one
 * runtime lane and holds a finished package until the host is idle. The command takes the same
 * steps directly on its caller's thread, without the idle wait or the toast. A failed check,
 * download or install is logged by a pass but returned by the command.
 */
#include "app/update_task.h"

#include <boost/asio/steady_timer.hpp>

#include "app/state/core.h"
#include "core/text.h"
#include "logging/log.h"
#include "obs/obs_client.h"

namespace vantore {

namespace {

constexpr std::string_view LOG_TARGET = "vantore_lib";

asio::awaitable<void> wait(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

bool outputs_busy(const Core& core)
{
    auto obs = core.obs->state_snapshot();
    auto engine = core.stage->engine().status();
    return obs.streaming || obs.recording || core.studio->is_live() || engine.streaming || engine.recording ||
           engine.linking || engine.replay;
}

asio::awaitable<void> run_update_pass(Runtime& runtime, UpdateHost& host, UpdateTiming timing)
{
    auto updater = host.updater();
    // A host without an updater ends the pass without a log line; the next pass asks again.
    if (!updater) {
        co_return;
    }
    Updater& u = **updater;
    // The lambda refers to locals of this coroutine, which stay alive because the pass is
    // suspended until the lane has run it.
    auto check = [&] { return u.check(); };
    auto found = co_await runtime.run_in_lane(UPDATE_LANE, std::move(check));
    if (!found) {
        log_warn(LOG_TARGET, format("update check failed: {}", found.error().message));
        co_return;
    }
    if (!found->has_value()) {
        co_return;
    }
    const UpdateInfo& update = **found;
    log_info(LOG_TARGET, format("downloading update {}", update.version));
    auto download = [&] { return u.download(update); };
    auto package = co_await runtime.run_in_lane(UPDATE_LANE, std::move(download));
    if (!package) {
        log_warn(LOG_TARGET, format("update download failed: {}", package.error().message));
        co_return;
    }
    // The package is already here, so the version installed is the one downloaded, however long
    // this wait lasts.
    while (host.busy()) {
        co_await wait(timing.busy_recheck);
    }
    log_info(LOG_TARGET, format("installing update {}", update.version));
    host.toast("Updating VANTORE", format("Installing version {}. VANTORE will reopen in a moment.", update.version));
    auto install = [&] { return u.install(*package); };
    auto installed = co_await runtime.run_in_lane(UPDATE_LANE, std::move(install));
    if (!installed) {
        log_warn(LOG_TARGET, format("update install failed: {}", installed.error().message));
        co_return;
    }
    host.restart();
}

asio::awaitable<void> run_update_task(Runtime& runtime, std::shared_ptr<UpdateHost> host, UpdateTiming timing)
{
    co_await wait(timing.first_check);
    while (true) {
        co_await run_update_pass(runtime, *host, timing);
        co_await wait(timing.between_passes);
    }
}

Result<nlohmann::json> update_install(UpdateHost& host)
{
    TRY_ASSIGN(auto updater, host.updater());
    // TRY_ASSIGN returns a failed check to the caller; what remains is an optional that is empty
    // when nothing is newer.
    TRY_ASSIGN(auto found, updater->check());
    if (!found) {
        return fail("You're on the latest version.");
    }
    TRY_ASSIGN(auto package, updater->download(*found));
    TRY(updater->install(package));
    // The program is on its way out; the page goes with it.
    host.restart();
    return nlohmann::json{{"ok", true}};
}

}  // namespace vantore
