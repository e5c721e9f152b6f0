#pragma once

// The parts of Core that belong to areas which are not built yet. Each holds
// the state other areas read and does nothing harmful until its area replaces
// it: no sample, no devices, nothing running.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_bus.h"

namespace vantore {

using json = nlohmann::json;

// The PC sampler's state: the newest sample and which sensors the PC offers.
class SystemMonitor {
public:
    explicit SystemMonitor(std::vector<std::string> watched);

    json latest_sample() const;  // SystemSample, every value null until the first reading
    json sensor_support() const;
    std::vector<std::string> watched() const;

    // Front-end views that show live system data; 0 means slow sampling.
    std::atomic<std::int64_t> visible_views{0};

private:
    mutable std::mutex m_sample_mutex;
    json m_sample;
    mutable std::mutex m_support_mutex;
    json m_support;
    std::vector<std::string> m_watched;
};

// The cached list of audio endpoints.
class AudioDeviceList {
public:
    explicit AudioDeviceList(EventBus events) : m_events(std::move(events)) {}

    std::vector<json> devices() const;
    void replace(std::vector<json> devices);
    bool supported() const { return m_supported; }

private:
    EventBus m_events;
    bool m_supported = false;
    mutable std::mutex m_mutex;
    std::vector<json> m_devices;
};

// What the sibling-app link client knows: statuses, the chat buffer (last 50,
// oldest first) and the recent clips.
class LinkClientState {
public:
    static constexpr std::size_t CHAT_KEEP = 50;

    explicit LinkClientState(EventBus events) : m_events(std::move(events)) {}

    std::vector<json> statuses() const;
    std::vector<json> newest_chat(std::size_t max) const;  // newest first
    std::vector<json> clips() const;
    void push_chat(json message);

private:
    EventBus m_events;
    mutable std::mutex m_status_mutex;
    std::vector<json> m_statuses;
    mutable std::mutex m_chat_mutex;
    std::deque<json> m_chat;
    mutable std::mutex m_clips_mutex;
    std::vector<json> m_clips;
};

// The multistream relay; off until its area exists.
class Relay {
public:
    explicit Relay(EventBus events) : m_events(std::move(events)) {}
    virtual ~Relay() = default;
    virtual std::string state() const { return "off"; }
    // Ends the ingest and every destination; harmless when nothing runs.
    virtual void stop() {}
    // Reloads settings and starts again when enabled.
    virtual void restart() {}

protected:
    EventBus m_events;
};

// The ffmpeg capture studio; off until its area exists.
class CaptureStudio {
public:
    explicit CaptureStudio(EventBus events) : m_events(std::move(events)) {}
    virtual ~CaptureStudio() = default;
    virtual bool is_live() const { return false; }
    virtual void shutdown() {}

protected:
    EventBus m_events;
};

// The built-in studio engine as the rest of the program sees it.
class StudioEngine {
public:
    virtual ~StudioEngine() = default;
    // The newest encoded preview image, or none; never waits for the engine.
    virtual std::shared_ptr<const std::vector<std::uint8_t>> preview_frame() const = 0;
    virtual json status() const = 0;
    virtual bool streaming_or_recording() const = 0;
    // Stops every output and the engine; harmless when it does not run.
    virtual void shutdown() = 0;
};

// The engine before its area exists: state off, nothing to show.
class IdleStudioEngine final : public StudioEngine {
public:
    std::shared_ptr<const std::vector<std::uint8_t>> preview_frame() const override { return nullptr; }
    json status() const override;
    bool streaming_or_recording() const override { return false; }
    void shutdown() override {}
};

// The studio engine front: the engine and the scene collection.
class Stage {
public:
    Stage(EventBus events, std::unique_ptr<StudioEngine> engine, json collection)
        : m_events(std::move(events)), m_engine(std::move(engine)), m_collection(std::move(collection))
    {
    }
    StudioEngine& engine() const { return *m_engine; }
    json collection() const;

private:
    EventBus m_events;
    std::unique_ptr<StudioEngine> m_engine;
    mutable std::mutex m_mutex;
    json m_collection;
};

// The speech model's descriptor and, when loaded, when it was last used.
struct SpeechModelCache {
    std::string file_name = "ggml-base.en.bin";
    std::uint64_t min_size = 100'000'000;
};

// Microphone capture state.
struct Voice {
    std::atomic<bool> stop{false};
};

// The rule engine and the assistant come with their areas; Core keeps their
// slots so that construction order stays as designed.
class AutomationEngine {
public:
    virtual ~AutomationEngine() = default;
};

class Kavro {
public:
    virtual ~Kavro() = default;
};

}  // namespace vantore
