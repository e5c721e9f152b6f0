// The notification centre's commands; their bodies live with the notifier.

#include "app/state/core.h"
#include "commands/bodies.h"
#include "notify/commands.h"

namespace vantore {

Result<Reply> cmd_notifications_list(const CommandContext& ctx, const Args&)
{
    return notifications_list(*ctx.c().notifier);
}

Result<Reply> cmd_notifications_read(const CommandContext& ctx, const Args& args)
{
    return notifications_read(*ctx.c().notifier, args.opt_i64(0));
}

Result<Reply> cmd_notifications_clear(const CommandContext& ctx, const Args&)
{
    return notifications_clear(*ctx.c().notifier);
}

Result<Reply> cmd_notifications_prefs(const CommandContext& ctx, const Args& args)
{
    return notifications_prefs(*ctx.c().notifier, args.value(0));
}

Result<Reply> cmd_notifications_test(const CommandContext& ctx, const Args&)
{
    return notifications_test(*ctx.c().notifier);
}

}  // namespace vantore
