// The Profiles page's commands: list, save, delete, plan, apply and capture.

#include <cmath>

#include "app/state/core.h"
#include "commands/bodies.h"
#include "core/runtime.h"
#include "obs/obs_client.h"
#include "profiles/profile_apply.h"
#include "store/store.h"

namespace vantore {

namespace {

json member_or_null(const json& object, const char* key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

// {changes, live} against the OBS state of now.
ordered_json plan_reply(const Profile& profile, Core& core, const std::set<std::string>& running)
{
    auto obs = core.obs_state();
    auto is_running = [&running](const std::string& app) { return running.count(app) > 0; };
    auto plan = plan_profile(profile, obs, core, is_running);
    ordered_json changes = ordered_json::array();
    changes.get_ref<ordered_json::array_t&>().reserve(plan.size());
    for (const auto& change : plan) {
        changes.push_back(write_change(change));
    }
    ordered_json reply = ordered_json::object();
    reply["changes"] = std::move(changes);
    reply["live"] = obs.streaming || obs.recording;
    return reply;
}

// Every profile with the key it is stored under (which Edit and Delete
// name), the unreadable rows, and the active profile.
Result<Reply> list_profiles(Core& core)
{
    auto rows = read_rows<Profile>(*core.db, PROFILES_TABLE, [](const std::string& key, const json& data) {
        return read_profile(data).map([&key](Profile p) {
            p.id = key;
            return p;
        });
    });
    if (!rows) {
        return fail(rows.error().message);
    }
    ordered_json profiles = ordered_json::array();
    for (const auto& p : rows->records) {
        profiles.push_back(write_profile(p));
    }
    auto active = core.active_profile();
    ordered_json reply = ordered_json::object();
    reply["profiles"] = std::move(profiles);
    reply["unreadable"] = unreadable_json(rows->unreadable);
    reply["active"] = active ? ordered_json(*active) : ordered_json(nullptr);
    return Reply(std::move(reply));
}

// Whether records of this many stored bytes are read on the window thread:
// reading them (the parse, the record reader, a preview's plan and the reply)
// takes up to a millisecond per 8 KiB on a busy machine
// (bench/commands_bench), so more waits for the lane. A profile as users
// make them holds well under 1 KiB.
bool read_at_once(const Result<std::uint64_t>& bytes)
{
    constexpr std::uint64_t WINDOW_READ_BYTES = 8 * 1024;
    return bytes && *bytes <= WINDOW_READ_BYTES;
}

}  // namespace

std::optional<Result<Reply>> quick_profiles_list(const CommandContext& ctx, const Args&)
{
    auto& core = ctx.c();
    if (!read_at_once(core.db->stored_bytes(PROFILES_TABLE))) {
        return std::nullopt;
    }
    return list_profiles(core);
}

boost::asio::awaitable<Result<Reply>> cmd_profiles_list(CommandContext ctx, Args)
{
    // The work holds a plain pointer: `ctx` keeps Core alive meanwhile, and
    // g++ 12 destroys non-trivial closures in coroutine frames twice.
    Core* core = ctx.core.get();
    auto list = [core] { return list_profiles(*core); };
    co_return co_await ctx.runtime->run_in_lane(PROFILES_AREA, std::move(list));
}

Result<Reply> cmd_profile_save(const CommandContext& ctx, const Args& args)
{
    TRY_ASSIGN(auto saved, save_profile(*ctx.c().db, args.value(0)));
    return Reply(write_profile(saved));
}

Result<Reply> cmd_profile_delete(const CommandContext& ctx, const Args& args)
{
    auto deleted = ctx.c().db->delete_record(PROFILES_TABLE, args.text(0));
    if (!deleted) {
        return fail(deleted.error().message);
    }
    return ok_reply();
}

// At once when the profile is small enough to read here and names no apps
// or the launcher's kept look answers for them; the task otherwise.
std::optional<Result<Reply>> quick_profile_plan(const CommandContext& ctx, const Args& args)
{
    auto& core = ctx.c();
    if (!read_at_once(core.db->stored_bytes(PROFILES_TABLE, args.text(0)))) {
        return std::nullopt;
    }
    auto profile = load_profile(*core.db, args.text(0));
    if (!profile) {
        return Result<Reply>(fail(profile.error()));
    }
    auto running = core.recently_running(profile->apps);
    if (!running) {
        return std::nullopt;
    }
    return Result<Reply>(Reply(plan_reply(*profile, core, *running)));
}

boost::asio::awaitable<Result<Reply>> cmd_profile_plan(CommandContext ctx, Args args)
{
    // Every local first: g++ 12's coroutine frames mishandle objects made
    // after an early return. The works hold plain pointers to them, as
    // g++ 12 also destroys non-trivial closures in coroutine frames twice.
    Core* core = ctx.core.get();
    std::string id = args.text(0);
    const std::string* key = &id;
    Result<Profile> profile = fail("");
    const Result<Profile>* loaded = &profile;
    std::set<std::string> running;
    const std::set<std::string>* apps_running = &running;
    ordered_json reply;
    // Reading and planning a big profile is long work: the area's lane does
    // it, never a worker that other tasks share.
    auto load = [core, key] { return load_profile(*core->db, *key); };
    auto plan = [core, loaded, apps_running] { return plan_reply(**loaded, *core, *apps_running); };
    profile = co_await ctx.runtime->run_in_lane(PROFILES_AREA, std::move(load));
    if (!profile) {
        co_return fail(profile.error());
    }
    // Whether an app runs is a look at every process: a preview takes the
    // launcher's look of the last second, else a new one on the blocking
    // pool; none at all for a profile without apps.
    running = co_await core->recent_apps_running(profile->apps);
    reply = co_await ctx.runtime->run_in_lane(PROFILES_AREA, std::move(plan));
    co_return Reply(std::move(reply));
}

Result<Reply> cmd_profile_capture(const CommandContext& ctx, const Args& args)
{
    auto& core = ctx.c();
    auto obs = core.obs_state();
    bool connected = obs.status == "connected";
    json inputs = json::array();
    for (const auto& input : obs.inputs) {
        inputs.push_back(json{{"name", member_or_null(input, "name")},
                              {"muted", member_or_null(input, "muted")},
                              {"volume_db", member_or_null(input, "volume_db")}});
    }
    json devices = json::array();
    for (const auto& d : core.audio_devices()) {
        if (!d.is_object() || d.value("state", json()) != "active") {
            continue;
        }
        json volume = member_or_null(d, "volume");
        if (!volume.is_number() || !std::isfinite(volume.get<double>())) {
            volume = nullptr;
        }
        json muted = member_or_null(d, "muted");
        if (!muted.is_boolean()) {
            muted = nullptr;
        }
        devices.push_back(json{{"id", member_or_null(d, "id")},
                               {"name", member_or_null(d, "name")},
                               {"volume", volume},
                               {"muted", muted}});
    }
    ordered_json reply = ordered_json::object();
    reply["name"] = args.text(0);
    reply["scene"] = connected ? ordered_json(obs.current_scene) : ordered_json(nullptr);
    reply["transition"] = connected ? ordered_json(obs.transition) : ordered_json(nullptr);
    reply["inputs"] = std::move(inputs);
    reply["devices"] = std::move(devices);
    reply["sources"] = ordered_json::array();
    reply["apps"] = ordered_json::array();
    reply["launch_group"] = nullptr;
    return Reply(std::move(reply));
}

boost::asio::awaitable<Result<Reply>> cmd_profile_apply(CommandContext ctx, Args args)
{
    auto core = ctx.core;
    ordered_json reply = ordered_json::object();
    std::string id = args.text(0);
    bool allow_live = args.yes_no(1);
    Result<std::string> applied = co_await core->apply_profile(std::move(id), allow_live);
    if (!applied) {
        co_return fail(applied.error());
    }
    reply["log"] = std::move(*applied);
    co_return Reply(std::move(reply));
}

}  // namespace vantore
