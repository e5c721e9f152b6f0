// The one table of the page's commands: every name, its argument keys and
// types in the order they are read, which thread its body runs on (the window
// thread, its area's lane or a task on the runtime), and its body. The
// dispatcher walks it; nothing else decides.

#include <algorithm>
#include <array>

#include "app/state/core.h"
#include "app/state/stream_info.h"
#include "commands/bodies.h"
#include "profiles/profile.h"

namespace vantore {

namespace {

// Defines the page's commands as one fixed table and finds them by name. Small builders make the
// argument specs and the rows, and the choice of row builder fixes both the kind of body and where
// it runs. The table is built on first use and keeps its written order; a second array of pointers
// into it is sorted for lookup. Both live as function statics, so the pointers handed out stay
// valid. The shared fallback bodies and the checked access to Core close the file.
constexpr ArgSpec text(std::string_view key)
{
    return {key, ArgType::Text};
}
constexpr ArgSpec opt_text(std::string_view key)
{
    return {key, ArgType::OptText};
}
constexpr ArgSpec yes_no(std::string_view key)
{
    return {key, ArgType::YesNo};
}
constexpr ArgSpec opt_yes_no(std::string_view key)
{
    return {key, ArgType::OptYesNo};
}
constexpr ArgSpec u16(std::string_view key)
{
    return {key, ArgType::U16};
}
constexpr ArgSpec opt_u32(std::string_view key)
{
    return {key, ArgType::OptU32};
}
constexpr ArgSpec opt_i64(std::string_view key)
{
    return {key, ArgType::OptI64};
}
constexpr ArgSpec size(std::string_view key)
{
    return {key, ArgType::Size};
}
constexpr ArgSpec opt_f32(std::string_view key)
{
    return {key, ArgType::OptF32};
}
// The value goes on as JSON with no reader attached, so its shape is left to the body to check.
// Use a record with a reader where the shape is known.
constexpr ArgSpec any(std::string_view key)
{
    return {key, ArgType::Json};
}
constexpr ArgSpec opt_any(std::string_view key)
{
    return {key, ArgType::OptJson};
}
// The records' readers come with their areas; until then the value goes on as sent.
constexpr ArgSpec record(std::string_view key, std::string_view name)
{
    // The reader field is left at its default here. The name only labels the expected type;
    // compare studio_settings(), which fills in the reader as well.
    return {key, ArgType::Record, name};
}

// A body that never blocks, answered on the window thread.
CommandSpec sync(std::string_view name, std::string_view area, Uses uses, ArgList args, SyncBody body)
{
    // The two body slots exclude each other: a synchronous row fills the first and leaves the
    // asynchronous one null. The Runs value has to match the filled slot.
    return CommandSpec{name, area, uses, args, body, nullptr, Runs::Window};
}

// A synchronous body that may block (keyring, child processes, disk writes,
// opening programs): it runs on the lane of its area, in the order of the
// area's calls. A new area names itself here and gets a lane of its own.
CommandSpec blocking(std::string_view name, std::string_view area, Uses uses, ArgList args, SyncBody body)
{
    // Differs from sync() only in the Runs value, so moving a body that has begun to block means
    // changing just the builder in its row.
    return CommandSpec{name, area, uses, args, body, nullptr, Runs::Blocking};
}

// For a body that is a coroutine. It runs as a task, not on the area's lane, so the order of the
// area's blocking calls does not cover it; a body that needs that order must arrange it itself.
CommandSpec async(std::string_view name, std::string_view area, Uses uses, ArgList args, AsyncBody body)
{
    return CommandSpec{name, area, uses, args, nullptr, body, Runs::Task};
}

// An asynchronous body that answers on the window thread when it needs no wait.
CommandSpec async(std::string_view name, std::string_view area, Uses uses, ArgList args, QuickBody quick,
                  AsyncBody body)
{
    // The overload is chosen by the extra body argument. The full body is still required, because
    // the quick one may find that it has to wait.
    return CommandSpec{name, area, uses, args, nullptr, body, Runs::Task, quick};
}

// An area name is more than a label: blocking rows with the same name share a lane and run one
// after another. A misspelt area would therefore quietly get its own lane and lose that order,
// which is why rows use these constants.
constexpr std::string_view SETTINGS = "settings";
constexpr std::string_view NOTIFICATIONS = "notifications";
constexpr std::string_view DASHBOARD = "dashboard";
constexpr std::string_view OBS = "obs";
constexpr std::string_view PROFILES = PROFILES_AREA;
constexpr std::string_view STAGE = STAGE_AREA;
constexpr std::string_view MULTISTREAM = MULTISTREAM_AREA;
constexpr std::string_view STREAM_INFO = STREAM_INFO_AREA;
constexpr std::string_view KAVRO = "kavro";
constexpr std::string_view AUTOMATIONS = "automations";
constexpr std::string_view LAUNCHER = "launcher";
constexpr std::string_view AUDIO = AUDIO_AREA;
constexpr std::string_view SYSMON = "sysmon";
constexpr std::string_view LINK = "link";
constexpr std::string_view STUDIO = "studio";

// Shared by studio_save and studio_go_live, so both take the same key and check it with the same
// reader, read_studio_settings_arg.
constexpr ArgSpec studio_settings()
{
    return {"settings", ArgType::Record, "StudioSettings", read_studio_settings_arg};
}

// Keeps the rows short. A row whose body calls CommandContext::c() needs this value, because c()
// asserts that Core is there; rows marked App or Nothing must have bodies that do without it.
constexpr Uses C = Uses::Core;

// The row count is part of the type and appears again in the static below and in index(). Adding a
// command means raising all of them: a surplus row does not compile, but a count that is too high
// compiles and leaves empty rows at the end.
const std::array<CommandSpec, 91>& table()
{
    // Built once, on the first call, and not changed afterwards. Its address is stable, which
    // index() and find_command() rely on when they hand out pointers to rows. The order of rows
    // has no effect on lookup, so they can be grouped by area.
    static const std::array<CommandSpec, 91> TABLE = {
        // Settings, start at log-in, logs and update.
        sync("settings_get", SETTINGS, C, {text("key")}, cmd_settings_get),
        blocking("settings_set", SETTINGS, C, {text("key"), any("value")}, cmd_settings_set),
        sync("autostart_get", SETTINGS, Uses::App, {}, cmd_autostart_get),
        blocking("autostart_set", SETTINGS, Uses::App, {yes_no("on")}, cmd_autostart_set),
        blocking("open_logs", SETTINGS, C, {}, cmd_open_logs),
        async("update_install", SETTINGS, Uses::App, {}, cmd_update_install),

        // Notifications.
        sync("notifications_list", NOTIFICATIONS, C, {}, cmd_notifications_list),
        blocking("notifications_read", NOTIFICATIONS, C, {opt_i64("id")}, cmd_notifications_read),
        blocking("notification_delete", NOTIFICATIONS, C, {size("id")}, cmd_notification_delete),
        blocking("notifications_clear", NOTIFICATIONS, C, {}, cmd_notifications_clear),
        blocking("notifications_prefs", NOTIFICATIONS, C, {any("prefs")}, cmd_notifications_prefs),
        blocking("notifications_test", NOTIFICATIONS, C, {}, cmd_notifications_test),

        // Dashboard and support.
        sync("snapshot", DASHBOARD, C, {}, cmd_snapshot),
        blocking("diagnostics", DASHBOARD, C, {}, cmd_diagnostics),

        // OBS.
        blocking("obs_configure", OBS, C, {text("host"), u16("port"), yes_no("autoConnect"), opt_text("password")},
                 cmd_obs_configure),
        sync("obs_reconnect", OBS, C, {}, cmd_obs_reconnect),
        sync("obs_meters", OBS, C, {yes_no("on")}, cmd_obs_meters),
        async("obs_request", OBS, C, {text("request"), opt_any("data")}, cmd_obs_request),
        async("obs_preview", OBS, C, {opt_text("scene")}, cmd_obs_preview),
        async("obs_scene_items", OBS, C, {text("scene")}, cmd_obs_scene_items),

        // Profiles and automations.
        async("profiles_list", PROFILES, C, {}, quick_profiles_list, cmd_profiles_list),
        blocking("profile_save", PROFILES, C, {any("profile")}, cmd_profile_save),
        blocking("profile_delete", PROFILES, C, {text("id")}, cmd_profile_delete),
        async("profile_plan", PROFILES, C, {text("id")}, quick_profile_plan, cmd_profile_plan),
        sync("profile_capture", PROFILES, C, {text("name")}, cmd_profile_capture),
        async("profile_apply", PROFILES, C, {text("id"), yes_no("allowLive")}, cmd_profile_apply),
        sync("automations_list", AUTOMATIONS, C, {}, cmd_automations_list),
        blocking("automation_save", AUTOMATIONS, C, {any("automation")}, cmd_automation_save),
        blocking("automation_delete", AUTOMATIONS, C, {text("id")}, cmd_automation_delete),
        async("automation_test", AUTOMATIONS, C, {text("id")}, cmd_automation_test),

        // Built-in studio engine.
        sync("stage_start", STAGE, C, {}, cmd_stage_start),
        sync("stage_get", STAGE, C, {}, cmd_stage_get),
        // Edits are stored on the stage's lane in the page's order; the
        // engine's answer is awaited by the task.
        async("stage_save", STAGE, C, {{"collection", ArgType::Record, "Collection", read_collection_arg}},
              cmd_stage_save),
        async("stage_add_source", STAGE, C,
              {text("scene"),
               {"kind", ArgType::Record, "SourceKind", read_source_kind_arg},
               text("name"),
               any("settings")},
              cmd_stage_add_source),
        async("stage_remove_item", STAGE, C, {text("scene"), text("item")}, cmd_stage_remove_item),
        sync("stage_preview", STAGE, C, {yes_no("on")}, cmd_stage_preview),
        sync("stage_link_receive", STAGE, C, {yes_no("on"), opt_text("name")}, cmd_not_built),
        sync("stage_link_peers", STAGE, C, {}, cmd_not_built),
        async("stage_link_send", STAGE, C, {opt_text("ip")}, cmd_not_built_async),
        async("stage_record", STAGE, C, {yes_no("on")}, cmd_stage_record),
        async("stage_go_live", STAGE, C, {opt_u32("kbps")}, cmd_stage_go_live),
        async("stage_stop_live", STAGE, C, {}, cmd_stage_stop_live),
        async("stage_choices", STAGE, C, {{"kind", ArgType::Record, "SourceKind", read_source_kind_arg}},
              cmd_stage_choices),
        async("stage_audio_devices", STAGE, C, {}, cmd_stage_audio_devices),

        // Multistream relay and ffmpeg studio.
        blocking("multistream_get", MULTISTREAM, C, {}, cmd_multistream_get),
        blocking("multistream_save", MULTISTREAM, C,
                 {{"config", ArgType::Record, "MultistreamConfig", read_multistream_config_arg},
                  {"keys", ArgType::Record, "stream keys", read_stream_keys_arg}},
                 cmd_multistream_save),
        blocking("multistream_forget", MULTISTREAM, C, {text("id")}, cmd_multistream_forget),
        async("multistream_login", MULTISTREAM, C, {text("id")}, cmd_multistream_login),
        async("multistream_setup_obs", MULTISTREAM, C, {}, cmd_multistream_setup_obs),
        sync("studio_get", STUDIO, C, {}, cmd_studio_get),
        blocking("studio_save", STUDIO, C, {studio_settings()}, cmd_studio_save),
        async("studio_go_live", STUDIO, C, {studio_settings()}, cmd_studio_go_live),
        blocking("studio_stop", STUDIO, C, {}, cmd_studio_stop),
        async("studio_devices", STUDIO, Uses::Nothing, {}, cmd_studio_devices),

        // Stream info.
        sync("stream_info_get", STREAM_INFO, C, {}, cmd_not_built),
        sync("stream_info_save", STREAM_INFO, C, {record("info", "Info")}, cmd_not_built),
        async("stream_info_apply", STREAM_INFO, C, {record("info", "Info")}, cmd_not_built_async),
        async("stream_info_connect", STREAM_INFO, C, {text("platform")}, cmd_not_built_async),
        async("stream_info_disconnect", STREAM_INFO, C, {text("platform")}, cmd_not_built_async),
        async("stream_info_search", STREAM_INFO, C, {text("q")}, cmd_not_built_async),

        // Assistant and voice.
        sync("kavro_get", KAVRO, C, {}, cmd_not_built),
        sync("kavro_clear", KAVRO, C, {}, cmd_not_built),
        sync("kavro_stop", KAVRO, C, {}, cmd_not_built),
        sync("kavro_settings_save", KAVRO, C, {record("settings", "kavro::Settings")}, cmd_not_built),
        sync("kavro_memory_add", KAVRO, C, {text("text")}, cmd_not_built),
        sync("kavro_memory_delete", KAVRO, C, {size("index")}, cmd_not_built),
        sync("kavro_open_source", KAVRO, C, {text("url")}, cmd_not_built),
        async("kavro_send", KAVRO, C, {text("text")}, cmd_not_built_async),
        async("kavro_say", KAVRO, C, {text("text"), text("voice")}, cmd_not_built_async),
        async("kavro_voices", KAVRO, C, {}, cmd_not_built_async),
        async("kavro_confirm", KAVRO, C, {text("id"), yes_no("yes")}, cmd_not_built_async),
        sync("kavro_listen_start", KAVRO, C, {}, cmd_not_built),
        async("kavro_listen_stop", KAVRO, C, {}, cmd_not_built_async),
        sync("voice_setup", KAVRO, C, {}, cmd_not_built),

        // Launcher, audio devices, PC monitor and sibling apps.
        blocking("apps_list", LAUNCHER, C, {}, cmd_apps_list),
        blocking("apps_detect", LAUNCHER, C, {}, cmd_apps_detect),
        blocking("app_save", LAUNCHER, C, {{"app", ArgType::Record, "App", read_app_arg}}, cmd_app_save),
        blocking("app_delete", LAUNCHER, C, {text("id")}, cmd_app_delete),
        blocking("app_launch", LAUNCHER, C, {text("id")}, cmd_app_launch),
        blocking("app_close", LAUNCHER, C, {text("id"), yes_no("confirmed")}, cmd_app_close),
        blocking("group_save", LAUNCHER, C, {{"group", ArgType::Record, "LaunchGroup", read_launch_group_arg}},
                 cmd_group_save),
        blocking("group_delete", LAUNCHER, C, {text("id")}, cmd_group_delete),
        async("group_launch", LAUNCHER, C, {text("id")}, cmd_group_launch),
        blocking("audio_list", AUDIO, C, {}, cmd_audio_list),
        async("audio_set", AUDIO, C, {text("id"), opt_f32("volume"), opt_yes_no("muted")}, cmd_audio_set),
        sync("audio_peaks", AUDIO, C, {}, cmd_audio_peaks),
        blocking("audio_open_settings", AUDIO, C, {}, cmd_audio_open_settings),
        sync("sys_visible", SYSMON, C, {yes_no("on")}, cmd_sys_visible),
        sync("sys_history", SYSMON, C, {opt_u32("hours")}, cmd_sys_history),
        sync("link_open", LINK, C, {text("app")}, cmd_not_built),
        async("link_clip", LINK, C, {opt_text("reason")}, cmd_not_built_async),
    };
    return TABLE;
}

// Names ordered by length, then bytes: a lookup compares the length first, so
// a name of a length no command has is refused without reading its bytes.
bool shorter_or_before(std::string_view a, std::string_view b)
{
    // Length decides before spelling: "snapshot" with 8 letters comes before "apps_list" with 9.
    // With equal lengths the bytes decide, so "link_clip" comes before "link_open".
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return a < b;
}

// Sorts pointers instead of rows, so command_table() still shows the written order and no row is
// copied.
const std::array<const CommandSpec*, 91>& index()
{
    // The lambda runs once, when the static is first needed; later lookups only read the finished
    // array, so they need no lock.
    static const std::array<const CommandSpec*, 91> INDEX = [] {
        std::array<const CommandSpec*, 91> out{};
        const auto& all = table();
        for (std::size_t i = 0; i < all.size(); ++i) {
            out[i] = &all[i];
        }
        // Names must be unique. With two equal names the sort leaves their order open, and a
        // lookup would reach only one of them.
        std::sort(out.begin(), out.end(),
                  [](const CommandSpec* a, const CommandSpec* b) { return shorter_or_before(a->name, b->name); });
        return out;
    }();
    return INDEX;
}

}  // namespace

// A view in written order, not in lookup order. It owns nothing and points into the static table.
std::span<const CommandSpec> command_table()
{
    return table();
}

// Finds a row by binary search over the sorted pointers, about seven comparisons for 91 names. The
// match is exact, including case, and null means that no such command exists. The caller must not
// delete the result.
const CommandSpec* find_command(std::string_view name)
{
    const auto& sorted = index();
    // This has to be the very order the array was sorted with; plain string order here would miss
    // names that exist.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name, [](const CommandSpec* spec, std::string_view n) {
        return shorter_or_before(spec->name, n);
    });
    // The search gives the first name that is not before the wanted one, which need not be equal:
    // "link_clap" lands on "link_clip" and is refused here. The end is tested first, because a
    // name longer than all others leaves nothing to read.
    if (it == sorted.end() || (*it)->name != name) {
        return nullptr;
    }
    return *it;
}

Reply ok_reply()
{
    return ordered_json{{"ok", true}};
}

// Gives a body its Core as a reference, without taking ownership. The pointer may be null for
// commands that did not ask for Core, so the assertion catches a row whose Uses value does not fit
// its body.
Core& CommandContext::c() const
{
    VANTORE_ASSERT(core != nullptr, "a command body asked for Core without looking it up");
    return *core;
}

// Stands in the table for synchronous commands without a body of their own. The name and arguments
// are still declared, so the page gets a clear failure instead of an unknown command. Replacing it
// means changing only the row's body and, if that may block, its builder.
Result<Reply> cmd_not_built(const CommandContext&, const Args&)
{
    return fail(std::string(NOT_BUILT_YET));
}

// The same answer for asynchronous rows, whose slot needs an awaitable. The co_return alone makes
// this a coroutine; it waits for nothing.
boost::asio::awaitable<Result<Reply>> cmd_not_built_async(CommandContext, Args)
{
    co_return fail(std::string(NOT_BUILT_YET));
}

}  // namespace vantore
