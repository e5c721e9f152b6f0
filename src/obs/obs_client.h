#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/event_bus.h"
#include "core/result.h"
#include "core/timers.h"
#include "obs/obs_config.h"
#include "obs/obs_protocol.h"

namespace vantore {

// The mirror of what matters about the external OBS, with the connection
// status and its message.
struct ObsState {
    std::string status = "disconnected";
    std::string detail = "Not connected yet";
    std::string obs_version;
    std::string current_scene;
    std::string preview_scene;
    bool studio_mode = false;
    std::vector<std::string> scenes;
    bool streaming = false;
    std::string stream_state;
    bool recording = false;
    bool record_paused = false;
    std::string record_path;
    std::string transition;
    std::int64_t transition_ms = 0;
    std::vector<std::string> transitions;
    std::vector<nlohmann::json> inputs;
    nlohmann::json special;
    nlohmann::json stream_stats;
    nlohmann::json stats;
    double connected_since = 0.0;

    // A generic object (keys in byte order); a non-finite time becomes null.
    nlohmann::json to_json() const;
};

// Why a request to OBS got no response data: the error's code, and its
// message, which is what callers show.
inline constexpr std::string_view OBS_NOT_CONNECTED = "obs.not_connected";  // "OBS isn't connected. <reason>"
inline constexpr std::string_view OBS_NO_ANSWER = "obs.no_answer";  // "OBS didn't answer in time"
inline constexpr std::string_view OBS_REFUSED = "obs.refused";  // "OBS refused: <OBS's comment>"

Error obs_not_connected(std::string reason);
Error obs_no_answer();
Error obs_refused(std::string comment);

using ObsReply = Result<nlohmann::json>;

// How long the connection waits for things.
inline constexpr std::chrono::milliseconds OBS_REQUEST_TIMEOUT{5000};
// Screenshots take OBS longer: a 3840x2160 PNG took it 6 to 8 s here, and
// over 30 s while the machine was busy with other work.
inline constexpr std::chrono::milliseconds OBS_SCREENSHOT_TIMEOUT{60000};
// Each step of connecting (resolve, connect, upgrade, Hello, Identify,
// Identified) and OBS's reply to our close.
inline constexpr std::chrono::milliseconds OBS_HANDSHAKE_TIMEOUT{5000};
// The reconnect back-off counts in these: 1, 2, 4 … 30.
inline constexpr std::chrono::milliseconds OBS_BACKOFF_UNIT{1000};
// OBS silent for half of it: pinged; silent this long: lost.
inline constexpr std::chrono::milliseconds OBS_IDLE_TIMEOUT{20000};
// The statistics poll while streaming or recording, and otherwise.
inline constexpr std::chrono::milliseconds OBS_STATS_LIVE{2000};
inline constexpr std::chrono::milliseconds OBS_STATS_IDLE{5000};
// How long after a scene change the program scene is read once more.
inline constexpr std::chrono::milliseconds OBS_SCENE_SETTLE{300};

// What a client is made with besides its settings. Tests hand in time they
// move themselves.
struct ObsClientOptions {
    // The connection's timers: time-outs, back-off waits, the statistics poll.
    std::shared_ptr<TimerSource> timers = TimerSource::steady();
    // The largest message read from OBS; tests lower it rather than send 128 MiB.
    std::size_t message_max_bytes = OBS_MESSAGE_MAX_BYTES;
    // Called with each back-off wait (in units) as it starts, for tests.
    std::function<void(int units)> on_backoff;
};

// The outgoing messages of one identified connection. Everyone queues here;
// the connection's writer task alone sends, in the order of queueing.
class ObsOutbox {
public:
    struct Message {
        bool close = false;  // a close frame without a code
        std::string text;
        bool ping = false;  // a ping with no payload
    };

    // False when the outbox is closed: the connection is ending.
    bool push(Message message);
    std::optional<Message> pop();
    void close();
    bool is_closed() const;
    // Rung after every push and on close; the writer uses it to wake up.
    void set_doorbell(std::function<void()> ring);

private:
    mutable std::mutex m_mutex;
    std::deque<Message> m_queue;
    bool m_closed = false;
    std::function<void()> m_ring;
};

struct ObsReplySlot;
struct ObsStreamWaitSlot;

// What OBS said of its stream output in one StreamStateChanged event, and
// that event's number among this client's stream events (from 1).
struct ObsStreamChange {
    std::uint64_t number = 0;
    bool active = false;
    std::string state;  // "OBS_WEBSOCKET_OUTPUT_STARTED", …
};

// The connection to an external OBS. It holds the settings and password in
// force and the mirrored state; the connection task drives it.
class ObsClient {
public:
    ObsClient(EventBus events, ObsConfig config, std::string password, ObsClientOptions options = {});
    ~ObsClient();

    ObsState state_snapshot() const;
    std::string status() const;
    ObsConfig config() const;
    void set_config(ObsConfig config);
    void set_password(std::string password);
    std::string password() const;
    const ObsClientOptions& options() const { return m_options; }
    TimerSource& timers() const { return *m_options.timers; }
    const EventBus& events() const { return m_events; }

    // Sends one request and waits at most the request time-out for its
    // response. Callable from any task at the same time.
    boost::asio::awaitable<ObsReply> request(std::string request_type, nlohmann::json request_data);
    // The same for a request without data.
    boost::asio::awaitable<ObsReply> request(const char* request_type);

    // Sets the status and its message. `obs.status` is published when either
    // changed; `obs.connected` and `obs.disconnected` only when the status
    // did. Any status but "connected" clears streaming and recording.
    void set_status(std::string_view status, std::string_view detail);

    // How many stream state events OBS has sent so far: the mark that
    // `stream_change_after` waits beyond.
    std::uint64_t stream_changes() const;
    // The newest stream state OBS reported after `mark`, waiting on the
    // client's timers until `deadline` for one; none when none came by then.
    boost::asio::awaitable<std::optional<ObsStreamChange>> stream_change_after(std::uint64_t mark,
                                                                               TimerSource::time_point deadline);
    // For the mirror: OBS reported its stream output's state.
    void note_stream_change(bool active, std::string state);

    // Ends the current connection, if any.
    void close_connection();
    // Tells OBS which events we want now, on a live connection.
    void reidentify();
    // Wakes the connection task out of whatever wait it is in; a wake given
    // while it doesn't wait stays pending (at most one).
    void wake();

    // Changes the mirror under the state lock; `change` must not wait.
    template <typename F>
    void update_state(F&& change)
    {
        std::lock_guard lock(m_state_mutex);
        change(m_state);
    }

    // Front-end views that want audio meters.
    std::atomic<std::uint32_t> meter_listeners{0};
    // Counts the mirror's reads of the program scene: only the newest read's
    // answer is kept (OBS answers and sends events from a pool of threads, so
    // they can arrive out of order).
    std::atomic<std::uint64_t> scene_reads{0};

    // --- For the connection task. ---
    // Installs a new outbox for a freshly identified connection.
    void install_writer(std::shared_ptr<ObsOutbox> outbox);
    // Closes the connection's outbox and removes it when it is still the one
    // in force.
    void remove_writer(const std::shared_ptr<ObsOutbox>& outbox);
    // Hands a RequestResponse to the request waiting for it; false when none does.
    bool complete_request(const std::string& request_id, ObsReply reply);
    // Fails every waiting request with "not connected: <text>".
    void fail_requests(std::string_view text);
    // Takes the pending wake, if there is one.
    bool take_wake();
    // Called (outside any lock) whenever a wake is given; the connection task
    // uses it to leave its current wait.
    void set_wake_hook(std::function<void()> hook);
    std::uint64_t requests_sent() const { return m_next_request_id.load() - 1; }

private:
    void forget_request(const std::string& request_id);

    mutable std::mutex m_waiters_mutex;
    std::unordered_map<std::string, std::shared_ptr<ObsReplySlot>> m_waiters;
    EventBus m_events;
    mutable std::mutex m_state_mutex;
    ObsState m_state;
    mutable std::mutex m_config_mutex;
    ObsConfig m_config;
    mutable std::mutex m_password_mutex;
    std::string m_password;
    mutable std::mutex m_writer_mutex;
    std::shared_ptr<ObsOutbox> m_writer;
    std::atomic<std::uint64_t> m_next_request_id{1};
    mutable std::mutex m_stream_mutex;
    ObsStreamChange m_stream_change;
    std::vector<std::shared_ptr<ObsStreamWaitSlot>> m_stream_waiters;
    mutable std::mutex m_wake_mutex;
    bool m_wake_pending = false;
    std::function<void()> m_wake_hook;
    ObsClientOptions m_options;
};

}  // namespace vantore
