// Audio devices as the page lists them.

#include "commands/bodies.h"
#include "app/state/core.h"

namespace vantore {

Result<Reply> cmd_audio_list(const CommandContext& ctx, const Args&)
{
    const auto& audio = *ctx.c().audio;
    ordered_json reply = ordered_json::object();
    reply["supported"] = audio.supported();
    reply["devices"] = audio.devices();
    return Reply(std::move(reply));
}

}  // namespace vantore
