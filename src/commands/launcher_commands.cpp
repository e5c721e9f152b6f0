// The Launcher page: apps, launch groups, starting and closing apps, and the
// apps found on this PC.

#include "app/state/core.h"
#include "commands/bodies.h"
#include "launcher/launcher.h"

namespace vantore {

namespace {

// The JSON is moved into the reply as ordered_json, so the page gets its fields in the order the
// launcher wrote them. An error passes through unchanged.
Result<Reply> ordered(Result<ordered_json> value)
{
    if (!value) {
        return fail(value.error());
    }
    return Reply(std::move(*value));
}

// For launcher calls that give nothing back: success becomes the plain `{"ok":true}` reply.
Result<Reply> ok_or(Result<void> done)
{
    if (!done) {
        return fail(done.error());
    }
    return ok_reply();
}

}  // namespace

Result<Reply> cmd_apps_list(const CommandContext& ctx, const Args&)
{
    return ordered(ctx.c().launcher->apps_list());
}

Result<Reply> cmd_apps_detect(const CommandContext& ctx, const Args&)
{
    return Reply(ctx.c().launcher->apps_detect());
}

Result<Reply> cmd_app_save(const CommandContext& ctx, const Args& args)
{
    return ordered(ctx.c().launcher->app_save(args.value(0)));
}

Result<Reply> cmd_app_delete(const CommandContext& ctx, const Args& args)
{
    return ok_or(ctx.c().launcher->app_delete(args.text(0)));
}

Result<Reply> cmd_app_launch(const CommandContext& ctx, const Args& args)
{
    auto pid = ctx.c().launcher->app_launch(args.text(0));
    if (!pid) {
        return fail(pid.error());
    }
    // A pid of 0 is still a success: a web shortcut goes to the opener and answers `{"pid":0}`.
    return Reply(json{{"pid", *pid}});
}

Result<Reply> cmd_app_close(const CommandContext& ctx, const Args& args)
{
    // The second argument is the user's confirmation. It is handed on as it came, because the
    // launcher does the refusing; a confirmed close with nothing running answers `{"asked":0}`.
    auto asked = ctx.c().launcher->app_close(args.text(0), args.yes_no(1));
    if (!asked) {
        return fail(asked.error());
    }
    return Reply(json{{"asked", *asked}});
}

Result<Reply> cmd_group_save(const CommandContext& ctx, const Args& args)
{
    return ordered(ctx.c().launcher->group_save(args.value(0)));
}

Result<Reply> cmd_group_delete(const CommandContext& ctx, const Args& args)
{
    return ok_or(ctx.c().launcher->group_delete(args.text(0)));
}

// The context and arguments are taken by value, so they live in the coroutine's frame while it is
// suspended; references could outlive what they point to.
boost::asio::awaitable<Result<Reply>> cmd_group_launch(CommandContext ctx, Args args)
{
    auto launcher = ctx.c().launcher;
    std::string group_id = args.text(0);
    Result<std::vector<std::string>> lines = co_await launcher->run_launch_group(std::move(group_id));
    if (!lines) {
        co_return fail(lines.error());
    }
    co_return Reply(json(*lines));
}

}  // namespace vantore
