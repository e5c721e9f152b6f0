// The Settings page's own commands: its three settings, start at log-in and
// the logs folder.

#include <array>

#include "app/state/core.h"
#include "commands/bodies.h"
#include "core/runtime.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/updater.h"
#include "store/store.h"

namespace vantore {

namespace {

// The only settings the page may read and write itself; every other key
// belongs to an area that checks what it stores.
constexpr std::array<std::string_view, 3> PAGE_SETTINGS = {"dashboard", "ui", "close_to_tray"};

Result<void> check_page_setting(std::string_view key)
{
    for (auto name : PAGE_SETTINGS) {
        if (key == name) {
            return ok();
        }
    }
    return fail("Unknown setting");
}

Result<Reply> autostart_state(Autostart& autostart)
{
    TRY_ASSIGN(bool on, autostart.is_enabled());
    return Reply(json(on));
}

}  // namespace

Result<Reply> cmd_settings_get(const CommandContext& ctx, const Args& args)
{
    const auto& key = args.text(0);
    TRY(check_page_setting(key));
    // Never written, or unreadable: null, which the page takes as its default.
    return Reply(ctx.c().db->get_setting(key).value_or(json(nullptr)));
}

Result<Reply> cmd_settings_set(const CommandContext& ctx, const Args& args)
{
    const auto& key = args.text(0);
    TRY(check_page_setting(key));
    auto stored = ctx.c().db->put_setting(key, args.value(1));
    if (!stored) {
        return fail(stored.error().message);
    }
    return ok_reply();
}

Result<Reply> cmd_autostart_get(const CommandContext& ctx, const Args&)
{
    TRY_ASSIGN(Autostart * autostart, ctx.app->autostart());
    return autostart_state(*autostart);
}

Result<Reply> cmd_autostart_set(const CommandContext& ctx, const Args& args)
{
    TRY_ASSIGN(Autostart * autostart, ctx.app->autostart());
    if (args.yes_no(0)) {
        TRY(autostart->enable());
    } else {
        TRY(autostart->disable());
    }
    // The state actually reached, not the one asked for.
    return autostart_state(*autostart);
}

Result<Reply> cmd_open_logs(const CommandContext& ctx, const Args&)
{
    auto logs = data_dir() / "logs";
    TRY(ctx.c().opener(logs.string()));
    return ok_reply();
}

boost::asio::awaitable<Result<Reply>> cmd_update_install(CommandContext ctx, Args)
{
    // The download blocks far longer than a keyring call; it runs on the
    // updater's own lane, never on a worker or another area's lane. The
    // work holds a plain pointer: `ctx` keeps the handle alive meanwhile, and
    // g++ 12 destroys non-trivial closures in coroutine frames twice.
    AppHandle* app = ctx.app.get();
    auto install = [app] { return app->install_update(); };
    auto installed = co_await ctx.runtime->run_in_lane(UPDATE_LANE, std::move(install));
    if (!installed) {
        co_return tl::unexpected(installed.error());
    }
    co_return Reply(std::move(*installed));
}

}  // namespace vantore
