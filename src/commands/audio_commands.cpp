// Audio devices: listing, volume and mute, peak levels, the sound settings.

#include "app/state/core.h"
#include "commands/bodies.h"

namespace vantore {

Result<Reply> cmd_audio_list(const CommandContext& ctx, const Args&)
{
    auto listing = ctx.c().audio->list();
    ordered_json reply = ordered_json::object();
    reply["supported"] = listing.supported;
    reply["devices"] = std::move(listing.devices);
    return Reply(std::move(reply));
}

Result<Reply> cmd_audio_set(const CommandContext& ctx, const Args& args)
{
    TRY(ctx.c().set_audio_device(args.text(0), args.opt_f32(1), args.opt_yes_no(2)));
    return ok_reply();
}

Result<Reply> cmd_audio_peaks(const CommandContext& ctx, const Args&)
{
    return Reply(ctx.c().audio->peaks());
}

Result<Reply> cmd_audio_open_settings(const CommandContext& ctx, const Args&)
{
    TRY(ctx.c().opener("ms-settings:sound"));
    return ok_reply();
}

}  // namespace vantore
