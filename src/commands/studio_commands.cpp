// The capture studio's page: its settings, its status and going live
// without OBS.

#include "app/state/core.h"
#include "commands/bodies.h"
#include "multistream/destinations.h"
#include "store/store.h"
#include "studio/studio_settings.h"

namespace vantore {

json studio_state_json(Core& core)
{
    // The relay first: the studio's own state only matters while the ingest
    // receives.
    bool obs_live = core.relay->receiving() && !core.studio->is_live();
    return json{{"settings", studio_settings_json(load_studio_settings(*core.db))},
                {"status", core.studio->status()},
                {"platforms_ready", core.platforms_ready()},
                {"multistream_on", load_stored_multistream(*core.db).config.enabled},
                {"obs_live", obs_live}};
}

Result<json> read_studio_settings_arg(const json& value)
{
    TRY_ASSIGN(auto settings, decode_studio_settings(value));
    return studio_settings_json(settings);
}

Result<Reply> cmd_studio_get(const CommandContext& ctx, const Args&)
{
    return Reply(studio_state_json(ctx.c()));
}

Result<Reply> cmd_studio_save(const CommandContext& ctx, const Args& args)
{
    Core& core = ctx.c();
    TRY_ASSIGN(auto settings, decode_studio_settings(args.value(0)));
    TRY(core.db->put_setting(STUDIO_SETTING, studio_settings_json(normalize_studio_settings(std::move(settings)))));
    return Reply(studio_state_json(core));
}

Result<Reply> cmd_studio_stop(const CommandContext& ctx, const Args&)
{
    Core& core = ctx.c();
    core.studio->shutdown();
    return Reply(studio_state_json(core));
}

boost::asio::awaitable<Result<Reply>> cmd_studio_go_live(CommandContext ctx, Args args)
{
    auto core = ctx.core;
    json settings = args.value(0);
    auto started = co_await core->studio->start(std::move(settings));
    if (!started) {
        co_return fail(std::move(started.error()));
    }
    co_return Reply(studio_state_json(*core));
}

}  // namespace vantore
