#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"
#include "core/threads.h"
#include "core/timers.h"
#include "multistream/destinations.h"
#include "multistream/multistream.h"
#include "platform/child_process.h"

namespace vantore {

class Store;
class SecretStore;

inline constexpr std::uint16_t INGEST_PORT = 19350;
// The stream key shown to the user for the local ingest unless the setting
// below holds another one.
inline constexpr std::string_view INGEST_KEY = "vanrelay";
inline constexpr std::string_view INGEST_KEY_SETTING = "multistream_ingest_key";

// The ingest key in force: the setting when it holds a usable key (1 to 64
// ASCII letters, digits, "_" or "-"), else INGEST_KEY.
std::string ingest_key(Store& store);

// "rtmp://127.0.0.1:<port>/live", what a producer enters as its server.
std::string ingest_server(std::uint16_t port);

struct DestinationStatus {
    std::string state;
    std::string detail;
    double kbps = 0.0;
    double speed = 0.0;
    double since = 0.0;
    std::uint32_t restarts = 0;
    bool behind = false;
};

struct RelayStatus {
    std::string ingest = "off";
    std::string detail;
    std::string encoder;
    std::map<std::string, DestinationStatus> destinations;
};

json relay_status_json(const RelayStatus& status);

// One destination that can run: the destination and its push URL (server,
// "/", stream key). The key is kept apart so that texts can mask it.
struct RelayTarget {
    Destination destination;
    std::string url;
    std::string key;
};

struct RelayOptions {
    std::uint16_t port = INGEST_PORT;
    // The clock of the back-off waits between retries; tests move it by hand.
    std::shared_ptr<TimerSource> clock = TimerSource::steady();
    // Room per destination: large enough that a re-encoding destination's
    // slow start (encoder probe, ffmpeg reading its input headers) is
    // absorbed: about half a minute of a 6 Mbit/s stream.
    std::size_t channel_bytes = 24u << 20;
};

// A push child shared between its push thread and the relay's stop.
struct ChildSlot {
    std::mutex mutex;
    std::unique_ptr<ChildProcess> child;
};

// The multistream relay: a local RTMP ingest and one push process per
// enabled destination, each on its own, restarted from the stored settings.
class MultistreamRelay final : public Relay, public std::enable_shared_from_this<MultistreamRelay> {
public:
    // `secrets` must outlive the relay's restarts (Core owns both).
    static std::shared_ptr<MultistreamRelay> create(EventBus events, std::shared_ptr<Store> db, SecretStore& secrets,
                                                    RelayOptions options = {});

    std::string state() const override;
    void stop() override;
    void restart() override;
    json status_json() const override { return relay_status_json(status()); }
    bool receiving() const override { return status().ingest == "receiving"; }
    std::uint16_t ingest_port() const override { return m_options.port; }
    // How many push threads this relay has started since it was made.
    std::size_t push_starts() const { return m_push_starts.load(); }

    RelayStatus status() const;
    void publish_status() const;

    std::uint64_t generation() const { return m_generation.load(); }
    bool outdated(std::uint64_t generation) const { return m_generation.load() != generation; }
    const RelayOptions& options() const { return m_options; }
    TimerSource& clock() const { return *m_options.clock; }

    // Status edits: each holds the status mutex for the change only.
    template <typename F>
    void edit_destination(const std::string& id, F change)
    {
        std::lock_guard lock(m_status_mutex);
        change(m_status.destinations[id]);
    }
    void set_ingest(std::string state, std::string detail);
    void set_encoder(std::string encoder);
    bool destination_behind(const std::string& id) const;

    // The current ingest child and the push children of this broadcast, each
    // kept with the generation of the thread that started it. A thread of an
    // older generation can neither put a child in (it gets its child back to
    // end it itself) nor take out or drop one of a newer thread.
    std::unique_ptr<ChildProcess> put_ingest_child(std::unique_ptr<ChildProcess> child, std::uint64_t generation);
    std::unique_ptr<ChildProcess> take_ingest_child(std::uint64_t generation);
    void add_push_slot(std::shared_ptr<ChildSlot> slot, std::uint64_t generation);
    void clear_push_slots(std::uint64_t generation);

    // Chunks that a destination did not get (its queue overflowed, or it was
    // restarting after an overflow), over the relay's life.
    void count_lost_chunk() { m_chunks_lost.fetch_add(1); }
    std::uint64_t chunks_lost() const { return m_chunks_lost.load(); }

    std::vector<RelayTarget> build_relay_targets(const std::vector<Destination>& destinations,
                                                 const std::map<std::string, std::string>& keys);

private:
    MultistreamRelay(EventBus events, std::shared_ptr<Store> db, SecretStore& secrets, RelayOptions options);

    EventBus m_events;
    std::shared_ptr<Store> m_db;
    SecretStore& m_secrets;
    RelayOptions m_options;
    mutable std::mutex m_status_mutex;
    RelayStatus m_status;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<std::uint64_t> m_chunks_lost{0};
    // Held through a whole restart or stop, so that two never interleave.
    std::mutex m_restart_mutex;
    std::mutex m_ingest_mutex;
    std::unique_ptr<ChildProcess> m_ingest_child;
    std::atomic<std::size_t> m_push_starts{0};
    std::uint64_t m_ingest_generation = 0;
    std::mutex m_push_mutex;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<ChildSlot>>> m_push_slots;

    // The stop itself; returns the new generation. Callers hold m_restart_mutex.
    std::uint64_t stop_locked();
};

// Thread bodies, started by restart() and by the ingest.
void relay_ingest_thread(std::vector<RelayTarget> targets, std::shared_ptr<MultistreamRelay> relay,
                         std::uint64_t generation, std::string ingest_key);

class ChunkChannel;
void relay_destination_thread(std::shared_ptr<ChunkChannel> channel, RelayTarget target,
                              std::shared_ptr<MultistreamRelay> relay, std::shared_ptr<ChildSlot> slot,
                              std::uint64_t generation);

// Pieces of the push process that are plain functions of their input.
std::vector<std::string> push_arguments(const RelayTarget& target, const std::string& encoder);
// The user's sentence for why a push child ended, from the whole tail of its
// error output (oldest first), with the key masked.
std::string reconnect_reason(const std::vector<std::string>& tail, std::string_view platform, std::string_view key);

// The ingest's sentence for a listen that ended before any data came, from
// the last line of its error output.
std::string ingest_failure_detail(std::string_view last_line, std::uint16_t port);

// Values of one "-progress" block.
struct ProgressValues {
    double kbps = 0.0;
    double speed = 0.0;
    // Video frames sent so far; -1 when the block names none.
    std::int64_t frames = -1;
    std::int64_t out_time_us = 0;
};
ProgressValues read_progress_block(const std::map<std::string, std::string>& block);
// Applies one block to a destination entry as the push's progress reader does.
void apply_progress(DestinationStatus& entry, const ProgressValues& values, std::string_view name, double now);

}  // namespace vantore
