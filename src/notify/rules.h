#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/event_bus.h"

namespace vantore {

class Notifier;

// Turns what happens on the bus into user notifications: stream and recording
// changes, OBS connection losses, dropped frames, sustained system load, audio
// devices, chat highlights, clips and sibling-app link problems.
//
// One instance belongs to one task; `handle` takes one event completely before
// the next, so tests can drive it directly.
class NotificationRules {
public:
    // `clock` defaults to the notifier's clock.
    explicit NotificationRules(std::shared_ptr<Notifier> notifier, std::shared_ptr<Clock> clock = nullptr);

    void handle(const CoreEvent& event);

    // The kinds `handle` acts on: the engine listens to these only.
    static const std::vector<std::string>& kinds();

    // Handles the receiver's events until the bus closes or `stop` is set.
    // Events lost while falling behind are skipped.
    void run(EventReceiver& receiver, const std::atomic<bool>& stop);

    // How often `run` looks at `stop` while the bus is quiet.
    static constexpr std::chrono::milliseconds STOP_POLL{200};

private:
    struct FrameDrops {
        bool active = false;
        double skipped = 0.0;
        double total = 0.0;
    };

    void on_stream_stats(const json& data);
    void on_system_sample(const json& data);
    void on_obs_connected();
    void on_obs_disconnected(const json& data);
    void on_audio_device(const json& data, bool connected);
    void on_chat_message(const json& data);

    std::shared_ptr<Notifier> m_notifier;
    std::shared_ptr<Clock> m_clock;

    std::mutex m_frame_drops_mutex;
    FrameDrops m_frame_drops;

    // Metric key -> when it first reached its level in the current run of samples.
    std::mutex m_warn_since_mutex;
    std::map<std::string, double> m_warn_since;

    // Whether OBS was connected since the last disconnect notice.
    std::mutex m_obs_was_connected_mutex;
    bool m_obs_was_connected = false;
};

// The notification rules task: subscribes to the notifier's bus when it starts
// and handles every event until the bus closes or `stop` is set.
void run_notify_engine(std::shared_ptr<Notifier> notifier, const std::atomic<bool>& stop,
                       std::shared_ptr<Clock> clock = nullptr);

}  // namespace vantore
