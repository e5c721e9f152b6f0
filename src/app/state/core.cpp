/*
 * Builds the application's shared state and wires its parts together. Creation reads the stored
 * settings, makes each part around one event bus and one store, and then moves them into the Core
 * object. The self reference has to be set before the automation engine and the capture studio are
 * made, because both reach back to Core through weak references. The studio gets its steps as
 * callbacks that look Core up at each call and refuse once it is gone. State that changes later,
 * such as the active profile, is read and written under its own mutex.
 */
#include "app/state/core.h"

#include <cstdlib>

#include "app/state/going_live.h"
#include "core/clock.h"
#include "multistream/relay.h"
#include "notify/notifier.h"
#include "obs/obs_client.h"
#include "obs/obs_config.h"
#include "platform/capture_devices.h"
#include "platform/desktop_audio.h"
#include "platform/ffmpeg.h"
#include "platform/paths.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace vantore {

namespace {

// A setting that cannot be fetched and one that does not parse both give the default
// configuration, so a damaged record cannot stop start-up.
ObsConfig stored_obs_config(Store& db)
{
    auto value = db.get_setting("obs");
    if (!value) {
        return {};
    }
    return read_obs_config(*value).value_or(ObsConfig{});
}

std::optional<std::string> stored_active_profile(Store& db)
{
    auto value = db.get_setting("active_profile");
    if (value && value->is_string()) {
        // A value of another type counts as no active profile; without the check the conversion
        // would throw.
        return value->get<std::string>();
    }
    return std::nullopt;
}

// The capture studio's steps of going live, on the road every producer of
// the program takes (going_live.h), with the studio's own refusal codes.
boost::asio::awaitable<Result<void>> studio_need_platform(std::weak_ptr<Core> weak)
{
    // The local owning pointer keeps Core alive across the wait below; holding only the weak one
    // until then avoids a cycle with the studio that Core owns.
    auto core = weak.lock();
    if (!core) {
        co_return fail("The program is closing.");
    }
    auto ready = co_await need_ready_platform(core);
    if (!ready) {
        // The message stays as it is and only the code is exchanged for the studio's own.
        co_return fail(Error::coded(std::string(STUDIO_NO_PLATFORM), ready.error().message));
    }
    co_return ok();
}

boost::asio::awaitable<Result<void>> studio_prepare_relay(std::weak_ptr<Core> weak, Runtime* runtime)
{
    auto core = weak.lock();
    if (!core || runtime == nullptr) {
        co_return fail("The program is closing.");
    }
    auto prepared = co_await prepare_relay(core, *runtime);
    // This one code is translated; other failures and success go back unchanged.
    if (!prepared && prepared.error().code == GO_LIVE_INGEST_BUSY) {
        co_return fail(Error::coded(std::string(STUDIO_INGEST_BUSY), prepared.error().message));
    }
    co_return prepared;
}

std::string program_x_display()
{
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is treated like an unset one: both give ":0".
    return display != nullptr && *display != '\0' ? display : ":0";
}

}  // namespace

Core::Core(EventBus bus) : events(std::move(bus)) {}

// Defined here because core.h only declares SecretStore, and deleting it through the unique_ptr
// needs the full type.
Core::~Core() = default;

std::shared_ptr<Core> Core::create(std::shared_ptr<Store> db, std::unique_ptr<SecretStore> secrets, UrlOpener opener)
{
    VANTORE_ASSERT(db != nullptr, "Core needs the store");
    VANTORE_ASSERT(secrets != nullptr, "Core needs the secret store");

    // The bus starts with no subscriber: whatever is published before the
    // first task subscribes is lost, by design.
    auto bus = EventBus::create();

    auto obs_config = stored_obs_config(*db);
    auto password = secrets->get_secret("obs_password");
    // A password that cannot be read and an empty one both count as not set, and the client then
    // starts with an empty string.
    bool password_set = password.has_value() && !password->empty();
    auto obs = std::make_shared<ObsClient>(bus, obs_config, password.value_or(std::string()));

    auto sysmon = create_system_monitor(bus, db, SystemMonitor::default_watched(), sysmon_root());
    auto audio = create_audio_devices(bus);
    auto link = std::make_shared<LinkClientState>(bus);
    // Gets the store by reference. Moving the unique_ptr into Core later leaves the object where
    // it is, so the reference stays good.
    auto relay = MultistreamRelay::create(bus, db, *secrets);
    auto launcher = create_launcher(LauncherParts{db, sysmon, opener, nullptr});
    auto clips = create_clip_saver(bus);
    auto stage = std::make_shared<Stage>(bus, db, create_studio_engine(bus, data_dir(), TimerSource::steady()),
                                         stored_collection(*db));
    auto notifier = std::make_shared<Notifier>(db, bus);
    auto active = stored_active_profile(*db);

    // Plain new, as make_shared cannot reach the private constructor. The bus is moved only now,
    // after the parts above have been given it.
    std::shared_ptr<Core> core(new Core(std::move(bus)));
    core->db = std::move(db);
    core->obs = std::move(obs);
    core->sysmon = std::move(sysmon);
    // Must come before the next line, which moves `audio` away.
    core->audio_sets = AudioSetQueue::create(audio);
    core->audio = std::move(audio);
    core->link = std::move(link);
    core->relay = std::move(relay);
    core->stage = std::move(stage);
    core->notifier = std::move(notifier);
    core->secrets = std::move(secrets);
    core->voice_model = std::make_shared<SpeechModelCache>();
    core->voice = std::make_shared<Voice>();
    core->launcher = std::move(launcher);
    core->clips = std::move(clips);
    core->opener = std::move(opener);
    core->m_active_profile = std::move(active);
    core->m_obs_password_set = password_set;
    core->started_at = unix_now();
    {
        // Needed before studio_parts below: it takes its weak reference from me(), and an empty
        // one would make the studio's steps refuse for good.
        std::lock_guard lock(core->m_me_mutex);
        core->m_me = core;
    }
    {
        std::lock_guard lock(core->m_automations_mutex);
        core->m_automations = create_automation_engine(core->db, core->events, std::weak_ptr<ActionHost>(core), {});
    }
    core->studio = create_capture_studio(core->studio_parts());
    return core;
}

StudioParts Core::studio_parts()
{
    std::weak_ptr<Core> weak = me();
    StudioParts parts{events, db};
    // The timers are taken as they are now. Putting others into Core later does not reach a studio
    // already built from these parts.
    parts.timers = timers;
    parts.need_platform = [weak] { return studio_need_platform(weak); };
    parts.prepare_relay = [weak] {
        auto core = weak.lock();
        // Read at each call, since a runtime may be attached after the studio was built; while
        // there is none, the step refuses.
        Runtime* runtime = core ? core->m_runtime.load() : nullptr;
        return studio_prepare_relay(weak, runtime);
    };
    parts.ingest = [weak] {
        auto core = weak.lock();
        if (!core) {
            return StudioIngest{};
        }
        auto address = ingest_address(*core);
        // With server S and key K the first field is "S/K"; the second is the bare loopback
        // address with the relay's port.
        return StudioIngest{address.server + "/" + address.key,
                            "127.0.0.1:" + std::to_string(core->relay->ingest_port()), address.key};
    };
    parts.ffmpeg_path = [] { return ffmpeg_path().string(); };
    parts.encoder = [] { return probe_hw_encoder(); };
    parts.x_display = program_x_display();
    parts.list_displays = [timers = timers, display = parts.x_display] {
        return list_displays_bounded([display] { return list_displays(display); }, *timers);
    };
    parts.mic_source = [](const std::string& name) { return device_named(list_mic_devices(), name); };
    parts.camera_device = [](const std::string& name) { return device_named(list_camera_devices(), name); };
    parts.start_loopback = [timers = timers](std::shared_ptr<LoopbackLink> link,
                                             std::shared_ptr<std::atomic<bool>> stop) {
        LoopbackOptions options;
        options.timers = timers;
        return start_studio_loopback(std::move(link), std::move(stop), std::move(options));
    };
    return parts;
}

std::shared_ptr<AutomationEngine> Core::automations() const
{
    // Hands out a shared copy, so the engine stays alive for the caller after the lock is
    // released.
    std::lock_guard lock(m_automations_mutex);
    return m_automations;
}

std::optional<std::string> Core::active_profile() const
{
    std::lock_guard lock(m_active_profile_mutex);
    return m_active_profile;
}

void Core::set_active_profile(std::optional<std::string> id)
{
    std::lock_guard lock(m_active_profile_mutex);
    m_active_profile = std::move(id);
}

std::shared_ptr<Core> Core::me() const
{
    std::lock_guard lock(m_me_mutex);
    return m_me.lock();
}

}  // namespace vantore
