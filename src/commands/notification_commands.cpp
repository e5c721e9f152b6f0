// The notification centre's commands; their bodies live with the notifier.

#include <limits>

#include "app/state/core.h"
#include "commands/bodies.h"
#include "notify/commands.h"

namespace vantore {

Result<Reply> cmd_notifications_list(const CommandContext& ctx, const Args&)
{
    return notifications_list(*ctx.c().notifier);
}

// The id is optional and is passed on as it came, so the notifier's function, not this one, tells
// a missing id from a given one.
Result<Reply> cmd_notifications_read(const CommandContext& ctx, const Args& args)
{
    return notifications_read(*ctx.c().notifier, args.opt_i64(0));
}

Result<Reply> cmd_notification_delete(const CommandContext& ctx, const Args& args)
{
    // Ids beyond the signed range name no row.
    auto id = args.size(0);
    // The largest signed id is 9223372036854775807. One more would turn negative in the cast
    // below, so such an id is answered with ok before the notifier is asked: there is nothing to
    // delete.
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ok_reply();
    }
    return notification_delete(*ctx.c().notifier, static_cast<std::int64_t>(id));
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
