/*
 * Controls the relay's life: it turns the stored settings and secrets into push targets, starts
 * the ingest thread, and keeps the status and child processes that the relay's threads hand in.
 * Each stop raises a generation number, and a thread that still carries an older one is outdated.
 * Children are parked under the ingest and push mutexes so that a stop can take and end them from
 * outside their threads. Status has a mutex of its own and goes out on the event bus as a copied
 * snapshot.
 */
#include "multistream/relay.h"

#include <pthread.h>

#include <functional>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace vantore {

namespace {

// The ranges are spelled out because the answer of isalnum depends on the locale. "my_key-1"
// passes; "a/b" and "my key" do not.
bool usable_ingest_key(const std::string& key)
{
    if (key.empty() || key.size() > 64) {
        return false;
    }
    for (char c : key) {
        bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!good) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ingest_key(Store& store)
{
    auto value = store.get_setting(INGEST_KEY_SETTING);
    // The type is checked first, since get<std::string>() throws on JSON of another type. A number
    // or an unusable string therefore ends in the default key, without an error.
    if (value && value->is_string() && usable_ingest_key(value->get<std::string>())) {
        return value->get<std::string>();
    }
    return std::string(INGEST_KEY);
}

std::string ingest_server(std::uint16_t port)
{
    return format("rtmp://127.0.0.1:{}/live", port);
}

json relay_status_json(const RelayStatus& status)
{
    // An explicit object, so that a relay without destinations gives {} and not null.
    json destinations = json::object();
    for (const auto& [id, d] : status.destinations) {
        destinations[id] = json{{"state", d.state}, {"detail", d.detail},     {"kbps", d.kbps},    {"speed", d.speed},
                                {"since", d.since}, {"restarts", d.restarts}, {"behind", d.behind}};
    }
    return json{{"ingest", status.ingest},
                {"detail", status.detail},
                {"encoder", status.encoder},
                {"destinations", std::move(destinations)}};
}

MultistreamRelay::MultistreamRelay(EventBus events, std::shared_ptr<Store> db, SecretStore& secrets,
                                   RelayOptions options)
    : m_events(std::move(events)), m_db(std::move(db)), m_secrets(secrets), m_options(options)
{}

std::shared_ptr<MultistreamRelay> MultistreamRelay::create(EventBus events, std::shared_ptr<Store> db,
                                                           SecretStore& secrets, RelayOptions options)
{
    // make_shared cannot reach the private constructor. The shared owner made here is what
    // shared_from_this() in restart() relies on.
    return std::shared_ptr<MultistreamRelay>(new MultistreamRelay(std::move(events), std::move(db), secrets, options));
}

std::string MultistreamRelay::state() const
{
    std::lock_guard lock(m_status_mutex);
    return m_status.ingest;
}

RelayStatus MultistreamRelay::status() const
{
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

void MultistreamRelay::publish_status() const
{
    // status() copies and releases the status mutex before the event is built. A caller must not
    // hold that mutex, which is not recursive.
    publish_event(m_events, "multistream.status", relay_status_json(status()));
}

// State and detail change under one lock, so no snapshot pairs a new state with an old detail.
// Nothing is published here; that is left to the caller.
void MultistreamRelay::set_ingest(std::string state, std::string detail)
{
    std::lock_guard lock(m_status_mutex);
    m_status.ingest = std::move(state);
    m_status.detail = std::move(detail);
}

void MultistreamRelay::set_encoder(std::string encoder)
{
    std::lock_guard lock(m_status_mutex);
    m_status.encoder = std::move(encoder);
}

bool MultistreamRelay::destination_behind(const std::string& id) const
{
    std::lock_guard lock(m_status_mutex);
    auto it = m_status.destinations.find(id);
    return it != m_status.destinations.end() && it->second.behind;
}

// Null means the relay has taken the child; anything else is the caller's own child back, still to
// be ended.
std::unique_ptr<ChildProcess> MultistreamRelay::put_ingest_child(std::unique_ptr<ChildProcess> child,
                                                                 std::uint64_t generation)
{
    std::lock_guard lock(m_ingest_mutex);
    // Checked under the lock that stop takes the child with: once the
    // generation has moved on, the child goes back to its thread, and a
    // newer thread's child is never replaced.
    if (outdated(generation) || m_ingest_child) {
        return child;
    }
    m_ingest_child = std::move(child);
    m_ingest_generation = generation;
    return nullptr;
}

std::unique_ptr<ChildProcess> MultistreamRelay::take_ingest_child(std::uint64_t generation)
{
    std::lock_guard lock(m_ingest_mutex);
    if (!m_ingest_child || m_ingest_generation != generation) {
        return nullptr;
    }
    return std::move(m_ingest_child);
}

void MultistreamRelay::add_push_slot(std::shared_ptr<ChildSlot> slot, std::uint64_t generation)
{
    std::lock_guard lock(m_push_mutex);
    m_push_slots.emplace_back(generation, std::move(slot));
    m_push_starts.fetch_add(1);
}

// Drops the list's references only: a slot that its push thread still shares lives on, with the
// child in it.
void MultistreamRelay::clear_push_slots(std::uint64_t generation)
{
    std::lock_guard lock(m_push_mutex);
    std::erase_if(m_push_slots, [&](const auto& entry) { return entry.first == generation; });
}

void MultistreamRelay::stop()
{
    // restart() calls stop_locked() directly, because taking this mutex twice in one thread would
    // deadlock.
    std::lock_guard serial(m_restart_mutex);
    stop_locked();
}

std::uint64_t MultistreamRelay::stop_locked()
{
    // fetch_add returns the old value: from 4, the counter and the result are both 5. It must rise
    // before the children are taken, so that an old thread's put_ingest_child either came early
    // enough for its child to be taken below or is refused.
    const auto generation = m_generation.fetch_add(1) + 1;
    // The push children are taken before the ingest dies: once its input ends
    // the ingest empties the list and the push threads reap their own
    // children, and stop must return with every child gone.
    std::vector<std::unique_ptr<ChildProcess>> pushes;
    {
        std::lock_guard lock(m_push_mutex);
        for (auto& [_, slot] : m_push_slots) {
            // The lock order is push mutex, then slot mutex. Code holding a slot's mutex must not
            // call add_push_slot or clear_push_slots.
            std::lock_guard slot_lock(slot->mutex);
            if (slot->child) {
                pushes.push_back(std::move(slot->child));
            }
        }
        m_push_slots.clear();
    }
    std::unique_ptr<ChildProcess> ingest;
    {
        std::lock_guard lock(m_ingest_mutex);
        ingest = std::move(m_ingest_child);
    }
    // The children are ended outside the locks, so threads that need those mutexes are not held up
    // meanwhile.
    if (ingest) {
        ingest->terminate();
    }
    for (auto& child : pushes) {
        child->terminate();
    }
    {
        std::lock_guard lock(m_status_mutex);
        // The encoder name is left in place and outlives the stop.
        m_status.ingest = "off";
        m_status.detail.clear();
        m_status.destinations.clear();
    }
    publish_status();
    return generation;
}

// Call it after stop_locked(), which clears the destination entries and would wipe the errors set
// here. A disabled destination gets neither a target nor an entry.
std::vector<RelayTarget> MultistreamRelay::build_relay_targets(const std::vector<Destination>& destinations,
                                                               const std::map<std::string, std::string>& keys)
{
    std::vector<RelayTarget> targets;
    for (const auto& d : destinations) {
        if (!d.enabled) {
            continue;
        }
        auto key = keys.find(d.id);
        if (!d.server.empty() && key != keys.end()) {
            std::string server = d.server;
            while (!server.empty() && server.back() == '/') {
                server.pop_back();
            }
            targets.push_back(RelayTarget{d, server + "/" + key->second, key->second});
            continue;
        }
        std::string detail;
        // With a server set, only the key can be missing. Without one, a stored key changes
        // nothing: "kick" is sent to log in, "custom" is asked for both values.
        if (!d.server.empty()) {
            detail = "Add this platform's stream key";
        } else if (d.platform == "twitch" || d.platform == "youtube" || d.platform == "kick") {
            detail = "Click Log in to connect this platform";
        } else {
            detail = "Add this platform's server URL and stream key";
        }
        edit_destination(d.id, [&](DestinationStatus& entry) {
            entry.state = "error";
            entry.detail = detail;
        });
        publish_status();
    }
    return targets;
}

void MultistreamRelay::restart()
{
    // Settings and keys are read before the stop, so the old broadcast runs on meanwhile. A
    // destination without a stored key is left out of the map and later shown as an error.
    auto config = load_multistream_config(*m_db);
    std::map<std::string, std::string> keys;
    for (const auto& d : config.destinations) {
        if (auto key = m_secrets.get_secret(stream_key_secret(d.id))) {
            keys[d.id] = std::move(*key);
        }
    }
    auto key = ingest_key(*m_db);
    // One restart at a time, and each keeps the generation its own stop
    // made: of two close restarts, the later one's thread is the one left.
    std::lock_guard serial(m_restart_mutex);
    const auto generation = stop_locked();
    // The stop has already happened, so restarting with the relay disabled switches it off.
    if (!config.enabled) {
        return;
    }
    auto targets = build_relay_targets(config.destinations, keys);
    auto self = shared_from_this();
    // The thread gets the generation by value: reading it later could pick up a newer stop's
    // number and make an old thread look current. Its share in the relay keeps the object alive
    // while it runs.
    start_named_thread("multistream-ingest", [targets = std::move(targets), self, generation, key]() mutable {
        relay_ingest_thread(std::move(targets), std::move(self), generation, std::move(key));
    });
}

}  // namespace vantore
