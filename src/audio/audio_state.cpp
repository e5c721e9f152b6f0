/*
 * Turns the sound server's listings into device JSON and publishes what changed between them.
 * Creation starts one thread for a first listing; the watcher waits for that result as its
 * baseline, then sleeps until the server's callback raises the count in the shared Wake. Each
 * burst of notices leads to a new listing, compared with the last successful one. The destructor
 * sets the stop flag and joins both threads, which use the object through plain pointers.
 */
#include "audio/audio_state.h"

#include <algorithm>
#include <cmath>

#include "core/threads.h"

namespace vantore {

using json = nlohmann::json;

namespace {

// The result points into `devices` and is valid while that vector is unchanged; null means no
// device has the id.
const json* find_device(const std::vector<json>& devices, const json& id)
{
    for (const auto& d : devices) {
        if (d.value("id", json()) == id) {
            return &d;
        }
    }
    return nullptr;
}

bool is_active(const json& device)
{
    return device.value("state", std::string()) == "active";
}

bool is_default(const json& device)
{
    return device.value("default", false);
}

// Works from the device JSON alone, so a device that has vanished can still be described from the
// older listing.
json event_data(const json& device)
{
    return json{{"id", device.value("id", json())},
                {"name", device.value("name", json())},
                {"flow", device.value("flow", json())}};
}

}  // namespace

json audio_device_json(const SoundEndpoint& endpoint, const std::string& default_name)
{
    // Just NotAvailable counts as unplugged; any other port state leaves the endpoint active.
    bool active = endpoint.port != PortState::NotAvailable;
    // Without the check for an empty name, a nameless endpoint would become the default whenever
    // no default name is known.
    bool is_default = !endpoint.name.empty() && endpoint.name == default_name;
    json device = json::object();
    device["id"] = endpoint.name;
    device["name"] = endpoint.description.empty() ? std::string("Unknown device") : endpoint.description;
    device["flow"] = endpoint.output ? "output" : "input";
    device["state"] = active ? "active" : "unplugged";
    // No separate communications role here: the default serves both.
    device["default"] = is_default;
    device["default_comms"] = is_default;
    // The finite check comes before the clamp, which would let NaN through. A volume of 1.3 is
    // shown as 1.0; an unplugged endpoint or an unusable volume gives null for both fields.
    if (active && std::isfinite(endpoint.volume)) {
        device["volume"] = std::clamp(endpoint.volume, 0.0, 1.0);
        device["muted"] = endpoint.muted;
    } else {
        device["volume"] = nullptr;
        device["muted"] = nullptr;
    }
    return device;
}

std::vector<json> audio_devices_from(const SoundListing& listing)
{
    std::vector<json> out;
    out.reserve(listing.outputs.size() + listing.inputs.size());
    for (const auto& e : listing.outputs) {
        out.push_back(audio_device_json(e, listing.default_output));
    }
    for (const auto& e : listing.inputs) {
        // A monitor only mirrors an output; it is no microphone.
        if (!e.monitor) {
            out.push_back(audio_device_json(e, listing.default_input));
        }
    }
    return out;
}

// Example: A goes from active to unplugged while B goes from unplugged to active and becomes the
// default. The events are A disconnected, B connected, B default changed, in that order.
std::vector<AudioDeviceEvent> compare_device_lists(const std::vector<json>& before, const std::vector<json>& now)
{
    std::vector<AudioDeviceEvent> events;
    for (const auto& old : before) {
        // A device that was already inactive has nothing to lose, so its removal is silent.
        if (!is_active(old)) {
            continue;
        }
        const json* still = find_device(now, old.value("id", json()));
        if (still == nullptr || !is_active(*still)) {
            events.push_back({"audio.device.disconnected", event_data(old)});
        }
    }
    for (const auto& device : now) {
        // An empty `before` means there is no baseline: no device is then reported as connected or
        // as a new default, so a first listing doesn't announce everything it finds.
        const json* was = before.empty() ? nullptr : find_device(before, device.value("id", json()));
        if (is_active(device) && ((was != nullptr && !is_active(*was)) || (was == nullptr && !before.empty()))) {
            events.push_back({"audio.device.connected", event_data(device)});
        }
        if (was != nullptr && is_default(device) && !is_default(*was)) {
            events.push_back({"audio.default.changed", event_data(device)});
        }
    }
    return events;
}

std::shared_ptr<AudioState> AudioState::create(EventBus events, Options options)
{
    std::shared_ptr<AudioState> state(new AudioState(std::move(events), std::move(options)));
    // The listing runs on its own thread so that create() doesn't wait for it. The raw pointer
    // stays valid because the destructor joins this thread; a shared pointer here could make the
    // thread destroy the object and join itself.
    state->m_first = std::thread([raw = state.get()] {
        name_this_thread("audio-list");
        auto first = raw->list();
        std::lock_guard lock(raw->m_first_mutex);
        if (first.supported) {
            raw->m_first_devices = std::move(first.devices);
        }
        // Set after a failed listing too, or wait_first_listing() would block forever.
        raw->m_first_done = true;
        raw->m_first_cv.notify_all();
    });
    return state;
}

AudioState::AudioState(EventBus events, Options options) : m_events(std::move(events)), m_options(std::move(options))
{
    // The callback owns a share of the Wake instead of pointing at this object, so a late notice
    // still finds a live mutex and counter.
    m_server = SoundServer::connect(m_options.server, [wake = m_wake] {
        {
            std::lock_guard lock(wake->mutex);
            ++wake->count;
        }
        wake->cv.notify_all();
    });
}

AudioState::~AudioState()
{
    {
        // Setting the flag under the mutex keeps the watcher from missing it between testing its
        // condition and going to sleep.
        std::lock_guard lock(m_wake->mutex);
        m_wake->stop = true;
    }
    m_wake->cv.notify_all();
    if (m_watcher.joinable()) {
        // The watcher may still be waiting for the first listing; that thread keeps running and
        // ends the wait, so joining in this order works.
        m_watcher.join();
    }
    if (m_first.joinable()) {
        m_first.join();
    }
}

void AudioState::wait_first_listing()
{
    std::unique_lock lock(m_first_mutex);
    m_first_cv.wait(lock, [&] { return m_first_done; });
}

// Runs on the first-listing thread, the watcher and whichever thread calls set_device(). It
// refreshes the stored devices but publishes no events itself; comparing is left to watch().
AudioListing AudioState::list()
{
    auto listing = m_server->list();
    if (!listing) {
        m_supported = false;
        replace({});
        return AudioListing{false, {}};
    }
    auto devices = audio_devices_from(*listing);
    replace(devices);
    m_supported = true;
    return AudioListing{true, std::move(devices)};
}

// With both fields given, volume goes before mute and each is followed by a fresh listing. The
// mute event comes after that listing, so the stored devices are refreshed by then. With neither
// field, nothing is sent and the result is ok.
Result<void> AudioState::set_device(const std::string& id, std::optional<float> volume, std::optional<bool> muted)
{
    if (volume) {
        TRY(m_server->set_volume(id, *volume));
        list();
    }
    if (muted) {
        TRY(m_server->set_mute(id, *muted));
        list();
        publish_event(m_events, "audio.device.mute", json{{"id", id}, {"muted", *muted}});
    }
    return ok();
}

json AudioState::peaks()
{
    json out = json::array();
    for (const auto& p : m_server->peaks()) {
        // One [name, peak] pair per meter, such as ["mic", 0.4]; a peak that isn't finite becomes
        // null, as JSON has no number for it.
        out.push_back(json::array({p.name, std::isfinite(p.peak) ? json(p.peak) : json(nullptr)}));
    }
    return out;
}

void AudioState::start_watcher()
{
    // Repeated or simultaneous calls start one watcher; assigning over a running std::thread would
    // end the program.
    std::call_once(m_watcher_once, [this] {
        m_watcher = std::thread([this] {
            name_this_thread("audio-watcher");
            watch();
        });
    });
}

void AudioState::watch()
{
    wait_first_listing();
    // The last listing that succeeded; events compare against it alone, so a
    // server that goes away and comes back reports only what really changed.
    std::vector<json> last;
    {
        std::lock_guard lock(m_first_mutex);
        if (m_first_devices) {
            last = *m_first_devices;
        }
    }
    auto& wake = *m_wake;
    for (;;) {
        {
            std::unique_lock lock(wake.mutex);
            // Notices that arrived before the watcher started are still in the count, so they lead
            // to a listing at once instead of being lost.
            wake.cv.wait(lock, [&] { return wake.count > 0 || wake.stop; });
            if (wake.stop) {
                return;
            }
            // One burst of notices (a headset: added, its state, the new
            // default) costs one listing.
            wake.cv.wait_for(lock, m_options.burst, [&] { return wake.stop; });
            if (wake.stop) {
                return;
            }
            // Cleared after the burst but before list(), so a notice that arrives during the
            // listing causes another round. Further notices don't extend the burst, whose wait
            // ends early just for stop.
            wake.count = 0;
        }
        auto listing = list();
        if (listing.supported) {
            for (auto& event : compare_device_lists(last, listing.devices)) {
                publish_event(m_events, event.kind, std::move(event.data));
            }
            // A failed listing leaves `last` as it was. If the server drops out and returns with
            // the same devices, the comparison finds no difference.
            last = std::move(listing.devices);
        }
        // Sent after failed listings as well, so subscribers also hear when the devices became
        // unavailable.
        publish_event(m_events, "audio.devices", json::object());
    }
}

std::shared_ptr<AudioDeviceList> create_audio_devices(EventBus events)
{
    return AudioState::create(std::move(events), AudioState::Options{});
}

}  // namespace vantore
