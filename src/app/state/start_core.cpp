/*
 * Starts a Core's long-running work in a fixed order through StartupParts, whose virtual methods
 * mostly forward to Core's members and can be replaced one by one. Tasks go to the runtime, while
 * the notify engine and the stream-start watcher get threads that BackgroundWork stops and joins.
 * start_core needs a runtime worker and returns without waiting. The last task it spawns sleeps
 * for the delay, launches the auto-start apps and announces that start-up is done.
 */
#include "app/state/start_core.h"

#include <boost/asio/steady_timer.hpp>

#include "app/state/core.h"
#include "app/state/stream_info.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/threads.h"
#include "logging/log.h"
#include "notify/notifier.h"
#include "notify/rules.h"
#include "obs/obs_connection.h"
#include "store/store.h"

namespace vantore {

using json = nlohmann::json;

// Stand-ins of areas that do not exist yet: they start nothing.
void StartupParts::start_studio_api_server(Runtime&, const std::shared_ptr<Core>&) {}
void StartupParts::start_voice_idle_unload(Runtime&, const std::shared_ptr<Core>&) {}
void StartupParts::start_link_client(const std::shared_ptr<Core>&) {}

// The thread shares ownership of the notifier but holds `stop` by reference, so the flag must
// outlive the thread. BackgroundWork ensures this by joining before its members go.
std::thread StartupParts::start_notify_engine(const std::shared_ptr<Core>& core, const std::atomic<bool>& stop)
{
    return std::thread([notifier = core->notifier, &stop] {
        name_this_thread("notify-rules");
        run_notify_engine(notifier, stop);
    });
}

void StartupParts::start_obs_connection(Runtime& runtime, const std::shared_ptr<Core>& core)
{
    start_obs_connection_task(runtime, core->obs);
}

// Needs a core whose automations() is not null; start_core checks that before calling.
void StartupParts::start_automation_engine(Runtime& runtime, const std::shared_ptr<Core>& core)
{
    core->automations()->start(runtime.executor());
}

void StartupParts::start_system_sampler(Runtime& runtime, const std::shared_ptr<Core>& core)
{
    runtime.spawn(core->sysmon->run_sampler());
}

void StartupParts::start_audio_watcher(const std::shared_ptr<Core>& core)
{
    core->audio->start_watcher();
}

void StartupParts::refresh_watched_processes(const std::shared_ptr<Core>& core)
{
    core->launcher->refresh_watched_processes();
}

void StartupParts::relay_restart(const std::shared_ptr<Core>& core)
{
    core->relay->restart();
}

std::vector<json> StartupParts::load_apps(const std::shared_ptr<Core>& core)
{
    return core->launcher->load_apps();
}

json StartupParts::running_apps(const std::shared_ptr<Core>& core, const std::vector<json>& apps)
{
    return core->launcher->running_apps(apps);
}

Result<long> StartupParts::start_launcher_app(const std::shared_ptr<Core>& core, const json& app)
{
    return core->launcher->start_launcher_app(app);
}

std::vector<json> StartupParts::apply_stream_info(const std::shared_ptr<Core>& core, bool automatic)
{
    // The leading `::` selects the free function. Without it the name would find this method,
    // which would call itself without end.
    return ::vantore::apply_stream_info(core, automatic);
}

// Destroying a std::thread that is still joinable ends the program, so the threads are joined
// before the vector goes.
BackgroundWork::~BackgroundWork()
{
    stop();
}

// Neither list is locked: finish adding threads and wakers before stop() walks the lists.
void BackgroundWork::adopt(std::thread thread)
{
    m_threads.push_back(std::move(thread));
}

void BackgroundWork::wake_on_stop(std::function<void()> waker)
{
    m_wakers.push_back(std::move(waker));
}

// The flag is set before the wakers run, so a woken thread sees it and leaves instead of sleeping
// again; joining first would wait on sleepers. A second call finds no threads to join but runs the
// wakers again.
void BackgroundWork::stop()
{
    m_stop = true;
    for (auto& wake : m_wakers) {
        wake();
    }
    for (auto& t : m_threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    m_threads.clear();
}

namespace {

// Counted once off the window thread, so the stage state never reads the keyring.
asio::awaitable<void> count_platforms_ready(std::shared_ptr<Core> core)
{
    (void)co_await core->blocking_ready_count();
}

}  // namespace

void start_core(const std::shared_ptr<Core>& core, Runtime& runtime, std::shared_ptr<StartupParts> parts,
                BackgroundWork& work, StartOptions options)
{
    VANTORE_ASSERT(runtime.on_worker_thread(), "start_core runs on the runtime");

    parts->start_obs_connection(runtime, core);
    parts->start_system_sampler(runtime, core);
    // Both threads below sleep until an event comes or the work stops.
    work.wake_on_stop(core->events.waker());
    work.wake_on_stop(core->notifier->events().waker());
    work.adopt(parts->start_notify_engine(core, work.stop_flag()));
    parts->start_studio_api_server(runtime, core);
    // A core without automations skips both the start and the waker.
    if (auto engine = core->automations()) {
        parts->start_automation_engine(runtime, core);
        // Its thread sleeps until an event comes or the work stops.
        work.wake_on_stop([engine] { engine->stop(); });
    }
    // The watcher subscribes before start_core returns, so no go-live that
    // happens after start-up is missed.
    work.adopt(std::thread([core, parts, &stop = work.stop_flag()] {
        name_this_thread("stream-start");
        watch_stream_start(core, parts, stop);
    }));
    parts->start_voice_idle_unload(runtime, core);
    parts->start_audio_watcher(core);
    parts->start_link_client(core);
    parts->refresh_watched_processes(core);
    parts->relay_restart(core);
    runtime.spawn(count_platforms_ready(core));
    // `parts` is moved here because this is its last use; the watcher thread holds its own copy.
    runtime.spawn(run_startup_tasks(core, std::move(parts), options.startup_delay));
}

// The shared pointers are taken by value, since the coroutine runs on after start_core has
// returned.
asio::awaitable<void> run_startup_tasks(std::shared_ptr<Core> core, std::shared_ptr<StartupParts> parts,
                                        std::chrono::milliseconds delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);

    auto apps = parts->load_apps(core);
    // One snapshot taken before the first launch decides for all the apps.
    auto running = parts->running_apps(core, apps);
    for (const auto& app : apps) {
        if (!json_bool(app, "auto_start")) {
            continue;
        }
        auto id = json_text(app, "id");
        // The checks come before `running[id]`, which would throw on an array or a text and insert
        // a missing key into an object. With {"app_3": {"running": true}}, app_3 is skipped.
        if (running.is_object() && running.contains(id) && json_bool(running[id], "running")) {
            continue;
        }
        auto started = parts->start_launcher_app(core, app);
        // A failed launch becomes a notification and the loop goes on to the next app.
        if (!started) {
            core->notifier->notify("apps", "normal", format("Couldn't start {}", json_text(app, "name")),
                                   started.error().message, 60.0);
        }
    }
    publish_event(core->events, "vantore.started", json::object());
}

void watch_stream_start(std::shared_ptr<Core> core, std::shared_ptr<StartupParts> parts, const std::atomic<bool>& stop)
{
    auto rx = core->events.subscribe({"obs.stream.started"});
    while (!stop.load()) {
        auto got = rx.recv_until(stop);
        if (std::holds_alternative<Closed>(got)) {
            return;
        }
        auto* event = std::get_if<EventPtr>(&got);
        // A wake-up for the stop carries no event; get_if then gives null and the loop looks at
        // `stop` again.
        if (event && (*event)->kind == "obs.stream.started") {
            // Runs on this thread, so a second start event waits in the receiver until the first
            // apply returns.
            parts->apply_stream_info(core, true);
        }
    }
}

}  // namespace vantore
