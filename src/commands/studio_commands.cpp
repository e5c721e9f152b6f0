// The capture studio's page: its settings, its status and going live
// without OBS.

#include "app/state/core.h"
#include "commands/bodies.h"
#include "core/runtime.h"
#include "multistream/destinations.h"
#include "platform/capture_devices.h"
#include "store/store.h"
#include "studio/studio_settings.h"

namespace vantore {

// Answers the page's studio commands. Get, save, stop and a successful go-live all end in
// studio_state_json, so the page receives the same full snapshot from each, read anew from the
// store, the studio and the relay. Saving only writes settings, while going live hands them to the
// studio and passes its refusal on as the error. Device listing stands apart: it runs as blocking
// work and needs no Core.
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
    // Decoding and encoding again means the body receives JSON that has already passed
    // decode_studio_settings; limits are not applied here but by normalize_studio_settings in
    // cmd_studio_save.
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
    // Normalised before the write, so the store and the reply agree: a bitrate of 99999 is stored
    // and answered as 20000.
    TRY(core.db->put_setting(STUDIO_SETTING, studio_settings_json(normalize_studio_settings(std::move(settings)))));
    return Reply(studio_state_json(core));
}

Result<Reply> cmd_studio_stop(const CommandContext& ctx, const Args&)
{
    Core& core = ctx.c();
    core.studio->shutdown();
    return Reply(studio_state_json(core));
}

// The context and arguments are taken by value because the coroutine outlives its caller's
// references once it suspends.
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

json capture_devices_json(const CaptureDevices& devices)
{
    json displays = json::array();
    for (const auto& display : devices.displays) {
        displays.push_back(
            {{"index", display.index}, {"name", display.name}, {"width", display.width}, {"height", display.height}});
    }
    return json{{"mics", devices.mics}, {"cameras", devices.cameras}, {"displays", std::move(displays)}};
}

boost::asio::awaitable<Result<Reply>> studio_devices_reply(Runtime& runtime, CaptureListers listers,
                                                           std::shared_ptr<TimerSource> timers)
{
    // The work owns the listers and timers, since it runs on another thread after this frame
    // suspends.
    auto work = [listers = std::move(listers), timers = std::move(timers)] {
        return list_capture_devices(listers, *timers);
    };
    auto devices = co_await runtime.run_blocking(std::move(work));
    co_return Reply(capture_devices_json(devices));
}

boost::asio::awaitable<Result<Reply>> cmd_studio_devices(CommandContext ctx, Args)
{
    Runtime& runtime = *ctx.runtime;
    CaptureListers listers;
    auto timers = TimerSource::steady();
    co_return co_await studio_devices_reply(runtime, std::move(listers), std::move(timers));
}

}  // namespace vantore
