// Audio devices: listing, volume and mute, peak levels, the sound settings.

#include "app/state/core.h"
#include "commands/bodies.h"
#include "core/runtime.h"
#include "platform/opener.h"

namespace vantore {

Result<Reply> cmd_audio_list(const CommandContext& ctx, const Args&)
{
    auto listing = ctx.c().audio->list();
    ordered_json reply = ordered_json::object();
    reply["supported"] = listing.supported;
    reply["devices"] = std::move(listing.devices);
    return Reply(std::move(reply));
}

// A drag of a slider calls this per input event: the changes of one device
// merge while one is out (AudioSetQueue), and the sends run on the audio lane.
boost::asio::awaitable<Result<Reply>> cmd_audio_set(CommandContext ctx, Args args)
{
    auto sets = ctx.c().audio_sets;
    auto lane = ctx.runtime->lane(AUDIO_AREA);
    AudioChange change{args.text(0), args.opt_f32(1), args.opt_yes_no(2)};
    Result<void> done = co_await sets->set_on(std::move(change), lane);
    if (!done) {
        co_return fail(done.error());
    }
    co_return ok_reply();
}

Result<Reply> cmd_audio_peaks(const CommandContext& ctx, const Args&)
{
    return Reply(ctx.c().audio->peaks());
}

Result<Reply> cmd_audio_open_settings(const CommandContext& ctx, const Args&)
{
    TRY(ctx.c().opener(SOUND_SETTINGS));
    return ok_reply();
}

}  // namespace vantore
