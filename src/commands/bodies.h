#pragma once

// The command bodies, one file per area; the table in table.cpp refers to
// them. Arguments arrive decoded in the order the table lists them.

#include <cstdint>
#include <optional>

#include "commands/command.h"
#include "core/timers.h"
#include "platform/capture_devices.h"

namespace vantore {

// settings_commands.cpp: the page's own settings, start at log-in, the logs folder.
Result<Reply> cmd_settings_get(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_settings_set(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_autostart_get(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_autostart_set(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_open_logs(const CommandContext& ctx, const Args& args);

// notification_commands.cpp
Result<Reply> cmd_notifications_list(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_notifications_read(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_notification_delete(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_notifications_clear(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_notifications_prefs(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_notifications_test(const CommandContext& ctx, const Args& args);

// dashboard_commands.cpp
Result<Reply> cmd_snapshot(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_diagnostics(const CommandContext& ctx, const Args& args);

// audio_commands.cpp: audio devices.
Result<Reply> cmd_audio_list(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_audio_set(CommandContext ctx, Args args);
Result<Reply> cmd_audio_peaks(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_audio_open_settings(const CommandContext& ctx, const Args& args);

// settings_commands.cpp: installing an update on demand.
boost::asio::awaitable<Result<Reply>> cmd_update_install(CommandContext ctx, Args args);

// obs_commands.cpp: the external OBS.
Result<Reply> cmd_obs_configure(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_obs_reconnect(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_obs_meters(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_obs_request(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_obs_preview(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_obs_scene_items(CommandContext ctx, Args args);

// multistream_commands.cpp: destinations, stream keys and the relay.
Result<Reply> cmd_multistream_get(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_multistream_save(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_multistream_forget(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_multistream_login(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_multistream_setup_obs(CommandContext ctx, Args args);
// The readers of multistream_save's arguments.
Result<json> read_multistream_config_arg(const json& value);
Result<json> read_stream_keys_arg(const json& value);
// The state object the multistream commands answer with.
json multistream_state(Core& core);

// sysmon_commands.cpp: the PC monitor.
Result<Reply> cmd_sys_visible(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_sys_history(const CommandContext& ctx, const Args& args);

// profile_commands.cpp: saved profiles.
boost::asio::awaitable<Result<Reply>> cmd_profiles_list(CommandContext ctx, Args args);
std::optional<Result<Reply>> quick_profiles_list(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_profile_save(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_profile_delete(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_profile_plan(CommandContext ctx, Args args);
std::optional<Result<Reply>> quick_profile_plan(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_profile_capture(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_profile_apply(CommandContext ctx, Args args);

// automation_commands.cpp: automations.
Result<Reply> cmd_automations_list(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_automation_save(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_automation_delete(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_automation_test(CommandContext ctx, Args args);

// launcher_commands.cpp: the app launcher and launch groups.
Result<Reply> cmd_apps_list(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_apps_detect(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_app_save(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_app_delete(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_app_launch(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_app_close(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_group_save(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_group_delete(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_group_launch(CommandContext ctx, Args args);

// stage_commands.cpp: the built-in studio engine and its scene collection.
Result<Reply> cmd_stage_get(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_stage_start(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_stage_save(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_stage_add_source(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_stage_remove_item(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_stage_choices(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_stage_audio_devices(CommandContext ctx, Args args);
Result<Reply> cmd_stage_preview(const CommandContext& ctx, const Args& args);
// The bitrate of going live in kbit/s: DEFAULT_GO_LIVE_KBPS when none is
// asked, else the asked one within MIN_GO_LIVE_KBPS..MAX_GO_LIVE_KBPS.
inline constexpr std::uint32_t DEFAULT_GO_LIVE_KBPS = 6000;
inline constexpr std::uint32_t MIN_GO_LIVE_KBPS = 1500;
inline constexpr std::uint32_t MAX_GO_LIVE_KBPS = 20000;
std::uint32_t go_live_kbps(std::optional<std::uint32_t> asked);
boost::asio::awaitable<Result<Reply>> cmd_stage_record(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_stage_go_live(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_stage_stop_live(CommandContext ctx, Args args);
// The readers of the stage commands' records.
Result<json> read_collection_arg(const json& value);
Result<json> read_source_kind_arg(const json& value);
// The state object the stage commands answer with; never waits.
json stage_state(Core& core);

// studio_commands.cpp: the capture studio.
Result<Reply> cmd_studio_get(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_studio_save(const CommandContext& ctx, const Args& args);
Result<Reply> cmd_studio_stop(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_studio_go_live(CommandContext ctx, Args args);
boost::asio::awaitable<Result<Reply>> cmd_studio_devices(CommandContext ctx, Args args);
// The machine's capture devices as the studio's page reads them, each lister
// bounded on `timers`; the listing itself waits on the blocking pool.
boost::asio::awaitable<Result<Reply>> studio_devices_reply(Runtime& runtime, CaptureListers listers,
                                                           std::shared_ptr<TimerSource> timers);
json capture_devices_json(const CaptureDevices& devices);
Result<json> read_studio_settings_arg(const json& value);
// The state object the studio commands answer with.
json studio_state_json(Core& core);

// The stand-ins of commands whose area is not built yet: they answer
// NOT_BUILT_YET after their arguments decoded.
Result<Reply> cmd_not_built(const CommandContext& ctx, const Args& args);
boost::asio::awaitable<Result<Reply>> cmd_not_built_async(CommandContext ctx, Args args);

}  // namespace vantore
