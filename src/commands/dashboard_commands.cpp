// The dashboard's snapshot and the support report. Both read copies of
// Core's parts one lock at a time and change nothing; snapshot runs after
// nearly every event and every 5 s, so it makes no network call and reads
// the database once.

#include <cmath>

#include "app/state/core.h"
#include "commands/bodies.h"
#include "core/clock.h"
#include "core/utf8.h"
#include "notify/notifier.h"
#include "obs/obs_client.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "store/store.h"

namespace vantore {

namespace {

constexpr std::int64_t UNREAD_WINDOW = 200;
constexpr std::size_t SNAPSHOT_CHAT = 20;

// Unread among the newest notifications; a store failure counts nothing.
std::uint64_t unread_count(Store& db)
{
    auto unread = db.count_unread_notifications(UNREAD_WINDOW);
    return unread ? static_cast<std::uint64_t>(*unread) : 0;
}

json finite_or_null(double value)
{
    return std::isfinite(value) ? json(value) : json(nullptr);
}

json array_of(std::vector<json> items)
{
    json out = json::array();
    out.get_ref<json::array_t&>() = std::move(items);
    return out;
}

std::int64_t count_or_zero(Store& db, std::string_view table)
{
    return db.count_records(table).value_or(0);
}

// A folder as text; bytes that aren't UTF-8 become U+FFFD so the report can
// always be written.
std::string path_text(const std::filesystem::path& path)
{
    return utf8_lossy(path.string());
}

}  // namespace

Result<Reply> cmd_snapshot(const CommandContext& ctx, const Args&)
{
    Core& c = ctx.c();
    json system = c.sysmon->latest_sample();
    std::uint64_t unread = unread_count(*c.db);

    json out = json::object();
    out["obs"] = c.obs->state_snapshot().to_json();
    out["obs_config"] = c.obs->config().serialize();
    // Kept in Core whenever the password is saved: the credential store is
    // too slow, and may prompt, for a call this frequent.
    out["obs_password_set"] = c.obs_password_set();
    out["system"] = std::move(system);
    out["support"] = c.sysmon->sensor_support();
    out["links"] = array_of(c.link->statuses());
    out["chat"] = array_of(c.link->newest_chat(SNAPSHOT_CHAT));
    out["clips"] = array_of(c.link->clips());
    auto profile = c.active_profile();
    out["active_profile"] = profile ? json(*profile) : json(nullptr);
    out["unread"] = unread;
    out["uptime"] = finite_or_null(unix_now() - c.started_at);
    return Reply(std::move(out));
}

Result<Reply> cmd_diagnostics(const CommandContext& ctx, const Args&)
{
    Core& c = ctx.c();
    auto obs_state = c.obs->state_snapshot();
    auto platform = running_system();
    auto data = data_dir();

    json out = json::object();
    out["version"] = ctx.app->package_version();
    out["os"] = platform.os;
    out["arch"] = platform.arch;
    out["obs"] = json{
        {"status", obs_state.status},
        {"detail", obs_state.detail},
        {"websocket_version", obs_state.obs_version},
        {"config", c.obs->config().serialize()},
        {"password_saved", c.obs_password_set()},
    };
    out["monitoring"] = c.sysmon->sensor_support();
    out["audio_supported"] = c.audio->supported();
    out["audio_devices"] = static_cast<std::uint64_t>(c.audio->devices().size());
    auto tray = ctx.app->tray_shown();
    out["tray_icons"] = tray ? json(*tray) : json(nullptr);
    out["links"] = array_of(c.link->statuses());
    out["link_dir"] = path_text(link_dir());
    out["counts"] = json{
        {"apps", count_or_zero(*c.db, "apps")},
        {"profiles", count_or_zero(*c.db, "profiles")},
        {"automations", count_or_zero(*c.db, "automations")},
    };
    out["data_dir"] = path_text(data);
    out["log_dir"] = path_text(data / "logs");
    return Reply(std::move(out));
}

}  // namespace vantore
