#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/runtime.h"

namespace vantore {

class Core;
class Store;

// What start-up starts of each area. The areas that are not built yet have a
// stand-in here that starts nothing; each area replaces its own entry.
// Threads started here stop when `stop` is set and are joined by
// BackgroundWork.
class StartupParts {
public:
    virtual ~StartupParts() = default;

    virtual void start_obs_connection(Runtime& runtime, const std::shared_ptr<Core>& core);
    virtual void start_system_sampler(Runtime& runtime, const std::shared_ptr<Core>& core);
    virtual std::thread start_notify_engine(const std::shared_ptr<Core>& core, const std::atomic<bool>& stop);
    virtual void start_studio_api_server(Runtime& runtime, const std::shared_ptr<Core>& core);
    virtual void start_automation_engine(Runtime& runtime, const std::shared_ptr<Core>& core);
    virtual void start_voice_idle_unload(Runtime& runtime, const std::shared_ptr<Core>& core);
    virtual void start_audio_watcher(const std::shared_ptr<Core>& core);
    virtual void start_link_client(const std::shared_ptr<Core>& core);
    virtual void refresh_watched_processes(const std::shared_ptr<Core>& core);
    virtual void relay_restart(const std::shared_ptr<Core>& core);

    // Launcher (Core's seat by default): the stored apps, which of them run
    // now ({id: {running, pids}}) and starting one (its process id, or a
    // sentence for the user).
    virtual std::vector<nlohmann::json> load_apps(const std::shared_ptr<Core>& core);
    virtual nlohmann::json running_apps(const std::shared_ptr<Core>& core, const std::vector<nlohmann::json>& apps);
    virtual Result<long> start_launcher_app(const std::shared_ptr<Core>& core, const nlohmann::json& app);

    // Applies the stored stream title and category to the platforms; in
    // automatic mode only when the user asked for it on going live.
    virtual std::vector<nlohmann::json> apply_stream_info(const std::shared_ptr<Core>& core, bool automatic);
};

// Owns the threads that start-up started; stops and joins them when it goes.
class BackgroundWork {
public:
    BackgroundWork() = default;
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    const std::atomic<bool>& stop_flag() const { return m_stop; }
    void adopt(std::thread thread);
    // Called by stop() after the flag is set: wakes threads that sleep until
    // an event or the stop.
    void wake_on_stop(std::function<void()> waker);
    void stop();

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::function<void()>> m_wakers;
    std::vector<std::thread> m_threads;
};

struct StartOptions {
    std::chrono::milliseconds startup_delay{4000};
};

// Starts every long-running task and thread of Core's parts in their fixed
// order, then the delayed start-up task. Call it on a runtime worker; it does
// not wait for anything it starts.
void start_core(const std::shared_ptr<Core>& core, Runtime& runtime, std::shared_ptr<StartupParts> parts,
                BackgroundWork& work, StartOptions options = {});

// The delayed start-up task: waits, starts the auto-start apps that are not
// running yet and publishes `vantore.started`.
asio::awaitable<void> run_startup_tasks(std::shared_ptr<Core> core, std::shared_ptr<StartupParts> parts,
                                        std::chrono::milliseconds delay);

// The stream-start watcher: applies stream info once per `obs.stream.started`,
// one at a time, until `stop` is set or the bus closes. Runs on its own thread.
void watch_stream_start(std::shared_ptr<Core> core, std::shared_ptr<StartupParts> parts, const std::atomic<bool>& stop);

}  // namespace vantore
