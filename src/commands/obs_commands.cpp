// The OBS commands: connection settings, reconnect, audio meters, and the
// page's window onto OBS (allowed requests, previews, scene items).

#include <boost/asio/use_awaitable.hpp>

#include "app/state/core.h"
#include "commands/bodies.h"
#include "core/text.h"
#include "multistream/destinations.h"
#include "obs/obs_client.h"
#include "obs/obs_mirror.h"
#include "obs/obs_protocol.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace vantore {

namespace asio = boost::asio;

namespace {

// Counts bytes, not characters, so a host with accented letters reaches the limit sooner.
constexpr std::size_t HOST_MAX_BYTES = 100;
constexpr std::string_view BAD_HOST = "Enter OBS's address, e.g. 127.0.0.1";

// Shared by the reconnect command and by saving new settings. The client must already hold the
// settings it should connect with.
void reconnect(ObsClient& obs)
{
    obs.close_connection();
    obs.wake();
}

Result<Reply> reply_or_error(const ObsReply& reply)
{
    if (!reply) {
        return tl::unexpected(reply.error());  // the sentence, and the code for the page
    }
    return Reply(*reply);
}

// Checks the host, writes the stores, then updates the running client and reconnects. Each failure
// returns before the client is touched, so a refused host or a failed write leaves the present
// connection alone.
Result<void> save_obs_config(Core& core, std::string_view host, std::uint16_t port, bool auto_connect,
                             const std::optional<std::string>& password)
{
    auto clean = trim(host);
    if (clean.empty() || host.size() > HOST_MAX_BYTES || host.find('/') != std::string_view::npos) {
        return fail(Error(std::string(BAD_HOST)).on_field("host"));
    }
    ObsConfig config{clean, port, auto_connect};
    auto stored = core.db->put_setting("obs", config.serialize());
    if (!stored) {
        return fail(stored.error().message);
    }
    // No password given means the stored one, its flag and the client's copy all stay. An empty
    // password is a given one: it is written, and the flag turns off.
    if (password) {
        TRY(core.secrets->set_secret("obs_password", *password));
        core.set_obs_password_set(!password->empty());
    }
    core.obs->set_config(config);
    if (password) {
        core.obs->set_password(*password);
    }
    // Comes last so that the new connection is made with the new address and password.
    reconnect(*core.obs);
    return ok();
}

}  // namespace

Result<Reply> cmd_obs_configure(const CommandContext& ctx, const Args& args)
{
    TRY(save_obs_config(ctx.c(), args.text(0), args.u16(1), args.yes_no(2), args.opt_text(3)));
    return ok_reply();
}

Result<Reply> cmd_obs_reconnect(const CommandContext& ctx, const Args&)
{
    reconnect(*ctx.c().obs);
    return ok_reply();
}

Result<Reply> cmd_obs_meters(const CommandContext& ctx, const Args& args)
{
    auto& obs = *ctx.c().obs;
    if (args.yes_no(0)) {
        // fetch_add returns the count before the addition, so only the first listener (0 to 1)
        // makes the client identify again; a second one (1 to 2) just joins.
        if (obs.meter_listeners.fetch_add(1) == 0) {
            obs.reidentify();
        }
        return ok_reply();
    }
    auto count = obs.meter_listeners.load();
    // Takes one off only while the count is above zero. When another thread changes it in between,
    // the failed exchange loads the new value into count and the test runs again. An "off" without
    // an "on" therefore leaves the count at 0.
    while (count > 0 && !obs.meter_listeners.compare_exchange_weak(count, count - 1)) {}
    if (obs.meter_listeners.load() == 0) {
        obs.reidentify();
    }
    return ok_reply();
}

asio::awaitable<Result<Reply>> cmd_obs_request(CommandContext ctx, Args args)
{
    auto type = args.text(0);
    // The page names the request type itself, so it is checked against the allowed ones before
    // anything is sent to OBS.
    if (!obs_request_allowed(type)) {
        co_return fail(type + " isn't available from VANTORE.");
    }
    auto data = args.opt_json(1).value_or(json::object());
    auto obs = ctx.c().obs;
    auto reply = co_await obs->request(type, std::move(data));
    // Matches by prefix, so "SetInputMute" and its like count too. The inputs are listed again
    // only after a successful request, and the result of that listing isn't looked at: the page
    // gets the reply to its own request.
    if (reply && (type.rfind("SetInput", 0) == 0 || type == "ToggleInputMute")) {
        // So that the next snapshot already shows the changed input.
        co_await list_obs_inputs(obs);
    }
    co_return reply_or_error(reply);
}

asio::awaitable<Result<Reply>> cmd_obs_preview(CommandContext ctx, Args args)
{
    auto obs = ctx.c().obs;
    // Without a named source the preview shows the current scene of the client's latest snapshot.
    auto source = args.opt_text(0).value_or(obs->state_snapshot().current_scene);
    json data = json::object();
    data["sourceName"] = source;
    data["imageFormat"] = "jpg";
    data["imageWidth"] = 480;
    data["imageCompressionQuality"] = 70;
    std::string type = "GetSourceScreenshot";
    auto reply = co_await obs->request(std::move(type), std::move(data));
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    co_return Reply(json_member(*reply, "imageData"));
}

asio::awaitable<Result<Reply>> cmd_obs_scene_items(CommandContext ctx, Args args)
{
    json data = json::object();
    data["sceneName"] = args.text(0);
    std::string type = "GetSceneItemList";
    auto reply = co_await ctx.c().obs->request(std::move(type), std::move(data));
    if (!reply) {
        co_return tl::unexpected(reply.error());
    }
    co_return Reply(json_member(*reply, "sceneItems"));
}

}  // namespace vantore
