// Core as the ActionHost: each operation works on Core's parts.

#include "app/state/core.h"
#include "core/json_read.h"
#include "core/runtime.h"
#include "core/text.h"
#include "multistream/destinations.h"
#include "notify/notifier.h"
#include "obs/obs_client.h"
#include "platform/local_time.h"
#include "platform/secrets.h"
#include "profiles/profile_apply.h"
#include "store/store.h"

namespace vantore {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// How long start_obs_stream waits in all for OBS to report on a stream it was asked to start.
constexpr std::chrono::seconds STREAM_START_LIMIT{15};

// The result points into apps, so it is good only while that vector lives unchanged. The first
// match wins; null means no app has this id.
const json* find_app(const std::vector<json>& apps, const std::string& id)
{
    for (const auto& app : apps) {
        if (json_text(app, "id") == id) {
            return &app;
        }
    }
    return nullptr;
}

std::string app_name(const json& app)
{
    return json_text(app, "name");
}

// Wraps a value that is already known, so that plain functions can return an awaitable on their
// short paths too. The value is taken by copy or move because it has to live in the coroutine
// until someone awaits it.
template <typename T>
asio::awaitable<T> ready(T value)
{
    co_return value;
}

// Work for a pool thread: it holds its own share of the launcher and its own copy of the app, so
// it depends on nothing in the caller's frame.
struct StartApp {
    std::shared_ptr<Launcher> launcher;
    json app;
    Result<long> operator()() const { return launcher->start_launcher_app(app); }
};

std::optional<StartApp> find_launch(const std::shared_ptr<Launcher>& launcher, const std::string& id)
{
    auto apps = launcher->load_apps();
    const json* app = find_app(apps, id);
    if (app == nullptr) {
        return std::nullopt;
    }
    // Copies the app out of the list, which ends with this function and would leave the pointer
    // dangling.
    return StartApp{launcher, *app};
}

struct TopProcesses {
    std::shared_ptr<SystemMonitor> monitor;
    Result<json> operator()() const { return monitor->top_processes(); }
};

// Holds a share of Core, so Core stays alive until the count has been made and stored.
struct ReadyCount {
    std::shared_ptr<Core> core;
    std::size_t operator()() const { return core->count_platforms_ready(); }
};

struct AppsRunning {
    std::shared_ptr<Core> core;
    std::vector<std::string> app_ids;
    std::set<std::string> operator()() const { return core->apps_running(app_ids); }
};

// Which of these ids the running map marks as running.
std::set<std::string> running_in(const json& running, const std::vector<std::string>& app_ids)
{
    std::set<std::string> found;
    if (!running.is_object()) {
        return found;
    }
    for (const auto& id : app_ids) {
        auto it = running.find(id);
        // Only the JSON value true counts. A missing field reads as null, and neither null nor the
        // number 1 equals true.
        if (it != running.end() && it->is_object() && it->value("running", json()) == true) {
            found.insert(id);
        }
    }
    return found;
}

// A new look at the running apps, for when the last one is too old. Unlike AppsRunning it shares
// only the launcher and not the whole Core.
struct LookAgain {
    std::shared_ptr<Launcher> launcher;
    std::vector<std::string> app_ids;
    std::set<std::string> operator()() const { return running_in(*launcher->look_at_running_apps(), app_ids); }
};

// Marks an applied profile active: Core's copy, the setting, the event.
struct MarkApplied {
    // Weak, so that this callback doesn't keep Core alive by itself; once Core is gone, applying
    // leaves no mark.
    std::weak_ptr<Core> weak;
    void operator()(const Profile& p) const
    {
        auto core = weak.lock();
        if (!core) {
            return;
        }
        // The event goes last, so that a listener reacting to it finds Core's copy already
        // changed. A failed save of the setting does not hold the event back.
        core->set_active_profile(p.id);
        (void)core->db->put_setting("active_profile", json(p.id));
        publish_event(core->events, "profile.applied", json{{"id", p.id}, {"name", p.name}});
    }
};

}  // namespace

// Until a runtime is attached, blocking and blocking_ready_count do their work on the calling
// thread. Core keeps a plain pointer and does not own the runtime.
void Core::attach_runtime(Runtime* runtime)
{
    m_runtime.store(runtime);
    launcher->attach_runtime(runtime);
}

// Not a coroutine, and the work is a plain function object rather than a
// lambda: g++ 12 mishandles closures held by coroutine frames.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> Core::blocking(F work)
{
    // Read once into a local, so the null test and the call below use the same pointer.
    Runtime* runtime = m_runtime.load();
    if (runtime == nullptr) {
        // Here the work is finished before the awaitable is returned; awaiting it only hands over
        // the result.
        return ready(work());
    }
    return runtime->run_blocking(std::move(work));
}

// The keyring may keep a call waiting for seconds: the count waits on the
// multistream lane, behind that area's own saves, never on the pool. It is
// kept there too, so a count taken before a save never lands after the
// save's own.
asio::awaitable<std::size_t> Core::blocking_ready_count()
{
    Runtime* runtime = m_runtime.load();
    ReadyCount work{me()};
    if (runtime == nullptr) {
        return ready(work());
    }
    return runtime->run_in_lane(MULTISTREAM_AREA, std::move(work));
}

// Reads the secrets on the calling thread and may be held up there, which is why coroutines go
// through blocking_ready_count.
std::size_t Core::count_platforms_ready()
{
    std::size_t count = relay_ready_count(*db, *secrets);
    m_platforms_ready.store(count);
    return count;
}

ObsState Core::obs_state() const
{
    return obs->state_snapshot();
}

ActionHost::Future<json> Core::obs_request(std::string request_type, json request_data)
{
    // The coroutine's own share of the client keeps it alive during the wait, even if Core's obs
    // is replaced meanwhile.
    auto client = obs;
    auto reply = co_await client->request(std::move(request_type), std::move(request_data));
    if (!reply) {
        co_return fail(reply.error().message);
    }
    co_return std::move(*reply);
}

void Core::obs_reconnect()
{
    obs->close_connection();
    obs->wake();
}

std::vector<json> Core::audio_devices() const
{
    return audio->devices();
}

Result<void> Core::set_audio_device(const std::string& id, std::optional<float> volume, std::optional<bool> muted)
{
    return audio->set_device(id, volume, muted);
}

ActionHost::Future<std::string> Core::launch_app(std::string app_id)
{
    // Locals first, no temporaries across the wait: g++ 12's coroutine frames
    // mishandle objects made after an early return or inside an awaited call.
    std::optional<StartApp> work = find_launch(launcher, app_id);
    // The empty failure is a placeholder: the awaited result replaces it before anything reads it.
    Result<long> started = fail("");
    std::string name;
    if (!work) {
        co_return fail("That app isn't in your launcher any more.");
    }
    // Must come before the move on the next step, which empties work->app.
    name = app_name(work->app);
    started = co_await blocking(std::move(*work));
    if (!started) {
        co_return fail(started.error());
    }
    co_return format("Started {}", name);
}

ActionHost::Future<std::string> Core::launch_group(std::string group_id)
{
    auto parts = launcher;
    Result<std::vector<std::string>> steps = co_await parts->run_launch_group(std::move(group_id));
    std::string out;
    if (!steps) {
        co_return fail(steps.error());
    }
    for (std::size_t i = 0; i < steps->size(); ++i) {
        // The separator goes in front of every step but the first: one step stands alone, two get
        // one separator between them, and no steps give an empty text.
        out += (i > 0 ? " \xc2\xb7 " : "") + (*steps)[i];
    }
    co_return out;
}

asio::awaitable<std::set<std::string>> Core::blocking_apps_running(std::vector<std::string> app_ids)
{
    auto self = me();
    // Nothing to ask about, or no shared Core left to ask: answers with an empty set without using
    // the pool.
    if (app_ids.empty() || !self) {
        return ready(std::set<std::string>());
    }
    return blocking(AppsRunning{std::move(self), std::move(app_ids)});
}

// Answers from the launcher's last look if that is recent enough. nullopt means there is no such
// look, which differs from an empty set: that one says none of these apps is running.
std::optional<std::set<std::string>> Core::recently_running(const std::vector<std::string>& app_ids)
{
    if (app_ids.empty()) {
        return std::set<std::string>();
    }
    if (auto seen = launcher->recent_running_apps(running_apps_max_age)) {
        return running_in(*seen, app_ids);
    }
    return std::nullopt;
}

asio::awaitable<std::set<std::string>> Core::recent_apps_running(std::vector<std::string> app_ids)
{
    if (auto running = recently_running(app_ids)) {
        return ready(std::move(*running));
    }
    // app_ids is still whole here because recently_running only borrowed it.
    return blocking(LookAgain{launcher, std::move(app_ids)});
}

asio::awaitable<std::set<std::string>> Core::apps_running_now(std::vector<std::string> app_ids)
{
    // Doesn't try recently_running first, unlike recent_apps_running.
    return blocking_apps_running(std::move(app_ids));
}

bool Core::app_running(const std::string& app_id)
{
    return apps_running({app_id}).count(app_id) > 0;
}

// Loads the saved apps and asks the launcher on the calling thread; coroutines use
// blocking_apps_running instead.
std::set<std::string> Core::apps_running(const std::vector<std::string>& app_ids)
{
    // The set also drops repeated ids: a, a, b becomes a, b.
    std::set<std::string> wanted(app_ids.begin(), app_ids.end());
    std::set<std::string> found;
    if (wanted.empty()) {
        return found;
    }
    std::vector<json> apps;
    for (auto& app : launcher->load_apps()) {
        // Ids that are no longer in the launcher fall out here, so they can't be reported as
        // running. The id is read before the app is moved away.
        if (wanted.count(json_text(app, "id")) > 0) {
            apps.push_back(std::move(app));
        }
    }
    if (apps.empty()) {
        return found;
    }
    return running_in(launcher->running_apps(apps), std::vector<std::string>(wanted.begin(), wanted.end()));
}

ActionHost::Future<std::string> Core::apply_profile(std::string id, bool allow_live)
{
    auto self = me();
    if (!self) {
        return ready(Result<std::string>(fail("VANTORE is closing.")));
    }
    Store& db = *self->db;
    // *self and db are references into Core, and MarkApplied holds it only weakly. The last
    // argument is the one that can keep Core alive while the profile is applied.
    return apply_saved_profile(*self, db, std::move(id), allow_live, MarkApplied{self}, self);
}

void Core::notify(std::string_view category, std::string_view priority, std::string_view title, std::string_view body)
{
    notifier->notify(category, priority, title, body, 0.0);
}

ActionHost::Future<std::string> Core::save_clip(std::string reason)
{
    auto saver = clips;
    co_return co_await saver->save_clip(std::move(reason));
}

Result<void> Core::open_path(const std::string& target)
{
    return opener(target);
}

Result<void> Core::open_url(const std::string& target)
{
    // Besides web links, only targets that begin with ms-settings:, the scheme of the Windows
    // Settings app, are passed on. That prefix must match exactly, in lower case.
    if (!is_web_link(target) && !target.starts_with("ms-settings:")) {
        return fail(WEB_LINKS_ONLY);
    }
    return opener(target);
}

std::uint32_t Core::local_minutes() const
{
    return local_minutes_at(clock->now());
}

ActionHost::Future<json> Core::storage_report()
{
    co_return fail("Storage checks work in the Quorvane AI app.");
}

ActionHost::Future<json> Core::top_processes()
{
    // A named local, moved into the call, for the compiler reason given in launch_app.
    TopProcesses work{sysmon};
    co_return co_await blocking(std::move(work));
}

namespace {

// The three paths of set_live, each a coroutine of its own with its locals
// made before any early return (g++ 12 mishandles the other order).
ActionHost::Future<std::string> end_live(std::shared_ptr<CaptureStudio> studio, std::shared_ptr<ObsClient> client)
{
    ObsReply reply = tl::unexpected(Error(""));
    // The built-in studio comes first: if it is live, only it is stopped and OBS is not asked,
    // even when connected.
    if (studio->is_live()) {
        studio->shutdown();
        co_return std::string("Stream ended. GG!");
    }
    if (client->status() != "connected") {
        co_return fail("You're not live right now.");
    }
    reply = co_await client->request("StopStream");
    if (!reply) {
        co_return fail(reply.error().message);
    }
    co_return std::string("Stream ended. GG!");
}

ActionHost::Future<std::string> start_obs_stream(std::shared_ptr<ObsClient> client)
{
    ObsReply reply = tl::unexpected(Error(""));
    std::optional<ObsStreamChange> change;
    auto& timers = client->timers();
    // Set before the request, so the time OBS takes to accept counts too: if that takes 4 s, 11 s
    // remain for the stream events.
    auto deadline = timers.now() + STREAM_START_LIMIT;
    // What OBS said about an earlier stream must not pass for this one: only
    // its stream events from here on answer.
    auto mark = client->stream_changes();
    reply = co_await client->request("StartStream");
    if (!reply) {
        co_return fail(reply.error().message);
    }
    // OBS accepts before its output connects: answer once it went live, or
    // say that it couldn't.
    for (;;) {
        change = co_await client->stream_change_after(mark, deadline);
        // No change by the deadline leaves the loop as well, so a start still undecided after 15 s
        // gets the same answer as one that went live.
        if (!change || change->active) {
            break;
        }
        if (change->state == "OBS_WEBSOCKET_OUTPUT_STOPPED") {
            co_return fail("OBS couldn't start the stream. Check its stream settings.");
        }
        // Other inactive states are steps on the way. Moving the mark makes the next wait look
        // past this one, while the deadline stays fixed, so many such steps can't prolong the
        // wait.
        mark = change->number;
    }
    co_return std::string("You're going live in OBS. Have a great stream!");
}

ActionHost::Future<std::string> start_studio_stream(std::shared_ptr<Core> self)
{
    // The self parameter lives in the coroutine and keeps Core, with its studio, alive through
    // both waits.
    Result<void> started;
    std::size_t ready_count = 0;
    json settings = self->studio->load_settings();
    started = co_await self->studio->start(std::move(settings));
    if (!started) {
        co_return fail(started.error());
    }
    // Counted afresh, and only after the start succeeded; the number goes into the message.
    ready_count = co_await self->blocking_ready_count();
    // Only a count of 1 drops the s: 0 platforms, 1 platform, 2 platforms.
    co_return format("You're going live with VANTORE Studio, no OBS needed, on {} platform{}. Have a great stream!",
                     ready_count, ready_count == 1 ? "" : "s");
}

}  // namespace

// Not a coroutine, so the choice between OBS and the built-in studio is made when it is called and
// not when the result is awaited. The chosen path gets its own shares of what it uses and needs no
// reference to this object.
ActionHost::Future<std::string> Core::set_live(bool start)
{
    if (!start) {
        return end_live(studio, obs);
    }
    // A connected OBS takes precedence; the built-in studio starts only without one.
    if (obs->status() == "connected") {
        return start_obs_stream(obs);
    }
    auto self = me();
    if (!self) {
        return ready(Result<std::string>(fail("VANTORE is closing.")));
    }
    return start_studio_stream(std::move(self));
}

ActionHost::Future<std::string> Core::chat_say(std::string)
{
    co_return fail("Posting in chat works from the Quorvane AI app with Fennorack's chat on.");
}

ActionHost::Future<std::string> Core::chat_poll(std::string, std::vector<std::string>, std::int32_t)
{
    co_return fail("Polls work from the Quorvane AI app with Fennorack's chat on.");
}

}  // namespace vantore
