// The PC monitor: the System page's fast sampling and its history charts.

#include "app/state/core.h"
#include "commands/bodies.h"
#include "sysmon/system_monitor.h"

namespace vantore {

Result<Reply> cmd_sys_visible(const CommandContext& ctx, const Args& args)
{
    return Reply(ctx.c().sysmon->sys_visible(args.yes_no(0)));
}

Result<Reply> cmd_sys_history(const CommandContext& ctx, const Args& args)
{
    auto& core = ctx.c();
    auto history = core.sysmon->sys_history(args.opt_u32(0), *core.db);
    if (!history) {
        return fail(history.error());
    }
    return Reply(std::move(*history));
}

}  // namespace vantore
