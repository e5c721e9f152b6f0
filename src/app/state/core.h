#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/event_bus.h"
#include "core/result.h"
#include "core/timers.h"
#include "platform/opener.h"

// Each seat is typed by the area that owns it.
#include "audio/audio_devices.h"
#include "audio/audio_set_queue.h"
#include "automation/automation_engine.h"
#include "kavro/kavro.h"
#include "launcher/launcher.h"
#include "link/clips.h"
#include "link/link_state.h"
#include "multistream/multistream.h"
#include "obs/action_host.h"
#include "studio/capture_studio.h"
#include "studio_engine/studio_engine.h"
#include "sysmon/system_monitor.h"
#include "voice/voice.h"

namespace vantore {

class Store;
class ObsClient;
class Runtime;
class Notifier;
class SecretStore;

// The one application state object, built once at start-up and shared. Areas
// read its fields directly; each part guards its own state. It is also the
// one ActionHost: whatever acts for the user goes through it (action_host.cpp).
class Core final : public ActionHost {
public:
    // Builds every part in order from the store and the URL opener; never
    // fails: stored values that do not read fall back to their defaults.
    static std::shared_ptr<Core> create(std::shared_ptr<Store> db, std::unique_ptr<SecretStore> secrets,
                                        UrlOpener opener);
    ~Core() override;

    std::shared_ptr<Store> db;
    EventBus events;
    std::shared_ptr<ObsClient> obs;
    std::shared_ptr<SystemMonitor> sysmon;
    std::shared_ptr<AudioDeviceList> audio;
    // The page's volume and mute changes, merged per endpoint while one is out.
    std::shared_ptr<AudioSetQueue> audio_sets;
    std::shared_ptr<LinkClientState> link;
    std::shared_ptr<Relay> relay;
    std::shared_ptr<CaptureStudio> studio;
    std::shared_ptr<Stage> stage;
    std::shared_ptr<Notifier> notifier;
    std::unique_ptr<SecretStore> secrets;
    std::shared_ptr<SpeechModelCache> voice_model;
    std::shared_ptr<Voice> voice;
    std::shared_ptr<Launcher> launcher;
    std::shared_ptr<ClipSaver> clips;
    // Opens targets unchecked; ActionHost::open_url checks them first.
    UrlOpener opener;
    // The wall clock of local_minutes; tests put a ManualClock here.
    std::shared_ptr<Clock> clock = SystemClock::shared();
    // The steady time of the waits between the steps and attempts of going
    // live; tests put a ManualTimerSource here.
    std::shared_ptr<TimerSource> timers = TimerSource::steady();
    // How old the launcher's last look at the processes may be for a profile
    // plan; an older one is taken again on the blocking pool first.
    std::chrono::milliseconds running_apps_max_age{1000};
    double started_at = 0.0;
    std::atomic<bool> model_downloading{false};

    std::shared_ptr<AutomationEngine> automations() const;
    // What the capture studio is built from: the relay's steps of going live
    // and ffmpeg's helpers, on this Core's timers and runtime.
    StudioParts studio_parts();
    std::optional<std::string> active_profile() const override;
    void set_active_profile(std::optional<std::string> id);
    // An owning reference from a borrowed Core; empty only during construction.
    std::shared_ptr<Core> me() const;

    // Whether an OBS password is stored, kept here so that the dashboard does
    // not ask the credential store on every refresh.
    bool obs_password_set() const { return m_obs_password_set.load(); }
    void set_obs_password_set(bool set) { m_obs_password_set.store(set); }

    // How many multistream destinations can go live, as last counted: at
    // start-up and after each save of the destinations or their keys. Never
    // reads the keyring, so the stage state answers at once.
    std::size_t platforms_ready() const { return m_platforms_ready.load(); }
    void set_platforms_ready(std::size_t count) { m_platforms_ready.store(count); }
    // Counts them again and keeps the count; reads the keyring, so only on
    // the multistream lane (blocking_ready_count takes it there).
    std::size_t count_platforms_ready();

    // The runtime whose blocking pool takes the blocking work of ActionHost
    // operations; without one that work runs on the calling task.
    void attach_runtime(Runtime* runtime);
    // How many multistream destinations can go live, counted (and kept) on the
    // multistream lane.
    boost::asio::awaitable<std::size_t> blocking_ready_count();
    // Which of these launcher apps run now: the apps table is read once for
    // all of them (app_running reads it for one).
    std::set<std::string> apps_running(const std::vector<std::string>& app_ids);
    // The same on the blocking pool (it reads every process's program);
    // nothing to wait for when there are no apps.
    boost::asio::awaitable<std::set<std::string>> blocking_apps_running(std::vector<std::string> app_ids);
    // The same for a preview: from the launcher's last look when it is at
    // most running_apps_max_age old, at once; else from a new look taken on
    // the blocking pool and kept.
    boost::asio::awaitable<std::set<std::string>> recent_apps_running(std::vector<std::string> app_ids);
    // The same without a wait: none when no look is young enough.
    std::optional<std::set<std::string>> recently_running(const std::vector<std::string>& app_ids);

    // ActionHost.
    ObsState obs_state() const override;
    Future<nlohmann::json> obs_request(std::string request_type, nlohmann::json request_data) override;
    void obs_reconnect() override;
    std::vector<nlohmann::json> audio_devices() const override;
    Result<void> set_audio_device(const std::string& id, std::optional<float> volume,
                                  std::optional<bool> muted) override;
    Future<std::string> launch_app(std::string app_id) override;
    Future<std::string> launch_group(std::string group_id) override;
    bool app_running(const std::string& app_id) override;
    Future<std::string> apply_profile(std::string id, bool allow_live) override;
    void notify(std::string_view category, std::string_view priority, std::string_view title,
                std::string_view body) override;
    Future<std::string> save_clip(std::string reason) override;
    Result<void> open_path(const std::string& target) override;
    Result<void> open_url(const std::string& target) override;
    std::uint32_t local_minutes() const override;
    Future<nlohmann::json> storage_report() override;
    Future<nlohmann::json> top_processes() override;
    Future<std::string> set_live(bool start) override;
    Future<std::string> chat_say(std::string message) override;
    Future<std::string> chat_poll(std::string question, std::vector<std::string> options,
                                  std::int32_t seconds) override;
    boost::asio::awaitable<std::set<std::string>> apps_running_now(std::vector<std::string> app_ids) override;

private:
    explicit Core(EventBus bus);

    // Runs `work` on the attached runtime's blocking pool, or here without one.
    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F>> blocking(F work);

    std::atomic<Runtime*> m_runtime{nullptr};

    mutable std::mutex m_automations_mutex;
    std::shared_ptr<AutomationEngine> m_automations;
    mutable std::mutex m_kavro_mutex;
    std::shared_ptr<Kavro> m_kavro;
    mutable std::mutex m_active_profile_mutex;
    std::optional<std::string> m_active_profile;
    mutable std::mutex m_me_mutex;
    std::weak_ptr<Core> m_me;
    std::atomic<bool> m_obs_password_set{false};
    std::atomic<std::size_t> m_platforms_ready{0};
};

}  // namespace vantore
