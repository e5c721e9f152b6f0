/*
 * Runs one automation from start to end: it tests the conditions, performs the actions one after
 * another with their delays, then logs the result. Everything outside goes through the host, the
 * store, the clock and the timer in the run context, so this code keeps no state between runs. An
 * unmet condition ends the run early with a log row only. A failed action doesn't stop the ones
 * after it; it marks the run as failed and adds a warning to the text that goes to the log, the
 * event and the notification.
 */
#include "automation/automation_run.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_read.h"
#include "core/text.h"
#include "obs/action_host.h"
#include "platform/opener.h"
#include "store/store.h"

namespace vantore {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// The symbols are written as UTF-8 bytes, so they don't depend on the encoding the compiler
// assumes. The first placeholder takes the action's kind and the second its error.
const char* const WARNING = "\xe2\x9a\xa0 {}: {}";
const char* const DOT = " \xc2\xb7 ";
// The longest single wait handed to the steady timer: one day.
constexpr std::uint64_t LONGEST_STEP_MS = 86'400'000;

// Waits without blocking a thread: the coroutine is suspended on its own executor until the timer
// fires. Long waits are cut into steps, since turning a huge count of milliseconds into the
// clock's finer unit could overflow. A wait of 172,800,001 ms becomes two steps of a day and one
// of 1 ms. A wait of 0 skips the loop and returns at once.
class SteadyDelayTimer final : public DelayTimer {
public:
    asio::awaitable<void> wait(std::uint64_t ms) override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::uint64_t left = ms;
        std::uint64_t step = 0;
        while (left > 0) {
            step = std::min(left, LONGEST_STEP_MS);
            timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(step)));
            co_await timer.async_wait(asio::use_awaitable);
            left -= step;
        }
    }
};

// Keeps a missing value apart from an empty text, which matters where the caller has a fallback or
// must not match. A value of another type counts as missing.
std::optional<std::string> opt_text(const json& params, const char* key)
{
    const json* v = json_find(params, key);
    if (v != nullptr && v->is_string()) {
        return v->get<std::string>();
    }
    return std::nullopt;
}

bool bool_or(const json& params, const char* key, bool fallback)
{
    // Only a real JSON boolean is taken. The text "false" or the number 0 gives the fallback,
    // which for most callers is true.
    const json* v = json_find(params, key);
    return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// Digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> read_part(std::string_view text)
{
    std::string part = trim(text);
    std::size_t i = 0;
    if (!part.empty() && part[0] == '+') {
        i = 1;
    }
    // Refuses both an empty part and a lone "+", which would otherwise pass the loop untouched and
    // read as 0.
    if (i >= part.size()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (; i < part.size(); ++i) {
        char c = part[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // The limit is tested after each digit, so the value is at most 4294967295 before the next
        // multiplication and the 64-bit sum can't wrap, however long the text is.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// The launcher apps that the run's `app_running` conditions name.
std::vector<std::string> apps_asked_about(const std::vector<Condition>& conditions)
{
    std::vector<std::string> ids;
    for (const auto& c : conditions) {
        if (c.kind == "app_running") {
            ids.push_back(json_text(c.params, "app_id"));
        }
    }
    return ids;
}

// `running` is one look at the processes for every app the run asks about.
bool condition_met(ActionHost& host, const ObsState& state, const std::set<std::string>& running, const Condition& c)
{
    const json& p = c.params;
    // Used by the live, recording and app conditions only. With false they are turned round:
    // `is_live` then holds while OBS isn't streaming.
    bool value = bool_or(p, "value", true);
    if (c.kind == "is_live") {
        return state.streaming == value;
    }
    if (c.kind == "is_recording") {
        return state.recording == value;
    }
    if (c.kind == "scene_is") {
        auto scene = opt_text(p, "scene");
        // A condition with no scene text is never met, even when the current scene is empty.
        return scene && *scene == state.current_scene;
    }
    if (c.kind == "profile_is") {
        return host.active_profile() == opt_text(p, "profile_id");
    }
    if (c.kind == "app_running") {
        return (running.count(json_text(p, "app_id")) > 0) == value;
    }
    if (c.kind == "time_between") {
        auto from = parse_hhmm(json_text(p, "from"));
        auto to = parse_hhmm(json_text(p, "to"));
        // A time that can't be read makes the condition unmet, so the run is skipped and doesn't
        // go ahead at any hour.
        if (!from || !to) {
            return false;
        }
        std::uint32_t now = host.local_minutes();
        // The start belongs to the window and the end doesn't. When the end is earlier, the window
        // crosses midnight: 22:00 to 02:00 gives 1320 and 120, so 23:00 (1380) passes the first
        // test, 01:00 (60) passes the second, and 02:00 (120) fails both. Equal times take this
        // first branch and give an empty window.
        if (*to >= *from) {
            return *from <= now && now < *to;
        }
        return now >= *from || now < *to;
    }
    // A kind that none of the branches knows counts as unmet, so an automation holding one is
    // skipped.
    return false;
}

// Sends one request and, if it succeeds, returns the line the caller prepared; the reply's content
// isn't used. The host is held by reference across the wait, so it has to outlive the call.
asio::awaitable<Result<std::string>> request_line(ActionHost& host, const char* type, json data, std::string line)
{
    std::string request_type = type;
    Result<json> reply = co_await host.obs_request(std::move(request_type), std::move(data));
    if (!reply) {
        co_return fail(reply.error());
    }
    co_return line;
}

// Request data, made outside the coroutines: g++ 12 can't keep an
// initializer list in a coroutine frame.
json object_of(const char* k1, json v1)
{
    json out = json::object();
    out[k1] = std::move(v1);
    return out;
}

json object_of(const char* k1, json v1, const char* k2, json v2)
{
    json out = object_of(k1, std::move(v1));
    out[k2] = std::move(v2);
    return out;
}

json object_of(const char* k1, json v1, const char* k2, json v2, const char* k3, json v3)
{
    json out = object_of(k1, std::move(v1), k2, std::move(v2));
    out[k3] = std::move(v3);
    return out;
}

// OBS switches a scene item by its numeric id and not by its source name, so this takes two
// requests: one to find the id in the scene, one to set it. If the search fails, its error is
// returned and nothing is changed.
asio::awaitable<Result<std::string>> set_source_visible(ActionHost& host, const json& p)
{
    std::string scene = json_text(p, "scene");
    std::string source = json_text(p, "source");
    bool visible = bool_or(p, "visible", true);
    json item_id = nullptr;
    std::string line;
    std::string find_type = "GetSceneItemId";
    json find_data = object_of("sceneName", scene, "sourceName", source);
    std::string set_type = "SetSceneItemEnabled";
    json set_data;
    Result<json> found = co_await host.obs_request(std::move(find_type), std::move(find_data));
    if (!found) {
        co_return fail(found.error());
    }
    if (found->is_object() && found->contains("sceneItemId")) {
        item_id = (*found)["sceneItemId"];
    }
    set_data = object_of("sceneName", scene, "sceneItemId", item_id, "sceneItemEnabled", visible);
    Result<json> set = co_await host.obs_request(std::move(set_type), std::move(set_data));
    if (!set) {
        co_return fail(set.error());
    }
    line = format("{} {}", source, std::string(visible ? "shown" : "hidden"));
    co_return line;
}

// OBS may run on another PC: only an absolute path of an existing folder here
// is opened, never a program or an address.
asio::awaitable<Result<std::string>> open_record_folder(ActionHost& host)
{
    std::string folder;
    std::error_code ec;
    std::string type = "GetRecordDirectory";
    json none = json::object();
    Result<json> reply = co_await host.obs_request(std::move(type), std::move(none));
    if (!reply) {
        co_return fail(reply.error());
    }
    folder = json_text(*reply, "recordDirectory");
    if (folder.empty()) {
        co_return fail("OBS didn't say where it records.");
    }
    std::filesystem::path path(folder);
    // The absolute test comes first, so a relative name is never looked up against this program's
    // working directory. The error-code form of is_directory doesn't throw; a path that can't be
    // examined counts as no folder.
    if (!path.is_absolute() || !std::filesystem::is_directory(path, ec)) {
        co_return fail(format("OBS records to {}, which isn't a folder on this PC.", folder));
    }
    Result<void> opened = host.open_path(folder);
    if (!opened) {
        co_return fail(opened.error());
    }
    co_return format("Opened {}", folder);
}

// Turns one action into calls on the host and gives back the line for the run log, or the error
// that becomes a warning there. The action is taken by reference and read across suspensions, so
// the caller keeps it alive until this finishes.
asio::awaitable<Result<std::string>> perform(ActionHost& host, const Action& action)
{
    const std::string& kind = action.kind;
    const json& p = action.params;
    if (kind == "obs.switch_scene") {
        std::string scene = json_text(p, "scene");
        json data = object_of("sceneName", scene);
        std::string line = format("Scene \xe2\x86\x92 {}", scene);
        co_return co_await request_line(host, "SetCurrentProgramScene", std::move(data), std::move(line));
    }
    if (kind == "obs.set_source_visible") {
        co_return co_await set_source_visible(host, p);
    }
    if (kind == "obs.mute_input") {
        std::string input = json_text(p, "input");
        bool muted = bool_or(p, "muted", true);
        std::string state = muted ? "muted" : "unmuted";
        json data = object_of("inputName", input, "inputMuted", muted);
        std::string line = format("{} {}", input, state);
        co_return co_await request_line(host, "SetInputMute", std::move(data), std::move(line));
    }
    if (kind == "obs.start_record") {
        json none = json::object();
        std::string line = "Recording started";
        co_return co_await request_line(host, "StartRecord", std::move(none), std::move(line));
    }
    if (kind == "obs.stop_record") {
        json none = json::object();
        std::string line = "Recording stopped";
        co_return co_await request_line(host, "StopRecord", std::move(none), std::move(line));
    }
    if (kind == "obs.reconnect") {
        // Only asks for the reconnection. The line returned says that it was requested, not that
        // OBS answered.
        host.obs_reconnect();
        co_return std::string("Reconnecting to OBS");
    }
    if (kind == "launch_app") {
        std::string app_id = json_text(p, "app_id");
        co_return co_await host.launch_app(std::move(app_id));
    }
    if (kind == "launch_group") {
        std::string group_id = json_text(p, "group_id");
        co_return co_await host.launch_group(std::move(group_id));
    }
    if (kind == "apply_profile") {
        std::string profile_id = json_text(p, "profile_id");
        bool allow_live = bool_or(p, "allow_live", false);
        co_return co_await host.apply_profile(std::move(profile_id), allow_live);
    }
    if (kind == "open_record_folder") {
        co_return co_await open_record_folder(host);
    }
    if (kind == "notify") {
        auto priority = opt_text(p, "priority");
        host.notify("automation", priority ? *priority : "normal", json_text(p, "title"), json_text(p, "body"));
        co_return std::string("Notification shown");
    }
    if (kind == "fennorack.clip") {
        std::string reason = opt_text(p, "reason").value_or("VANTORE automation");
        co_return co_await host.save_clip(std::move(reason));
    }
    if (kind == "open_url") {
        std::string url = json_text(p, "url");
        // Checked again although saving checks it too, because stored rows are loaded without the
        // checks of saving.
        if (!is_web_link(url)) {
            co_return fail(WEB_LINKS_ONLY);
        }
        Result<void> opened = host.open_url(url);
        if (!opened) {
            co_return fail(opened.error());
        }
        co_return format("Opened {}", url);
    }
    // Reached by a stored action whose kind isn't handled above. The run goes on and shows this as
    // a warning.
    co_return fail(format("Unknown action {}", kind));
}

json ran_data(const std::string& id, const std::string& name, bool ok, const std::string& detail)
{
    return json{{"id", id}, {"name", name}, {"ok", ok}, {"detail", detail}};
}

}  // namespace

std::shared_ptr<DelayTimer> steady_delay_timer()
{
    // One shared object serves all runs, since it has no fields and each wait makes its own timer.
    static auto timer = std::make_shared<SteadyDelayTimer>();
    return timer;
}

// Gives minutes since midnight: "08:30" is 8 * 60 + 30 = 510. Spaces around a part, a leading "+"
// and single digits are accepted, so "8: 5" is 485. "24:00" and "12:60" are out of range, and
// "1:2:3" fails because the part after the first colon holds another colon.
std::optional<std::uint32_t> parse_hhmm(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto hours = read_part(text.substr(0, colon));
    auto minutes = read_part(text.substr(colon + 1));
    if (!hours || !minutes || *hours >= 24 || *minutes >= 60) {
        return std::nullopt;
    }
    return *hours * 60 + *minutes;
}

asio::awaitable<RunOutcome> run_automation_actions(RunContext context, Automation automation, json event)
{
    (void)event;
    RunOutcome outcome;
    std::vector<std::string> lines;
    // Only a starting value, since a Result holds either a value or an error; the loop overwrites
    // it before it is read.
    Result<std::string> done = fail("");
    std::optional<std::string> unmet;
    // One copy of the OBS state serves all the conditions, so they judge the same moment even if
    // the look at the processes suspends the run between them.
    ObsState state = context.host->obs_state();
    std::set<std::string> running;
    bool looked = false;

    for (const auto& condition : automation.conditions) {
        // The first `app_running` condition takes one look at the processes
        // for all the apps the run asks about; the others read that look.
        if (condition.kind == "app_running" && !looked) {
            auto ids = apps_asked_about(automation.conditions);
            running = co_await context.host->apps_running_now(std::move(ids));
            looked = true;
        }
        // The first unmet condition settles the run and the rest aren't tested. If it stands
        // before any `app_running` condition, the processes aren't looked at.
        if (!condition_met(*context.host, state, running, condition)) {
            unmet = condition.kind;
            break;
        }
    }
    // A skip is logged as ok, because nothing went wrong. It publishes no event and shows no
    // notification.
    if (unmet) {
        outcome.detail = format("Skipped: {}", format("condition \"{}\" not met", *unmet));
        (void)context.db->add_automation_run(automation.id, context.clock->now(), true, outcome.detail);
        co_return outcome;
    }

    for (std::size_t i = 0; i < automation.actions.size(); ++i) {
        // The delay comes before its own action and counts from the end of the previous one. With
        // delays of 1000 and 500 ms, the second action starts at least 1500 ms into the actions.
        if (automation.actions[i].delay_ms > 0) {
            co_await context.timer->wait(automation.actions[i].delay_ms);
        }
        done = co_await perform(*context.host, automation.actions[i]);
        if (done) {
            lines.push_back(std::move(*done));
        } else {
            // Set on the first failure and never set back, so one failed action marks the whole
            // run even when later ones succeed.
            outcome.ok = false;
            lines.push_back(format(WARNING, automation.actions[i].kind, done.error().message));
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        outcome.detail += (i > 0 ? DOT : "") + lines[i];
    }

    (void)context.db->add_automation_run(automation.id, context.clock->now(), outcome.ok, outcome.detail);
    // Published after the attempt to write the log row, so a listener that reads the log on this
    // event comes after that write.
    publish_event(context.events, "automation.ran",
                  ran_data(automation.id, automation.name, outcome.ok, outcome.detail));
    if (!outcome.ok) {
        context.host->notify("automation", "normal", format("Automation \"{}\" had a problem", automation.name),
                             outcome.detail);
    }
    co_return outcome;
}

}  // namespace vantore
