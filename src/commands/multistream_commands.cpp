// The Multistream page: the destination list with its stream keys, the
// relay's state, and pointing OBS at the relay's local ingest.

#include <algorithm>
#include <set>

#include "app/state/core.h"
#include "commands/bodies.h"
#include "core/text.h"
#include "multistream/destinations.h"
#include "multistream/relay.h"
#include "obs/obs_client.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace vantore {

json multistream_state(Core& core)
{
    auto stored = load_stored_multistream(*core.db);
    const auto& config = stored.config;
    json keys_saved = json::object();
    std::size_t ready = 0;
    for (const auto& d : config.destinations) {
        bool saved = core.secrets->get_secret(stream_key_secret(d.id)).has_value();
        keys_saved[d.id] = saved;
        if (destination_ready(d, saved)) {
            ++ready;
        }
    }
    // The stage's count of ready platforms, from the same reads (the state
    // follows every save of the destinations or their keys).
    core.set_platforms_ready(ready);
    json defaults = json::object();
    for (const char* platform : {"twitch", "youtube"}) {
        defaults[platform] = default_server(platform).value_or("");
    }
    json unreadable = json::array();
    for (const auto& bad : stored.unreadable) {
        unreadable.push_back(json{{"id", bad.key}, {"problem", bad.problem}});
    }
    return json{{"config", multistream_config_json(config)}, {"unreadable", std::move(unreadable)},
                {"defaults", std::move(defaults)},           {"keys_saved", std::move(keys_saved)},
                {"obs_key", ingest_key(*core.db)},           {"obs_server", ingest_server(core.relay->ingest_port())},
                {"status", core.relay->status_json()}};
}

Result<json> read_multistream_config_arg(const json& value)
{
    TRY_ASSIGN(auto config, read_multistream_config(value));
    return multistream_config_json(config);
}

Result<json> read_stream_keys_arg(const json& value)
{
    if (!value.is_object()) {
        return fail("invalid type: " + std::string(value.type_name()) + ", expected a map");
    }
    for (const auto& [id, key] : value.items()) {
        if (!key.is_string()) {
            return fail("invalid type: " + std::string(key.type_name()) + ", expected a string");
        }
    }
    return value;
}

Result<Reply> cmd_multistream_get(const CommandContext& ctx, const Args&)
{
    return Reply(multistream_state(ctx.c()));
}

Result<Reply> cmd_multistream_save(const CommandContext& ctx, const Args& args)
{
    Core& core = ctx.c();
    if (core.relay->receiving()) {
        return fail("You're live through VANTORE right now. Stop streaming in OBS, then save your changes.");
    }
    TRY_ASSIGN(auto read, read_multistream_config(args.value(0)));
    TRY_ASSIGN(auto config, validate_destinations(std::move(read)));

    // Every key is checked before any is written, so a refused save leaves
    // the stored keys as they were.
    std::set<std::string> ids;
    for (const auto& d : config.destinations) {
        ids.insert(d.id);
    }
    std::vector<std::pair<std::string, std::string>> new_keys;
    for (const auto& [id, value] : args.value(1).items()) {
        auto key = trim(value.get_ref<const std::string&>());
        if (key.empty() || ids.count(id) == 0) {
            continue;
        }
        if (!valid_stream_key(key)) {
            return fail("A stream key can't contain spaces.");
        }
        new_keys.emplace_back(id, std::move(key));
    }
    for (const auto& [id, key] : new_keys) {
        TRY(core.secrets->set_secret(stream_key_secret(id), key));
    }

    auto previous = load_stored_multistream(*core.db);
    // Destinations that don't read stay stored, after the others, until the
    // page deletes them.
    json value = multistream_config_json(config);
    for (auto& bad : previous.unreadable) {
        value["destinations"].push_back(std::move(bad.stored));
    }
    if (auto stored = core.db->put_setting(MULTISTREAM_SETTING, value); !stored) {
        return fail(stored.error().message);
    }
    // Only once the new list is stored: a failed save must not lose a key.
    for (const auto& d : previous.config.destinations) {
        if (ids.count(d.id) == 0) {
            core.secrets->delete_secret(stream_key_secret(d.id));
        }
    }
    core.relay->restart();
    return Reply(multistream_state(core));
}

Result<Reply> cmd_multistream_forget(const CommandContext& ctx, const Args& args)
{
    Core& core = ctx.c();
    const std::string& key = args.text(0);
    // Only a destination that doesn't read is deleted on its own; the others
    // go with a save of the list.
    if (auto value = without_unreadable_destination(*core.db, key)) {
        TRY(core.db->put_setting(MULTISTREAM_SETTING, *value));
        // Its stream key goes with it, unless a readable destination has the same id.
        const auto& left = load_multistream_config(*core.db).destinations;
        bool shared = std::any_of(left.begin(), left.end(), [&key](const Destination& d) { return d.id == key; });
        if (!key.starts_with('#') && !shared) {
            core.secrets->delete_secret(stream_key_secret(key));
        }
    }
    return Reply(multistream_state(core));
}

boost::asio::awaitable<Result<Reply>> cmd_multistream_login(CommandContext ctx, Args args)
{
    Core& core = ctx.c();
    if (core.relay->receiving()) {
        co_return fail("You're live through VANTORE. Stop streaming in OBS first.");
    }
    auto config = load_multistream_config(*core.db);
    const Destination* found = nullptr;
    for (const auto& d : config.destinations) {
        if (d.id == args.text(0)) {
            found = &d;
        }
    }
    if (found == nullptr) {
        co_return fail("Save this platform first.");
    }
    if (found->platform == "custom" || !known_platform(found->platform)) {
        co_return fail("This platform doesn't offer a sign-in. Paste its server URL and stream key.");
    }
    // Platform sign-in comes with the accounts area.
    co_return fail(format("Signing in to {} isn't available yet. Paste its server URL and stream key.",
                          platform_display_name(found->platform)));
}

boost::asio::awaitable<Result<Reply>> cmd_multistream_setup_obs(CommandContext ctx, Args)
{
    Core& core = ctx.c();
    if (core.obs->state_snapshot().streaming) {
        co_return fail("OBS is live. Stop streaming first, then set it up.");
    }
    json data = {{"streamServiceType", "rtmp_custom"},
                 {"streamServiceSettings",
                  {{"server", ingest_server(core.relay->ingest_port())},
                   {"key", ingest_key(*core.db)},
                   {"use_auth", false},
                   {"bwtest", false}}}};
    std::string type = "SetStreamServiceSettings";
    auto reply = co_await core.obs->request(std::move(type), std::move(data));
    if (!reply) {
        co_return fail(reply.error().message);
    }
    co_return ok_reply();
}

}  // namespace vantore
