#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/event_bus.h"
#include "core/result.h"
#include "platform/opener.h"

// Each seat is typed by the area that owns it.
#include "audio/audio_devices.h"
#include "automation/automation_engine.h"
#include "kavro/kavro.h"
#include "link/link_state.h"
#include "multistream/multistream.h"
#include "studio/capture_studio.h"
#include "studio_engine/studio_engine.h"
#include "sysmon/system_monitor.h"
#include "voice/voice.h"

namespace vantore {

class Store;
class ObsClient;
class Notifier;
class SecretStore;

// The one application state object, built once at start-up and shared. Areas
// read its fields directly; each part guards its own state.
class Core {
public:
    // Builds every part in order from the store and the URL opener; never
    // fails: stored values that do not read fall back to their defaults.
    static std::shared_ptr<Core> create(std::shared_ptr<Store> db, std::unique_ptr<SecretStore> secrets,
                                        UrlOpener open_url);
    ~Core();

    std::shared_ptr<Store> db;
    EventBus events;
    std::shared_ptr<ObsClient> obs;
    std::shared_ptr<SystemMonitor> sysmon;
    std::shared_ptr<AudioDeviceList> audio;
    std::shared_ptr<LinkClientState> link;
    std::shared_ptr<Relay> relay;
    std::shared_ptr<CaptureStudio> studio;
    std::shared_ptr<Stage> stage;
    std::shared_ptr<Notifier> notifier;
    std::unique_ptr<SecretStore> secrets;
    std::shared_ptr<SpeechModelCache> voice_model;
    std::shared_ptr<Voice> voice;
    UrlOpener open_url;
    double started_at = 0.0;
    std::atomic<bool> model_downloading{false};

    std::shared_ptr<AutomationEngine> automations() const;
    std::optional<std::string> active_profile() const;
    void set_active_profile(std::optional<std::string> id);
    // An owning reference from a borrowed Core; empty only during construction.
    std::shared_ptr<Core> me() const;

    // Whether an OBS password is stored, kept here so that the dashboard does
    // not ask the credential store on every refresh.
    bool obs_password_set() const { return m_obs_password_set.load(); }
    void set_obs_password_set(bool set) { m_obs_password_set.store(set); }

private:
    explicit Core(EventBus bus);

    mutable std::mutex m_automations_mutex;
    std::shared_ptr<AutomationEngine> m_automations;
    mutable std::mutex m_kavro_mutex;
    std::shared_ptr<Kavro> m_kavro;
    mutable std::mutex m_active_profile_mutex;
    std::optional<std::string> m_active_profile;
    mutable std::mutex m_me_mutex;
    std::weak_ptr<Core> m_me;
    std::atomic<bool> m_obs_password_set{false};
};

}  // namespace vantore
